/*
 * Runs two per-sample loops over a block: a two-pole recurrence that carries its state between
 * calls through `history`, and a stateless tanh shaper.
 */
#include "bench/references.h"

#include <cmath>

namespace quillmoor::bench {

namespace {
// The coefficients of "Cutoff" 0.5 and "Resonance" 0.5; their values do not change the cost.
constexpr float kB0 = 0.323429f, kB1 = 0.646858f, kB2 = 0.323429f;
constexpr float kA1 = 0.020006f, kA2 = 0.273709f;
constexpr float kAntiDenormal = 1e-18f;
double D(float v) {
  return static_cast<double>(v);
}
}  // namespace

void RecurrenceLimit(const float* input, float* output, int32_t count, float history[5]) {
  float x1 = history[0], x2 = history[1], y1 = history[2], y2 = history[3], y0 = history[4];
  for (int32_t s = 0; s < count; ++s) {
    const float x = input[s];
    // On entry `y0` is still the previous output, so the shift comes before the new value is
    // computed.
    y2 = y1;
    y1 = y0;
    y0 = static_cast<float>(D(kB2) * D(x2) + D(kB1) * D(x1) + D(kB0) * D(x) - D(kA2) * D(y2) -
                            D(kA1) * D(y1));
    // The float store between the two steps does the work: 1e-30 + 1e-18 rounds to 1e-18 as a
    // float, and subtracting gives exactly 0. Kept in double, the 1e-30 would survive.
    y0 = static_cast<float>(D(y0) + D(kAntiDenormal));
    y0 = static_cast<float>(D(y0) - D(kAntiDenormal));
    x2 = x1;
    x1 = x;
    output[s] = y0;
  }
  history[0] = x1;
  history[1] = x2;
  history[2] = y1;
  history[3] = y2;
  history[4] = y0;
}

void TanhPerSample(const float* input, float* output, int32_t count) {
  for (int32_t s = 0; s < count; ++s) {
    output[s] = static_cast<float>(std::tanh(D(input[s]) * 10.0));
  }
}

}  // namespace quillmoor::bench
