// The VST3 plugin in a host built on JUCE's plugin hosting (juce_host/, built only for the tests)
// against `quillmoor render`, bit for bit: a table of settings at host block sizes from 1 to
// 4096 frames, changes during a render, and a state saved by one instance and loaded into
// another. The same host first renders a peer's VST3 and LV2 builds alike, which shows that
// its loading, parameters and state are right before it judges this plugin.
//
// The host sets a parameter by its name and the text the plugin reads (the plugin's own
// parsing), as a user types a value into a DAW. JUCE keeps normalised values as floats, so a
// value reaches the plugin as (float)(value / 10) for a control of 0 ... 10: the controls'
// values here are tenths of binary fractions (0.15625, 7.5, ...), which survive that exactly;
// Dry's range is 0 ... 1, where every float does. The tempo comes from the host's transport
// (its play head) as a double.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/hosts/offline_host.h"

namespace {

using quillmoor::test::Audio;
using quillmoor::test::ShellQuote;

constexpr int kRate = 48000;
constexpr int kHostBlockSizes[] = {1, 64, 256, 1000, 4096};

// One setting: the parameters by name and text, the host's tempo (0: a transport without one),
// and the same setting as the command's options. The plugin's Dry defaults to 1, the
// command's --dry to 0.
struct Setting {
  const char* name;
  std::vector<std::string> parameters;
  double tempo;
  std::string render;
  int rate = kRate;
};

const std::vector<Setting>& Settings() {
  static const std::vector<Setting> settings = {
      {"defaults", {}, 0, "--dry 1"},
      {"ping-pong",
       {"Delay Mode=Ping-Pong", "D.Time=0.15625", "F.Back=7.5", "Dry=0"},
       0,
       "--delay-mode ping-pong --time 0.15625 --feedback 7.5"},
      {"panner, reverse",
       {"Delay Mode=Panner", "Delay Type=Reverse", "D.Time=0.0625", "F.Back=8.75"},
       0,
       "--delay-mode panner --delay-type reverse --time 0.0625 --feedback 8.75 --dry 1"},
      {"resonant overdrive",
       {"D.Time=0.3125", "F.Back=8.75", "Cutoff=2.5", "Resonance=9.375", "Overdrive=2.5",
        "Volume=6.25", "Dry=0"},
       0,
       "--time 0.3125 --feedback 8.75 --cutoff 2.5 --resonance 9.375 --overdrive 2.5 "
       "--volume 6.25"},
      {"a note at the host's tempo",
       {"Time Mode=BPM", "Note=1/8 dotted", "F.Back=7.5", "Dry=0"},
       100,
       "--time-mode bpm --tempo 100 --note 1/8-dotted --feedback 7.5"},
      {"D.Time's note at the host's tempo",
       {"Time Mode=BPM", "D.Time=2.5", "Dry=0"},
       137.5,
       "--time-mode bpm --tempo 137.5 --time 2.5"},
      {"bpm without a tempo",
       {"Time Mode=BPM", "D.Time=0.625", "Dry=0"},
       0,
       "--time-mode bpm --tempo 0 --time 0.625"},
      {"dry 0.3",
       {"D.Time=0.15625", "F.Back=9.375", "Dry=0.3"},
       0,
       "--time 0.15625 --feedback 9.375 --dry 0.3"},
      {"time 0.0625 at 8000 Hz",
       {"D.Time=0.0625", "Cutoff=3.75", "Dry=0"},
       0,
       "--time 0.0625 --cutoff 3.75",
       8000},
      {"a note at 44100 Hz",
       {"Time Mode=BPM", "Note=1/16 triplet", "Resonance=7.5"},
       120,
       "--time-mode bpm --tempo 120 --note 1/16-triplet --resonance 7.5 --dry 1",
       44100},
  };
  return settings;
}

std::string Parameters(const std::vector<std::string>& parameters) {
  std::string words;
  for (const std::string& parameter : parameters) words += " --set " + ShellQuote(parameter);
  return words;
}

class JuceHost : public quillmoor::test::OfflineHostTest {
 protected:
  // juce_host's render of `in` through a plugin with `options`.
  Audio Hosted(const std::string& plugin, const std::string& in, const std::string& options) {
    const std::string out = m_dir / "hosted.wav";
    return Host(ShellQuote(QUILLMOOR_JUCE_HOST) + " " + plugin + " render " + ShellQuote(in) + " " +
                    ShellQuote(out) + " " + options,
                out);
  }

