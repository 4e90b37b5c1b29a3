// The quillmoor command run as a user runs it, for the command's tests: a scratch folder, the
// command's exit status and output, and audio files written and read through libsndfile.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillmoor::test {

// `status` stays -1 unless a run ended by a normal exit, so -1 never collides with a real exit
// code, which is 0 to 255.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Binary mode keeps the bytes exact for whole-file comparisons. A file that cannot be opened
// yields an empty string, the same as an empty file.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sorted because readdir promises no order. Dot files other than "." and ".." are listed, and a
// folder that cannot be opened gives an empty list.
inline std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Audio {
  int rate = 0;
  int channels = 0;
  int64_t frames = 0;
  std::vector<float> samples;  // interleaved
  // Picks every `channels`-th sample starting at `c`, which must be in 0 to channels - 1: in
  // stereo, frame 3 of channel 1 is samples[7].
  std::vector<float> Channel(int c) const {
    std::vector<float> out(static_cast<size_t>(frames));
    for (int64_t f = 0; f < frames; ++f) {
      out[static_cast<size_t>(f)] = samples[static_cast<size_t>(f * channels + c)];
    }
    return out;
  }
};

inline void WriteWav(const std::string& path, int rate, int channels,
                     const std::vector<float>& data) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // A fatal assertion leaves only this helper; the calling test records the failure and carries
  // on.
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // libsndfile counts frames here, not samples: 6 values in 2 channels are 3 frames.
  sf_writef_float(f, data.data(), static_cast<sf_count_t>(data.size()) / channels);
  sf_close(f);
}

// `channels` interleaved in `samples`, in any format libsndfile writes (`format`: its codes).
inline void WriteAs(const std::string& path, int format, int rate, int channels,
                    const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()) / channels);
  sf_close(f);
}

inline Audio ReadWav(const std::string& path) {
  Audio audio;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    // ASSERT_* needs a function returning void, so the failure is recorded by hand and the caller
    // gets an Audio with zero frames.
    ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
    return audio;
  }
  audio.rate = info.samplerate;
  audio.channels = info.channels;
  audio.frames = info.frames;
  // Sized from the header's frame count, so the file must state its true length.
  audio.samples.resize(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(f, audio.samples.data(), info.frames);
  sf_close(f);
  return audio;
}

// A noise burst with a few clicks: every sample differs, so any misplaced sample shows.
inline std::vector<float> TestSignal(int64_t frames, uint32_t seed) {
  std::vector<float> out(static_cast<size_t>(frames));
  for (int64_t i = 0; i < frames; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so a given seed repeats the same signal on every run.
    seed = seed * 1664525u + 1013904223u;
    // The shift leaves 24 bits, 0 to 2^24 - 1, which the division and subtraction map to -1.0 up
    // to just under 1.0.
    const double noise = static_cast<double>(seed >> 8) / (1 << 23) - 1.0;
    // Clicks fall on frames 0, 997, 1994 and so on; noise within 0.3 plus 0.6 peaks below 0.9,
    // inside full scale.
    out[static_cast<size_t>(i)] = static_cast<float>(0.3 * noise + (i % 997 == 0 ? 0.6 : 0.0));
  }
  return out;
}

class Cli : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/quillmoor-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir + "/" + name; }

  // Runs `quillmoor ARGS` through the shell; `before` comes first on the command line (a pipe
  // into the command, a `ulimit`).
  Outcome Quillmoor(const std::string& args, const std::string& before = "") const {
    const std::string out = Path(".stdout"), err = Path(".stderr");
    const std::string command =
        before + " '" + QUILLMOOR_CLI + "' " + args + " >'" + out + "' 2>'" + err + "'";
    Outcome run;
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not an exit code, so it has to be unpacked.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = Slurp(out);
    run.err = Slurp(err);
    // Removed after reading so that the capture files don't show up in Entries(dir).
    std::remove(out.c_str());
    std::remove(err.c_str());
    return run;
  }

  std::string dir;
};

// Compares bit patterns, so 0.0 and -0.0 differ while identical NaNs match. The size check comes
// first to keep want[i] in range.
inline void ExpectSameBits(const std::vector<float>& got, const std::vector<float>& want,
                           const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) {
      FAIL() << what << ": first difference at frame " << i << ": " << got[i] << " vs " << want[i];
    }
  }
}

}  // namespace quillmoor::test
