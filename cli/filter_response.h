// The feedback low-pass of the module, designed from its "Cutoff" and "Resonance" sample values
// the way the block routine designs it, for drawing and describing its response.
#pragma once

#include "host/filter_design.h"

namespace quillmoor::cli {

using Biquad = host::LowPass;
using host::DesignLowPass;

// Magnitude response in dB at `frequency` hertz.
double MagnitudeDb(const Biquad& filter, double frequency, double sample_rate);
// The design's corner frequency in hertz (the fraction 0.99 c + 0.01 of half the sample
// rate) and its Q.
double CornerFrequency(float cutoff, double sample_rate);
double QualityFactor(float resonance);

}  // namespace quillmoor::cli
