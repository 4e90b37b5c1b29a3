// The module's feedback low-pass as a host sees it from the "Cutoff" and "Resonance" sample
// values: the module's own design (effect/feedback_filter.h), for drawing its response and for
// reasoning about the loop's gain.
#pragma once

#include <complex>

#include "effect/feedback_filter.h"

namespace quillmoor::host {

using LowPass = FeedbackLowPass;
using quillmoor::HeldFilterControl;

// The coefficients the block routine designs for these control samples, holding included.
LowPass DesignLowPass(float cutoff, float resonance);

// H, and |H|, at the angular frequency `omega` (radians per sample, 0 ... pi).
std::complex<double> Response(const LowPass& filter, double omega);
double Magnitude(const LowPass& filter, double omega);
// |H| at `hertz` for the sample rate.
double MagnitudeAt(const LowPass& filter, double hertz, double sample_rate);

// The design's corner w0 as a frequency in hertz, for a "Cutoff" sample (held as the module
// holds it).
double CornerHertz(float cutoff, double sample_rate);

}  // namespace quillmoor::host
