// The plugin in Ardour, a real DAW, without its user interface: ardour_session.lua records a
// take on the Dummy backend, the take is replaced by a test phrase, the plugin goes on the track
// with its controls, a tempo or a preset, the session is saved, and ardour7-export renders the
// master bus as 32-bit float. Each export must equal `quillmoor render` bit for bit.
//
// Ardour runs a plugin before the first exported sample: a pre-roll of 2 s and 6 engine cycles
// of 1024 samples. Routings that count from the plugin's start (Ping-Pong, Panner, Reverse)
// therefore match a render whose input starts with that much silence, trimmed afterwards; the
// other settings produce silence from silence and match either way.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "effect/presets.h"
#include "lv2/ports.h"
#include "tests/tool_support.h"

namespace {

namespace fs = std::filesystem;
using quillmoor::test::Audio;
using quillmoor::test::CommandResult;
using quillmoor::test::RunCommand;
using quillmoor::test::ScratchDir;
using quillmoor::test::ShellQuote;

constexpr const char* kUri = quillmoor::lv2::kPluginUri;
constexpr int kRate = 48000;
constexpr int64_t kExportPreRoll = 2 * kRate + 6 * 1024;  // 102,144 samples
// Ardour mutes and fades in the start of a region at 0: the phrase starts after a second.
constexpr int64_t kLead = kRate;
// Every session is named so, in a folder of the same name (Ardour names the take's folder after
// the session's), inside a folder of its own for each case.
constexpr char kSession[] = "qm";

// Runs of Ardour's command-line tools in an environment of their own: a home folder whose
// ~/.lv2 holds the bundle (Ardour finds plugins there) and where Ardour keeps its configuration.
//
// Now and then, on a busy machine, one of them hangs before it starts its work or crashes, with
// or without the plugin in the session (about one export in 36 hung, six at once on 15 cores).
// A run normally takes 2 to 5 s; one still running after 60 s, or ended by a signal, is tried
// again from the start, up to three times, and each such retry is reported. A step of the
// script that fails says so on a line of its own (Ardour 8's interpreter has no os.exit, so its
// status stays 0): the result then carries status 1.
//
// Ardour's ports resample for vari-speed by default (resampler quality 17), and a resampler of
// that quality delays by 16 samples, the amount by which exports on a busy machine came out
// early now and then (first sound at 47,985 and 76,785 instead of 48,001 and 76,801), once
// the first export of a session and once its second. The configuration written here turns
// the resampler off, so Ardour has no such latency to count or not, whatever the timing.
class Ardour {
 public:
  Ardour() {
    fs::create_directories(m_home.Path() / ".lv2");
    fs::create_directory_symlink(QUILLMOOR_LV2_BUNDLE, m_home.Path() / ".lv2" / "quillmoor.lv2");
    const fs::path config = m_home.Path() / ".config" / "ardour7";
    fs::create_directories(config);
    std::ofstream(config / "config") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                        "<Ardour><Config>\n"
                                        "  <Option name=\"port-resampler-quality\" value=\"0\"/>\n"
                                        "</Config></Ardour>\n";
  }

  // `prepare` runs before each attempt and puts back what an ended attempt may have left.
  CommandResult Run(
      const std::string& program, const std::string& arguments,
      const std::function<void()>& prepare = [] {}) const {
    constexpr int kTimedOut = 124;  // timeout's status
    const std::string home = ShellQuote(m_home.Path().string());
    const std::string command = "env HOME=" + home + " XDG_CONFIG_HOME=" + home +
                                "/.config XDG_CACHE_HOME=" + home + "/.cache timeout -k 5 60 " +
                                program + " " + arguments + " </dev/null";
    CommandResult result;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      prepare();
      result = RunCommand(command);
      if (result.output.find("ardour_session.lua failed:") != std::string::npos) {
        result.status = 1;
      }
      if (result.status != kTimedOut && result.status < 128) break;
      std::printf("ardour_test: %s %s ended with status %d (attempt %d)\n", program.c_str(),
                  arguments.c_str(), result.status, attempt);
    }
    return result;
  }

  CommandResult Step(
      const std::string& arguments, const std::function<void()>& prepare = [] {}) const {
    return Run(QUILLMOOR_ARDOUR_LUA, ShellQuote(QUILLMOOR_ARDOUR_SCRIPT) + " " + arguments,
               prepare);
  }

 private:
  ScratchDir m_home;
};

