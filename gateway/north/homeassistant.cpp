// SPDX-License-Identifier: Apache-2.0
#include "north/homeassistant.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "config/config.h"
#include "north/topics.h"
#include "progs_hex.h"

namespace gw {

namespace {

using nlohmann::json;

// How Home Assistant should see a quantity (as NorthId files it: in 2007
// identifiers where 2007 has it): its device class (none where none fits)
// and state class (none for text).
struct Classes {
  int edition;
  uint32_t mask;
  uint32_t match;
  const char* device_class;
  const char* state_class;
};

constexpr int k1997 = DLT645_EDITION_1997;
constexpr int k2007 = DLT645_EDITION_2007;

// clang-format off
constexpr Classes kClasses[] = {
    // DI1 the phase (00 total, 01 to 03 A to C)
    {k2007, 0xFFFF00FF, 0x02010000, "voltage",         "measurement"},
    {k2007, 0xFFFF00FF, 0x02020000, "current",         "measurement"},
    {k2007, 0xFFFF00FF, 0x02030000, "power",           "measurement"},
    {k2007, 0xFFFF00FF, 0x02040000, "reactive_power",  "measurement"},
    {k2007, 0xFFFF00FF, 0x02050000, "apparent_power",  "measurement"},
    {k2007, 0xFFFF00FF, 0x02060000, "power_factor",    "measurement"},
    {k2007, 0xFFFF00FF, 0x02070000, nullptr,           "measurement"},  // angle
    {k2007, 0xFFFFFFFF, 0x02800001, "current",         "measurement"},  // neutral
    {k2007, 0xFFFFFFFF, 0x02800002, "frequency",       "measurement"},
    {k2007, 0xFFFFFFFF, 0x01010000, "power",           "measurement"},  // demand
    // Energies: DI2 the kind; combined ones may run backwards.
    {k2007, 0xFFFF0000, 0x00000000, "energy",          "total"},
    {k2007, 0xFFFF0000, 0x00010000, "energy",          "total_increasing"},
    {k2007, 0xFFFF0000, 0x00020000, "energy",          "total_increasing"},
    {k2007, 0xFFFF0000, 0x00030000, "reactive_energy", "total"},
    {k2007, 0xFFFF0000, 0x00040000, "reactive_energy", "total"},
    {k2007, 0xFFFFFFFF, 0x04000101, "date",            nullptr},
    // 1997 only: reactive energies by direction (the last digit the
    // tariff); its demand's time ("12-21 18:45") is a plain text sensor.
    {k1997, 0xFFF0,     0x9110,     "reactive_energy", "total_increasing"},
    {k1997, 0xFFF0,     0x9120,     "reactive_energy", "total_increasing"},
};
// clang-format on

// Units the meters give that the oldest Home Assistant the gateway
// supports (docs/gateway.md, "Home Assistant") does not take with the device
// class of the quantity: sent in the base unit, the value scaled by the
// template, so that the sensor keeps its class (and its unit conversion in the
// frontend) rather than being refused or left without one.
struct UnitScale {
  const char* meter_unit;
  const char* sent_unit;
  int factor;
  int fewer_decimals;  // log10(factor)
};

constexpr UnitScale kUnitScales[] = {
    {"kvar", "var", 1000, 3},
    {"kVA", "VA", 1000, 3},
};

const UnitScale* UnitScaleOf(const char* unit) {
  for (const UnitScale& u : kUnitScales)
    if (strcmp(unit, u.meter_unit) == 0) return &u;
  return nullptr;
}

const Classes* ClassesOf(const NorthId& id) {
  for (const Classes& c : kClasses)
    if (id.edition == c.edition && (id.di & c.mask) == c.match) return &c;
  return nullptr;
}

// Letters, digits, '_' and '-' only: for ids and topic levels.
std::string SafeId(const std::string& s) {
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

// Jinja: whether this cycle's state message holds the value (a value that
// failed is under "errors" instead).
std::string Present(const std::string& q) {
  return "'values' in value_json and " + q + " in value_json['values']";
}

// The value from the state message, or None when it failed in that cycle:
// Home Assistant takes None as unknown (an empty text would keep the last
// number, empty a text sensor and be an invalid date). A scaled value is
// rounded to the meter's digits: 1.005 * 1000 is 1004.9999999999999.
std::string ValueTemplate(const std::string& key, bool demand,
                          const UnitScale* scale, int decimals) {
  const std::string q = Quoted(key);
  std::string value =
      "value_json['values'][" + q + "]" + (demand ? "['value']" : "");
  if (scale != nullptr)
    value = "(" + value + " * " + std::to_string(scale->factor) + ") | round(" +
            std::to_string(decimals) + ")";
  return "{{ " + value + " if " + Present(q) + " else None }}";
}

// A text sensor takes any text as its state, "None" too: such an entity is
// available only while the state message holds its value.
std::string PresenceTemplate(const std::string& key) {
  return "{{ 'online' if " + Present(Quoted(key)) + " else 'offline' }}";
}

// A 2007 demand's time as the attribute "time" (null: the meter has none
// recorded), none while it failed.
std::string DemandAttributesTemplate(const std::string& key) {
  const std::string q = Quoted(key);
  return "{{ {'time': value_json['values'][" + q + "]['time']} | tojson if " +
         Present(q) + " else '{}' }}";
}

// A meter's name (letters, digits, '-', '_', '.') as a part of an object
// id, which takes no '.': '_' doubled and '.' as "_d", so that "a.b" and
// "a_b" stay apart, and so do prefix "site_a" with meter "m" and prefix
// "site" with meter "a_m".
std::string MeterId(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '_')
      out += "__";
    else if (c == '.')
      out += "_d";
    else
      out += c;
  }
  return SafeId(out);
}

// The object id of a value's sensor: PREFIX_METER_IDENTIFIER. The meter by
// its name, which the configuration makes unique, not by its address,
// which repeats across buses.
std::string UniqueId(const std::string& prefix, const std::string& meter,
                     const std::string& di) {
  return prefix + "_" + MeterId(meter) + "_" + di;
}

bool AllOf(const std::string& s, size_t from, size_t n, const char* set) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i)
    if (s[i] == '\0' || strchr(set, s[i]) == nullptr) return false;
  return true;
}

