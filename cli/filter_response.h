// The feedback low-pass of the module, designed from its "Cutoff" and "Resonance" sample values
// the way the block routine designs it, for drawing and describing its response.
#pragma once

#include "host/filter_design.h"

namespace quillmoor::cli {

using Biquad = host::LowPass;
using host::DesignLowPass;

// Magnitude response in dB at `frequency` hertz.
double MagnitudeDb(const Biquad& filter, double frequency, double sample_rate);
// The design's corner w0 as a frequency in hertz, and its Q, for control samples (held as the
// module holds them).
double CornerFrequency(float cutoff, double sample_rate);
double QualityFactor(float resonance);

// The gain per pass of the delay's loop for a small steady sine, at its largest over the
// frequencies: each pass writes back 1/2 (W + H W) for a wet sample W = V F times the line's,
// so the gain is 1/2 |V F (1 + H)|. Above 1 the echoes grow.
struct LoopGain {
  double gain;
  double frequency;  // hertz
};
LoopGain PeakLoopGain(float volume, float feedback, float cutoff, float resonance,
                      double sample_rate);

}  // namespace quillmoor::cli
