// SPDX-License-Identifier: Apache-2.0
// homeassistant.h - Home Assistant MQTT discovery for the configured meters:
// one sensor per configured value of each meter, retained under
//   homeassistant/sensor/<unique id>/config
// with the meter as its device (via the gateway), reading its value from
// PREFIX/METER/state and available while both PREFIX/status and
// PREFIX/METER/availability say online; and one connectivity sensor for the
// gateway itself under homeassistant/binary_sensor/<id>/config. A sensor of
// this gateway's that is no longer configured has its retained config
// cleared (an empty retained message) when the sink connects.
//
// Build: homeassistant.cpp (with topics.cpp); nlohmann-json, dlt645api,
// dlt645progs.
#ifndef DLT645_GATEWAY_HOMEASSISTANT_H
#define DLT645_GATEWAY_HOMEASSISTANT_H

#include <functional>
#include <string>
#include <vector>

#include "model.h"

namespace gw {

// Home Assistant publishes "online" here when it starts.
inline constexpr char kHomeAssistantStatusTopic[] = "homeassistant/status";
// Every sensor's discovery config, this gateway's among them: the retained
// ones the broker sends on subscribing show which of this gateway's sensors
// are still announced.
inline constexpr char kSensorDiscoveryFilter[] =
    "homeassistant/sensor/+/config";

struct DiscoveryMessage {
  std::string topic;
  std::string payload;  // JSON
};

// Every discovery config for the meters of `whole`, the gateway's last.
// The unique id of a value is PREFIX_METER_IDENTIFIER (the meter by its
// name, '_' doubled and '.' as "_d"; the identifier in 8 hexadecimal
// digits, 4 for a 1997 one 2007 lacks), so it stays the same when the value
// is renamed, and two meters with one address on two buses are two devices
// ("dlt645/PREFIX/METER"), as are two gateways' meters. A value that failed
// in a cycle is unknown (its template gives None); a text value's entity is
// unavailable instead, as a text sensor would show "None". Quantities in
// kvar and kVA go out in var and VA. Each payload names the gateway as its
// origin.
std::vector<DiscoveryMessage> DiscoveryMessages(const MqttConfig& mqtt,
                                                const Config& whole);
// The same, one at a time to `take`, in the same order: a head-end's are a
// kilobyte per value, too many to hold at once.
void ForEachDiscovery(const MqttConfig& mqtt, const Config& whole,
                      const std::function<void(DiscoveryMessage&&)>& take);

// Whether a discovery config (a retained message under
// kSensorDiscoveryFilter) is a sensor of this gateway's: a state topic
// PREFIX/METER/state and the unique id of that prefix and meter, or the
// PREFIX_ADDRESS_IDENTIFIER of releases that named meters by address (so
// that those are cleared after an upgrade). Another prefix's never is, nor
// a payload that is not such a config.
bool IsOwnSensorDiscovery(const MqttConfig& mqtt, const std::string& topic,
                          const std::string& payload);

}  // namespace gw

#endif