constexpr char kAlnum[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Whether `id` is a UniqueId of `prefix` (a SafeId) for the meter named
// `meter`, or one from before the meters went by name: the address (12
// letters or digits) in its place. The identifier 8 or 4 hexadecimal
// digits.
bool IsUniqueIdOf(const std::string& prefix, const std::string& meter,
                  const std::string& id) {
  if (id.size() <= prefix.size() + 1 ||
      id.compare(0, prefix.size(), prefix) != 0 || id[prefix.size()] != '_')
    return false;
  const size_t at = prefix.size() + 1;
  for (const size_t n : {8, 4}) {
    if (id.size() < at + n + 2 || !AllOf(id, id.size() - n, n, kHexUpper) ||
        id[id.size() - n - 1] != '_')
      continue;
    const std::string middle = id.substr(at, id.size() - n - 1 - at);
    if (middle == MeterId(meter) ||
        (middle.size() == 12 && AllOf(middle, 0, 12, kAlnum)))
      return true;
  }
  return false;
}

}  // namespace

std::vector<DiscoveryMessage> DiscoveryMessages(const MqttConfig& mqtt,
                                                const Config& whole) {
  std::vector<DiscoveryMessage> out;
  ForEachDiscovery(mqtt, whole, [&out](DiscoveryMessage&& d) {
    out.push_back(std::move(d));
  });
  return out;
}

