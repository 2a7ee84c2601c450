#include "meter.h"

#include <cctype>
#include <cmath>
#include <cstring>

namespace dlt645sim {

namespace {

constexpr uint8_t kWakeUp = 0xFE;
constexpr uint8_t kFrameStart = 0x68;
constexpr uint8_t kEndCode = 0x16;
constexpr uint8_t kDataOffset = 0x33;
constexpr uint8_t kWildcard = 0xAA;
constexpr uint8_t kReadData = 0x11;
constexpr uint8_t kReadReply = 0x91;
constexpr uint8_t kReadAbnormal = 0xD1;
constexpr uint8_t kErrNoData = 0x02;  // error byte: no such data requested
constexpr uint8_t kSignBit = 0x80;
constexpr size_t kMaxNoise = 16;

}  // namespace

// clang-format off
const ItemInfo kItems[7] = {
    {1, "energy",         "kWh", {0x00, 0x00, 0x00, 0x00}, 4, 2, 1,    true,  12345.67},
    {2, "current",        "A",   {0x00, 0x01, 0x02, 0x02}, 3, 3, 1,    true,  5.0},
    {3, "voltage",        "V",   {0x00, 0x01, 0x01, 0x02}, 2, 1, 1,    false, 230.0},
    {4, "power",          "W",   {0x00, 0x01, 0x03, 0x02}, 3, 4, 1000, true,  1127.0},
    {5, "power-factor",   "",    {0x00, 0x01, 0x06, 0x02}, 2, 3, 1,    true,  0.98},
    {6, "frequency",      "Hz",  {0x02, 0x00, 0x80, 0x02}, 2, 2, 1,    true,  50.0},
    {7, "reactive-power", "var", {0x00, 0x01, 0x04, 0x02}, 3, 4, 1000, true,  228.9},
};
// clang-format on

const ItemInfo* FindItem(const std::string& key) {
  for (const ItemInfo& item : kItems)
    if (key == item.name || key == std::to_string(item.number)) return &item;
  return nullptr;
}

const ItemInfo* FindItem(const uint8_t di[4]) {
  for (const ItemInfo& item : kItems)
    if (memcmp(item.di, di, 4) == 0) return &item;
  return nullptr;
}

bool EncodeValue(const ItemInfo& item, double value, Bytes* field) {
  if (!std::isfinite(value)) return false;
  if (value < 0 && !item.is_signed) return false;
  double scaled =
      std::fabs(value) / item.unit_scale * std::pow(10.0, item.decimals);
  // Signed fields keep bit 7 of their top byte for the sign.
  double limit = std::pow(10.0, 2 * item.bytes) / (item.is_signed ? 1.25 : 1);
  long long digits = std::llround(scaled);
  if (double(digits) >= limit) return false;
  field->assign(item.bytes, 0);
  for (int i = 0; i < item.bytes; ++i) {
    int low = int(digits % 10);
    digits /= 10;
    int high = int(digits % 10);
    digits /= 10;
    (*field)[i] = uint8_t(high << 4 | low);
  }
  if (value < 0) field->back() |= kSignBit;
  return true;
}

Bytes EncodeFrame(const Bytes& address, uint8_t control, const Bytes& data,
                  int preamble, int sum_delta) {
  Bytes f(size_t(preamble), kWakeUp);
  const size_t start = f.size();
  f.push_back(kFrameStart);
  f.insert(f.end(), address.begin(), address.end());
  f.push_back(kFrameStart);
  f.push_back(control);
  f.push_back(uint8_t(data.size()));
  for (uint8_t b : data) f.push_back(uint8_t(b + kDataOffset));
  unsigned sum = 0;
  for (size_t i = start; i < f.size(); ++i) sum += f[i];
  f.push_back(uint8_t(sum + unsigned(sum_delta)));
  f.push_back(kEndCode);
  return f;
}

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::none:
      return "none";
    case Fault::silence:
      return "silence";
    case Fault::cut:
      return "cut";
    case Fault::bad_sum:
      return "bad-sum";
    case Fault::stale:
      return "stale";
    case Fault::noise:
      return "noise";
    case Fault::abnormal:
      return "abnormal";
  }
  return "?";
}

bool ParseFault(const std::string& name, Fault* f) {
  for (Fault c : {Fault::silence, Fault::cut, Fault::bad_sum, Fault::stale,
                  Fault::noise, Fault::abnormal}) {
    if (name == FaultName(c)) {
      *f = c;
      return true;
    }
  }
  return false;
}

MeterOptions::MeterOptions() {
  for (const ItemInfo& item : kItems)
    values[item.number - 1] = item.default_value;
}

bool ParseAddress(const std::string& text, Bytes* address) {
  if (text.size() != 12) return false;
  Bytes out(6);
  for (size_t i = 0; i < 6; ++i) {
    const char pair[3] = {text[2 * i], text[2 * i + 1], 0};
    if (!isxdigit(static_cast<unsigned char>(pair[0])) ||
        !isxdigit(static_cast<unsigned char>(pair[1])))
      return false;
    out[5 - i] = uint8_t(strtoul(pair, nullptr, 16));
  }
  *address = out;
  return true;
}

