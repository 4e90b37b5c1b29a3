// How long the echoes ring after the input falls silent: what a plugin reports to a host as
// its tail, so that the host keeps running it (and renders the end of an export) that long.
//
// Each pass through the loop writes back 1/2 (W + H W) for a wet sample W = V F times the line's
// (V and F the Volume and F.Back samples, H the feedback low-pass), so a steady sine's echoes
// shrink by at most g = 1/2 |V F| max |1 + H| per pass (the frequency response's bound; the
// overdrive only lowers it). The tail is the time for kTailPasses(g) passes to bring the echoes
// kTailFloorDb below the first one: (n + 1) repeats of the delay in use, twice that in Reverse,
// where a pass can take a turn of the line there and back. At g >= 1 the echoes never die away:
// the tail is infinite. With V F = 0 nothing reaches the outputs through the line: no tail.
#pragma once

#include "plugin/parameters.h"

namespace quillmoor::plugin {

inline constexpr double kTailFloorDb = -96.0;

// The largest gain per pass of the loop for these settings.
double LoopGain(const Values& values);
// The tail in seconds for these settings and the delay in use (LiveEffect::DelaySeconds);
// +infinity when the echoes do not die away.
double TailSeconds(const Values& values, double delay_seconds);

}  // namespace quillmoor::plugin
