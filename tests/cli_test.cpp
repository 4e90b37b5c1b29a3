// The quillmoor command, run as a user runs it: renders against the module driven directly
// through the host stand-in, lengths, timed changes, channels, sample formats, errors, the demo
// and the info listing.
#include <cairo.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "cli/controls.h"
#include "cli/filter_response.h"
#include "effect/pin_table.h"
#include "effect/presets.h"
#include "host/renderer.h"
#include "tests/cli_fixture.h"
#include "tests/support.h"

using quillmoor::ControlKind;
using quillmoor::kDelayTime, quillmoor::kInput, quillmoor::kOutLeft, quillmoor::kOutRight;
using quillmoor::kPinCount;
using quillmoor::kPinTable;
using quillmoor::host::Instance;
namespace quillmoor::test {

using testing::HasSubstr;

namespace {

// The presets that `quillmoor demo` renders.
std::vector<Preset> DemoPresets() {
  std::vector<Preset> demo;
  for (const Preset& preset : kPresets) {
    if (preset.in_demo) demo.push_back(preset);
  }
  return demo;
}

// The module driven directly through the stand-in, as the command should drive it. Control and
// list values are pin sample values and item indices; changes take effect at a block start,
// a list change preceded by that pin's status event (status 1).
struct Direct {
  float rate = 8000.0f;
  int32_t block = 256;
  double tempo = 120.0;
  // The pins' defaults, in sample values: what the default texts "1", "5", "10", "0", "10", "0"
  // mean to a host.
  std::vector<float> values = {0.0f, 0.1f, 0.5f, 1.0f, 0.0f, 1.0f, 0.0f, 0, 0, 0};
  struct Change {
    int64_t frame;  // a block start
    int32_t pin;    // -1: the tempo
    float value;
  };
  std::vector<Change> changes;

  std::pair<std::vector<float>, std::vector<float>> Render(const std::vector<float>& input,
                                                           int64_t frames) const {
    Instance instance(BuiltModule());
    instance.SetSampleRate(rate);
    instance.SetBlockSize(block);
    instance.PreparePins(block);
    std::vector<float> v = values;
    for (int32_t pin = 0; pin < kPinCount; ++pin) {
      if (kPinTable[pin].kind == ControlKind::kList) {
        instance.SetList(pin, static_cast<int16_t>(v[static_cast<size_t>(pin)]));
      }
    }
    instance.Open();
    instance.SetTempo(tempo);
    std::vector<float> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
    for (int64_t start = 0; start < frames; start += block) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(block, frames - start));
      std::vector<int32_t> statuses;
      for (const Change& c : changes) {
        if (c.frame != start) continue;
        if (c.pin < 0) {
          instance.SetTempo(c.value);
          continue;
        }
        v[static_cast<size_t>(c.pin)] = c.value;
        if (kPinTable[c.pin].kind == ControlKind::kList) {
          instance.SetList(c.pin, static_cast<int16_t>(c.value));
          statuses.push_back(c.pin);
        }
      }
      for (int32_t s = 0; s < n; ++s) {
        const int64_t f = start + s;
        instance.Buffer(kInput)[s] = f < static_cast<int64_t>(input.size()) ? input[f] : 0.0f;
        for (int32_t pin = 0; pin < kPinCount; ++pin) {
          if (kPinTable[pin].kind == ControlKind::kControl) {
            instance.Buffer(pin)[s] = v[static_cast<size_t>(pin)];
          }
        }
      }
      instance.WritePinVariables();
      for (int32_t pin : statuses) instance.SendPinStatus(pin, 1);
      instance.Process(0, n);
      std::copy_n(instance.Buffer(kOutLeft), n, left.begin() + start);
      std::copy_n(instance.Buffer(kOutRight), n, right.begin() + start);
    }
    return {left, right};
  }
};

// The sample value a host gives a control typed as `host_value`: it holds the typed decimal as a
// float, then converts.
float Typed(float host_value) {
  return quillmoor::host::SampleFromHostValue(host_value);
}