void ForEachDiscovery(const MqttConfig& mqtt, const Config& whole,
                      const std::function<void(DiscoveryMessage&&)>& take) {
  const std::string prefix = SafeId(mqtt.prefix);
  const std::string gateway_id = prefix + "_gateway";
  const json origin = {{"name", "dlt645-gateway"},
                       {"sw_version", DLT645_VERSION}};
  std::set<std::string> seen;
  for (const BusConfig& bus : whole.buses) {
    for (const MeterConfig& meter : bus.meters) {
      // Names have no '/': two gateways' meters never share a device,
      // whatever their prefixes.
      const json device = {
          {"identifiers",
           json::array({"dlt645/" + mqtt.prefix + "/" + meter.name})},
          {"name", meter.name},
          {"manufacturer", "DL/T 645-" + std::to_string(meter.edition)},
          {"model", "electricity meter"},
          {"serial_number", meter.address},
          {"via_device", gateway_id}};
      json availability = json::array();
      availability.push_back({{"topic", StatusTopic(mqtt.prefix)}});
      availability.push_back(
          {{"topic", MeterTopic(mqtt.prefix, meter.name, "availability")}});
      for (size_t i = 0; i < meter.values.size() && i < meter.dis.size(); ++i) {
        const uint32_t di = meter.dis[i];
        const NorthId north = i < meter.north.size()
                                  ? meter.north[i]
                                  : NorthIdOf(meter.edition, di);
        dlt645_item item;
        if (dlt645_edition_is_block(meter.edition, di) ||
            dlt645_edition_lookup(meter.edition,
                                  progs::DiHex(meter.edition, di).c_str(),
                                  &item) != DLT645_OK)
          continue;
        // The same entity for a quantity whichever edition reads it.
        const std::string unique_id =
            UniqueId(prefix, meter.name, progs::DiHex(north.edition, north.di));
        if (!seen.insert(unique_id).second) continue;
        const std::string& key = meter.values[i];
        const std::string state = MeterTopic(mqtt.prefix, meter.name, "state");
        const UnitScale* scale =
            item.kind == DLT645_TEXT ? nullptr : UnitScaleOf(item.unit);
        const int decimals =
            scale == nullptr
                ? item.decimals
                : std::max(0, item.decimals - scale->fewer_decimals);
        json config = {
            {"name", key},
            {"unique_id", unique_id},
            {"state_topic", state},
            {"value_template",
             ValueTemplate(key, item.kind == DLT645_DEMAND, scale, decimals)},
            {"availability", availability},
            {"availability_mode", "all"},
            {"device", device},
            {"origin", origin}};
        if (item.kind == DLT645_TEXT)
          config["availability"].push_back(
              {{"topic", state}, {"value_template", PresenceTemplate(key)}});
        if (item.kind == DLT645_DEMAND) {
          config["json_attributes_topic"] = state;
          config["json_attributes_template"] = DemandAttributesTemplate(key);
        }
        if (mqtt.homeassistant_expire_after.count() > 0)
          config["expire_after"] = mqtt.homeassistant_expire_after.count();
        const Classes* classes = ClassesOf(north);
        if (classes != nullptr && classes->device_class != nullptr)
          config["device_class"] = classes->device_class;
        if (item.kind != DLT645_TEXT) {
          if (item.unit[0] != '\0')
            config["unit_of_measurement"] =
                scale != nullptr ? scale->sent_unit : item.unit;
          config["state_class"] =
              classes != nullptr && classes->state_class != nullptr
                  ? classes->state_class
                  : "measurement";
          config["suggested_display_precision"] = decimals;
        }
        take({"homeassistant/sensor/" + unique_id + "/config", config.dump()});
      }
    }
  }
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
                          {"model", "dlt645-gateway"},
                          {"sw_version", DLT645_VERSION}}},
                        {"origin", origin}};
  take({"homeassistant/binary_sensor/" + gateway_id + "/config",
        gateway.dump()});
}

bool IsOwnSensorDiscovery(const MqttConfig& mqtt, const std::string& topic,
                          const std::string& payload) {
  const std::string head = "homeassistant/sensor/", tail = "/config";
  if (topic.size() <= head.size() + tail.size() || topic.rfind(head, 0) != 0 ||
      topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string id =
      topic.substr(head.size(), topic.size() - head.size() - tail.size());
  // Prefixes such as "a/b" and "a_b" make the same ids, and "a" is the
  // start of "a/b": the state topic, PREFIX/METER/state, tells them apart.
  const json config = json::parse(payload, nullptr, false);
  if (!config.is_object()) return false;
  const auto state = config.find("state_topic");
  if (state == config.end() || !state->is_string()) return false;
  std::string meter;
  return MeterOfTopic(mqtt.prefix, state->get<std::string>(), "state",
                      &meter) &&
         IsUniqueIdOf(SafeId(mqtt.prefix), meter, id);
}

}  // namespace gw
