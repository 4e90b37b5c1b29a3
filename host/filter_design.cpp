#include "host/filter_design.h"

#include <complex>

namespace quillmoor::host {

LowPass DesignLowPass(float cutoff, float resonance) {
  return DesignFeedbackLowPass(HeldFilterControl(cutoff), HeldFilterControl(resonance));
}

std::complex<double> Response(const LowPass& f, double omega) {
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

}  // namespace quillmoor::host