TEST_F(Cli, RenderEqualsTheModuleDrivenDirectly) {
  struct Case {
    const char* name;
    std::string args;
    Direct direct;
  };
  const int64_t input_frames = 3000;
  const double tail = 0.25;  // 2000 frames at 8000 Hz
  std::vector<Case> cases;
  {
    Case c{"defaults", "--time 0.05", {}};
    c.direct.values[kDelayTime] = Typed(0.05f);
    cases.push_back(c);
  }
  {
    Case c{"ping-pong in bpm, filter and drive, odd block size",
           "--block-size 100 --delay-mode ping-pong --time-mode bpm --time 3 --tempo 90 "
           "--cutoff 3 --resonance 8 --overdrive 1 --feedback 7 --volume 9",
           {}};
    c.direct.block = 100;
    c.direct.tempo = 90.0;
    c.direct.values = {0.0f, 0.3f, 0.7f, 0.3f, 0.8f, 0.9f, 0.1f, 0, 1, 1};
    cases.push_back(c);
  }
  {
    // Timed changes, a routing change among them (with its status event), a tempo change.
    Case c{"reverse with timed changes",
           "--block-size 64 --delay-type reverse --time 0.04 --at 0.1 delay-mode=panner "
           "--at 0.2 feedback=9 --at 0.3 time-mode=bpm --at 0.3 time=9.9 --at 0.35 tempo=200 "
           "--at 0.45 delay-mode=ping-pong",
           {}};
    c.direct.block = 64;
    c.direct.values = {0.0f, Typed(0.04f), 0.5f, 1.0f, 0.0f, 1.0f, 0.0f, 1, 0, 0};
    // Each at the first block start at or after its time: 800 -> 832, 1600, 2400 -> 2432,
    // 2800 -> 2816, 3600 -> 3648.
    c.direct.changes = {{832, 8, 2},     {1600, 2, 0.9f}, {2432, 9, 1}, {2432, 1, Typed(9.9f)},
                        {2816, -1, 200}, {3648, 8, 1}};
    cases.push_back(c);
  }
  {
    // Note values by name: the middle of each note's stretch of D.Time, in the bpm mode only.
    Case c{"notes by name",
           "--block-size 64 --time-mode bpm --tempo 150 --note 1/8-dotted --at 0.2 "
           "note=1/16-triplet --at 0.3 time-mode=seconds",
           {}};
    c.direct.block = 64;
    c.direct.tempo = 150.0;
    c.direct.values[kDelayTime] = quillmoor::NoteDelayTime(15);
    c.direct.values[kTimeMode] = 1;
    // 1600 is a block start; 2400 -> 2432, where D.Time is its own again.
    c.direct.changes = {{1600, kDelayTime, quillmoor::NoteDelayTime(10)},
                        {2432, kTimeMode, 0},
                        {2432, kDelayTime, 0.1f}};
    cases.push_back(c);
  }
  const std::vector<float> input = TestSignal(input_frames, 7);
  WriteWav(Path("in.wav"), 8000, 1, input);
  for (Case& c : cases) {
    const Outcome run = Quillmoor("render '" + Path("in.wav") + "' '" + Path("out.wav") +
                                  "' --tail " + std::to_string(tail) + " " + c.args);
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    const Audio out = ReadWav(Path("out.wav"));
    EXPECT_EQ(out.channels, 2);
    EXPECT_EQ(out.rate, 8000);
    ASSERT_EQ(out.frames, input_frames + 2000) << c.name;
    auto [left, right] = c.direct.Render(input, out.frames);
    ExpectSameBits(out.Channel(0), left, std::string(c.name) + ", left");
    ExpectSameBits(out.Channel(1), right, std::string(c.name) + ", right");
  }
}

TEST_F(Cli, TailSetsTheLength) {
  WriteWav(Path("in.wav"), 8000, 1, TestSignal(1234, 3));
  for (const auto& [tail, frames] :
       std::vector<std::pair<std::string, int64_t>>{{"0", 1234}, {"0.5", 5234}, {"", 25234}}) {
    const std::string option = tail.empty() ? "" : " --tail " + tail;
    const Outcome run =
        Quillmoor("render '" + Path("in.wav") + "' '" + Path("out.wav") + "'" + option);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadWav(Path("out.wav")).frames, frames) << "tail '" << tail << "'";
  }
}

TEST_F(Cli, TimedChangeLandsOnTheFirstBlockStartingAtOrAfterIt) {
  // A delay of 8 samples keeps the outputs busy; volume 0 silences them from the block on
  // where the change lands. Blocks of 64 at 8000 Hz.
  WriteWav(Path("in.wav"), 8000, 1, TestSignal(1000, 11));
  for (const auto& [seconds, first_silent] : std::vector<std::pair<std::string, size_t>>{
           {"0.0125", 128}, {"0.016", 128}, {"0.016125", 192}, {"0", 0}, {"0.0001", 64}}) {
    const Outcome run =
        Quillmoor("render '" + Path("in.wav") + "' '" + Path("out.wav") +
                  "' --tail 0 --block-size 64 --time 0.001 --at " + seconds + " volume=0");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<float> left = ReadWav(Path("out.wav")).Channel(0);
    if (first_silent > 0) {
      EXPECT_NE(left[first_silent - 1], 0.0f) << "--at " << seconds;
    }
    for (size_t i = first_silent; i < left.size(); ++i) {
      ASSERT_EQ(left[i], 0.0f) << "--at " << seconds << ", frame " << i;
    }
  }
}

