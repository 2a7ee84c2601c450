// SPDX-License-Identifier: Apache-2.0
// topics.h - the names the gateway goes by on MQTT: its topics and its
// client id. The MQTT sink (mqtt.cpp), Home Assistant's discovery
// (homeassistant.cpp) and the configuration (config.cpp) name them alike.
//
// Build: topics.cpp.
#ifndef DLT645_GATEWAY_TOPICS_H
#define DLT645_GATEWAY_TOPICS_H

#include <string>

namespace gw {

// A meter's topic: PREFIX/METER/LEAF ("state", "availability"). The MQTT
// wildcards '+' and '#' in a name become '_'.
std::string MeterTopic(const std::string& prefix, const std::string& meter,
                       const char* leaf);
std::string StatusTopic(const std::string& prefix);
// Every meter's LEAF topic of this prefix, PREFIX/+/LEAF, and no other
// prefix's: "a/b"'s meters are a level deeper than "a"'s.
std::string MeterTopicFilter(const std::string& prefix, const char* leaf);
// Whether `topic` is a meter's LEAF topic of this prefix; the meter's
// topic level in *meter.
bool MeterOfTopic(const std::string& prefix, const std::string& topic,
                  const char* leaf, std::string* meter);

// The client id when the configuration names none:
// dlt645-gateway-HOSTNAME-PREFIX, every character but letters, digits, '-',
// '_' and '.' made '_' ("site/north" gives dlt645-gateway-box1-site_north).
// Two gateways on one host differ in their prefix, and so in their id. It
// is not cut to the 23 bytes MQTT 3.1.1 promises every broker takes: one
// that takes no more needs client_id set.
std::string DefaultClientId(const std::string& prefix);

}  // namespace gw

#endif
