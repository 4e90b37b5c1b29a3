// The quillmoor command in a pipeline: every container it reads from a file it reads from a
// pipe, and it writes a stream on standard output (WAV, or the container --type names) without
// seeking back and without a temporary file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <string>
#include <vector>

#include "tests/cli_fixture.h"

namespace quillmoor::test {
using testing::HasSubstr;

namespace {

// Every sample that decodes, interleaved: a stream's header may name no length.
std::vector<float> Decoded(const std::string& path, int* channels = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  if (channels != nullptr) *channels = info.channels;
  std::vector<float> out, chunk(4096 * static_cast<size_t>(info.channels));
  for (sf_count_t n; (n = sf_readf_float(f, chunk.data(), 4096)) > 0;) {
    out.insert(out.end(), chunk.begin(), chunk.begin() + n * info.channels);
  }
  sf_close(f);
  return out;
}

TEST_F(Cli, EveryContainerReadFromAFileIsReadFromAPipe) {
  const std::vector<float> input = TestSignal(6000, 17);
  struct Case {
    const char* name;
    int format;
  };
  for (const Case& c : {Case{"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                        Case{"in.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT},
                        Case{"in.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24},
                        Case{"in.voc", SF_FORMAT_VOC | SF_FORMAT_PCM_16},
                        Case{"in.paf", SF_FORMAT_PAF | SF_FORMAT_PCM_16},
                        Case{"in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
                        Case{"in.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT},
                        Case{"in.au", SF_FORMAT_AU | SF_FORMAT_FLOAT},
                        Case{"in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
                        Case{"in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
                        Case{"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16}}) {
    const std::string in = Path(c.name);
    WriteAs(in, c.format, 8000, 1, input);
    const std::string options = " --tail 0.1 --time 0.01";
    const Outcome file = Quillmoor("render '" + in + "' '" + Path("file.wav") + "'" + options);
    ASSERT_EQ(file.status, 0) << c.name << ": " << file.err;
    const Outcome piped =
        Quillmoor("render - '" + Path("pipe.wav") + "'" + options, "cat '" + in + "' |");
    ASSERT_EQ(piped.status, 0) << c.name << ": " << piped.err;
    EXPECT_EQ(piped.err, "") << c.name;
    EXPECT_GT(ReadWav(Path("file.wav")).frames, 800) << c.name;
    EXPECT_TRUE(Slurp(Path("file.wav")) == Slurp(Path("pipe.wav"))) << c.name;
  }
}

TEST_F(Cli, StandardOutputCarriesTheRenderAsAStream) {
  WriteWav(Path("in.wav"), 8000, 1, TestSignal(3000, 9));
  const std::string in = "render '" + Path("in.wav") + "' ";
  const std::string options = " --tail 0.2 --time 0.02";
  struct Case {
    std::string options;
    const char* file;  // the same render into a file
    bool lossless;
  };
  for (const Case& c :
       {Case{"", "want.wav", true}, Case{"--format pcm16", "want.wav", true},
        Case{"--format pcm24", "want.wav", true}, Case{"--type flac", "want.flac", true},
        Case{"--type au", "want.au", true}, Case{"--type ogg", "want.ogg", false},
        Case{"--type mp3", "want.mp3", false}}) {
    std::string format = c.options.rfind("--format", 0) == 0 ? c.options : "";
    const Outcome want = Quillmoor(in + "'" + Path(c.file) + "'" + options + " " + format);
    ASSERT_EQ(want.status, 0) << want.err;
    // Through a pipe, which cannot seek: the bytes come out of `cat`.
    const Outcome run =
        Quillmoor(in + "- " + c.options + options + " 2>'" + Path("report") + "' | cat");
    ASSERT_EQ(run.status, 0) << c.options;
    EXPECT_THAT(Slurp(Path("report")), HasSubstr("wrote standard output: stereo, 8000 Hz"));
    std::ofstream(Path("stream"), std::ios::binary) << run.out;
    int channels = 0;
    const std::vector<float> got = Decoded(Path("stream"), &channels);
    EXPECT_EQ(channels, 2) << c.options;
    if (c.lossless) {
      ExpectSameBits(got, Decoded(Path(c.file)), c.options);
    } else {
      EXPECT_NEAR(static_cast<double>(got.size()),
                  static_cast<double>(Decoded(Path(c.file)).size()), 4000.0)
          << c.options;
    }
    if (c.options.empty()) {
      // A WAV stream of unknown length: sizes 0xFFFFFFFF, the format chunk of a file's.
      EXPECT_EQ(run.out.substr(0, 12), std::string("RIFF\xff\xff\xff\xffWAVE", 12));
      EXPECT_EQ(run.out.substr(12, 26), Slurp(Path("want.wav")).substr(12, 26));
    }
  }
  EXPECT_THAT(Entries(dir), testing::IsSubsetOf({"in.wav", "want.wav", "want.flac", "want.au",
                                                 "want.ogg", "want.mp3", "report", "stream"}));

  // A container that must seek back to its header is refused before a byte is written.
  for (const std::string type : {"aiff", "w64", "caf", "rf64"}) {
    const Outcome refused = Quillmoor(in + "- --type " + type);
    EXPECT_EQ(refused.status, 2) << type;
    EXPECT_THAT(refused.err, HasSubstr("cannot be written as a stream")) << type;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_EQ(refused.out, "") << type;
  }
  const Outcome unknown = Quillmoor(in + "- --type mp4");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, HasSubstr("--type mp4: names no container"));
}

}  // namespace
}  // namespace quillmoor::test
