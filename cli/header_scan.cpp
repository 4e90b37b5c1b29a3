/*
 * Reads raw bytes of WAV, Ogg and AIFF files by walking their chunks or pages from one header to
 * the next. The WAV walk consumes the descriptor and keeps what it read in the caller's buffer,
 * while the Ogg and AIFF walks use positioned reads and leave the file offset alone. The three
 * functions share no state.
 */
#include "cli/header_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "cli/sound_io.h"

namespace quillmoor::cli {

WavData ReadWavHeader(int fd, std::vector<uint8_t>& head) {
  WavData data;
  if (head.size() < 12) return data;
  const bool little = std::memcmp(head.data(), "RIFF", 4) == 0;
  const auto size_at = [&](size_t at) {
    const uint8_t* p = head.data() + at;
    return little ? static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24)
                  : static_cast<uint32_t>(p[3] | p[2] << 8 | p[1] << 16 | p[0] << 24);
  };
  constexpr size_t kHeaderLimit = size_t{1} << 20;
  // The size test holds only when the previous chunk was read whole; a body cut short leaves the
  // buffer shorter than `at` and ends the walk.
  for (size_t at = 12; head.size() == at && at < kHeaderLimit;) {
    head.resize(at + 8);
    const ssize_t id = ReadFully(fd, head.data() + at, 8);
    if (id != 8) {
      head.resize(at + static_cast<size_t>(std::max<ssize_t>(id, 0)));  // keep every byte
      break;
    }
    const uint32_t size = size_at(at + 4);
    if (std::memcmp(head.data() + at, "data", 4) == 0) {
      data.found = true;
      data.size_at = at + 4;
      data.size = size;
      break;
    }
    // Chunk bodies are padded to an even length, so a size of 15 takes 16 bytes.
    const size_t body = size + (size & 1);
    if (body > kHeaderLimit) break;
    head.resize(at + 8 + body);
    const ssize_t n = ReadFully(fd, head.data() + at + 8, body);
    head.resize(at + 8 + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    // The block alignment is the two bytes at offset 12 of the format body, so 14 bytes are enough
    // even if the rest is cut off.
    if (std::memcmp(head.data() + at, "fmt ", 4) == 0 && head.size() >= at + 8 + 14) {
      const uint8_t* align = head.data() + at + 8 + 12;
      data.block_align = little ? static_cast<uint32_t>(align[0] | align[1] << 8)
                                : static_cast<uint32_t>(align[1] | align[0] << 8);
    }
    at += 8 + body;
  }
  return data;
}

bool OggEndsEarly(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  const off_t size = st.st_size;
  bool paged = false, ended = false;
  for (off_t at = 0; at < size;) {
    uint8_t page[27];
    const ssize_t got = pread(fd, page, sizeof page, at);
    if (got < 0) return false;
    // Near the end fewer than four bytes may arrive, so only those read are compared with the
    // magic.
    const size_t magic = std::min<size_t>(static_cast<size_t>(got), 4);
    if (std::memcmp(page, "OggS", magic) != 0) return false;    // not a page: nothing to say
    // A short header counts as an early end only after at least one whole page; a tiny file that
    // merely starts alike gives false.
    if (got < static_cast<ssize_t>(sizeof page)) return paged;  // a page header cut short
    uint8_t lacing[255];
    const size_t segments = page[26];
    if (pread(fd, lacing, segments, at + 27) != static_cast<ssize_t>(segments)) return true;
    // The body length is the sum of the segment lengths: two segments of 255 and 10 make a page of
    // 27 + 2 + 265 = 294 bytes.
    off_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += lacing[i];
    at += 27 + static_cast<off_t>(segments) + body;
    if (at > size) return true;  // a page's body cut short
    paged = true;
    // Overwritten by each page, so only the last page's mark decides the result.
    ended = (page[5] & 0x04) != 0;  // the last page of its stream
  }
  return paged && !ended;
}

std::optional<long double> AiffRate(int fd) {
  uint8_t form[12];
  if (pread(fd, form, sizeof form, 0) != static_cast<ssize_t>(sizeof form) ||
      std::memcmp(form, "FORM", 4) != 0) {
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::nullopt;
  for (off_t at = 12; at + 8 <= st.st_size;) {
    uint8_t chunk[8 + 18];
    const ssize_t got = pread(fd, chunk, sizeof chunk, at);
    // Eight bytes are enough to step over another chunk; only COMM needs the full 26.
    if (got < 8) return std::nullopt;
    const uint32_t size =
        static_cast<uint32_t>(chunk[4]) << 24 | chunk[5] << 16 | chunk[6] << 8 | chunk[7];
    if (std::memcmp(chunk, "COMM", 4) == 0) {
      if (got < static_cast<ssize_t>(sizeof chunk)) return std::nullopt;
      // Sign and 15 bits of exponent, then 64 bits of mantissa with its integer bit.
      const uint8_t* rate = chunk + 8 + 8;
      const int exponent = (rate[0] & 0x7F) << 8 | rate[1];
      uint64_t mantissa = 0;
      for (int i = 0; i < 8; ++i) mantissa = mantissa << 8 | rate[2 + i];
      const bool negative = (rate[0] & 0x80) != 0;
      if (exponent == 0x7FFF) {
        // The shift drops the integer bit, so any fraction bit left means NaN and none means
        // infinity.
        if ((mantissa << 1) != 0) return std::numeric_limits<long double>::quiet_NaN();
        return negative ? -std::numeric_limits<long double>::infinity()
                        : std::numeric_limits<long double>::infinity();
      }
      // The exponent is biased by 16383 and the mantissa is an integer scaled by 2^63. For 44100
      // the exponent is 16398 and the mantissa 44100 * 2^48, so the scale is 2^-48.
      const long double value =
          std::ldexp(static_cast<long double>(mantissa), exponent - 16383 - 63);
      return negative ? -value : value;
    }
    at += 8 + static_cast<off_t>(size) + (size & 1);
  }
  return std::nullopt;
}

}  // namespace quillmoor::cli
