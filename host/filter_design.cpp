/*
 * Evaluates the feedback low-pass as a transfer function: the module's own routine designs the
 * coefficients from held controls, and both magnitude functions go through Response, so they
 * describe the same filter.
 */
#include "host/filter_design.h"

#include <complex>
#include <numbers>

namespace quillmoor::host {

LowPass DesignLowPass(float cutoff, float resonance) {
  return DesignFeedbackLowPass(HeldFilterControl(cutoff), HeldFilterControl(resonance));
}

std::complex<double> Response(const LowPass& f, double omega) {
  // One sample of delay on the unit circle; at omega 0 it is 1, giving (b0 + b1 + b2) / (1 + a1 +
  // a2).
  const std::complex<double> z1 = std::polar(1.0, -omega);
  const std::complex<double> z2 = z1 * z1;
  const std::complex<double> num =
      static_cast<double>(f.b0) + static_cast<double>(f.b1) * z1 + static_cast<double>(f.b2) * z2;
  const std::complex<double> den =
      1.0 + static_cast<double>(f.a1) * z1 + static_cast<double>(f.a2) * z2;
  return num / den;
}

double Magnitude(const LowPass& f, double omega) {
  return std::abs(Response(f, omega));
}

double MagnitudeAt(const LowPass& f, double hertz, double sample_rate) {
  return Magnitude(f, 2.0 * std::numbers::pi * hertz / sample_rate);
}

double CornerHertz(float cutoff, double sample_rate) {
  return CornerAngle(HeldFilterControl(cutoff)) / (2.0 * std::numbers::pi) * sample_rate;
}

}  // namespace quillmoor::host
