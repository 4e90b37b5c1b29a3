/*
 * Normalises the chunks in front of a WAV file's samples, and builds such a header from nothing
 * for a stream. TidyWavHeader reads the start of the file, lists the chunks up to "data",
 * assembles their replacement in memory and writes it back in one call, so a layout it declines is
 * left untouched. Both entry points take their format chunk from PlainFormat, which keeps files
 * and streams alike.
 */
#include "cli/wav_header.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace quillmoor::cli {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr size_t kHeaderRead = 4096;  // libsndfile's headers are a few hundred bytes at most

// The casts come before the shifts because p[3] << 24 as an int could run into the sign bit.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutId(std::vector<uint8_t>& out, std::string_view id) {
  out.insert(out.end(), id.begin(), id.end());
}

struct Chunk {
  std::string_view id;
  size_t at;    // offset of the chunk's id
  size_t size;  // bytes of its body
};

// The plain format chunk for the one in `body`, or empty for a format other than PCM or float.
std::vector<uint8_t> PlainFormat(const uint8_t* body, size_t size) {
  // The copy below reads up to body + 16, so a shorter body is refused.
  if (size < 16) return {};
  uint16_t tag = Le16(body);
  // In the extensible form the sub-format identifier starts at byte 24, and its first two bytes
  // are the plain tag.
  if (tag == kFormatExtensible && size >= 40) tag = Le16(body + 24);  // the sub-format's tag
  if (tag != kFormatPcm && tag != kFormatFloat) return {};
  std::vector<uint8_t> out;
  PutId(out, "fmt ");
  Put32(out, tag == kFormatPcm ? 16 : 18);
  Put16(out, tag);
  out.insert(out.end(), body + 2, body + 16);  // channels, rate, bytes a second, frame, bits
  if (tag == kFormatFloat) Put16(out, 0);
  return out;
}

}  // namespace

int TidyWavHeader(int fd) {
  std::vector<uint8_t> head(kHeaderRead);
  const ssize_t got = pread(fd, head.data(), head.size(), 0);
  if (got < 0) return errno;
  head.resize(static_cast<size_t>(got));
  if (head.size() < 12) return 0;
  const std::string_view riff(reinterpret_cast<const char*>(head.data()), 4);
  if ((riff != "RIFF" && riff != "RF64") || std::memcmp(head.data() + 8, "WAVE", 4) != 0) {
    return 0;
  }

  std::vector<Chunk> chunks;
  size_t data_at = 0;
  // An id and its size must both lie within the bytes read; if "data" starts beyond them, data_at
  // stays 0 and the file is left alone.
  for (size_t at = 12; at + 8 <= head.size();) {
    const std::string_view id(reinterpret_cast<const char*>(head.data() + at), 4);
    if (id == "data") {
      data_at = at;
      break;
    }
    const size_t size = Le32(head.data() + at + 4);
    chunks.push_back({id, at, size});
    // Odd bodies are followed by a pad byte: a size of 5 advances by 14.
    at += 8 + size + (size & 1);
  }
  if (data_at == 0 || chunks.empty()) return 0;

  // An RF64 file's size chunk must stay first; everything after it is rewritten.
  size_t from = 12;
  size_t first = 0;
  if (riff == "RF64") {
    if (chunks[0].id != "ds64") return 0;
    from = chunks[0].at + 8 + chunks[0].size;
    first = 1;
  }
  std::vector<uint8_t> region;
  bool has_format = false;
  for (size_t i = first; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    // Old filler goes too and is rebuilt below, so a second run gives the same bytes.
    if (c.id == "PEAK" || c.id == "JUNK" || c.id == "PAD ") continue;
    if (c.id == "fmt ") {
      const std::vector<uint8_t> plain = PlainFormat(head.data() + c.at + 8, c.size);
      if (plain.empty()) return 0;
      region.insert(region.end(), plain.begin(), plain.end());
      has_format = true;
      continue;
    }
    const size_t end = c.at + 8 + c.size + (c.size & 1);
    region.insert(region.end(), head.begin() + static_cast<ptrdiff_t>(c.at),
                  head.begin() + static_cast<ptrdiff_t>(end));
  }
  const size_t room = data_at - from;
  // The region must fill the room exactly or leave at least 8 bytes, the size of an empty JUNK
  // chunk; otherwise the samples would have to move.
  if (!has_format || (region.size() != room && region.size() + 8 > room)) return 0;
  if (region.size() < room) {
    // For example, a room of 60 and a region of 38 leave 22 bytes: 8 of chunk header and 14 of
    // filler.
    const size_t filler = room - region.size() - 8;
    PutId(region, "JUNK");
    Put32(region, static_cast<uint32_t>(filler));
    region.resize(room, 0);
  }
  const ssize_t put = pwrite(fd, region.data(), region.size(), static_cast<off_t>(from));
  if (put < 0) return errno;
  // A short write sets no errno, so it is reported as a full disk.
  return static_cast<size_t>(put) == region.size() ? 0 : ENOSPC;
}

std::vector<uint8_t> StreamWavHeader(int channels, int sample_rate, int bits) {
  const uint16_t tag = bits == 32 ? kFormatFloat : kFormatPcm;
  // Bytes per sample frame: 2 channels at 24 bits give 6.
  const auto frame = static_cast<uint16_t>(channels * bits / 8);
  std::vector<uint8_t> body;
  Put16(body, tag);
  Put16(body, static_cast<uint16_t>(channels));
  Put32(body, static_cast<uint32_t>(sample_rate));
  Put32(body, static_cast<uint32_t>(sample_rate) * frame);
  Put16(body, frame);
  Put16(body, static_cast<uint16_t>(bits));
  std::vector<uint8_t> out;
  PutId(out, "RIFF");
  Put32(out, 0xFFFFFFFF);
  PutId(out, "WAVE");
  // The 16-byte body just meets PlainFormat's minimum; the whole header comes to 44 bytes for PCM
  // and 46 for float.
  const std::vector<uint8_t> format = PlainFormat(body.data(), body.size());
  out.insert(out.end(), format.begin(), format.end());
  PutId(out, "data");
  Put32(out, 0xFFFFFFFF);
  return out;
}

}  // namespace quillmoor::cli
