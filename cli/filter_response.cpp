/*
 * Evaluates the feedback low-pass for plots and descriptions, leaving the filter mathematics to
 * the host's design functions and adding decibels and a search for the loop's peak gain.
 */
#include "cli/filter_response.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillmoor::cli {

double MagnitudeDb(const Biquad& f, double frequency, double sample_rate) {
  const double magnitude = host::MagnitudeAt(f, frequency, sample_rate);
  // The floor keeps log10 away from zero, so a perfect null reads as -240 dB.
  return 20.0 * std::log10(std::max(magnitude, 1e-12));
}

double CornerFrequency(float cutoff, double sample_rate) {
  return host::CornerHertz(cutoff, sample_rate);
}

double QualityFactor(float resonance) {
  return quillmoor::QualityFactor(HeldFilterControl(resonance));
}

LoopGain PeakLoopGain(float volume, float feedback, float cutoff, float resonance,
                      double sample_rate) {
  const Biquad filter = DesignLowPass(cutoff, resonance);
  const double g = 0.5 * std::fabs(static_cast<double>(volume) * static_cast<double>(feedback));
  LoopGain peak{0.0, 0.0};
  constexpr int kPoints = 4096;
  // Scans 4097 evenly spaced points from 0 to half the sample rate, both included: at 48000 Hz, k
  // = 1024 is 6000 Hz.
  for (int k = 0; k <= kPoints; ++k) {
    const double omega = std::numbers::pi * k / kPoints;
    const double gain = g * std::abs(1.0 + host::Response(filter, omega));
    if (gain > peak.gain) peak = {gain, omega / (2.0 * std::numbers::pi) * sample_rate};
  }
  return peak;
}

}  // namespace quillmoor::cli
