// Helpers of the tests that run programs on audio files: a command's status and output, a
// scratch folder, WAV files read and written through libsndfile with every float bit kept, and
// a bit-for-bit comparison.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmoor::test {

struct CommandResult {
  int status = -1;     // the exit status; -1 when the command did not exit normally
  std::string output;  // standard output and standard error
};

// Runs `command` through the shell.
CommandResult RunCommand(const std::string& command);

// `text` as one word for the shell.
std::string ShellQuote(const std::string& text);

// A folder in the temporary directory, removed with everything in it afterwards.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string operator/(const std::string& name) const { return (m_path / name).string(); }
  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

struct Audio {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved
  int64_t Frames() const {
    return channels == 0 ? 0 : static_cast<int64_t>(samples.size()) / channels;
  }
  float At(int64_t frame, int channel) const {
    return samples[static_cast<size_t>(frame * channels + channel)];
  }
};

// Reads a sound file; a failure is reported to the test and gives no channels.
Audio ReadAudio(const std::string& path);
// Writes 32-bit float WAV.
void WriteFloatWav(const std::string& path, const Audio& audio);

// A mono test phrase of `frames` samples: `lead` frames of silence, then plucks of rising pitch
// and a click for about a second, then silence. Every sample of the plucks differs, so a
// misplaced sample shows.
Audio PluckedPhrase(int rate, int64_t frames, int64_t lead);

// `audio` with `frames` frames of silence before it.
Audio WithLeadingSilence(const Audio& audio, int64_t frames);
// `audio` from frame `from` on.
Audio WithoutFirst(const Audio& audio, int64_t from);

// The same channels and every sample with the same bits.
void ExpectSameBits(const Audio& actual, const Audio& expected, const std::string& what);

}  // namespace quillmoor::test