std::string Words(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += " " + ShellQuote(word);
  return text;
}

class ArdourSession : public testing::Test {
 protected:
  // One recorded session, copied for each case.
  static void SetUpTestSuite() {
    s_work = new ScratchDir;
    s_ardour = new Ardour;
    const std::string dir = SessionDir("recorded");
    const CommandResult r = s_ardour->Step("record " + ShellQuote(dir) + " " + kSession + " 3",
                                           [&] { fs::remove_all(dir); });
    ASSERT_EQ(r.status, 0) << r.output;
    for (const auto& entry :
         fs::directory_iterator(fs::path(dir) / "interchange" / kSession / "audiofiles")) {
      s_take = fs::relative(entry.path(), dir);
    }
    ASSERT_FALSE(s_take.empty()) << "the recording left no take";
    const Audio take = quillmoor::test::ReadAudio((fs::path(dir) / s_take).string());
    ASSERT_EQ(take.channels, 1);
    ASSERT_EQ(take.rate, kRate);
    s_phrase = new Audio(quillmoor::test::PluckedPhrase(kRate, take.Frames(), kLead));
    quillmoor::test::WriteFloatWav((fs::path(dir) / s_take).string(), *s_phrase);
  }
  static void TearDownTestSuite() {
    delete s_phrase;
    delete s_ardour;
    delete s_work;
  }

  void SetUp() override {
    if (s_phrase == nullptr) GTEST_SKIP() << "no recorded session";
  }

  static std::string SessionDir(const std::string& name) {
    return (s_work->Path() / name / kSession).string();
  }

  // A copy of the recorded session, configured with `settings` and saved; returns its folder.
  static std::string Configured(const std::string& name, const std::vector<std::string>& settings) {
    const std::string dir = SessionDir(name);
    fs::create_directories(fs::path(dir).parent_path());
    // Each attempt starts from a fresh copy: one that ended after saving would otherwise leave
    // its plugin on the track for the next.
    const auto fresh_copy = [&] {
      fs::remove_all(dir);
      fs::copy(SessionDir("recorded"), dir, fs::copy_options::recursive);
    };
    const CommandResult r = s_ardour->Step(
        "configure " + ShellQuote(dir) + " " + kSession + " " + kUri + Words(settings), fresh_copy);
    EXPECT_EQ(r.status, 0) << r.output;
    return dir;
  }

  static Audio Exported(const std::string& dir) {
    const std::string out = dir + "/export.wav";
    const CommandResult r =
        s_ardour->Run(QUILLMOOR_ARDOUR_EXPORT,
                      "-b float -o " + ShellQuote(out) + " " + ShellQuote(dir) + " " + kSession);
    EXPECT_EQ(r.status, 0) << r.output;
    return quillmoor::test::ReadAudio(out);
  }

  // `quillmoor render` of the phrase with `options`, after `pre_roll` frames of silence (the
  // export's, unless said otherwise), trimmed off again.
  static Audio Rendered(const std::string& options, int64_t pre_roll = kExportPreRoll) {
    const std::string in = *s_work / "render-in.wav", out = *s_work / "render-out.wav";
    quillmoor::test::WriteFloatWav(in, quillmoor::test::WithLeadingSilence(*s_phrase, pre_roll));
    const CommandResult r = RunCommand(ShellQuote(QUILLMOOR_CLI) + " render " + ShellQuote(in) +
                                       " " + ShellQuote(out) + " --tail 0 " + options);
    EXPECT_EQ(r.status, 0) << r.output;
    Audio expected = quillmoor::test::WithoutFirst(quillmoor::test::ReadAudio(out), pre_roll);
    // The master bus adds the track to silence, which turns a negative zero into zero.
    for (float& sample : expected.samples) sample += 0.0f;
    return expected;
  }

  // For routings whose phase counts from the plugin's start: the export equals, bit for bit,
  // the render after the pre-roll the export ran. That is 2 s and six engine cycles of 1024
  // frames, but on a busy machine Ardour now and then runs a cycle more or less before the
  // first exported sample, so the nearby whole numbers of cycles are tried too and the one
  // that matched is named. None matching fails as a difference from the usual pre-roll.
  static void ExpectSameBitsAfterPreRoll(const Audio& exported, const std::string& options,
                                         const std::string& what) {
    const Audio usual = Rendered(options);
    if (usual.samples == exported.samples) return;
    for (int64_t cycles = -3; cycles <= 6; ++cycles) {
      const int64_t pre_roll = kExportPreRoll + cycles * 1024;
      if (cycles != 0 && Rendered(options, pre_roll).samples == exported.samples) {
        std::printf("ardour_test: %s matched after a pre-roll of %lld frames (%+lld cycles)\n",
                    what.c_str(), static_cast<long long>(pre_roll), static_cast<long long>(cycles));
        return;
      }
    }
    quillmoor::test::ExpectSameBits(exported, usual, what);
  }

