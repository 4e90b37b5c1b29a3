// The chunks in front of the samples of a WAV or RF64 file, made the same for every render and
// readable by the strictest readers.
#pragma once

#include <string>

namespace quillmoor::cli {

// Rewrites in place, without moving the samples, the chunks before the "data" chunk of the WAV
// or RF64 file at `path`:
// - the format chunk in its plain form: PCM with 16 bytes, float with the 18 bytes and the
//   empty extension size that every non-PCM format chunk carries (libsndfile writes 16, or
//   the extensible form, which some readers warn about);
// - no "PEAK" chunk, whose time stamp would make two identical renders differ;
// - the space that frees up as one "JUNK" chunk.
// Leaves a file of any other layout as it is and returns false.
bool TidyWavHeader(const std::string& path);

}  // namespace quillmoor::cli
