/*
 * Turns meter readings and availability changes into MQTT messages and delivers them at QoS 1 over
 * a connection that it re-establishes by itself. Callers queue messages under mutex_; the first
 * inflight_ entries of the queue are with the library, the rest wait, and Pump moves that border.
 * A network thread runs the library's loop, whose callbacks take the same mutex, remove
 * acknowledged messages and pump again. Start launches that thread; Stop queues the offline
 * states, waits briefly for the queue to drain, then disconnects and joins.
 */
#include "mqtt.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "homeassistant.h"
#include "log.h"

namespace gw {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kQos = 1;
constexpr int kKeepaliveSeconds = 60;
// Messages handed to the library at a time (it allows 20 in flight).
constexpr size_t kWindow = 10;
// Waits of the network thread: one select, a reconnection's backoff, the
// DISCONNECT on stop.
constexpr int kLoopMs = 250;
constexpr std::chrono::seconds kBackoffMin{1};
constexpr std::chrono::seconds kBackoffMax{30};
constexpr std::chrono::milliseconds kFlushMax{1500};
constexpr std::chrono::milliseconds kDisconnectMax{1000};
// What a stop by a deadline leaves the disconnect, at least.
constexpr std::chrono::milliseconds kDisconnectShare{300};

const char kOnline[] = "online";
const char kOffline[] = "offline";

// The local static makes the library's initialisation run once, even with several sinks or
// threads.
void InitLibrary() {
  static const int init = mosquitto_lib_init();
  (void)init;
}

// Appends s as a quoted, escaped JSON string. Bytes that are not valid UTF-8 become the
// replacement character; by default dump would throw on them.
void AppendString(std::string* out, const std::string& s) {
  *out += nlohmann::json(s).dump(-1, ' ', false,
                                 nlohmann::json::error_handler_t::replace);
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?: what the library writes for a number.
bool IsJsonNumber(const char* t) {
  if (*t == '-') ++t;
  // A leading zero must stand alone: "0.50" passes, while "012.5" fails at the end because '1'
  // follows the zero.
  if (*t == '0') {
    ++t;
  } else if (*t >= '1' && *t <= '9') {
    while (*t >= '0' && *t <= '9') ++t;
  } else {
    return false;
  }
  if (*t == '.') {
    ++t;
    if (*t < '0' || *t > '9') return false;
    while (*t >= '0' && *t <= '9') ++t;
  }
  return *t == '\0';
}

// The number with the value's decimals, as the meter sent its digits.
void AppendNumber(std::string* out, const dlt645_value& v, bool use_text) {
  // The text keeps the meter's trailing zeros ("220.10"); text that JSON would not take as a
  // number, such as "012.5", is formatted from v.number instead.
  if (use_text && IsJsonNumber(v.text)) {
    *out += v.text;
    return;
  }
  char text[64];
  snprintf(text, sizeof text, "%.*f", v.decimals, v.number);
  *out += text;
}

void AppendValue(std::string* out, const dlt645_value& v) {
  switch (v.kind) {
    case DLT645_TEXT:
      AppendString(out, v.text);
      return;
    case DLT645_DEMAND:
      *out += "{\"value\":";
      // A demand's text is its time, not its digits, so the number must come from v.number.
      AppendNumber(out, v, false);
      *out += ",\"time\":";
      if (*v.text) {
        AppendString(out, v.text);
      } else {
        *out += "null";  // the meter has none recorded
      }
      *out += '}';
      return;
    default:
      AppendNumber(out, v, true);
  }
}

std::string UtcTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t seconds = time_t(ms / 1000);
  int millis = int(ms % 1000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1 ms,
  // 0 s and -1 ms become -1 s and 999 ms, which prints as 23:59:59.999 of the day before.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
           utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
           utc.tm_min, utc.tm_sec, millis);
  return text;
}

// '+' and '#' are MQTT wildcards and not allowed in a topic that is published to. A '/' stays, so
// a name holding one spans several topic levels.
std::string TopicPart(const std::string& s) {
  std::string out = s;
  std::replace(out.begin(), out.end(), '+', '_');
  std::replace(out.begin(), out.end(), '#', '_');
  return out;
}

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; HOST may be [IPv6].
bool ParseUrl(const std::string& url, std::string* host, int* port, bool* tls,
              std::string* error) {
  if (url.find('@') != std::string::npos) {
    // Not echoed: it may hold a password.
    *error =
        "the MQTT URL must not hold credentials: use username and "
        "password_file";
    return false;
  }
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
    *tls = false;
    *port = 1883;
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    *tls = true;
    *port = 8883;
  } else {
    *error = "the URL must start with mqtt:// or mqtts://: " + url;
    return false;
  }
  // One trailing slash is accepted; a slash left in the host after that is refused below.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string port_text;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) {
      *error = "unclosed [ in the URL: " + url;
      return false;
    }
    *host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        *error = "unexpected text after the host: " + url;
        return false;
      }
      port_text = after.substr(1);
      // "-" stands for a colon with nothing after it: it is not a digit, so the port check below
      // refuses "host:" instead of falling back to the default port.
      if (port_text.empty()) port_text = "-";
    }
  } else {
    // The first colon ends the host, so an IPv6 address needs its brackets: "fe80::1" would give
    // the host "fe80" and the port ":1", which is refused.
    const size_t colon = rest.find(':');
    *host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) port_text = "-";
    }
  }
  if (host->empty() || host->find('/') != std::string::npos) {
    *error = "the URL must be mqtt[s]://HOST[:PORT]: " + url;
    return false;
  }
  if (!port_text.empty()) {
    char* end = nullptr;
    const long p = strtol(port_text.c_str(), &end, 10);
    // strtol would skip blanks and take a sign, hence the test of the first character. An
    // overflowing number is clamped to the largest long and so fails the range check.
    if (*end != '\0' || p < 1 || p > 65535 || !isdigit(port_text[0])) {
      *error = "bad port in the URL: " + url;
      return false;
    }
    *port = int(p);
  }
  return true;
}

