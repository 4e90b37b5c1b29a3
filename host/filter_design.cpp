#include "host/filter_design.h"

#include <cmath>
#include <complex>

namespace quillmoor::host {

float HeldFilterControl(float value) {
  if (static_cast<double>(value) > 0.99) value = 0.99f;
  if (!(static_cast<double>(value) >= 0.01)) value = 0.01f;
  return value;
}

LowPass DesignLowPass(float cutoff, float resonance) {
  const double c = HeldFilterControl(cutoff);
  const double r = HeldFilterControl(resonance);
  const double w = (0.99 * c + 0.01) * static_cast<double>(3.141592f);
  // Each term is stored as a 32-bit float before the coefficients use it, as in the module.
  const double cos_w = static_cast<float>(std::cos(w));
  const double alpha = static_cast<float>(std::sin(w) / ((r + 0.001) * 3.5));
  const double a0 = static_cast<float>(1.0 + alpha);
  LowPass f{};
  f.b0 = static_cast<float>((1.0 - cos_w) / (2.0 * a0));
  f.b1 = static_cast<float>((1.0 - cos_w) / a0);
  f.b2 = f.b0;
  f.a1 = static_cast<float>((-2.0 * cos_w) / a0);
  f.a2 = static_cast<float>((1.0 - alpha) / a0);
  return f;
}

double Magnitude(const LowPass& f, double omega) {
  const std::complex<double> z1 = std::polar(1.0, -omega);
  const std::complex<double> z2 = z1 * z1;
  const std::complex<double> num =
      static_cast<double>(f.b0) + static_cast<double>(f.b1) * z1 + static_cast<double>(f.b2) * z2;
  const std::complex<double> den =
      1.0 + static_cast<double>(f.a1) * z1 + static_cast<double>(f.a2) * z2;
  return std::abs(num) / std::abs(den);
}

}  // namespace quillmoor::host
