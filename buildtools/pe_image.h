// Reading and patching the headers of a portable-executable image held in memory: what the
// post-link marking step needs, and what the tests use to read a finished Module.dll back.
// Every read is bounds-checked; a malformed image gives an error text, never a bad access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::pe {

// The description mark a host looks for, terminating zero included (10 bytes).
inline constexpr std::string_view kDescriptionMark{"SE_MODULE\0", 10};
// The data directory entry that points at it (the architecture entry).
inline constexpr uint32_t kDescriptionEntry = 7;

struct Section {
  std::string name;
  uint32_t virtual_size = 0;
  uint32_t virtual_address = 0;
  uint32_t raw_size = 0;
  uint32_t raw_offset = 0;
};

struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct Headers {
  uint16_t machine = 0;
  uint16_t magic = 0;  // 0x10B for PE32, 0x20B for PE32+
  size_t checksum_offset = 0;
  uint32_t checksum = 0;
  uint32_t number_of_rva_and_sizes = 0;
  size_t data_directory_offset = 0;  // file offset of entry 0
  std::vector<DataDirectory> directories;
  std::vector<Section> sections;
};

// Parses the DOS stub, the file header, the optional header and the section table.
std::optional<Headers> ReadHeaders(std::span<const uint8_t> image, std::string* error);

// The file offset of `rva`, when `length` bytes from it lie in one section's raw data.
std::optional<size_t> RvaToOffset(const Headers& headers, uint32_t rva, uint32_t length);
// The RVA of file offset `offset`, when `length` bytes from it lie in one section's raw data.
std::optional<uint32_t> OffsetToRva(const Headers& headers, size_t offset, size_t length);

// The image checksum: the file summed as 16-bit little-endian words with end-around carry, the
// 4-byte CheckSum field counted as zero, plus the file length.
uint32_t Checksum(std::span<const uint8_t> image, size_t checksum_offset);

struct Exports {
  std::string library_name;
  std::vector<std::string> names;  // in the order of the name pointer table
  uint32_t function_count = 0;
};

// Reads the export directory (entry 0).
std::optional<Exports> ReadExports(std::span<const uint8_t> image, const Headers& headers,
                                   std::string* error);

// Finds the one occurrence of the description mark inside a section's raw data, points data
// directory entry 7 at it with size 10, and recomputes the checksum when the header has one.
// On failure leaves `image` unchanged and sets `error`.
bool MarkDescription(std::vector<uint8_t>& image, std::string* error);

}  // namespace quillmoor::pe