Meter::Meter(MeterOptions options)
    : options_(std::move(options)), rng_(options_.seed) {}

Fault Meter::last_fault() {
  std::lock_guard<std::mutex> lock(mu_);
  return last_fault_;
}

bool Meter::Set(int item, double value) {
  Bytes field;
  if (item < 1 || item > 7 || !EncodeValue(kItems[item - 1], value, &field))
    return false;
  std::lock_guard<std::mutex> lock(mu_);
  options_.values[item - 1] = value;
  return true;
}

double Meter::Value(int item) {
  std::lock_guard<std::mutex> lock(mu_);
  return options_.values[item - 1];
}

Script Meter::Answer(const Request& request) {
  return AnswerWith(request, nullptr);
}

Script Meter::Answer(const Request& request, Fault fault) {
  return AnswerWith(request, &fault);
}

Script Meter::AnswerWith(const Request& request, const Fault* forced) {
  std::lock_guard<std::mutex> lock(mu_);
  const Bytes& f = request.frame;
  last_fault_ = Fault::none;
  // start, address, start, control, length, data, check sum, end
  if (f.size() < 12 || f.size() != 12u + f[9]) return {};
  unsigned sum = 0;
  for (size_t i = 0; i + 2 < f.size(); ++i) sum += f[i];
  if (uint8_t(sum) != f[f.size() - 2]) return {};  // garbled: ignored

  bool wildcard = true, own = true;
  for (size_t i = 0; i < 6; ++i) {
    wildcard = wildcard && f[1 + i] == kWildcard;
    own = own && f[1 + i] == options_.address[i];
  }
  if (!wildcard && !own) return {};  // another meter's request
  if (f[8] != kReadData || f[9] < 4) return {};

  Fault fault = Fault::none;
  if (forced != nullptr) {
    fault = *forced;
  } else if (!options_.faults.empty() &&
             std::uniform_real_distribution<double>(0, 1)(rng_) <
                 options_.fault_rate) {
    fault = options_.faults[std::uniform_int_distribution<size_t>(
        0, options_.faults.size() - 1)(rng_)];
  }

  uint8_t di[4];
  for (int i = 0; i < 4; ++i) di[i] = uint8_t(f[10 + i] - kDataOffset);
  const ItemInfo* item = FindItem(di);
  Script s;
  if (options_.delay_ms > 0) s.push_back(Pause(options_.delay_ms));
  if (item == nullptr) {
    s.push_back(Send(EncodeFrame(options_.address, kReadAbnormal, {kErrNoData},
                                 options_.preamble)));
    return s;
  }
  last_fault_ = fault;
  Script reply = Reply(*item, fault);
  if (reply.empty()) return {};
  s.insert(s.end(), reply.begin(), reply.end());
  return s;
}

Script Meter::Reply(const ItemInfo& item, Fault fault) {
  auto data_of = [this](const ItemInfo& it) {
    Bytes field;
    EncodeValue(it, options_.values[it.number - 1], &field);
    Bytes data(it.di, it.di + 4);
    data.insert(data.end(), field.begin(), field.end());
    return data;
  };
  const Bytes good = EncodeFrame(options_.address, kReadReply, data_of(item),
                                 options_.preamble);
  switch (fault) {
    case Fault::none:
      return {Send(good)};
    case Fault::silence:
      return {};
    case Fault::cut: {
      // Keep at least the start byte, lose at least the end code.
      size_t keep = std::uniform_int_distribution<size_t>(
          size_t(options_.preamble) + 1, good.size() - 1)(rng_);
      return {Send(Bytes(good.begin(), good.begin() + long(keep)))};
    }
    case Fault::bad_sum:
      return {Send(EncodeFrame(options_.address, kReadReply, data_of(item),
                               options_.preamble, 1))};
    case Fault::stale: {
      const ItemInfo& other = kItems[item.number % 7];
      return {Send(EncodeFrame(options_.address, kReadReply, data_of(other),
                               options_.preamble)),
              Send(good)};
    }
    case Fault::noise: {
      Bytes noise(std::uniform_int_distribution<size_t>(1, kMaxNoise)(rng_));
      for (uint8_t& b : noise) {
        do {
          b = uint8_t(std::uniform_int_distribution<int>(0, 255)(rng_));
        } while (b == kFrameStart || b == kWakeUp);
      }
      noise.insert(noise.end(), good.begin(), good.end());
      return {Send(noise)};
    }
    case Fault::abnormal:
      return {Send(EncodeFrame(options_.address, kReadAbnormal, {kErrNoData},
                               options_.preamble))};
  }
  return {Send(good)};
}

}  // namespace dlt645sim
