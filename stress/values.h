// What the hostile host tries on the module: the usual and the invalid sample rates, values no
// control should see, tempos, block sizes, event pins and types; and the module's line lengths
// for a rate, as its behaviour defines them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "effect/pin_table.h"

namespace quillmoor::hostile {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr float kMax = std::numeric_limits<float>::max();
inline constexpr float kMin = std::numeric_limits<float>::min();
inline constexpr float kDenorm = std::numeric_limits<float>::denorm_min();
inline constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
inline constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// The host's sample rates: the usual ones and the invalid ones the module must bound.
inline const std::vector<float> kUsualRates = {8000,  11025, 22050,  44100,  44100.7f, 48000,
                                               88200, 96000, 176400, 192000, 384000};
inline const std::vector<float> kSmallInvalidRates = {0, -1, kNaN, 0.001f, -kInf, kDenorm, -kMax};
// Each of these makes a line of about 2 GiB; they get instances of their own, one at a time.
inline const std::vector<float> kHugeRates = {1e9f, kInf};

// Values no control should see.
inline const std::vector<float> kBadValues = {
    kNaN,    -kNaN,    std::numeric_limits<float>::signaling_NaN(),
    kInf,    -kInf,    kMax,
    -kMax,   kMin,     -kMin,
    kDenorm, -kDenorm, 1e-40f,
    -1e-40f, 0.0f,     -0.0f,
    1e30f,   -1e30f,   1e-30f};
inline const std::vector<double> kTempos = {0.0, std::nan(""), -120.0,    1e-6,
                                            1e6, HUGE_VAL,     -HUGE_VAL, 120.0};
inline const std::vector<int32_t> kBlockSizes = {0,    1,     2,  3,  7,      64,       1000,
                                                 4096, 65536, -1, -7, -65536, kInt32Min};
inline const std::vector<int64_t> kEventPins = {
    -1, kPinCount, 1000, kDelayMode, kInput, kPinCount - 1, int64_t{1} << 40, kInt32Min};
inline const std::vector<int32_t> kEventTypes = {0, 0, 0, 2, 21, 6, 1, 99, -1, kInt32Max};

// The rates of the instances that share the machine: the usual ones and the small invalid ones.
inline const std::vector<float> kPoolRates = [] {
  std::vector<float> rates = kUsualRates;
  rates.insert(rates.end(), kSmallInvalidRates.begin(), kSmallInvalidRates.end());
  return rates;
}();

// The rate the module sizes its line from, the capacity, and a "Seconds" delay length, as the
// module's behaviour defines them.
inline float BoundedRate(float rate) {
  if (std::isnan(rate)) return 44100.0f;
  return std::clamp(rate, 0.1f, 53687088.0f);
}
inline int32_t Capacity(float host_rate) {
  return static_cast<int32_t>(10.0 * static_cast<double>(BoundedRate(host_rate)));
}
inline int32_t SecondsLength(float delay_time, float host_rate) {
  const double samples =
      10.0 * static_cast<double>(delay_time) * static_cast<double>(BoundedRate(host_rate));
  const int32_t capacity = Capacity(host_rate);
  if (!(samples >= 1.0)) return 1;
  if (samples >= capacity) return capacity;
  return static_cast<int32_t>(samples);
}

}  // namespace quillmoor::hostile
