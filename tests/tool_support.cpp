/*
 * Runs commands for the tests and makes, reads and compares the audio they work on. PluckedPhrase
 * makes a signal, WriteFloatWav and ReadAudio take it to disk and back, and ExpectSameBits
 * compares two signals, with the samples interleaved by channel. An audio file that cannot be
 * opened is recorded as a test failure rather than thrown.
 */
#include "tests/tool_support.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillmoor::test {

namespace fs = std::filesystem;

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) result.output.append(chunk, n);
  const int status = pclose(pipe);
  // A command ended by a signal has no exit code and reads as -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "quillmoor-test-XXXXXX").string();
  // mkdtemp writes the folder's name over the XXXXXX in place, so on success pattern holds the
  // real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a folder like " << pattern << ": " << std::strerror(errno);
  }
  m_path = pattern;
}

ScratchDir::~ScratchDir() {
  // The overload with an error code does not throw for file system errors; an exception leaving a
  // destructor would end the program.
  std::error_code ignored;
  fs::remove_all(m_path, ignored);
}

Audio ReadAudio(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  Audio audio;
  if (file == nullptr) {
    ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
    return audio;
  }
  audio.rate = info.samplerate;
  audio.channels = info.channels;
  audio.samples.resize(static_cast<size_t>(info.frames * info.channels));
  EXPECT_EQ(sf_readf_float(file, audio.samples.data(), info.frames), info.frames) << path;
  sf_close(file);
  return audio;
}

void WriteFloatWav(const std::string& path, const Audio& audio) {
  SF_INFO info{};
  info.samplerate = audio.rate;
  info.channels = audio.channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    ADD_FAILURE() << "cannot write " << path << ": " << sf_strerror(nullptr);
    return;
  }
  EXPECT_EQ(sf_writef_float(file, audio.samples.data(), audio.Frames()), audio.Frames()) << path;
  sf_close(file);
}

Audio PluckedPhrase(int rate, int64_t frames, int64_t lead) {
  Audio audio{rate, 1, std::vector<float>(static_cast<size_t>(frames), 0.0f)};
  // A note lasts 3/16 s, 9000 frames at a rate of 48000. Five follow one another after lead, each
  // restarting t and its decay and stepping up in pitch, from 0.02 to 0.06 radians a frame.
  const int64_t note = rate * 3 / 16;
  for (int64_t i = 0; i < 5 * note && lead + i < frames; ++i) {
    const double t = static_cast<double>(i % note);
    audio.samples[static_cast<size_t>(lead + i)] = static_cast<float>(
        0.7 * std::sin(t * (0.02 + 0.01 * static_cast<double>(i / note))) * std::exp(-t / 1500.0));
  }
  // One sample of 0.9 replaces the middle of the first note, at lead + 4500 for that rate.
  if (lead + note / 2 < frames) audio.samples[static_cast<size_t>(lead + note / 2)] = 0.9f;
  return audio;
}

Audio WithLeadingSilence(const Audio& audio, int64_t frames) {
  Audio longer = audio;
  longer.samples.insert(longer.samples.begin(), static_cast<size_t>(frames * audio.channels), 0.0f);
  return longer;
}

Audio WithoutFirst(const Audio& audio, int64_t from) {
  Audio rest = audio;
  rest.samples.erase(rest.samples.begin(),
                     rest.samples.begin() + static_cast<ptrdiff_t>(from * audio.channels));
  return rest;
}

void ExpectSameBits(const Audio& actual, const Audio& expected, const std::string& what) {
  ASSERT_EQ(actual.channels, expected.channels) << what;
  ASSERT_EQ(actual.rate, expected.rate) << what;
  ASSERT_EQ(actual.Frames(), expected.Frames()) << what;
  for (size_t i = 0; i < actual.samples.size(); ++i) {
    if (std::memcmp(&actual.samples[i], &expected.samples[i], sizeof(float)) != 0) {
      // Undoes the interleaving: with 2 channels, index 5 is frame 2, channel 1.
      FAIL() << what << ": first difference at frame " << i / actual.channels << ", channel "
             << i % actual.channels << ": " << actual.samples[i] << " instead of "
             << expected.samples[i];
    }
  }
}

}  // namespace quillmoor::test
