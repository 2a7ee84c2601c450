/*
 * Turns the configured meters into Home Assistant MQTT discovery messages; the caller gets them
 * back as topic and JSON text, and nothing is sent here. DiscoveryMessages walks buses, meters and
 * values, looks up each identifier in the dlt645 library for its kind, unit and decimals, and
 * takes its classes from a table matched by mask. The small helpers make text fit for ids, topics
 * and templates. No state is kept between calls.
 */
#include "homeassistant.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "mqtt.h"

namespace gw {

namespace {

using nlohmann::json;

// How Home Assistant should see a quantity: its device class (none where
// none fits) and state class (none for text).
struct Classes {
  // A row fits when (di & mask) == match, so a zero byte in mask lets that byte be anything:
  // 0x02010200 & 0xFFFF00FF is 0x02010000, voltage. Bits set in match must also be set in mask, or
  // the row can never fit.
  uint32_t mask;
  uint32_t match;
  const char* device_class;
  // Used only for items that are not text; null then counts as "measurement".
  const char* state_class;
};

// clang-format off
constexpr Classes kClasses[] = {
    // DI1 the phase (00 total, 01 to 03 A to C)
    {0xFFFF00FF, 0x02010000, "voltage",         "measurement"},
    {0xFFFF00FF, 0x02020000, "current",         "measurement"},
    {0xFFFF00FF, 0x02030000, "power",           "measurement"},
    {0xFFFF00FF, 0x02040000, "reactive_power",  "measurement"},
    {0xFFFF00FF, 0x02050000, "apparent_power",  "measurement"},
    {0xFFFF00FF, 0x02060000, "power_factor",    "measurement"},
    {0xFFFF00FF, 0x02070000, nullptr,           "measurement"},  // angle
    {0xFFFFFFFF, 0x02800001, "current",         "measurement"},  // neutral
    {0xFFFFFFFF, 0x02800002, "frequency",       "measurement"},
    {0xFFFFFFFF, 0x01010000, "power",           "measurement"},  // demand
    // Energies: DI2 the kind; combined ones may run backwards.
    {0xFFFF0000, 0x00000000, "energy",          "total"},
    {0xFFFF0000, 0x00010000, "energy",          "total_increasing"},
    {0xFFFF0000, 0x00020000, "energy",          "total_increasing"},
    {0xFFFF0000, 0x00030000, "reactive_energy", "total"},
    {0xFFFF0000, 0x00040000, "reactive_energy", "total"},
    {0xFFFFFFFF, 0x04000101, "date",            nullptr},
};
// clang-format on

const Classes* ClassesOf(uint32_t di) {
  // The first row that fits wins, so a narrow row must stand before a wider one that covers it.
  for (const Classes& c : kClasses)
    if ((di & c.mask) == c.match) return &c;
  return nullptr;
}

// Letters, digits, '_' and '-' only: for ids and topic levels.
std::string SafeId(const std::string& s) {
  // Works byte by byte and keeps the length, so different texts can end up equal: "a.b" and "a/b"
  // both give "a_b".
  std::string out = s;
  for (char& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

// A Jinja string literal.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The value from the state message; nothing (Home Assistant keeps the
// state it has) when this value failed in that cycle.
std::string ValueTemplate(const std::string& key, bool demand) {
  // The key must be the name the state message uses. A demand is an object in that message, so its
  // number is one level deeper, under 'value'.
  const std::string q = Quoted(key);
  return "{% if 'values' in value_json and " + q +
         " in value_json['values'] %}{{ value_json['values'][" + q + "]" +
         (demand ? "['value']" : "") + " }}{% endif %}";
}

std::string Hex(uint32_t di) {
  char text[9];
  snprintf(text, sizeof text, "%08X", unsigned(di));
  return text;
}

}  // namespace

std::vector<DiscoveryMessage> DiscoveryMessages(const MqttConfig& mqtt,
                                                const Config& whole) {
  std::vector<DiscoveryMessage> out;
  // Ids use the cleaned prefix, while topics below are built from mqtt.prefix as configured.
  const std::string prefix = SafeId(mqtt.prefix);
  const std::string gateway_id = prefix + "_gateway";
  // Spans all buses: a second entry with the same address and identifier is skipped, as unique ids
  // may not repeat.
  std::set<std::string> seen;
  for (const BusConfig& bus : whole.buses) {
    for (const MeterConfig& meter : bus.meters) {
      // Identified by address, so renaming a meter keeps its device. via_device must equal the
      // identifier in the gateway's own message below.
      const json device = {
          {"identifiers",
           json::array({"dlt645_meter_" + SafeId(meter.address)})},
          {"name", meter.name},
          {"manufacturer", "DL/T 645-2007"},
          {"model", "electricity meter"},
          {"serial_number", meter.address},
          {"via_device", gateway_id}};
      json availability = json::array();
      availability.push_back({{"topic", StatusTopic(mqtt.prefix)}});
      availability.push_back(
          {{"topic", MeterTopic(mqtt.prefix, meter.name, "availability")}});
      // values[i] is the name and dis[i] the identifier of one reading; the shorter list sets the
      // end.
      for (size_t i = 0; i < meter.values.size() && i < meter.dis.size(); ++i) {
        const uint32_t di = meter.dis[i];
        dlt645_item item;
        if (dlt645_is_block(di) ||
            dlt645_lookup(Hex(di).c_str(), &item) != DLT645_OK)
          continue;
        const std::string unique_id =
            prefix + "_" + SafeId(meter.address) + "_" + Hex(di);
        if (!seen.insert(unique_id).second) continue;
        json config = {
            {"name", meter.values[i]},
            {"unique_id", unique_id},
            {"state_topic", MeterTopic(mqtt.prefix, meter.name, "state")},
            {"value_template",
             ValueTemplate(meter.values[i], item.kind == DLT645_DEMAND)},
            {"availability", availability},
            {"availability_mode", "all"},
            {"device", device}};
        const Classes* classes = ClassesOf(di);
        if (classes != nullptr && classes->device_class != nullptr)
          config["device_class"] = classes->device_class;
        // Home Assistant takes a sensor with a unit or state class as numeric, so text gets
        // neither.
        if (item.kind != DLT645_TEXT) {
          if (item.unit[0] != '\0') config["unit_of_measurement"] = item.unit;
          config["state_class"] =
              classes != nullptr && classes->state_class != nullptr
                  ? classes->state_class
                  : "measurement";
          config["suggested_display_precision"] = item.decimals;
        }
        out.push_back(
            {"homeassistant/sensor/" + unique_id + "/config", config.dump()});
      }
    }
  }
  // Has no availability entry: the status topic is its value, so a lost gateway shows as off
  // instead of unavailable.
  const json gateway = {{"name", "Connection"},
                        {"unique_id", gateway_id + "_status"},
                        {"state_topic", StatusTopic(mqtt.prefix)},
                        {"payload_on", "online"},
                        {"payload_off", "offline"},
                        {"device_class", "connectivity"},
                        {"entity_category", "diagnostic"},
                        {"device",
                         {{"identifiers", json::array({gateway_id})},
                          {"name", "DL/T 645 gateway " + mqtt.prefix},
                          {"manufacturer", "dlt645"},
                          {"model", "dlt645-gateway"}}}};
  out.push_back({"homeassistant/binary_sensor/" + gateway_id + "/config",
                 gateway.dump()});
  return out;
}

}  // namespace gw