// Gateways on one host get the same id here, and a broker closes the older connection when a
// second client uses its id; such gateways need a client_id each.
std::string DefaultClientId() {
  char host[256] = "";
  // The array starts zeroed and its last byte is withheld from the call, so a truncated name is
  // still terminated.
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
    strcpy(host, "localhost");
  return std::string("dlt645-gateway-") + host;
}

// saved_errno is taken by the caller right after the failing call, since later calls may overwrite
// errno.
std::string ErrorText(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return strerror(saved_errno);
  return mosquitto_strerror(rc);
}

}  // namespace

std::string StateJson(const MeterReading& r) {
  std::string out = "{\"time\":\"" + UtcTime(r.time) + "\",\"meter\":";
  AppendString(&out, r.meter);
  out += ",\"address\":";
  AppendString(&out, r.address);
  if (r.clock_offset) {
    char text[32];
    snprintf(text, sizeof text, ",\"clock_offset\":%.1f", *r.clock_offset);
    out += text;
  }
  // Two passes over the values: first those that were read, then those that failed. Each group is
  // opened by its first member and closed only if it was opened, so a reading without failures has
  // no "errors" key and one without successes no "values" key.
  for (const bool errors : {false, true}) {
    bool first = true;
    for (const ValueReading& v : r.values) {
      if ((v.value.error != DLT645_OK) != errors) continue;
      out += first ? (errors ? ",\"errors\":{" : ",\"values\":{") : ",";
      first = false;
      AppendString(&out, v.name);
      out += ':';
      if (errors)
        AppendString(&out, dlt645_error_name(v.value.error));
      else
        AppendValue(&out, v.value);
    }
    if (!first) out += '}';
  }
  out += '}';
  return out;
}

// With prefix "dlt645", meter "hall#1" and leaf "state" this gives "dlt645/hall_1/state". The
// prefix is used as written.
std::string MeterTopic(const std::string& prefix, const std::string& meter,
                       const char* leaf) {
  return prefix + "/" + TopicPart(meter) + "/" + leaf;
}

std::string StatusTopic(const std::string& prefix) {
  return prefix + "/status";
}

// The window is at most half the queue, so a full queue normally still holds messages that may be
// dropped: a queue of 10000 gives 10, one of 8 gives 4. A queue of 0 or 1 gives a limit and a
// window of 1. limit_ has to be declared before window_, which is computed from it.
MqttSink::MqttSink(const MqttConfig& config, const Config& whole)
    : config_(config),
      status_topic_(StatusTopic(config.prefix)),
      limit_(std::max<size_t>(1, config.queue)),
      window_(std::max<size_t>(1, std::min(kWindow, limit_ / 2))) {
  for (const BusConfig& bus : whole.buses)
    for (const MeterConfig& meter : bus.meters) meters_.push_back(meter.name);
  if (config.homeassistant) {
    for (DiscoveryMessage& d : DiscoveryMessages(config, whole))
      discovery_.emplace_back(std::move(d.topic), std::move(d.payload));
  }
}