TEST_F(Cli, ChangesThatNeverTakeEffectAreNamedOnce) {
  // 3 s at 8000 Hz: 24000 frames, the last block of 8192 starting at 16384.
  WriteWav(Path("in.wav"), 8000, 1, TestSignal(24000, 12));
  struct Case {
    std::string at;
    const char* warning;  // null: none
  };
  for (const Case& c : {Case{"--at 2 volume=0", nullptr},
                        Case{"--at 2.99 volume=0",
                             "--at 2.99 volume=0 never takes effect: the "
                             "first block at or after it would start at "
                             "3.072 s (block size 8192)"},
                        Case{"--at 1e15 volume=0",
                             "--at 1e+15 volume=0 never takes effect: the "
                             "render ends at 3 s"},
                        Case{"--at 9 delay-mode=panner", "never takes effect"}}) {
    const Outcome run = Quillmoor("render '" + Path("in.wav") + "' '" + Path("out.wav") +
                                  "' --tail 0 --block-size 8192 --time 0.001 " + c.at);
    ASSERT_EQ(run.status, 0) << c.at << ": " << run.err;
    const std::vector<float> left = ReadWav(Path("out.wav")).Channel(0);
    if (c.warning == nullptr) {
      EXPECT_EQ(run.err, "") << c.at;
      continue;
    }
    EXPECT_THAT(run.err, HasSubstr(c.warning)) << c.at;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // Never applied, at frame 0 least of all: the outputs carry echoes to the end.
    EXPECT_NE(left[100], 0.0f) << c.at;
    EXPECT_NE(left.back(), 0.0f) << c.at;
  }
}

TEST_F(Cli, ChannelSelectionAndMix) {
  const std::vector<float> a = TestSignal(2000, 1), b = TestSignal(2000, 2);
  std::vector<float> stereo, mix;
  for (size_t i = 0; i < a.size(); ++i) {
    stereo.push_back(a[i]);
    stereo.push_back(b[i]);
    mix.push_back(static_cast<float>((static_cast<double>(a[i]) + b[i]) / 2.0));
  }
  WriteWav(Path("stereo.wav"), 8000, 2, stereo);
  WriteWav(Path("b.wav"), 8000, 1, b);
  WriteWav(Path("mix.wav"), 8000, 1, mix);
  const auto render = [&](const std::string& in, const std::string& options) {
    const Outcome run = Quillmoor("render '" + Path(in) + "' '" + Path("out.wav") +
                                  "' --tail 0.1 " + "--time 0.02 " + options);
    EXPECT_EQ(run.status, 0) << run.err;
    return ReadWav(Path("out.wav")).samples;
  };
  ExpectSameBits(render("stereo.wav", "--channel 2"), render("b.wav", ""), "--channel 2");
  ExpectSameBits(render("stereo.wav", ""), render("mix.wav", ""), "the mix");
  EXPECT_NE(render("stereo.wav", "--channel 1"), render("b.wav", ""));
}

