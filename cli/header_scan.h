// What a file's own bytes say where libsndfile's reading of them cannot be taken as it is: the
// data chunk of a WAV, the end of an Ogg stream, the sample rate of an AIFF.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillmoor::cli {

// A WAV's chunks up to its data chunk, read from `fd` and appended to `head`, which holds the
// file's first 12 bytes ("RIFF", its size, "WAVE"; "RIFX" for big-endian sizes). Stops at the
// data chunk's size, at the end, or past 1 MiB of chunks; every byte read is in `head`.
struct WavData {
  bool found = false;        // the data chunk's header was read
  size_t size_at = 0;        // where its size lies in `head`
  uint32_t size = 0;         // the bytes it claims
  uint32_t block_align = 0;  // the bytes of one frame, from the format chunk (0: none read)
  // A size that holds not one frame, as streaming writers leave it: the samples after it are
  // read to the end.
  bool Unsized() const { return found && size < std::max<uint32_t>(block_align, 1); }
};
WavData ReadWavHeader(int fd, std::vector<uint8_t>& head);

// Whether an Ogg file ends before its stream does: its last page cut short, or no end mark on
// the last page. False when the bytes are not a plain sequence of pages (nothing to say).
bool OggEndsEarly(int fd);

// An AIFF's sample rate as its COMM chunk writes it (an 80-bit extended float), or nothing when
// the file has no COMM chunk to read.
std::optional<long double> AiffRate(int fd);

}  // namespace quillmoor::cli
