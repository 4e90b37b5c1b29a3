/*
 * Turns the raw bytes of a PE image into a `Headers` value, and uses its section list to translate
 * between addresses in the loaded image and offsets in the file. ReadHeaders comes first: the
 * translations, the export reader and the marking step all work from its result. Failures return
 * an empty result or false with a text in `*error`, which must not be null; on success the text is
 * left alone. Only MarkDescription writes to the image, and it does so after its last check.
 */
#include "buildtools/pe_image.h"

#include <algorithm>
#include <cstring>

namespace quillmoor::pe {

namespace {

constexpr uint16_t kPe32 = 0x10B;
constexpr uint16_t kPe32Plus = 0x20B;
constexpr size_t kFileHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kDirectorySize = 8;

// Subtracts rather than adding `offset + length`, which could wrap for a large offset taken from
// the file. The first test keeps the subtraction itself from wrapping.
bool Fits(std::span<const uint8_t> image, size_t offset, size_t length) {
  return offset <= image.size() && length <= image.size() - offset;
}

// Like Read32 and Write32, this does no bounds check; the caller must have proved the range,
// usually with Fits.
uint16_t Read16(std::span<const uint8_t> image, size_t offset) {
  return static_cast<uint16_t>(image[offset] | image[offset + 1] << 8);
}

uint32_t Read32(std::span<const uint8_t> image, size_t offset) {
  return static_cast<uint32_t>(image[offset]) | static_cast<uint32_t>(image[offset + 1]) << 8 |
         static_cast<uint32_t>(image[offset + 2]) << 16 |
         static_cast<uint32_t>(image[offset + 3]) << 24;
}

void Write32(std::vector<uint8_t>& image, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A section's file bytes that are also mapped: a section may be padded on disk beyond its
// virtual size, and that padding is not part of the loaded image.
uint32_t MappedRawSize(const Section& s) {
  // For example, 0x1400 raw bytes with a virtual size of 0x1234 give 0x1234. A virtual size of 0
  // counts as not stated, so the raw size stands.
  return s.virtual_size == 0 ? s.raw_size : std::min(s.raw_size, s.virtual_size);
}

// A zero-terminated text at `rva`, inside one section.
std::optional<std::string> TextAt(std::span<const uint8_t> image, const Headers& headers,
                                  uint32_t rva) {
  const auto offset = RvaToOffset(headers, rva, 1);
  if (!offset) return std::nullopt;
  for (size_t end = *offset; end < image.size(); ++end) {
    if (image[end] == 0) {
      // The first lookup vouched for one byte only, and the scan runs on to the end of the file.
      // This asks again for the text plus its zero, so a text that runs out of its section is
      // refused.
      if (!RvaToOffset(headers, rva, static_cast<uint32_t>(end - *offset + 1))) break;
      return std::string(reinterpret_cast<const char*>(image.data() + *offset), end - *offset);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Headers> ReadHeaders(std::span<const uint8_t> image, std::string* error) {
  if (!Fits(image, 0, 64) || image[0] != 'M' || image[1] != 'Z') {
    *error = "not a PE image (no MZ header)";
    return std::nullopt;
  }
  const size_t pe = Read32(image, 0x3C);
  if (!Fits(image, pe, 4 + kFileHeaderSize) || std::memcmp(image.data() + pe, "PE\0\0", 4) != 0) {
    *error = "not a PE image (no PE signature where the MZ header points)";
    return std::nullopt;
  }
  Headers h;
  const size_t file_header = pe + 4;
  h.machine = Read16(image, file_header);
  const uint16_t section_count = Read16(image, file_header + 2);
  const uint16_t optional_size = Read16(image, file_header + 16);
  const size_t optional = file_header + kFileHeaderSize;
  // The two bytes are what the magic needs; the size required by each format is tested once the
  // magic is known.
  if (optional_size < 2 || !Fits(image, optional, optional_size)) {
    *error = "truncated optional header";
    return std::nullopt;
  }
  h.magic = Read16(image, optional);
  size_t count_offset = 0;
  if (h.magic == kPe32) {
    count_offset = 92;
  } else if (h.magic == kPe32Plus) {
    count_offset = 108;
  } else {
    *error = "unknown optional header magic";
    return std::nullopt;
  }
  if (optional_size < count_offset + 4) {
    *error = "optional header too short for its data directory";
    return std::nullopt;
  }
  // This field lies at the same place in both formats, and the size test above covers it: at least
  // 96 bytes are present and it ends at 68.
  h.checksum_offset = optional + 64;
  h.checksum = Read32(image, h.checksum_offset);
  h.number_of_rva_and_sizes = Read32(image, optional + count_offset);
  h.data_directory_offset = optional + count_offset + 4;
  // Only the entries the optional header really holds.
  const size_t room = (optional_size - count_offset - 4) / kDirectorySize;
  // The declared count may exceed what is there. A PE32+ header of 240 bytes has room for (240 -
  // 108 - 4) / 8 = 16 entries, however many it declares.
  const size_t entries = std::min<size_t>(h.number_of_rva_and_sizes, room);
  for (size_t i = 0; i < entries; ++i) {
    const size_t at = h.data_directory_offset + i * kDirectorySize;
    h.directories.push_back({Read32(image, at), Read32(image, at + 4)});
  }
  // The section table follows the declared size of the optional header, not the last directory
  // entry read.
  const size_t table = optional + optional_size;
  if (!Fits(image, table, size_t{section_count} * kSectionHeaderSize)) {
    *error = "truncated section table";
    return std::nullopt;
  }
  for (size_t i = 0; i < section_count; ++i) {
    const size_t at = table + i * kSectionHeaderSize;
    Section s;
    const char* name = reinterpret_cast<const char*>(image.data() + at);
    // A name of full eight characters has no terminating zero, hence the bounded length.
    s.name.assign(name, strnlen(name, 8));
    s.virtual_size = Read32(image, at + 8);
    s.virtual_address = Read32(image, at + 12);
    s.raw_size = Read32(image, at + 16);
    s.raw_offset = Read32(image, at + 20);
    h.sections.push_back(s);
  }
  return h;
}

// The first section that holds the whole range wins. With a section at address 0x1000, file offset
// 0x400 and 0x200 mapped bytes, address 0x1010 gives offset 0x410. Sums are 64-bit so that a range
// near the top of the address space cannot wrap. The result rests on the section table alone and
// may lie beyond the end of the file, so callers check it against the image.
std::optional<size_t> RvaToOffset(const Headers& headers, uint32_t rva, uint32_t length) {
  for (const Section& s : headers.sections) {
    const uint64_t size = MappedRawSize(s);
    if (rva >= s.virtual_address && uint64_t{rva} + length <= s.virtual_address + size) {
      return size_t{s.raw_offset} + (rva - s.virtual_address);
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> OffsetToRva(const Headers& headers, size_t offset, size_t length) {
  for (const Section& s : headers.sections) {
    const uint64_t size = MappedRawSize(s);
    if (s.raw_size != 0 && offset >= s.raw_offset &&
        uint64_t{offset} + length <= s.raw_offset + size) {
      return static_cast<uint32_t>(s.virtual_address + (offset - s.raw_offset));
    }
  }
  return std::nullopt;
}

uint32_t Checksum(std::span<const uint8_t> image, size_t checksum_offset) {
  auto byte = [&](size_t i) -> uint32_t {
    if (i >= image.size()) return 0;  // an odd length ends with a half word
    // Counting the field as zero makes the result independent of the old checksum, so it need not
    // be cleared first.
    if (i >= checksum_offset && i < checksum_offset + 4) return 0;
    return image[i];
  };
  uint32_t sum = 0;
  for (size_t i = 0; i < image.size(); i += 2) {
    sum += byte(i) | byte(i + 1) << 8;
    // Folding after each word keeps the sum within 16 bits: 0xFFFF + 0x0002 = 0x10001 becomes
    // 0x0002.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return sum + static_cast<uint32_t>(image.size());
}

std::optional<Exports> ReadExports(std::span<const uint8_t> image, const Headers& headers,
                                   std::string* error) {
  if (headers.directories.empty() || headers.directories[0].rva == 0) {
    *error = "no export directory";
    return std::nullopt;
  }
  // The 40 bytes cover each directory field read below. The lookup shows that they are mapped by a
  // section, Fits that the file really holds them.
  const auto dir = RvaToOffset(headers, headers.directories[0].rva, 40);
  if (!dir || !Fits(image, *dir, 40)) {
    *error = "export directory outside the sections";
    return std::nullopt;
  }
  Exports e;
  const auto name = TextAt(image, headers, Read32(image, *dir + 12));
  if (!name) {
    *error = "export directory name outside the sections";
    return std::nullopt;
  }
  e.library_name = *name;
  e.function_count = Read32(image, *dir + 20);
  const uint32_t name_count = Read32(image, *dir + 24);
  // The count is limited before it is multiplied: in 32 bits, 0x40000001 * 4 would wrap to 4 and
  // pass as a tiny table.
  const auto names = name_count > image.size() / 4
                         ? std::nullopt
                         : RvaToOffset(headers, Read32(image, *dir + 32), name_count * 4);
  if (!names || !Fits(image, *names, size_t{name_count} * 4)) {
    *error = "export name table outside the sections";
    return std::nullopt;
  }
  for (uint32_t i = 0; i < name_count; ++i) {
    const auto text = TextAt(image, headers, Read32(image, *names + 4 * i));
    if (!text) {
      *error = "export name outside the sections";
      return std::nullopt;
    }
    e.names.push_back(*text);
  }
  return e;
}

bool MarkDescription(std::vector<uint8_t>& image, std::string* error) {
  const auto headers = ReadHeaders(image, error);
  if (!headers) return false;
  // Two separate conditions: the header must declare entry 7, and its size must leave room for it.
  // The declared count alone could send the write into the section table.
  if (headers->number_of_rva_and_sizes <= kDescriptionEntry) {
    *error = "the optional header has " + std::to_string(headers->number_of_rva_and_sizes) +
             " data directory entries (NumberOfRvaAndSizes); entry 7 is needed";
    return false;
  }
  if (headers->directories.size() <= kDescriptionEntry) {
    *error = "the optional header is too short to hold data directory entry 7";
    return false;
  }

  std::vector<size_t> found;
  const auto end = image.end();
  // The search resumes one byte after each hit and stops before stepping past the end. The mark
  // includes its zero, so a longer word that merely starts with it is not counted.
  for (auto it = image.begin();; ++it) {
    it = std::search(it, end, kDescriptionMark.begin(), kDescriptionMark.end());
    if (it == end) break;
    found.push_back(static_cast<size_t>(it - image.begin()));
  }
  if (found.size() != 1) {
    *error = found.empty() ? "the description mark \"SE_MODULE\" is not in the image"
                           : "the description mark \"SE_MODULE\" occurs " +
                                 std::to_string(found.size()) + " times; it must occur once";
    return false;
  }
  // The whole mark must lie in mapped bytes; one in the headers or in a section's disk padding has
  // no address to point at.
  const auto rva = OffsetToRva(*headers, found[0], kDescriptionMark.size());
  if (!rva) {
    *error = "the description mark is not inside a section's data";
    return false;
  }

  // In a PE32+ image entry 0 is 112 bytes into the optional header, so entry 7 is at 112 + 7 * 8 =
  // 168, address first and size four bytes later.
  const size_t entry = headers->data_directory_offset + kDescriptionEntry * kDirectorySize;
  Write32(image, entry, *rva);
  Write32(image, entry + 4, static_cast<uint32_t>(kDescriptionMark.size()));
  // An image without a checksum keeps none; one with a checksum gets it recomputed over the
  // patched bytes.
  if (headers->checksum != 0) {
    Write32(image, headers->checksum_offset, Checksum(image, headers->checksum_offset));
  }
  return true;
}

}  // namespace quillmoor::pe
