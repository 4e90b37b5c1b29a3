#include "cli/filter_response.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace quillmoor::cli {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kHalfTurn = 3.141592f;  // the design's own, slightly below pi

float Held(float v) {
  if (v > 0.99f) v = 0.99f;
  if (!(v >= 0.01)) v = 0.01f;
  return v;
}

}  // namespace

Biquad DesignLowPass(float cutoff, float resonance) {
  const double c = Held(cutoff);
  const double r = Held(resonance);
  const double w = (0.99 * c + 0.01) * static_cast<double>(kHalfTurn);
  const auto cos_w = static_cast<float>(std::cos(w));
  const auto alpha = static_cast<float>(std::sin(w) / ((r + 0.001) * 3.5));
  const auto a0 = static_cast<float>(1.0 + static_cast<double>(alpha));
  const double cw = cos_w, al = alpha, a = a0;
  Biquad f{};
  f.b0 = static_cast<float>((1.0 - cw) / (2.0 * a));
  f.b1 = static_cast<float>((1.0 - cw) / a);
  f.b2 = f.b0;
  f.a1 = static_cast<float>((-2.0 * cw) / a);
  f.a2 = static_cast<float>((1.0 - al) / a);
  return f;
}

double MagnitudeDb(const Biquad& f, double frequency, double sample_rate) {
  const double omega = 2.0 * kPi * frequency / sample_rate;
  const std::complex<double> z1 = std::polar(1.0, -omega);
  const std::complex<double> z2 = z1 * z1;
  const std::complex<double> num =
      static_cast<double>(f.b0) + static_cast<double>(f.b1) * z1 + static_cast<double>(f.b2) * z2;
  const std::complex<double> den =
      1.0 + static_cast<double>(f.a1) * z1 + static_cast<double>(f.a2) * z2;
  const double magnitude = std::abs(num) / std::abs(den);
  return 20.0 * std::log10(std::max(magnitude, 1e-12));
}

double CornerFrequency(float cutoff, double sample_rate) {
  return (0.99 * static_cast<double>(Held(cutoff)) + 0.01) * static_cast<double>(kHalfTurn) /
         (2.0 * kPi) * sample_rate;
}

double QualityFactor(float resonance) {
  return (static_cast<double>(Held(resonance)) + 0.001) * 3.5 / 2.0;
}

}  // namespace quillmoor::cli