  static ScratchDir* s_work;
  static Ardour* s_ardour;
  static fs::path s_take;  // relative to a session's folder
  static Audio* s_phrase;
};

ScratchDir* ArdourSession::s_work = nullptr;
Ardour* ArdourSession::s_ardour = nullptr;
fs::path ArdourSession::s_take;
Audio* ArdourSession::s_phrase = nullptr;

// Non-default controls, values exact as floats (Ardour hands the port a float, the command
// parses a double). Reloading the saved session gives back the same controls and audio.
TEST_F(ArdourSession, MonoWithItsControlsAndTheReloadedSession) {
  const std::vector<std::string> controls = {"D.Time",    "0.25",      "F.Back", "7",      "Cutoff",
                                             "6",         "Resonance", "3",      "Volume", "8",
                                             "Overdrive", "1",         "Dry",    "0.5"};
  const std::string dir = Configured("mono", controls);
  const Audio exported = Exported(dir);
  quillmoor::test::ExpectSameBits(
      exported,
      Rendered(
          "--time 0.25 --feedback 7 --cutoff 6 --resonance 3 --volume 8 --overdrive 1 --dry 0.5"),
      "mono");

  const CommandResult listed = s_ardour->Step("controls " + ShellQuote(dir) + " " + kSession);
  ASSERT_EQ(listed.status, 0) << listed.output;
  std::map<std::string, std::string> values;
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("control ", 0) != 0) continue;
    const auto equals = line.find('=');
    values[line.substr(8, equals - 8)] = line.substr(equals + 1);
  }
  for (size_t i = 0; i < controls.size(); i += 2) {
    EXPECT_EQ(values[controls[i]], controls[i + 1]) << controls[i];
  }
  EXPECT_EQ(values["Delay Mode"], "0");
  quillmoor::test::ExpectSameBits(Exported(dir), exported, "the reloaded session");
}

// A quarter note, chosen by name, at the session's tempo of 100 BPM: 0.6 s, 28,800 samples.
TEST_F(ArdourSession, BpmFollowsTheSessionTempo) {
  const Audio exported =
      Exported(Configured("bpm", {"tempo", "100", "Time Mode", "1", "Note", "3", "Dry", "0"}));
  quillmoor::test::ExpectSameBits(exported, Rendered("--time-mode bpm --tempo 100 --note 1/4"),
                                  "bpm");
  // The phrase's first sample is 0; its echo is the first sound.
  int64_t first = 0;
  while (first < exported.Frames() && exported.At(first, 0) == 0.0f) ++first;
  EXPECT_EQ(first, kLead + 1 + 28800);
}

// The Ping-Pong preset names its note value and the tempo it is meant for, the session's 120
// BPM; like every preset but "Wet only" it keeps the dry signal.
TEST_F(ArdourSession, APresetByItsLabel) {
  const quillmoor::Preset& preset = quillmoor::kPresets[1];
  ASSERT_STREQ(preset.name, "ping-pong-dotted-eighth");
  const Audio exported = Exported(Configured("preset", {"preset", preset.title}));
  std::string options = "--dry 1";
  std::istringstream words(preset.settings);
  for (std::string word; words >> word;) {
    options += " --" + word.substr(0, word.find('=')) + " " + word.substr(word.find('=') + 1);
  }
  ExpectSameBitsAfterPreRoll(exported, options, preset.title);
}

// The routing alternates from the plugin's start, the export's pre-roll included.
TEST_F(ArdourSession, PingPongCountsFromThePreRoll) {
  const Audio exported =
      Exported(Configured("ping-pong", {"Delay Mode", "1", "D.Time", "0.125", "F.Back", "7"}));
  const std::string options = "--delay-mode ping-pong --time 0.125 --feedback 7 --dry 1";
  ExpectSameBitsAfterPreRoll(exported, options, "ping-pong");
  EXPECT_NE(exported.samples, Rendered(options, 0).samples) << "the same without the pre-roll";
}

}  // namespace
