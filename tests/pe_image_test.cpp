// The post-link marking of Module.dll: the tool's work on small synthetic images, and the
// finished Module.dll read back (on the Windows build also through the system's own loader and
// checksum routine).
#include "buildtools/pe_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/host.h"

#if defined(_WIN32)
#include <windows.h>
// windows.h first: imagehlp.h relies on its types.
#include <imagehlp.h>
#endif

namespace pe = quillmoor::pe;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// A small PE image: headers, then a code section and a data section whose virtual size is
// smaller than its file size (the rest is file padding, not mapped).
struct Synthetic {
  bool pe32_plus = false;
  uint32_t checksum = 0x00012345;
  uint32_t rva_count = 16;       // NumberOfRvaAndSizes
  // Sets how long the optional header is, while rva_count is only the number written into it, so
  // the two can disagree. With room for 7, the header still claims 16 entries but ends after entry
  // 6.
  uint32_t directory_room = 16;  // entries the optional header really holds
  std::vector<size_t> marks = {kMarkOffset};

  static constexpr size_t kPe = 0x40;
  // The PE signature takes 4 bytes and the COFF file header 20, so the optional header starts at
  // 0x58.
  static constexpr size_t kOptional = kPe + 24;
  static constexpr size_t kDataRaw = 0x400;  // .rdata: raw 0x400..0x600, mapped 0x400..0x480
  static constexpr uint32_t kDataRva = 0x2000;
  static constexpr size_t kMarkOffset = kDataRaw + 0x10;

  // PE32+ widens the four stack and heap sizes from 4 to 8 bytes, which moves the count 16 bytes
  // on. The checksum lies ahead of them, at 64 in both formats.
  size_t CountOffset() const { return kOptional + (pe32_plus ? 108 : 92); }
  size_t ChecksumOffset() const { return kOptional + 64; }
  // Steps over the 4-byte count and seven 8-byte entries: 0xB4 + 4 + 56 = 0xF0 in PE32, 0x100 in
  // PE32+.
  size_t Entry7Offset() const { return CountOffset() + 4 + 7 * 8; }

  // Lays the image out from the fields above without checking them, so a test can ask for an
  // inconsistent one. Header bytes that are not set stay zero, and the two sections fill the file
  // from 0x200 to 0x600.
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> image(0x600, 0);
    auto put16 = [&](size_t at, uint32_t v) {
      image[at] = static_cast<uint8_t>(v);
      image[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
      put16(at, v & 0xFFFF);
      put16(at + 2, v >> 16);
    };
    image[0] = 'M';
    image[1] = 'Z';
    put32(0x3C, kPe);
    std::memcpy(&image[kPe], "PE\0\0", 4);
    // 92 + 4 + 128 = 224 bytes for PE32 with 16 entries. The section table follows directly, so a
    // shorter directory pulls it forward: with room for 7 it starts at 0xF0, just where entry 7
    // would be, and writing that entry would overwrite the .text header.
    const size_t optional_size = CountOffset() + 4 + directory_room * 8 - kOptional;
    put16(kPe + 4, pe32_plus ? 0x8664 : 0x14C);
    put16(kPe + 6, 2);  // sections
    put16(kPe + 20, static_cast<uint32_t>(optional_size));
    put16(kOptional, pe32_plus ? 0x20B : 0x10B);
    put32(ChecksumOffset(), checksum);
    put32(CountOffset(), rva_count);
    put32(CountOffset() + 4 + 1 * 8, 0x1000);  // an import entry, left alone by marking
    put32(CountOffset() + 4 + 1 * 8 + 4, 0x40);
    const size_t table = kOptional + optional_size;
    auto section = [&](size_t at, const char* name, uint32_t vsize, uint32_t rva, uint32_t raw) {
      // Copies no terminator; the rest of the 8-byte name field is already zero.
      std::memcpy(&image[at], name, std::strlen(name));
      put32(at + 8, vsize);
      put32(at + 12, rva);
      put32(at + 16, 0x200);
      put32(at + 20, raw);
    };
    section(table, ".text", 0x200, 0x1000, 0x200);
    section(table + 40, ".rdata", 0x80, kDataRva, kDataRaw);
    for (size_t i = 0x200; i < 0x600; ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    // Must follow the filler, which would overwrite any mark at 0x200 or above.
    for (size_t at : marks) std::memcpy(&image[at], pe::kDescriptionMark.data(), 10);
    return image;
  }
};

uint32_t Read32(const std::vector<uint8_t>& image, size_t at) {
  uint32_t v;
  std::memcpy(&v, &image[at], 4);  // every target is little-endian
  return v;
}

struct MarkCase {
  const char* name;
  Synthetic image;
};

TEST(PeMark, PointsEntry7AtTheMarkAndTouchesNothingElse) {
  Synthetic pe32, no_checksum, pe32_plus;
  no_checksum.checksum = 0;
  pe32_plus.pe32_plus = true;
  for (const MarkCase& c : {MarkCase{"PE32", pe32}, MarkCase{"PE32 without checksum", no_checksum},
                            MarkCase{"PE32+", pe32_plus}}) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> before = c.image.Build();
    std::vector<uint8_t> image = before;
    std::string error;
    ASSERT_TRUE(pe::MarkDescription(image, &error)) << error;

    const size_t entry = c.image.Entry7Offset();
    // The mark's file offset 0x410 lies 0x10 into .rdata's raw data, so its RVA is 0x2000 + 0x10,
    // not the file offset.
    EXPECT_EQ(Read32(image, entry), Synthetic::kDataRva + 0x10);
    EXPECT_EQ(Read32(image, entry + 4), 10u);
    const uint32_t checksum = Read32(image, c.image.ChecksumOffset());
    // A zero checksum means the image carries none, and marking must not give it one.
    if (c.image.checksum == 0) {
      EXPECT_EQ(checksum, 0u);
    } else {
      // The sum leaves out its own field, so it can be recomputed over the finished image and
      // compared with the value stored there.
      EXPECT_EQ(checksum, pe::Checksum(image, c.image.ChecksumOffset()));
      EXPECT_NE(checksum, c.image.checksum);
    }
    // Every other byte is as it was.
    for (size_t i = 0; i < image.size(); ++i) {
      const bool patched = (i >= entry && i < entry + 8) ||
                           (i >= c.image.ChecksumOffset() && i < c.image.ChecksumOffset() + 4);
      if (!patched) {
        ASSERT_EQ(image[i], before[i]) << "byte " << i;
      }
    }

    // Marking again changes nothing.
    std::vector<uint8_t> again = image;
    ASSERT_TRUE(pe::MarkDescription(again, &error)) << error;
    EXPECT_EQ(again, image);
  }
}

