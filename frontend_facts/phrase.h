// The demo's input: a short phrase of plucked notes and one percussive knock, made with the
// Karplus-Strong plucked-string method from a fixed noise seed, so every run is the same.
#pragma once

#include <cstdint>
#include <vector>

#include "host/renderer.h"

namespace quillmoor {

inline constexpr double kPhraseSeconds = 2.25;
// The rate the demo renders the phrase at, and the page's copy of it is written at.
inline constexpr int32_t kPhraseSampleRate = host::kDefaultSampleRate;
std::vector<float> SynthesisePhrase(float sample_rate);

}  // namespace quillmoor
