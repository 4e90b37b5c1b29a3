// pe_mark: the post-link step of Module.dll. Points data directory entry 7 of the image header
// at the description mark "SE_MODULE" (size 10) and keeps the image checksum consistent. Runs on
// the build machine, so it is built with the machine's own compiler even in a cross build.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "buildtools/pe_image.h"

namespace {

constexpr char kUsage[] =
    "usage: pe_mark IMAGE\n"
    "Points data directory entry 7 of the PE image IMAGE at its description mark \"SE_MODULE\"\n"
    "(size 10) and recomputes the image checksum if the header carries one. The image is\n"
    "replaced only when marking succeeds.\n";

int Fail(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "pe_mark: %s: %s\n", path.c_str(), why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "pe_mark: expected one image, got %d arguments\n%s", argc - 1, kUsage);
    return 2;
  }
  if (argv[1][0] == '-') {
    std::fprintf(stderr, "pe_mark: unknown option %s\n%s", argv[1], kUsage);
    return 2;
  }
  const std::string path = argv[1];

  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(path, "cannot open for reading");
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(path, "cannot read");
  in.close();

  std::string error;
  if (!quillmoor::pe::MarkDescription(image, &error)) return Fail(path, error);

  // Write beside the image, then rename over it: a failed write leaves the image as it was.
  const std::string temporary = path + ".pe_mark.tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      return Fail(path, "cannot write " + temporary);
    }
  }
  std::error_code ec;
  std::filesystem::permissions(temporary, std::filesystem::status(path).permissions(), ec);
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::remove(temporary.c_str());
    return Fail(path, "cannot replace the image: " + ec.message());
  }
  return 0;
}
