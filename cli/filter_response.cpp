#include "cli/filter_response.h"

#include <algorithm>
#include <cmath>

namespace quillmoor::cli {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kHalfTurn = 3.141592f;  // the design's own, slightly below pi

}  // namespace

double MagnitudeDb(const Biquad& f, double frequency, double sample_rate) {
  const double magnitude = host::Magnitude(f, 2.0 * kPi * frequency / sample_rate);
  return 20.0 * std::log10(std::max(magnitude, 1e-12));
}

double CornerFrequency(float cutoff, double sample_rate) {
  return (0.99 * static_cast<double>(host::HeldFilterControl(cutoff)) + 0.01) *
         static_cast<double>(kHalfTurn) / (2.0 * kPi) * sample_rate;
}

double QualityFactor(float resonance) {
  return (static_cast<double>(host::HeldFilterControl(resonance)) + 0.001) * 3.5 / 2.0;
}

}  // namespace quillmoor::cli