TEST_F(Cli, PcmFormatsRoundWithoutDitherAndReportClipping) {
  // A loud input with full feedback drives the outputs well past full scale.
  std::vector<float> loud = TestSignal(4000, 5);
  for (float& v : loud) v *= 6.0f;
  WriteWav(Path("in.wav"), 8000, 1, loud);
  const std::string common = " --tail 0.2 --time 0.01 --feedback 10";
  ASSERT_EQ(Quillmoor("render '" + Path("in.wav") + "' '" + Path("f.wav") + "'" + common).status,
            0);
  const std::vector<float> reference = ReadWav(Path("f.wav")).samples;
  for (const auto& [format, bits] :
       std::vector<std::pair<std::string, int>>{{"pcm16", 16}, {"pcm24", 24}}) {
    const Outcome run = Quillmoor("render '" + Path("in.wav") + "' '" + Path("p.wav") + "'" +
                                  common + " --format " + format);
    ASSERT_EQ(run.status, 0) << run.err;
    SF_INFO info{};
    SNDFILE* f = sf_open(Path("p.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
    std::vector<int> ints(reference.size());
    sf_read_int(f, ints.data(), static_cast<sf_count_t>(ints.size()));
    sf_close(f);
    const double scale = std::ldexp(1.0, bits - 1);
    int64_t clipped = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
      double want = std::nearbyint(static_cast<double>(reference[i]) * scale);
      if (want > scale - 1 || want < -scale) ++clipped;
      want = std::clamp(want, -scale, scale - 1);
      ASSERT_EQ(ints[i] >> (32 - bits), static_cast<int>(want)) << format << ", sample " << i;
    }
    ASSERT_GT(clipped, 0);
    EXPECT_THAT(run.err, HasSubstr(std::to_string(clipped) + " samples clipped")) << format;
  }
}

TEST_F(Cli, ErrorsNameTheProblemExitWith2AndLeaveNoFile) {
  WriteWav(Path("in.wav"), 8000, 2, TestSignal(800, 9));
  std::ofstream(Path("text.wav")) << "not audio\n";
  std::ofstream(Path("keep.wav")) << "earlier render\n";
  std::system(("mkdir '" + Path("folder.wav") + "'").c_str());
  {
    // A header that names 0 Hz.
    std::string zero("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0", 24);
    zero += std::string(8, '\0') + std::string("\x02\0\x10\0data\0\0\0\0", 12);
    std::ofstream(Path("zero-hertz.wav"), std::ios::binary) << zero;
  }
  const std::string in = "'" + Path("in.wav") + "' ";
  const std::string out = "'" + Path("out.wav") + "'";
  struct Case {
    std::string args;
    std::string message;
  };
  std::vector<Case> cases = {
      {"'" + Path("missing.wav") + "' " + out, "cannot read input"},
      {"'" + Path("text.wav") + "' " + out, "cannot read input"},
      {in + out + " --format mp3", "--format"},
      {in + out + " --wobble 3", "unknown option --wobble"},
      {in + out + " --block-size 2.5",
       "--block-size: '2.5' is not a whole number (expected 1 to "
       "8192)"},
      {in + out + " --channel x", "--channel: 'x' is not a whole number"},
      {in + out + " --tail 4000", "--tail: 4000 is out of range (0 to 3600 s)"},
      {in + out + " --dry 1.5", "--dry: 1.5 is out of range (0 to 1)"},
      {"'" + Path("folder.wav") + "' " + out,
       "cannot read input '" + Path("folder.wav") + "': it is a directory"},
      {"'" + Path("zero-hertz.wav") + "' " + out, "its header gives no sample rate"},
      {in + out + " extra", "extra"},
      {in + out + " --time 11", "--time: 11 is out of range (0 to 10 s)"},
      {in + out + " --feedback lots", "--feedback: 'lots' is not a number"},
      {in + out + " --delay-mode sideways", "unknown item 'sideways'"},
      {in + out + " --channel 3", "has 2 channels"},
      {in + out + " --at soon feedback=1", "--at soon feedback=1"},
      {in + out + " --at 1 feedback", "expected NAME=VALUE"},
      {in + out + " --at 1 wobble=1", "unknown setting 'wobble'"},
      {in + out + " --at 1 time-mode=weekly", "unknown item 'weekly'"},
      {in + out + " --tempo -1", "--tempo"},
      {in + out + " --note 1/3", "--note: unknown note value '1/3'"},
      {in + out + " --at 1 note=dotted", "unknown note value 'dotted'"},
      {in + out + " --tempo 1001", "--tempo"},
      {in + out + " --block-size 0", "--block-size"},
      {in + out + " --module '" + Path("in.wav") + "'", "cannot load module library"},
      {in + "'" + Path("no/such/dir/out.wav") + "'", "cannot write"},
      {in + "'" + Path("folder.wav") + "'", "is a directory"},
      {in + "'" + Path("keep.wav") + "' --delay-type sideways", "--delay-type"},
      {in + out + " --module " REFUSING_MODULE, "refused to create an instance"},
      // A number is a number: one beyond any range is out of it, with the range as the help
      // writes it.
      {in + out + " --cutoff 1e39", "--cutoff: 1e39 is out of range (0 to 10)"},
      {in + out + " --tempo 1e400", "--tempo: 1e400 is out of range (0 to 1000 BPM)"},
      {in + out + " --at 1 time=-1e-30", "--at 1 time=-1e-30: -1e-30 is out of range (0 to 10 s)"},
      {in + out + " --block-size 1e-40", "--block-size: '1e-40' is not a whole number"},
      // An empty value is no value.
      {in + out + " --channel ''", "--channel: '' is not a whole number (expected 1 to 65536)"},
      {in + out + " --tempo ''", "--tempo: '' is not a number (expected 0 to 1000 BPM)"},
      {in + out + " --delay-mode ''", "--delay-mode: unknown item ''"},
      {in + out + " --format ''", "--format: unknown sample format ''"},
      {in + out + " --plot ''", "--plot: an empty name names no file"},
      {in + out + " --module ''", "--module: an empty name names no file"},
      {"'' " + out, "an empty name names no file"},
      // Standard input that holds nothing to read.
      {"- " + out + " <&-", "IN - is standard input, and it is closed"},
      {"- " + out + " </dev/null", "cannot read input '-': it is empty"},
      // Options given twice, or without their value; settings that hold for the whole render.
      {in + out + " --tail 1 --tail 2", "--tail is given 2 times; give it once"},
      {in + out + " --tail", "--tail needs a value: SECONDS"},
      {in + out + " --at 1 tail=2", "--at 1 tail=2: --tail holds for the whole render"},
      {in + out + " --at 1 block-size=64", "cannot change during it (settings that can: time,"},
      // A name that starts with a dash is an option unless -- comes first.
      {"-x.wav " + out, "unknown option -x.wav (quillmoor render --help lists them; put -- "},
      {in, "OUT is required"},
  };
  // No option takes NaN or an infinity, each refused with the option's name.
  for (const std::string option :
       {"--tail", "--tempo", "--block-size", "--channel", "--dry", "--time", "--feedback"}) {
    for (const std::string value : {"nan", "inf", "-inf"}) {
      cases.push_back({in + out + " " + option + " " + value, option + ": '" + value + "' is not"});
    }
  }
  for (const std::string at : {"--at nan volume=0", "--at inf volume=0", "--at 1 time=nan"}) {
    cases.push_back({in + out + " " + at, at + ": "});
  }
  const auto before = Entries(dir);
  for (const Case& c : cases) {
    const Outcome run = Quillmoor("render " + c.args);
    EXPECT_EQ(run.status, 2) << c.args;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.args;
    EXPECT_THAT(run.err, testing::StartsWith("quillmoor render: ")) << c.args;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.args << ": " << run.err;
    EXPECT_EQ(Entries(dir), before) << c.args;
  }
  EXPECT_EQ(Slurp(Path("keep.wav")), "earlier render\n");
}

TEST_F(Cli, NumbersNamesAndTimedDryLevelsThatAreAccepted) {
  const std::vector<float> input = TestSignal(2000, 13);
  WriteWav(Path("in.wav"), 8000, 1, input);
  WriteWav(Path("-dash.wav"), 8000, 1, input);
  const auto render = [&](const std::string& args) {
    const Outcome run = Quillmoor("render --tail 0.1 --time 0.01 --block-size 64 " + args);
    EXPECT_EQ(run.status, 0) << args << ": " << run.err;
    return ReadWav(Path("out.wav"));
  };
  const std::string in = "'" + Path("in.wav") + "' '" + Path("out.wav") + "'";
  // A time too small for a float is still a number in range.
  EXPECT_EQ(render(in + " --feedback 1e-40").frames, 2800);
  // -- ends the options: a file whose name starts with a dash.
  EXPECT_EQ(render("-- '" + Path("-dash.wav") + "' '" + Path("out.wav") + "'").frames, 2800);

  // The dry level changes at a block start like any other setting: the wet render before it,
  // the mixed one from it on (0.1 s at 8000 Hz is frame 800; the block from 832 on).
  const std::vector<float> wet = render(in).samples;
  const std::vector<float> mixed = render(in + " --dry 1").samples;
  ExpectSameBits(render(in + " --at 0 dry=1").samples, mixed, "--at 0 dry=1");
  const std::vector<float> changed = render(in + " --at 0.1 dry=1").samples;
  ASSERT_EQ(changed.size(), wet.size());
  const ptrdiff_t at = 2 * 832;  // interleaved stereo
  ExpectSameBits({changed.begin(), changed.begin() + at}, {wet.begin(), wet.begin() + at},
                 "before the change");
  ExpectSameBits({changed.begin() + at, changed.end()}, {mixed.begin() + at, mixed.end()},
                 "from the change on");
  EXPECT_NE(changed[at - 2], mixed[at - 2]);
}

// Settings inside the ranges whose loop gains more than it loses per pass: the echoes reach
// infinity. Refused unless allowed, naming the first such frame and the loop's settings.
TEST_F(Cli, RunawayFeedbackIsRefusedUnlessAllowed) {
  WriteWav(Path("in.wav"), 8000, 1, TestSignal(800, 17));
  struct Case {
    std::string settings, named;
  };
  for (const Case& c :
       {Case{"--feedback 10 --resonance 10", "feedback=10 cutoff=10 resonance=10 volume=10"},
        Case{"--feedback 9 --at 0.5 resonance=10",
             "feedback=9 cutoff=10 resonance=10 volume=10"}}) {
    const std::string args = "render '" + Path("in.wav") + "' '" + Path("out.wav") +
                             "' --time 0.001 --tail 10 " + c.settings;
    const Outcome refused = Quillmoor(args);
    EXPECT_EQ(refused.status, 2) << c.settings;
    EXPECT_THAT(Entries(dir), testing::ElementsAre("in.wav")) << c.settings;
    const Outcome allowed = Quillmoor(args + " --allow-nonfinite");
    ASSERT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_THAT(allowed.err, HasSubstr("samples are NaN or infinite"));
    const std::vector<float> left = ReadWav(Path("out.wav")).Channel(0);
    const std::vector<float> right = ReadWav(Path("out.wav")).Channel(1);
    size_t first = 0;
    while (first < left.size() && std::isfinite(left[first]) && std::isfinite(right[first])) {
      ++first;
    }
    ASSERT_LT(first, left.size()) << c.settings;
    char when[64];
    std::snprintf(when, sizeof when, "%.6g s (frame %zu)", static_cast<double>(first) / 8000,
                  first);
    EXPECT_THAT(refused.err, HasSubstr(std::string("quillmoor render: the module's output becomes "
                                                   "NaN or infinite at ") +
                                       when + ": the echoes grow without bound at " + c.named))
        << c.settings;
    EXPECT_THAT(refused.err, testing::ContainsRegex("a gain of 1\\.[0-9]+ per pass"));
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    std::remove(Path("out.wav").c_str());
  }
}

// Under a modest memory limit: a file of many channels renders (the input is read a chunk of
// at most about a million samples at a time), and one whose rate asks for a delay line larger
// than memory allows is refused with the line's size, where the module would render silence.
TEST_F(Cli, MemoryThatRunsOutIsNamedWithWhatTheFileNeeds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
  constexpr int kChannels = 1024;
  std::vector<float> many(static_cast<size_t>(kChannels) * 800, 0.0f);
  const std::vector<float> signal = TestSignal(800, 3);
  for (size_t f = 0; f < 800; ++f) many[f * kChannels + 7] = signal[f];
  WriteWav(Path("many.wav"), 8000, kChannels, many);
  WriteWav(Path("fast.wav"), 5000000, 1, TestSignal(8000, 4));
  const std::string limit = "ulimit -v 150000;";
  const Outcome wide = Quillmoor(
      "render '" + Path("many.wav") + "' '" + Path("out.wav") + "' --channel 8 --tail 0", limit);
  ASSERT_EQ(wide.status, 0) << wide.err;
  EXPECT_EQ(ReadWav(Path("out.wav")).frames, 800);
  const Outcome fast =
      Quillmoor("render '" + Path("fast.wav") + "' '" + Path("fast-out.wav") + "' --tail 0", limit);
  EXPECT_EQ(fast.status, 2);
  EXPECT_EQ(fast.err,
            "quillmoor render: out of memory: the module could not allocate its delay line, ten "
            "seconds at 5000000 Hz (200.0 MB), and would render silence\n");
  EXPECT_THAT(Entries(dir), testing::ElementsAre("fast.wav", "many.wav", "out.wav"));
}

TEST_F(Cli, CommandLinesOutsideRenderInTheCommandsWords) {
  struct Case {
    std::string args, message;
  };
  for (const Case& c :
       {Case{"",
             "quillmoor: no command given; usage: quillmoor COMMAND [OPTIONS], COMMAND one "
             "of info, render, demo"},
        Case{"--bogus", "quillmoor: no command given; usage: quillmoor COMMAND [OPTIONS]"},
        Case{"info ''", "quillmoor info: MODULE: an empty name names no file"},
        Case{"demo ''", "quillmoor demo: DIR: an empty name names no folder"},
        Case{"demo --module '' '" + Path("demo") + "'",
             "quillmoor demo: --module: an empty name names no file"},
        Case{"info a b", "quillmoor info: unexpected argument 'b'"}}) {
    const Outcome run = Quillmoor(c.args);
    EXPECT_EQ(run.status, 2) << c.args;
    EXPECT_THAT(run.err, testing::StartsWith(c.message)) << c.args;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.args << ": " << run.err;
  }
  EXPECT_THAT(Entries(dir), testing::IsEmpty());
}

// The examples of the README and the command's manual, as typed, in a folder where the demo
// ran, with the command on PATH as the demo says to put it: they write into the demo's folder
// and nowhere else.
TEST_F(Cli, TheDocumentedExamplesWorkAfterTheDemo) {
  ASSERT_EQ(Quillmoor("demo '" + Path("quillmoor-demo") + "'").status, 0);
  std::vector<std::string> examples;
  for (const std::string& manual :
       {std::string(QUILLMOOR_README), std::string(QUILLMOOR_DOCS) + "/command.md"}) {
    std::istringstream text(Slurp(manual));
    std::string example;
    for (std::string line; std::getline(text, line);) {
      const bool starts =
          line.rfind("    quillmoor render ", 0) == 0 ||
          (line.rfind("    ", 0) == 0 && line.find("| quillmoor render") != std::string::npos);
      if (example.empty() && !starts) continue;
      // A line goes on after a backslash, or after the pipe of a pipeline.
      const bool continued = !line.empty() && line.back() == '\\';
      example += line.substr(4, continued ? line.size() - 5 : line.npos) + (continued ? " " : "");
      if (continued || (!line.empty() && line.back() == '|')) continue;
      examples.push_back(example);
      example.clear();
    }
  }
  ASSERT_GE(examples.size(), 8u);
  const std::string bin =
      std::string(QUILLMOOR_CLI).substr(0, std::string(QUILLMOOR_CLI).rfind('/'));
  const std::string err = Path("quillmoor-demo/err.txt");
  for (const std::string& example : examples) {
    const std::string command = "cd '" + dir + "' && export PATH='" + bin + "':\"$PATH\" && " +
                                example + " >/dev/null 2>'" + err + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << example << "\n" << Slurp(err);
  }
  EXPECT_THAT(Entries(dir), testing::ElementsAre("quillmoor-demo"));
  for (const char* written : {"echo.wav", "echo.png", "loop.flac", "loop.png", "voice.wav",
                              "rev.wav", "song.flac", "twice.flac", "echoed"}) {
    EXPECT_EQ(access(Path(std::string("quillmoor-demo/") + written).c_str(), F_OK), 0) << written;
  }
}

TEST_F(Cli, DemoWritesItsFiles) {
  const Outcome run = Quillmoor("demo '" + Path("demo") + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> expected = {"phrase.wav"};
  for (const auto& setting : DemoPresets()) {
    expected.push_back(std::string(setting.name) + ".wav");
    expected.push_back(std::string(setting.name) + "-mix.wav");
    expected.push_back(std::string(setting.name) + ".png");
    EXPECT_THAT(run.out, HasSubstr(setting.name));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(Path("demo")), expected);
  EXPECT_THAT(run.out, HasSubstr("aplay"));

  // The same settings for other front ends: a header and one row per setting, every option.
  const Outcome listed = Quillmoor("demo --list-settings");
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::istringstream lines(listed.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line,
            "name\ttitle\ttime\tfeedback\tcutoff\tresonance\tvolume\toverdrive\tdelay-type\t"
            "delay-mode\ttime-mode\tnote\ttempo");
  for (const auto& setting : DemoPresets()) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.rfind(std::string(setting.name) + "\t", 0), 0u) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 12) << line;
  }
  EXPECT_THAT(listed.out,
              HasSubstr("ping-pong-dotted-eighth\tPing-Pong echoes, a dotted eighth "
                        "at 120 BPM\t1\t6\t10\t0\t10\t0\tnormal\tping-pong\tbpm\t1/8-dotted\t120"));
  for (const auto& setting : DemoPresets()) {
    const Audio audio = ReadWav(Path("demo/") + setting.name + ".wav");
    EXPECT_EQ(audio.channels, 2);
    EXPECT_GT(audio.frames, audio.rate * 3);
    double energy = 0.0;
    for (float v : audio.samples) energy += static_cast<double>(v) * v;
    EXPECT_GT(energy, 1.0) << setting.name;
    EXPECT_EQ(Slurp(Path("demo/") + setting.name + ".png").substr(1, 3), "PNG");
    // The mix: the wet outputs with the phrase added at a dry level of 1, as the LV2 plugin's
    // Dry port adds it.
    std::vector<float> mixed = audio.samples;
    const std::vector<float> phrase = ReadWav(Path("demo/phrase.wav")).Channel(0);
    for (size_t i = 0; i < mixed.size(); ++i) {
      const double dry = i / 2 < phrase.size() ? double{phrase[i / 2]} : 0.0;
      mixed[i] = static_cast<float>(double{mixed[i]} + dry);
    }
    ExpectSameBits(ReadWav(Path("demo/") + setting.name + "-mix.wav").samples, mixed,
                   std::string(setting.name) + "-mix.wav");
  }
}

