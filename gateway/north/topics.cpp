// SPDX-License-Identifier: Apache-2.0
#include "north/topics.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace gw {

namespace {

// A name as a topic level: the MQTT wildcards made '_'.
std::string TopicPart(const std::string& s) {
  // Levels are parted by '/', which is kept, so a name with a slash spans several levels and
  // MeterOfTopic will not take it back.
  std::string out = s;
  std::replace(out.begin(), out.end(), '+', '_');
  std::replace(out.begin(), out.end(), '#', '_');
  return out;
}

}  // namespace

std::string MeterTopic(const std::string& prefix, const std::string& meter,
                       const char* leaf) {
  return prefix + "/" + TopicPart(meter) + "/" + leaf;
}

std::string StatusTopic(const std::string& prefix) {
  return prefix + "/status";
}

std::string MeterTopicFilter(const std::string& prefix, const char* leaf) {
  return prefix + "/+/" + leaf;
}

bool MeterOfTopic(const std::string& prefix, const std::string& topic,
                  const char* leaf, std::string* meter) {
  const std::string tail = std::string("/") + leaf;
  // For prefix "a" and leaf "state", "a/m1/state" has 10 characters against 1 + 1 + 6, so "m1" is
  // left between them. The length test comes first: it keeps the indexing in range and refuses an
  // empty meter level.
  if (topic.size() <= prefix.size() + 1 + tail.size() ||
      topic.compare(0, prefix.size(), prefix) != 0 ||
      topic[prefix.size()] != '/' ||
      topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const size_t from = prefix.size() + 1;
  *meter = topic.substr(from, topic.size() - tail.size() - from);
  // "a/b/m1/state" leaves "b/m1" for prefix "a" and is refused. *meter has been written by then,
  // so use it only on true.
  return meter->find('/') == std::string::npos;
}

std::string DefaultClientId(const std::string& prefix) {
  char host[256] = "";
  // One byte less than the buffer keeps the last zero in place, as a name cut short may come back
  // unterminated.
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
    strcpy(host, "localhost");
  std::string id = std::string("dlt645-gateway-") + host + "-" + prefix;
  for (char& c : id) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!isalnum(u) || u >= 0x80) {
      if (c != '-' && c != '_' && c != '.') c = '_';
    }
  }
  return id;
}

}  // namespace gw
