// mqtt.h - the gateway's MQTT side: each meter's reading as a JSON state
// message, the meters' availability, the gateway's status with a last will,
// and Home Assistant discovery (homeassistant.h).
//
// Topics (PREFIX from the configuration, METER a meter's name):
//   PREFIX/status              online / offline, retained; offline is also
//                              the last will
//   PREFIX/METER/state         one JSON object per meter and cycle
//   PREFIX/METER/availability  online / offline, retained
//
// Messages go out with QoS 1 through a bounded queue of the sink's own: while
// the broker is away the oldest are dropped (and counted) once it is full,
// and the rest are delivered in order after reconnection.
//
// Build: mqtt.cpp and homeassistant.cpp; libmosquitto (pkg-config
// libmosquitto), nlohmann-json (header only), Threads, dlt645api.
#ifndef DLT645_GATEWAY_MQTT_H
#define DLT645_GATEWAY_MQTT_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model.h"

struct mosquitto;
struct mosquitto_message;

namespace gw {

// The JSON of a meter's state message:
//   {"time":"2026-12-21T01:02:03.456Z","meter":"main",
//    "address":"000000123456","clock_offset":-2.5,
//    "values":{"voltage-a":231.4,...},"errors":{"current-a":"timeout"}}
// Keys as the configuration names the values. Numbers carry exactly the
// meter's digits ("0.980"); dates, times and digit strings are JSON strings
// (a 1997 demand's time "12-21 18:45" too); a 2007 demand is
// {"value":1.2345,"time":"2026-12-21 01:02"}, a 1997 one a number. A value
// that failed is under "errors" with its error name. "values" and "errors"
// are left out when empty; "clock_offset" (seconds, the meter's clock less
// the gateway's) is there in the cycle its clock was read.
std::string StateJson(const MeterReading& reading);

// A meter's topic: PREFIX/METER/LEAF ("state", "availability"). The MQTT
// wildcards '+' and '#' in a name become '_'.
std::string MeterTopic(const std::string& prefix, const std::string& meter,
                       const char* leaf);
std::string StatusTopic(const std::string& prefix);

class MqttSink : public Sink {
 public:
  // `whole` names the meters (availability on stop, discovery).
  MqttSink(const MqttConfig& config, const Config& whole);
  ~MqttSink() override;  // stops
  MqttSink(const MqttSink&) = delete;
  MqttSink& operator=(const MqttSink&) = delete;

  // Checks the settings (URL, TLS files) and starts the network thread,
  // which connects and reconnects by itself, 1 s to 30 s apart. False with
  // a reason in *error for settings that can never work; a broker that is
  // away is not an error. Called once.
  bool Start(std::string* error);
  // Publishes offline for every meter and the gateway, waits up to 1.5 s
  // for the queue to drain, disconnects and ends the network thread; all
  // by `deadline` (the drain leaves the disconnect its share).
  void Stop(std::chrono::steady_clock::time_point deadline =
                std::chrono::steady_clock::time_point::max());

  // Messages kept, handed to the broker or not yet; at most `queue`.
  size_t queued() const;
  // Messages dropped from the full queue since the start.
  uint64_t dropped() const;
  // In a session with the broker (CONNACK received).
  bool connected() const;

  void OnReading(const MeterReading& reading) override;
  void OnAvailability(const std::string& bus, const MeterConfig& meter,
                      bool online) override;
  void OnExchange(const std::string&, double) override {}
  void OnCycle(const std::string&, double, bool) override {}
  void OnLine(const std::string&, bool) override {}

 private:
  struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
    int mid = 0;  // set once handed to the library
  };

  void Run();
  // With mutex_ held:
  void Enqueue(std::string topic, std::string payload, bool retain);
  void SetAvailability(const std::string& meter, bool online);
  void Pump();
  void PublishDirect(const std::string& topic, const std::string& payload);

  static void HandleConnect(mosquitto*, void* self, int rc);
  static void HandleDisconnect(mosquitto*, void* self, int rc);
  static void HandlePublish(mosquitto*, void* self, int mid);
  static void HandleMessage(mosquitto*, void* self,
                            const mosquitto_message* message);

  const MqttConfig config_;
  std::vector<std::string> meters_;  // every configured meter's name
  std::vector<std::pair<std::string, std::string>> discovery_;
  std::string status_topic_;
  std::string host_;
  int port_ = 0;
  size_t limit_;   // queue bound
  size_t window_;  // messages handed to the library at a time

  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Of the disconnect; written before stopping_ is set.
  std::chrono::steady_clock::time_point stop_deadline_ =
      std::chrono::steady_clock::time_point::max();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  // The queue: the first inflight_ messages are with the library (sent or
  // to be sent, waiting for PUBACK), the others wait for their turn.
  std::deque<Message> queue_;
  size_t inflight_ = 0;
  // After a reconnection the library sends the messages that were in flight
  // again; new ones wait until those are acknowledged, to keep the order.
  bool resending_ = false;
  bool connected_ = false;
  bool session_ = false;  // connected at least once since the last attempt
  bool started_ = false;
  bool stopped_ = false;
  bool dropping_ = false;  // a drop was logged since the queue last drained
  int refused_ = 0;        // the broker's last refusal, logged
  uint64_t dropped_ = 0;
  std::map<std::string, bool> availability_;  // as last published
};

}  // namespace gw

#endif
