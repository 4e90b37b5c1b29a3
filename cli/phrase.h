// The demo's input: a short phrase of plucked notes and one percussive knock, made with the
// Karplus-Strong plucked-string method from a fixed noise seed, so every run is the same.
#pragma once

#include <vector>

namespace quillmoor::cli {

inline constexpr double kPhraseSeconds = 2.25;
std::vector<float> SynthesisePhrase(float sample_rate);

}  // namespace quillmoor::cli