// spoil edits the bytes after Build and is a plain function pointer, so its lambdas cannot
// capture. error is only a part of the expected message.
struct RejectCase {
  const char* name;
  Synthetic image;
  void (*spoil)(std::vector<uint8_t>&);
  const char* error;
};

TEST(PeMark, RejectsImagesItCannotMarkAndLeavesThemAlone) {
  // Changes the description before Build, for faults that need the layout to follow, such as a
  // shorter directory or a moved mark.
  auto with = [](auto change) {
    Synthetic s;
    change(s);
    return s;
  };
  auto none = [](std::vector<uint8_t>&) {};
  // The first five rows damage finished bytes, the others alter the description. Of the misplaced
  // marks, 0x1F0 lies between the section table and the first section, 0x500 is past .rdata's
  // mapped end at 0x480, and 0x47A starts inside but ends at 0x484.
  const RejectCase cases[] = {
      {"no MZ", {}, [](std::vector<uint8_t>& i) { i[0] = 'X'; }, "no MZ header"},
      {"no PE signature", {}, [](std::vector<uint8_t>& i) { i[0x3C] = 0x80; }, "no PE signature"},
      {"PE offset past the end",
       {},
       [](std::vector<uint8_t>& i) { i[0x3F] = 0x7F; },
       "no PE signature"},
      {"truncated", {}, [](std::vector<uint8_t>& i) { i.resize(0x100); }, "truncated"},
      {"unknown magic",
       {},
       [](std::vector<uint8_t>& i) { i[Synthetic::kOptional] = 0x07; },
       "magic"},
      {"7 directory entries", with([](Synthetic& s) { s.rva_count = 7; }), none,
       "7 data directory entries"},
      {"room for 7 entries only", with([](Synthetic& s) { s.directory_room = 7; }), none,
       "too short to hold data directory entry 7"},
      {"no mark", with([](Synthetic& s) { s.marks = {}; }), none, "not in the image"},
      {"two marks", with([](Synthetic& s) {
         // 0x300 is inside .text, so either mark alone would be acceptable and only the count is
         // wrong.
         s.marks = {Synthetic::kMarkOffset, 0x300};
       }),
       none, "occurs 2 times"},
      {"mark in the headers", with([](Synthetic& s) { s.marks = {0x1F0}; }), none,
       "not inside a section"},
      {"mark in unmapped padding", with([](Synthetic& s) { s.marks = {0x500}; }), none,
       "not inside a section"},
      {"mark across the mapped end", with([](Synthetic& s) { s.marks = {0x47A}; }), none,
       "not inside a section"},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = c.image.Build();
    c.spoil(image);
    // Taken after spoil, so the comparison below is with the damaged input and shows that a
    // refusal writes nothing.
    const std::vector<uint8_t> before = image;
    std::string error;
    EXPECT_FALSE(pe::MarkDescription(image, &error));
    EXPECT_THAT(error, HasSubstr(c.error));
    EXPECT_EQ(image, before);
  }
}