MqttSink::~MqttSink() {
  // The network thread uses mosq_, so it must have been joined before the client is destroyed.
  Stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

bool MqttSink::Start(std::string* error) {
  if (mosq_ != nullptr) {
    *error = "the MQTT sink is started already";
    return false;
  }
  bool tls = false;
  if (!ParseUrl(config_.url, &host_, &port_, &tls, error)) return false;
  InitLibrary();
  const std::string id =
      config_.client_id.empty() ? DefaultClientId() : config_.client_id;
  // true asks for a clean session: the broker keeps no subscriptions between connections, so
  // HandleConnect subscribes each time. `this` comes back as the callbacks' self pointer.
  mosq_ = mosquitto_new(id.c_str(), true, this);
  if (mosq_ == nullptr) {
    *error = std::string("cannot make an MQTT client: ") + strerror(errno);
    return false;
  }
  // Messages are published from other threads than the one in Run, and the library has to be told
  // so because its own loop thread is not used.
  mosquitto_threaded_set(mosq_, true);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, HandleConnect);
  mosquitto_disconnect_callback_set(mosq_, HandleDisconnect);
  mosquitto_publish_callback_set(mosq_, HandlePublish);
  mosquitto_message_callback_set(mosq_, HandleMessage);
  // The broker publishes this retained message itself when the connection dies without a
  // DISCONNECT. It has to be set before connecting, and it is also where a prefix that makes an
  // invalid topic is caught.
  int rc = mosquitto_will_set(mosq_, status_topic_.c_str(),
                              int(sizeof kOffline - 1), kOffline, kQos, true);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = "bad MQTT prefix for the status topic " + status_topic_ + ": " +
             mosquitto_strerror(rc);
    return false;
  }
  if (!config_.username.empty()) {
    rc = mosquitto_username_pw_set(
        mosq_, config_.username.c_str(),
        config_.password.empty() ? nullptr : config_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = std::string("bad MQTT user name: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  if (tls) {
    if (config_.ca_file.empty()) {
      rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    } else {
      rc = mosquitto_tls_set(mosq_, config_.ca_file.c_str(), nullptr, nullptr,
                             nullptr, nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS)
      rc = mosquitto_tls_opts_set(mosq_, 1 /* verify the broker */, nullptr,
                                  nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = "cannot set up TLS with CA file '" + config_.ca_file +
               "': " + ErrorText(rc, errno);
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
  }
  thread_ = std::thread(&MqttSink::Run, this);
  return true;
}

// The network thread: one pass of the outer loop is one connection attempt and, if it succeeds,
// the session that follows. mutex_ must not be held around mosquitto_loop, because the callbacks
// it runs lock it.
void MqttSink::Run() {
  std::chrono::seconds backoff = kBackoffMin;
  bool have_host = false;
  bool reported = false;  // the current run of failures is in the log
  while (!stopping_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // session_ records that this attempt got through. connected_ cannot tell that afterwards,
      // since HandleDisconnect has cleared it by then.
      session_ = false;
    }
    int rc = have_host ? mosquitto_reconnect_async(mosq_)
                       : mosquitto_connect_async(mosq_, host_.c_str(), port_,
                                                 kKeepaliveSeconds);
    int saved_errno = errno;
    // The host is kept unless the arguments were refused.
    if (rc != MOSQ_ERR_INVAL) have_host = true;
    bool disconnecting = false;
    Clock::time_point deadline{};
    while (rc == MOSQ_ERR_SUCCESS) {
      if (stopping_) {
        const bool live = connected();
        // DISCONNECT is sent once; the loop then keeps running until HandleDisconnect clears
        // connected_ or the deadline passes. Without a live connection there is nothing to wait
        // for.
        if (live && !disconnecting) {
          mosquitto_disconnect(mosq_);
          disconnecting = true;
          deadline = std::min(Clock::now() + kDisconnectMax, stop_deadline_);
        } else if (!live || Clock::now() > deadline) {
          break;
        }
      }
      rc = mosquitto_loop(mosq_, kLoopMs, 1);
      saved_errno = errno;
    }
    if (stopping_) break;
    std::unique_lock<std::mutex> lock(mutex_);
    // After a session that had been up, the wait starts again at 1 s and the loss is logged as a
    // warning. Failures in a row wait 1, 2, 4, 8, 16 and then 30 s and are logged at debug level
    // after the first.
    if (session_) {
      backoff = kBackoffMin;
      reported = false;
    }
    if (!reported) {
      Log(Level::warning, "mqtt: no connection to %s (%s); retrying",
          config_.url.c_str(), ErrorText(rc, saved_errno).c_str());
      reported = true;
    } else {
      Log(Level::debug, "mqtt: connecting to %s failed (%s); next in %llds",
          config_.url.c_str(), ErrorText(rc, saved_errno).c_str(),
          static_cast<long long>(backoff.count()));
    }
    cv_.wait_for(lock, backoff, [this] { return stopping_.load(); });
    backoff = std::min(backoff * 2, kBackoffMax);
  }
}

void MqttSink::Stop(Clock::time_point deadline) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_ || stopped_) return;
    // From here on OnReading and OnAvailability return at once, so nothing is queued behind the
    // offline messages. A second Stop also returns at once.
    stopped_ = true;
    for (const std::string& meter : meters_) {
      // Queued whatever was known before, including for meters that never reported. An orderly
      // DISCONNECT makes the broker discard the will, so the offline states have to be sent
      // explicitly.
      availability_[meter] = false;
      Enqueue(MeterTopic(config_.prefix, meter, "availability"), kOffline,
              true);
    }
    Enqueue(status_topic_, kOffline, true);
    Pump();
    // With a deadline 1000 ms away the flush ends after 700 ms, leaving 300 ms for the disconnect;
    // with a distant one it ends after 1500 ms.
    const auto flush_until =
        std::min(Clock::now() + kFlushMax, deadline - kDisconnectShare);
    cv_.wait_until(lock, flush_until, [this] { return queue_.empty(); });
    if (!queue_.empty())
      Log(Level::warning, "mqtt: stopping with %zu messages undelivered",
          queue_.size());
    // Written before stopping_, since Run reads it once it sees stopping_ set. Setting stopping_
    // under the mutex keeps Run from missing the wake-up between testing it and going to sleep.
    stop_deadline_ = deadline;
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

size_t MqttSink::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

uint64_t MqttSink::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

bool MqttSink::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

void MqttSink::OnReading(const MeterReading& reading) {
  // The payload is built before locking, so the network thread is not held up by the formatting.
  std::string payload = StateJson(reading);
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  // The state is not retained, unlike availability: a later subscriber waits for the next reading
  // instead of getting an old one.
  Enqueue(MeterTopic(config_.prefix, reading.meter, "state"),
          std::move(payload), false);
  if (reading.answered) SetAvailability(reading.meter, true);
  Pump();
}

void MqttSink::OnAvailability(const std::string&, const MeterConfig& meter,
                              bool online) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  SetAvailability(meter.name, online);
  Pump();
}