TEST_F(Cli, InfoListsIdentityAndPinsOrFailsInOneLine) {
  const Outcome run = Quillmoor("info");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Quillmoor v2 by Ferrovane"));
  EXPECT_THAT(run.out, HasSubstr("0x816"));
  EXPECT_THAT(run.out, HasSubstr("Pins (12)"));
  EXPECT_THAT(run.out, testing::ContainsRegex("8 +Delay Mode +in +list +0 +Mono, Ping-Pong, "
                                              "Panner"));
  EXPECT_THAT(run.out, testing::ContainsRegex("11 +Out Right +out +audio"));

  // Not a library, no file at all, a library without the two exports, and one whose makeModule
  // refuses.
  std::ofstream(Path("junk.so")) << "junk";
  for (const std::string& module :
       {Path("junk.so"), Path("missing.so"), std::string("/lib/x86_64-linux-gnu/libm.so.6"),
        std::string(REFUSING_MODULE)}) {
    const Outcome bad = Quillmoor("info '" + module + "'");
    EXPECT_EQ(bad.status, 2) << module;
    EXPECT_THAT(bad.err, testing::StartsWith("quillmoor info: ")) << module;
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
  }
}

// The title and the subtitle stay within the picture's right margin, however long the file's
// name and the settings.
TEST_F(Cli, PictureTextsFitThePicture) {
  const std::string long_name(150, 'a');
  WriteWav(Path(long_name + ".wav"), 8000, 1, TestSignal(800, 5));
  for (const std::string settings :
       {"",
        " --time-mode bpm --note 1/16-triplet --delay-type reverse --delay-mode ping-pong "
        "--overdrive 0.123456 --time 1.23456 --resonance 9.87654"}) {
    const Outcome run = Quillmoor("render '" + Path(long_name + ".wav") + "' '" + Path("out.wav") +
                                  "' --tail 0.1 --plot '" + Path("out.png") + "'" + settings);
    ASSERT_EQ(run.status, 0) << run.err;
    cairo_surface_t* picture = cairo_image_surface_create_from_png(Path("out.png").c_str());
    ASSERT_EQ(cairo_surface_status(picture), CAIRO_STATUS_SUCCESS);
    const int width = cairo_image_surface_get_width(picture);
    const int stride = cairo_image_surface_get_stride(picture);
    const unsigned char* pixels = cairo_image_surface_get_data(picture);
    // The 40 columns at the right of the titles (above the first panel) are white.
    int inked = 0;
    for (int y = 0; y < 70; ++y) {
      for (int x = width - 38; x < width; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, pixels + y * stride + 4 * x, 4);
        inked += (pixel & 0xFFFFFF) != 0xFFFFFF ? 1 : 0;
      }
    }
    cairo_surface_destroy(picture);
    EXPECT_EQ(inked, 0) << settings;
  }
}

