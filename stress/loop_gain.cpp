/*
 * Finds the bound on V x F numerically: each grid point's low-pass design is measured in time
 * (L1Gain) and in frequency (PeakGain), and the largest l1 gain alone sets the bound.
 */
#include "stress/loop_gain.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillmoor::hostile {

double L1Gain(const LowPass& f) {
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0, sum = 0;
  for (int n = 0; n < (1 << 20); ++n) {
    const double x = n == 0 ? 1.0 : 0.0;
    const double y = f.b0 * x + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    sum += std::fabs(y);
    // The filter's state is two inputs and two outputs, so with the impulse past and both outputs
    // tiny, the remaining tail adds next to nothing.
    if (n > 4 && std::fabs(y1) + std::fabs(y2) < 1e-18) break;
  }
  return sum;
}

double PeakGain(const LowPass& f) {
  double peak = 0;
  constexpr int kPoints = 2048;
  for (int k = 0; k <= kPoints; ++k) {
    peak = std::max(peak, host::Magnitude(f, std::numbers::pi * k / kPoints));
  }
  return peak;
}

LoopGainBound DeriveLoopGainBound() {
  LoopGainBound result;
  constexpr int kSteps = 49;  // 0.01, 0.03, ..., 0.99
  for (int i = 0; i <= kSteps; ++i) {
    for (int j = 0; j <= kSteps; ++j) {
      // The last step is the literal 0.99f, as rounding in 0.01f + 0.98f could miss the corner.
      const float c = i == kSteps ? 0.99f : 0.01f + 0.02f * static_cast<float>(i);
      const float r = j == kSteps ? 0.99f : 0.01f + 0.02f * static_cast<float>(j);
      const LowPass f = DesignLowPass(c, r);
      const double l1 = L1Gain(f);
      if (l1 > result.l1_gain) {
        result.l1_gain = l1;
        result.at_cutoff = c;
        result.at_resonance = r;
      }
      result.peak_gain = std::max(result.peak_gain, PeakGain(f));
    }
  }
  result.bound = 2.0 / (1.0 + result.l1_gain);
  return result;
}

}  // namespace quillmoor::hostile