  Audio Vst3(const std::string& in, const std::string& options) {
    return Hosted("vst3 " + ShellQuote(QUILLMOOR_VST3_BUNDLE), in, options);
  }
};

TEST_F(JuceHost, APeersVst3AndLv2BuildsRenderAlikeAndItsStateRestores) {
  if (!std::filesystem::exists(QUILLMOOR_PEER_VST3)) {
    GTEST_SKIP() << "no " << QUILLMOOR_PEER_VST3 << " (zam-plugins)";
  }
  const std::string in = Input(kRate), vst3 = "vst3 " + ShellQuote(QUILLMOOR_PEER_VST3),
                    state = m_dir / "peer.state";
  const std::string settings = " --block 64 --set Time=100 --set Feedback=0.5 --set LPF=3000";
  const Audio from_vst3 = Hosted(vst3, in, settings + " --save-state " + ShellQuote(state));
  ASSERT_EQ(from_vst3.Frames(), kRate * 5 / 4);
  const Audio from_lv2 = Hosted("lv2 " QUILLMOOR_PEER_LV2_URI, in, settings);
  quillmoor::test::ExpectSameBits(from_vst3, from_lv2, "the peer's LV2 build");
  quillmoor::test::ExpectSameBits(Hosted(vst3, in, "--block 64 --load-state " + ShellQuote(state)),
                                  from_vst3, "the peer's state in a second instance");
  EXPECT_NE(Hosted(vst3, in, "--block 64").samples, from_vst3.samples) << "settings ignored";
}

TEST_F(JuceHost, EachSettingAtEachBlockSizeRendersWhatQuillmoorRenderRenders) {
  for (const Setting& setting : Settings()) {
    const std::string in = Input(setting.rate);
    std::string options = Parameters(setting.parameters);
    if (setting.tempo > 0) options += " --tempo " + std::to_string(setting.tempo);
    for (const int block : kHostBlockSizes) {
      const std::string what = std::string(setting.name) + ", block " + std::to_string(block);
      SCOPED_TRACE(what);
      const Audio hosted = Vst3(in, options + " --block " + std::to_string(block));
      ASSERT_EQ(hosted.channels, 2) << what;
      quillmoor::test::ExpectSameBits(hosted, Rendered(in, setting.render, block), what);
    }
  }
}

// JUCE hands a VST3 plugin its parameter changes at the start of a process call only (at
// sample offset 0), so the host cuts the block a change falls in: the change at frame 24,120
// of a block of 1000 frames becomes two process calls of 120 and 880 frames. The command's
// blocks of 40 frames start at every such frame.
TEST_F(JuceHost, ChangesDuringTheRenderLandWhereTheCommandsLand) {
  struct Case {
    const char* name;
    std::vector<std::string> at;  // FRAME NAME=TEXT
    std::string render;
  };
  const std::vector<Case> cases = {
      {"the routing",
       {"24120", "Delay Mode=Ping-Pong"},
       "--time 0.15625 --feedback 7.5 --at 0.5025 delay-mode=ping-pong"},
      {"time, feedback and dry",
       {"24120", "D.Time=0.0625", "24120", "F.Back=9.375", "36040", "Dry=0.3"},
       "--time 0.15625 --feedback 7.5 --at 0.5025 time=0.0625 --at 0.5025 feedback=9.375 "
       "--at 0.75083333333 dry=0.3"},
      {"the time mode at the host's tempo",
       {"24120", "Time Mode=BPM", "36040", "Note=1/4"},
       "--time 0.15625 --feedback 7.5 --tempo 100 --at 0.5025 time-mode=bpm "
       "--at 0.75083333333 note=1/4"},
  };
  const std::string in = Input(kRate);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string options = " --block 1000 --set D.Time=0.15625 --set F.Back=7.5 --set Dry=0";
    for (size_t i = 0; i + 1 < c.at.size(); i += 2) {
      options += " --at " + c.at[i] + " " + ShellQuote(c.at[i + 1]);
    }
    if (c.render.find("--tempo") != std::string::npos) options += " --tempo 100";
    const Audio hosted = Vst3(in, options);
    quillmoor::test::ExpectSameBits(hosted, Rendered(in, c.render, 40), c.name);
    EXPECT_NE(hosted.samples, Rendered(in, "--time 0.15625 --feedback 7.5", 40).samples)
        << c.name << ": no change heard";
  }
}

// One instance renders with its settings and saves its state; a second, in another process,
// loads that state and renders the same bits, which are the command's.
TEST_F(JuceHost, AStateSavedByOneInstanceRendersTheSameInASecond) {
  const std::string in = Input(kRate), state = m_dir / "quillmoor.state";
  const Setting& setting = Settings()[4];  // a note at the host's tempo
  const std::string tempo = " --block 256 --tempo " + std::to_string(setting.tempo);
  const std::vector<std::string> parameters = {
      "Delay Mode=Ping-Pong", "Time Mode=BPM", "Note=1/8 dotted",
      "F.Back=7.5",           "Dry=0.3",       "Resonance=9.375"};
  const Audio first =
      Vst3(in, Parameters(parameters) + tempo + " --save-state " + ShellQuote(state));
  quillmoor::test::ExpectSameBits(
      first,
      Rendered(in,
               "--delay-mode ping-pong --time-mode bpm --tempo 100 --note 1/8-dotted "
               "--feedback 7.5 --dry 0.3 --resonance 9.375",
               256),
      "the first instance");
  quillmoor::test::ExpectSameBits(Vst3(in, tempo + " --load-state " + ShellQuote(state)), first,
                                  "the second instance");
}

}  // namespace
