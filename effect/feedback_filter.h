// The resonant low-pass in the delay's feedback path: its design from the "Cutoff" and
// "Resonance" sample values. The block routine designs it here, and so does every host-side
// user (the command's pictures, the stress run's loop-gain bound), so both get the same bits.
//
// The design is the usual second-order low-pass of the bilinear transform (unity gain at 0 Hz,
// a gain of Q at the corner w0, a zero at half the sample rate) with
//   w0 = (0.99 c + 0.01) x 3.141592 radians per sample, Q = (r + 0.001) x 3.5 / 2,
// for the held controls c and r. Each term is evaluated in double from its float operands and
// rounded to a float where the block routine stores it.
#pragma once

namespace quillmoor {

// The block routine holds "Cutoff" and "Resonance" within these bounds: compared in double,
// replaced by the same decimal as a float.
inline constexpr double kMinFilterControl = 0.01;
inline constexpr float kMinFilterControlStored = 0.01f;
inline constexpr double kMaxFilterControl = 0.99;
inline constexpr float kMaxFilterControlStored = 0.99f;

// The corner's share of half the sample rate is kCornerScale c + kCornerOffset (2 % ... 99 %
// over the held range), of a half turn of kHalfTurn, a decimal slightly below pi.
inline constexpr double kCornerScale = 0.99;
inline constexpr double kCornerOffset = 0.01;
inline constexpr float kHalfTurn = 3.141592f;

// 2 Q = (r + kResonanceOffset) x kResonanceScale.
inline constexpr double kResonanceOffset = 0.001;
inline constexpr float kResonanceScale = 3.5f;

// A control sample held within the bounds above; a NaN takes the lower bound. Inline: the block
// routine holds both controls at every block, and only comparisons are involved.
inline float HeldFilterControl(float value) noexcept {
  if (static_cast<double>(value) > kMaxFilterControl) value = kMaxFilterControlStored;
  if (!(static_cast<double>(value) >= kMinFilterControl)) value = kMinFilterControlStored;
  return value;
}

// The corner w0 in radians per sample, and Q, for held controls.
double CornerAngle(float held_cutoff) noexcept;
double QualityFactor(float held_resonance) noexcept;

// What the block routine stores: the design's terms, then the coefficients normalised by a0
// (a1 and a2 are subtracted in the difference equation; b2 equals b0).
struct FeedbackLowPass {
  float cos_w0, alpha, a0;
  float b0, b1, b2, a1, a2;
};

// The design for held controls.
FeedbackLowPass DesignFeedbackLowPass(float held_cutoff, float held_resonance) noexcept;

}  // namespace quillmoor
