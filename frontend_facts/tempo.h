// The host's tempo as every front end offers it: its name, range and default. The command takes
// it as a setting (tempo=120, --tempo), the live front ends hold what a host or a page sends to
// the same range, and the web package describes it as a control.
#pragma once

#include "host/renderer.h"

namespace quillmoor {

// The setting's name ("tempo=120"), the web node's property, and its label and unit.
inline constexpr const char* kTempoName = "tempo";
inline constexpr const char* kTempoLabel = "Tempo";
inline constexpr const char* kTempoUnit = "BPM";
// Beats per minute. A tempo of 0 is none, as from a host without a transport: the BPM time mode
// then falls back to seconds.
inline constexpr double kTempoMin = 0.0;
inline constexpr double kTempoMax = 1000.0;
// What a render and a live front end start with.
inline constexpr double kTempoDefault = host::kDefaultTempo;
static_assert(kTempoMin <= kTempoDefault && kTempoDefault <= kTempoMax);

}  // namespace quillmoor
