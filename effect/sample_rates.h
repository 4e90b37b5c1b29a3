// The sample rates the module sizes its line from. Header only, like the pin table: front ends
// that load the module library by path read these without linking the effect.
#pragma once

namespace quillmoor {

// The bounds of the rate the line is sized from: the capacity 10 x rate stays at least one
// sample, and the line's byte size stays within 32 bits. A NaN rate counts as the fallback.
inline constexpr float kModuleMinSampleRate = 0.1f;
inline constexpr float kModuleMaxSampleRate = 53687088.0f;
inline constexpr float kModuleFallbackSampleRate = 44100.0f;

}  // namespace quillmoor
