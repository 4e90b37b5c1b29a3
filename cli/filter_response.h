// The feedback low-pass of the module, designed from its "Cutoff" and "Resonance" sample values
// the way the block routine designs it, for drawing and describing its response.
#pragma once

namespace quillmoor::cli {

struct Biquad {
  float b0, b1, b2, a1, a2;  // normalised by a0; a1 and a2 are subtracted
};

// The module holds both controls within 0.01 to 0.99 before the design.
Biquad DesignLowPass(float cutoff, float resonance);
// Magnitude response in dB at `frequency` hertz.
double MagnitudeDb(const Biquad& filter, double frequency, double sample_rate);
// The design's corner frequency in hertz (the fraction 0.99 c + 0.01 of half the sample
// rate) and its Q.
double CornerFrequency(float cutoff, double sample_rate);
double QualityFactor(float resonance);

}  // namespace quillmoor::cli