TEST(PeMark, ChecksumFoldsCarriesSkipsItsFieldAndAddsTheLength) {
  // 0xFFFF + 0xFFFF folds to 0xFFFF; the field (offset 4) counts as zero; the odd last byte is
  // a half word: 0xFFFF + 1 folds to 1; plus the length 9.
  const std::vector<uint8_t> bytes = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
  // The field holds nonzero bytes so that counting them would show: the result would be 0x9981.
  EXPECT_EQ(pe::Checksum(bytes, 4), 0x0Au);
}

// Used only by the Windows branch below. Binary mode keeps line-end translation from altering the
// image; a file that cannot be opened gives an empty vector, which the caller checks for.
[[maybe_unused]] std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ModuleDll, HeadersReadBack) {
#if !defined(_WIN32)
  GTEST_SKIP() << "Module.dll is built and read back by the Windows build";
#else
  const std::string path = quillmoor::host::DefaultModulePath();
  const std::vector<uint8_t> image = ReadFile(path);
  ASSERT_FALSE(image.empty()) << path;
  std::string error;
  const auto headers = pe::ReadHeaders(image, &error);
  ASSERT_TRUE(headers) << error;
  EXPECT_EQ(headers->machine, 0x14C);  // i386
  EXPECT_EQ(headers->magic, 0x10B);    // PE32
  // An assertion, because entry 7 is indexed next.
  ASSERT_GT(headers->directories.size(), 7u);

  const pe::DataDirectory mark = headers->directories[7];
  EXPECT_EQ(mark.size, 10u);
  const auto at = pe::RvaToOffset(*headers, mark.rva, 10);
  ASSERT_TRUE(at);
  EXPECT_EQ(std::memcmp(&image[*at], "SE_MODULE\0", 10), 0);

  // Checked separately because marking leaves a zero checksum at zero.
  EXPECT_NE(headers->checksum, 0u);
  EXPECT_EQ(headers->checksum, pe::Checksum(image, headers->checksum_offset));

  const auto exports = pe::ReadExports(image, *headers, &error);
  ASSERT_TRUE(exports) << error;
  EXPECT_EQ(exports->library_name, "Module.dll");
  EXPECT_EQ(exports->function_count, 2u);
  EXPECT_THAT(exports->names, ElementsAre("getModuleProperties", "makeModule"));

  // The system's own view: its checksum routine, and the image as the loader maps it.
  DWORD header_sum = 0, computed_sum = 0;
  ASSERT_EQ(MapFileAndCheckSumA(path.c_str(), &header_sum, &computed_sum),
            static_cast<DWORD>(CHECKSUM_SUCCESS));
  EXPECT_EQ(header_sum, computed_sum);
  EXPECT_EQ(header_sum, headers->checksum);

  // The module handle is the address the image is mapped at, so the RVAs below are added to it
  // directly, with no translation to file offsets.
  HMODULE module = LoadLibraryA(path.c_str());
  ASSERT_NE(module, nullptr);
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& arch =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_ARCHITECTURE];
  EXPECT_EQ(arch.Size, 10u);
  // Shows that the mark is present in memory after loading, not only in the file.
  EXPECT_EQ(std::memcmp(base + arch.VirtualAddress, "SE_MODULE\0", 10), 0);
  const auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(
      base + nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress);
  EXPECT_STREQ(reinterpret_cast<const char*>(base + exp->Name), "Module.dll");
  EXPECT_NE(GetProcAddress(module, "getModuleProperties"), nullptr);
  EXPECT_NE(GetProcAddress(module, "makeModule"), nullptr);
  // Comes last: base and the pointers derived from it refer to the mapping this may remove.
  FreeLibrary(module);
#endif
}

}  // namespace
