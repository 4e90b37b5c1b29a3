// The module's feedback low-pass as a host can reproduce it from the "Cutoff" and "Resonance"
// sample values: for drawing its response and for reasoning about the loop's gain.
#pragma once

namespace quillmoor::host {

struct LowPass {
  float b0, b1, b2, a1, a2;  // normalised by a0; a1 and a2 are subtracted
};

// A control sample held within 0.01 ... 0.99, as the module holds "Cutoff" and "Resonance"
// (a NaN takes the lower bound).
float HeldFilterControl(float value);

// The coefficients the block routine designs for these control samples, clamps included.
LowPass DesignLowPass(float cutoff, float resonance);

// |H| at the angular frequency `omega` (radians per sample, 0 ... pi).
double Magnitude(const LowPass& filter, double omega);

}  // namespace quillmoor::host
