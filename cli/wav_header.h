// The chunks in front of the samples of a WAV or RF64 file, made the same for every render and
// readable by the strictest readers.
#pragma once

#include <cstdint>
#include <vector>

namespace quillmoor::cli {

// Rewrites in place, without moving the samples, the chunks before the "data" chunk of the WAV
// or RF64 file open (for reading and writing) at `fd`:
// - the format chunk in its plain form: PCM with 16 bytes, float with the 18 bytes and the
//   empty extension size that every non-PCM format chunk carries (libsndfile writes 16, or
//   the extensible form, which some readers warn about);
// - no "PEAK" chunk, whose time stamp would make two identical renders differ;
// - the space that frees up as one "JUNK" chunk.
// Leaves a file of any other layout as it is. Returns 0, or the errno of a read or write that
// failed.
int TidyWavHeader(int fd);

// The header of a WAV stream whose length is not known when it starts (written into a pipe):
// the same plain format chunk, and the RIFF and data sizes 0xFFFFFFFF, which readers take as
// "until the stream ends". `bits`: 16 or 24 for PCM, 32 for float.
std::vector<uint8_t> StreamWavHeader(int channels, int sample_rate, int bits);

}  // namespace quillmoor::cli