// Call with mutex_ held. Only a change, or a meter's first report, is queued; the map is also what
// HandleConnect publishes after a reconnection.
void MqttSink::SetAvailability(const std::string& meter, bool online) {
  auto known = availability_.find(meter);
  if (known != availability_.end() && known->second == online) return;
  availability_[meter] = online;
  Enqueue(MeterTopic(config_.prefix, meter, "availability"),
          online ? kOnline : kOffline, true);
}

// Call with mutex_ held, and Pump afterwards to send. With a limit of 4, 4 messages queued and 2
// in flight, the message at index 2 is dropped and the new one goes to the end. Messages in flight
// stay, because their acknowledgements are still to be matched.
void MqttSink::Enqueue(std::string topic, std::string payload, bool retain) {
  if (queue_.size() >= limit_) {
    ++dropped_;
    // One warning per spell of dropping; HandlePublish ends the spell when the queue has emptied.
    if (!dropping_) {
      Log(Level::warning,
          "mqtt: queue full (%zu messages), dropping the oldest",
          queue_.size());
      dropping_ = true;
    }
    // The oldest not yet handed over; when all are, the new one.
    if (queue_.size() == inflight_) return;
    queue_.erase(queue_.begin() + std::ptrdiff_t(inflight_));
  }
  Message m;
  m.topic = std::move(topic);
  m.payload = std::move(payload);
  m.retain = retain;
  queue_.push_back(std::move(m));
}

// Call with mutex_ held. Holding it from the publish until mid is stored means that HandlePublish
// cannot look for an acknowledged message before its id is there.
void MqttSink::Pump() {
  while (connected_ && !resending_ && inflight_ < window_ &&
         inflight_ < queue_.size()) {
    Message& m = queue_[inflight_];
    int mid = 0;
    const int rc =
        mosquitto_publish(mosq_, &mid, m.topic.c_str(), int(m.payload.size()),
                          m.payload.data(), kQos, m.retain);
    // MOSQ_ERR_NO_CONN: the connection has just gone; the library keeps the
    // message and sends it after reconnecting, like one in flight.
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) {
      m.mid = mid;
      ++inflight_;
      continue;
    }
    Log(Level::error, "mqtt: cannot publish to %s: %s", m.topic.c_str(),
        mosquitto_strerror(rc));
    // A message the library refuses is dropped and counted, so that it does not block those behind
    // it; the next one moves to the same index and the loop goes on.
    queue_.erase(queue_.begin() + std::ptrdiff_t(inflight_));
    ++dropped_;
  }
}