// The presets as the command renders them are what the command reads from their text, typed
// as NAME=VALUE settings: the same kinds, sample values and item indices.
TEST(PresetSettings, AreWhatTheCommandReadsFromTheirText) {
  for (const quillmoor::PresetSettings& preset : quillmoor::kPresetSettings) {
    for (const quillmoor::cli::Setting& setting : quillmoor::cli::PresetSettingsOf(preset)) {
      const quillmoor::cli::Setting read =
          quillmoor::cli::ReadSetting(setting.name, setting.text, preset.Name());
      EXPECT_EQ(setting.kind, read.kind) << setting.Assignment();
      EXPECT_EQ(setting.option, read.option) << setting.Assignment();
      EXPECT_EQ(setting.value, read.value) << setting.Assignment();
    }
  }
}

TEST(FilterPicture, ResponseIsTheModulesLowPass) {
  // The picture's curve and labels: unity at 0 Hz, a gain of Q at the corner, nothing at half
  // the sample rate; the corner at (0.99 c + 0.01) of a half turn of 3.141592 and Q = 1.75
  // (r + 0.001), for the held controls c and r.
  using quillmoor::cli::CornerFrequency;
  using quillmoor::cli::DesignLowPass;
  using quillmoor::cli::MagnitudeDb;
  using quillmoor::cli::QualityFactor;
  constexpr double kRate = 44100.0;
  struct Case {
    float cutoff, resonance;
    double corner_hz, q;
  };
  for (const Case& c :
       {Case{1.0f, 0.0f, 0.9901 * 3.141592 / (2 * std::numbers::pi) * kRate, 1.75 * 0.011},
        Case{0.5f, 0.5f, 0.505 * 3.141592 / (2 * std::numbers::pi) * kRate, 1.75 * 0.501},
        Case{-1.0f, 2.0f, 0.0199 * 3.141592 / (2 * std::numbers::pi) * kRate, 1.75 * 0.991}}) {
    SCOPED_TRACE(testing::Message() << "cutoff " << c.cutoff << ", resonance " << c.resonance);
    const auto f = DesignLowPass(c.cutoff, c.resonance);
    EXPECT_NEAR(CornerFrequency(c.cutoff, kRate), c.corner_hz, 1e-6 * c.corner_hz);
    EXPECT_NEAR(QualityFactor(c.resonance), c.q, 1e-6 * c.q);
    EXPECT_NEAR(MagnitudeDb(f, 0.0, kRate), 0.0, 1e-3);
    EXPECT_NEAR(MagnitudeDb(f, c.corner_hz, kRate), 20.0 * std::log10(c.q), 1e-3);
    EXPECT_LT(MagnitudeDb(f, kRate / 2.0, kRate), -100.0);
  }
  // The loop's gain per pass: V F at 0 Hz, where the low-pass passes all; more where the
  // resonance lifts it, as much as V F (1 + |H|) / 2 would say at most.
  const auto flat = quillmoor::cli::PeakLoopGain(1.0f, 0.5f, 1.0f, 0.0f, kRate);
  EXPECT_NEAR(flat.gain, 0.5, 1e-9);
  EXPECT_EQ(flat.frequency, 0.0);
  const auto resonant = quillmoor::cli::PeakLoopGain(1.0f, 1.0f, 0.5f, 1.0f, kRate);
  EXPECT_GT(resonant.gain, 1.1);
  EXPECT_LT(resonant.gain, 0.5 * (1.0 + 1.75 * 0.991 / std::sqrt(1.0 - 1.0 / (4 * 1.734 * 1.734))));
  EXPECT_NEAR(resonant.frequency, 0.505 * kRate / 2.0, 0.1 * kRate / 2.0);
}

}  // namespace
}  // namespace quillmoor::test
