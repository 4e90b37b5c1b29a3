// The loop gain V x F below which the delay's recirculation cannot run away.
//
// Per sample the line sample at the current position becomes 1/2 (D(W) + y): W = V F l, l a line
// sample written earlier; D the overdrive (or nothing); y the low-pass filter's response to
// x = input + W. Let M bound |l| over the whole line and all time so far, A bound |input|, and
// G1 = sum |h[n]| be the filter's l1 gain, the most it can amplify a peak: |y| <= G1 max|x|.
//   Without overdrive: |new l| <= 1/2 (g M + G1 (A + g M)) = 1/2 g (1 + G1) M + 1/2 G1 A.
//   With overdrive O > 0: |D(W)| <= |1 - O|, so |new l| <= 1/2 (|1 - O| + G1 (A + g M)).
// So when 1/2 |g| (1 + G1) < 1, M can never grow past
//   M* = 1/2 (G1 A + |1 - O|) / (1 - 1/2 |g| (1 + G1)),
// whatever the read pattern (normal, reverse, a frozen position, a delay length changing from
// block to block) and whatever the routing, since neither enters the recursion. The bound is
// |V x F| < 2 / (1 + G1) with G1 the largest l1 gain over the filter's whole design range (the
// controls are clamped to 0.01 ... 0.99, so the range is closed). Strictly, the argument covers
// each filter setting held fixed; settings switched between blocks are not covered by it, and
// the stress run checks them against the same bound.
//
// The frequency response gives a weaker statement: its peak |H| (about 1.81, at the highest
// resonance) bounds the gain per pass of a steady sinusoid, 1/2 g (1 + |H|), and so the growth
// of energy in normal playback at a fixed setting, but not the peak of every sample pattern.
#pragma once

#include "host/filter_design.h"

namespace quillmoor::hostile {

using host::DesignLowPass;
using host::LowPass;

// Sum of |h[n]| over the impulse response (until it has died away).
double L1Gain(const LowPass& filter);

// Peak |H| over 0 ... half the sample rate.
double PeakGain(const LowPass& filter);

struct LoopGainBound {
  double l1_gain = 0;  // the largest G1 over the design range
  float at_cutoff = 0, at_resonance = 0;
  double peak_gain = 0;  // the largest |H|
  double bound = 0;      // 2 / (1 + l1_gain)
};

// Searches a grid over the design range that includes its corners.
LoopGainBound DeriveLoopGainBound();

}  // namespace quillmoor::hostile
