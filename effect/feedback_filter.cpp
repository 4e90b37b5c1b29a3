#include "effect/feedback_filter.h"

#include <cmath>

namespace quillmoor {

namespace {

// A float as a double, exactly: every expression is evaluated in double from its float operands.
double Widened(float v) {
  return static_cast<double>(v);
}

}  // namespace

double CornerAngle(float held_cutoff) noexcept {
  return (kCornerScale * Widened(held_cutoff) + kCornerOffset) * Widened(kHalfTurn);
}

double QualityFactor(float held_resonance) noexcept {
  return (Widened(held_resonance) + kResonanceOffset) * Widened(kResonanceScale) / 2.0;
}

FeedbackLowPass DesignFeedbackLowPass(float held_cutoff, float held_resonance) noexcept {
  const double w0 = CornerAngle(held_cutoff);
  FeedbackLowPass f{};
  f.cos_w0 = static_cast<float>(std::cos(w0));
  // sin(w0) / (2 Q), with 2 Q as the product itself.
  f.alpha = static_cast<float>(
      std::sin(w0) / ((Widened(held_resonance) + kResonanceOffset) * Widened(kResonanceScale)));
  f.a0 = static_cast<float>(1.0 + Widened(f.alpha));
  f.b0 = static_cast<float>((1.0 - Widened(f.cos_w0)) / (2.0 * Widened(f.a0)));
  f.b1 = static_cast<float>((1.0 - Widened(f.cos_w0)) / Widened(f.a0));
  f.b2 = f.b0;
  f.a1 = static_cast<float>((-2.0 * Widened(f.cos_w0)) / Widened(f.a0));
  f.a2 = static_cast<float>((1.0 - Widened(f.alpha)) / Widened(f.a0));
  return f;
}

}  // namespace quillmoor
