/*
 * Turns parameter values into a tail: TailSeconds takes the gain per pass from LoopGain, which
 * scans the feedback filter's response, and converts it to passes, then seconds.
 */
#include "plugin/tail.h"

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include "host/filter_design.h"
#include "host/renderer.h"

namespace quillmoor::plugin {

namespace {

// Frequencies sampled for the peak of |1 + H|, and the margin on the peak found between them.
constexpr int kPoints = 2048;
constexpr double kMargin = 1.001;

}  // namespace

double LoopGain(const Values& values) {
  const auto sample = [&](size_t index) {
    return static_cast<double>(host::SampleFromHostValue(values[index]));
  };
  const double g = 0.5 * std::fabs(sample(kVolumeIndex) * sample(kFeedbackIndex));
  if (g == 0.0) return 0.0;
  const host::LowPass filter =
      host::DesignLowPass(host::SampleFromHostValue(values[kCutoffIndex]),
                          host::SampleFromHostValue(values[kResonanceIndex]));
  double peak = 0.0;
  // Runs through k = kPoints, so both 0 and pi are sampled.
  for (int k = 0; k <= kPoints; ++k) {
    const double omega = std::numbers::pi * k / kPoints;
    peak = std::max(peak, std::abs(1.0 + host::Response(filter, omega)));
  }
  return g * peak * kMargin;
}

double TailSeconds(const Values& values, double delay_seconds) {
  const double g = LoopGain(values);
  if (g == 0.0) return 0.0;
  // Negated so that a NaN gain also gives infinity.
  if (!(g < 1.0)) return std::numeric_limits<double>::infinity();
  // Both decibel figures are negative here, so the quotient is positive: g = 0.5 gives -96 /
  // -6.02, rounded up to 16 passes, and a 0.5 s delay outside Reverse gives 17 * 0.5 = 8.5 s.
  const double passes = std::ceil(kTailFloorDb / (20.0 * std::log10(g)));
  const double reverse = values[kDelayTypeIndex] == 1.0f ? 2.0 : 1.0;
  return (passes + 1.0) * reverse * std::max(delay_seconds, 0.0);
}

}  // namespace quillmoor::plugin
