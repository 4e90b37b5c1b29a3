#include "cli/filter_response.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillmoor::cli {

double MagnitudeDb(const Biquad& f, double frequency, double sample_rate) {
  const double magnitude = host::Magnitude(f, 2.0 * std::numbers::pi * frequency / sample_rate);
  return 20.0 * std::log10(std::max(magnitude, 1e-12));
}

double CornerFrequency(float cutoff, double sample_rate) {
  return CornerAngle(HeldFilterControl(cutoff)) / (2.0 * std::numbers::pi) * sample_rate;
}

double QualityFactor(float resonance) {
  return quillmoor::QualityFactor(HeldFilterControl(resonance));
}

}  // namespace quillmoor::cli
