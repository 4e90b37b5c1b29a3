// The sample rates the front ends accept. The module itself sizes its line from any rate
// (effect/sample_rates.h); these are the rates at which a front end runs it.
#pragma once

namespace quillmoor {

// The live front ends (the plugins, the browser's audio node). Below the minimum the module
// would size its line for a rate other than the host's, and the delay times would be wrong;
// 768 kHz is the highest rate audio interfaces (and browsers) offer, and its ten-second line
// takes 30 MB.
inline constexpr double kLiveMinSampleRate = 0.1;
inline constexpr double kLiveMaxSampleRate = 768000.0;

// The rates a browser's audio context can be opened at (the page's ?rate=N).
inline constexpr double kBrowserMinSampleRate = 3000.0;
inline constexpr double kBrowserMaxSampleRate = 768000.0;
static_assert(kLiveMinSampleRate <= kBrowserMinSampleRate &&
              kBrowserMaxSampleRate <= kLiveMaxSampleRate);

}  // namespace quillmoor
