// homeassistant.h - Home Assistant MQTT discovery for the configured meters:
// one sensor per configured value of each meter, retained under
//   homeassistant/sensor/<unique id>/config
// with the meter as its device (via the gateway), reading its value from
// PREFIX/METER/state and available while both PREFIX/status and
// PREFIX/METER/availability say online; and one connectivity sensor for the
// gateway itself under homeassistant/binary_sensor/<id>/config.
//
// Build: homeassistant.cpp (with mqtt.cpp); nlohmann-json, dlt645api.
#ifndef DLT645_GATEWAY_HOMEASSISTANT_H
#define DLT645_GATEWAY_HOMEASSISTANT_H

#include <string>
#include <vector>

#include "model.h"

namespace gw {

// Home Assistant publishes "online" here when it starts.
inline constexpr char kHomeAssistantStatusTopic[] = "homeassistant/status";

struct DiscoveryMessage {
  std::string topic;
  std::string payload;  // JSON
};

// Every discovery config for the meters of `whole`, the gateway's last.
// The unique id of a value is PREFIX_ADDRESS_IDENTIFIER (the identifier in
// 8 hexadecimal digits), so it stays the same when the value is renamed.
std::vector<DiscoveryMessage> DiscoveryMessages(const MqttConfig& mqtt,
                                                const Config& whole);

}  // namespace gw

#endif
