#include "cli/promised_length.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cli/sound_io.h"

namespace quillmoor::cli {

namespace {

// A size in a header that promises nothing: 0 or near 2^31 and beyond are the placeholders of
// streaming writers.
bool Placeholder(double size) {
  return size <= 0.0 || size >= 0x7FFF0000;
}

// The bytes of one frame of the file's samples, or 0 where they are coded.
int FrameBytes(const SF_INFO& info) {
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return info.channels;
    case SF_FORMAT_PCM_16:
      return 2 * info.channels;
    case SF_FORMAT_PCM_24:
      return 3 * info.channels;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 4 * info.channels;
    case SF_FORMAT_DOUBLE:
      return 8 * info.channels;
    default:
      return 0;
  }
}

}  // namespace

// The header's promised length, from libsndfile's description of the header. Samples coded in
// blocks (ADPCM) promise whole blocks of the data chunk. A frame count (a WAV's "fact" chunk,
// an AIFF's "COMM", an RF64's "ds64") is the promise itself. Otherwise
// a chunk that claims more than the file holds, which libsndfile notes as "CLAIMED (should be
// HELD)": the data chunk (frames in proportion), or the whole file (the missing bytes in
// frames).
int64_t PromisedFrames(SNDFILE* file, const SF_INFO& info) {
  std::vector<char> log(16384);
  sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
  std::istringstream lines(log.data());
  std::string line;
  int64_t counted = -1;
  double claimed_data = -1.0, held_data = -1.0, missing = -1.0;
  double block_align = 0.0, block_frames = 0.0;  // ADPCM: bytes and frames of each block
  while (std::getline(lines, line)) {
    const auto colon = line.find(" : ");
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(0, key.find_first_not_of(' '));
    key.erase(key.find_last_not_of(' ') + 1);
    key = Lower(key);
    const char* value = line.c_str() + colon + 3;
    char* end = nullptr;
    const double claimed = std::strtod(value, &end);
    if (end == value) continue;
    if (key == "block align") block_align = claimed;
    if (key == "samples/block") block_frames = claimed;
    if (key == "frames") {
      if (counted < 0 && !Placeholder(claimed)) counted = static_cast<int64_t>(claimed);
      continue;
    }
    const auto should = line.find("(should be ");
    const bool data = key == "data" || key == "data size" || key == "ssnd";
    if (data && claimed_data < 0.0) {
      claimed_data = claimed;
      if (should != std::string::npos) held_data = std::strtod(line.c_str() + should + 11, nullptr);
    }
    if ((key == "riff" || key == "form" || key == "rf64" || key == "riff size") &&
        should != std::string::npos && missing < 0.0 && !Placeholder(claimed)) {
      missing = claimed - std::strtod(line.c_str() + should + 11, nullptr);
    }
  }
  if (claimed_data >= 0.0 && Placeholder(claimed_data)) return -1;
  if (block_align > 0.0 && block_frames > 0.0 && claimed_data > 0.0) {
    return static_cast<int64_t>(std::ceil(claimed_data / block_align) * block_frames);
  }
  if (counted >= 0) return counted;
  if (held_data > 0.0) {
    return static_cast<int64_t>(
        std::llround(static_cast<double>(info.frames) * claimed_data / held_data));
  }
  if (missing > 0.0 && FrameBytes(info) > 0) {
    return info.frames + std::llround(missing / FrameBytes(info));
  }
  // No sizes to go by: the frame count, where it is one.
  constexpr int64_t kNoLength = int64_t{1} << 40;
  return info.frames > 0 && info.frames < kNoLength ? info.frames : -1;
}

}  // namespace quillmoor::cli