// Bypasses the queue, its limit and the drop count, and ignores the result. These messages are
// retained and sent again on the next connection.
void MqttSink::PublishDirect(const std::string& topic,
                             const std::string& payload) {
  mosquitto_publish(mosq_, nullptr, topic.c_str(), int(payload.size()),
                    payload.data(), kQos, true);
}

void MqttSink::HandleConnect(mosquitto*, void* self, int rc) {
  MqttSink* sink = static_cast<MqttSink*>(self);
  std::lock_guard<std::mutex> lock(sink->mutex_);
  if (rc != 0) {
    // Once at error level until it changes or a connection succeeds.
    Log(rc == sink->refused_ ? Level::debug : Level::error,
        "mqtt: %s refused the connection: %s", sink->config_.url.c_str(),
        mosquitto_connack_string(rc));
    sink->refused_ = rc;
    return;
  }
  sink->refused_ = 0;
  Log(Level::notice, "mqtt: connected to %s", sink->config_.url.c_str());
  sink->connected_ = true;
  sink->session_ = true;
  // Retained state, again: the broker may have lost it.
  sink->PublishDirect(sink->status_topic_, kOnline);
  for (const auto& [meter, online] : sink->availability_) {
    sink->PublishDirect(MeterTopic(sink->config_.prefix, meter, "availability"),
                        online ? kOnline : kOffline);
  }
  if (sink->config_.homeassistant) {
    mosquitto_subscribe(sink->mosq_, nullptr, kHomeAssistantStatusTopic, kQos);
    for (const auto& [topic, payload] : sink->discovery_)
      sink->PublishDirect(topic, payload);
  }
  // The library sends the messages in flight again by itself. Until they are all acknowledged Pump
  // hands over nothing new, so queued messages do not get ahead of them.
  sink->resending_ = sink->inflight_ > 0;
  sink->Pump();
}

void MqttSink::HandleDisconnect(mosquitto*, void* self, int rc) {
  MqttSink* sink = static_cast<MqttSink*>(self);
  {
    std::lock_guard<std::mutex> lock(sink->mutex_);
    // rc is 0 for a disconnect that Run asked for, which needs no warning.
    if (rc != 0 && sink->connected_) {
      Log(Level::warning, "mqtt: connection to %s lost (%s)",
          sink->config_.url.c_str(), mosquitto_strerror(rc));
    }
    sink->connected_ = false;
  }
  sink->cv_.notify_all();
}

void MqttSink::HandlePublish(mosquitto*, void* self, int mid) {
  MqttSink* sink = static_cast<MqttSink*>(self);
  {
    std::lock_guard<std::mutex> lock(sink->mutex_);
    // Searched by id, as the acknowledged message need not be the first. The ids of
    // PublishDirect's messages match nothing here and are passed over.
    for (size_t i = 0; i < sink->inflight_; ++i) {
      if (sink->queue_[i].mid != mid) continue;
      sink->queue_.erase(sink->queue_.begin() + std::ptrdiff_t(i));
      --sink->inflight_;
      break;
    }
    if (sink->inflight_ == 0) sink->resending_ = false;
    if (sink->queue_.empty()) sink->dropping_ = false;
    sink->Pump();
  }
  // Wakes Stop, which waits for the queue to be empty.
  sink->cv_.notify_all();
}

void MqttSink::HandleMessage(mosquitto*, void* self,
                             const mosquitto_message* message) {
  MqttSink* sink = static_cast<MqttSink*>(self);
  // Home Assistant announces its start; a retained announcement is an old
  // one, answered by the discovery sent on connecting.
  if (message->retain || message->topic == nullptr ||
      strcmp(message->topic, kHomeAssistantStatusTopic) != 0)
    return;
  const std::string payload(static_cast<const char*>(message->payload),
                            size_t(message->payloadlen));
  if (payload != kOnline) return;
  Log(Level::info, "mqtt: Home Assistant started; discovery sent again");
  // discovery_ is filled in the constructor and not changed afterwards, so it is read here without
  // the mutex.
  for (const auto& [topic, payload] : sink->discovery_)
    sink->PublishDirect(topic, payload);
}

}  // namespace gw
