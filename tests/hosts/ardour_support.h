// Ardour, a real DAW, without its user interface, for the host tests: ardour_session.lua records
// a take on the Dummy backend, the take is replaced by a test phrase, a plugin goes on the track
// with its controls, a tempo or a preset, the session is saved, and Ardour's export tool renders
// the master bus as 32-bit float, which a test compares with `quillmoor render` bit for bit.
//
// Ardour 8 keeps the session's range in musical time, in ticks of 1/1920 beat (12.5 samples at
// the new session's 120 BPM), rounded to the nearest: its export ends up to 6 frames before or
// after the take's end, and a tempo set afterwards stretches the range with the beats (at 100
// BPM the export is a fifth longer). The export's first frame is the session's start as with
// Ardour 7, so the render compared with it is the phrase cut to the export's length or followed
// by as much silence as the export has frames more.
//
// Ardour runs a plugin before the first exported sample: a pre-roll of 2 s and 6 engine cycles
// of 1024 samples. Routings that count from the plugin's start (Ping-Pong, Panner, Reverse)
// therefore match a render whose input starts with that much silence, trimmed afterwards; the
// other settings produce silence from silence and match either way.
//
// The test's target defines QUILLMOOR_CLI, QUILLMOOR_ARDOUR_LUA, QUILLMOOR_ARDOUR_EXPORT,
// QUILLMOOR_ARDOUR_VERSION (Ardour's major version, from the tools' names) and
// QUILLMOOR_ARDOUR_SCRIPT.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "effect/presets.h"
#include "tests/tool_support.h"

namespace quillmoor::test {

namespace ardour {

namespace fs = std::filesystem;

inline constexpr int kRate = 48000;
inline constexpr int64_t kExportPreRoll = 2 * kRate + 6 * 1024;  // 102,144 samples
// Ardour mutes and fades in the start of a region at 0: the phrase starts after a second.
inline constexpr int64_t kLead = kRate;
// Every session is named so, in a folder of the same name (Ardour names the take's folder after
// the session's), inside a folder of its own for each case.
inline constexpr char kSession[] = "qm";
inline constexpr int kTimedOut = 124;  // timeout's status
inline constexpr int kVersion = QUILLMOOR_ARDOUR_VERSION;
// The most an Ardour 8 export ends before the take's end: half a tick at 120 BPM.
inline constexpr int64_t kRangeRounding = 6;
// The last line of an export that wrote its file and returned from the export.
inline constexpr char kExportDone[] = "* Done.";

// Ardour 8's tools now and then abort as they exit, after the last line of their work (a step's
// "done" line, the export's "* Done."): glibc's "FATAL: exception not rethrown", a thread's
// cancellation swallowed in Ardour's shutdown. It came with Ardour's own a-delay and with
// ZamDelay in the session as with Quillmoor (about one run in five), in no run without a
// plugin, and once right after Ardour's background loader of MIDI patch files reported one of
// its 10 kB files as empty. Such a run has done its work: after the `done` line comes that
// message and nothing else but such a report and the shell's "Aborted". Any other ending, a
// signal while the plugin runs, another message after the line, or the line missing, is a
// failure.
inline bool AbortedAfterItsWork(const CommandResult& result, const std::string& done,
                                int version = kVersion) {
  if (version < 8 || result.status != 128 + SIGABRT) return false;
  const std::string line = done + "\n";
  const size_t at = result.output.rfind(line);
  if (at == std::string::npos || (at != 0 && result.output[at - 1] != '\n')) return false;
  std::istringstream rest(result.output.substr(at + line.size()));
  std::vector<std::string> lines;
  for (std::string text; std::getline(rest, text);) {
    // libxml's report on a patch file (the line, its context and a caret), then Ardour's.
    if (text.ends_with(": parser error : Document is empty") &&
        text.find(".midnam:") != std::string::npos) {
      std::getline(rest, text);
      std::getline(rest, text);
      continue;
    }
    if (text.starts_with("[ERROR]: Error parsing MIDI patch file ") && text.ends_with(".midnam")) {
      continue;
    }
    lines.push_back(text);
  }
  if (!lines.empty() && lines.back() == "Aborted") lines.pop_back();
  return lines == std::vector<std::string>{"FATAL: exception not rethrown"};
}

// Runs of Ardour's command-line tools in an environment of their own: a home folder where
// Ardour keeps its configuration and its plugin caches, and finds plugins (~/.lv2, ~/.vst3).
//
// Now and then, on a busy machine, one of them hangs or crashes, with or without a plugin in the
// session: about one export in 36 hung, six at once on 15 cores. A hung export waits in
// Session::start_audio_export for the butler thread, which waits for a lock in its transport
// work; a crashed one aborts on a corrupted heap. Five exports at once at a load of 30: 1 hang
// and 1 abort in 120 exports with the VST3 plugin, 4 and 19 in 75 with no plugin at all.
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
    const fs::path config = m_home.Path() / ".config" / ("ardour" + std::to_string(kVersion));
    fs::create_directories(config);
    std::ofstream(config / "config") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                        "<Ardour><Config>\n"
                                        "  <Option name=\"port-resampler-quality\" value=\"0\"/>\n"
                                        "</Config></Ardour>\n";
  }

  const fs::path& Home() const { return m_home.Path(); }

  // The LV2 bundle where Ardour finds it.
  void AddLv2Bundle(const std::string& bundle) const {
    fs::create_directories(Home() / ".lv2");
    fs::create_directory_symlink(bundle, Home() / ".lv2" / fs::path(bundle).filename());
  }

  // `prepare` runs before each attempt and puts back what an ended attempt may have left.
  // `done` is the run's last line when it did its work (AbortedAfterItsWork); standard output
  // goes out line by line so that an abort at the exit loses none of it.
  CommandResult Run(
      const std::string& program, const std::string& arguments,
      const std::function<void()>& prepare = [] {}, const std::string& environment = "",
      const std::string& done = "") const {
    const std::string home = ShellQuote(Home().string());
    const std::string command = "env HOME=" + home + " XDG_CONFIG_HOME=" + home +
                                "/.config XDG_CACHE_HOME=" + home + "/.cache " + environment +
                                " timeout -k 5 60 stdbuf -oL " + program + " " + arguments +
                                " </dev/null";
    CommandResult result;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      prepare();
      result = RunCommand(command);
      if (result.output.find("ardour_session.lua failed:") != std::string::npos) {
        result.status = 1;
      }
      if (!done.empty() && AbortedAfterItsWork(result, done)) {
        std::printf("ardour: %s %s aborted as it exited, after \"%s\"\n", program.c_str(),
                    arguments.c_str(), done.c_str());
        result.status = 0;
      }
      if (result.status != kTimedOut && result.status < 128) break;
      std::printf("ardour: %s %s ended with status %d (attempt %d)\n", program.c_str(),
                  arguments.c_str(), result.status, attempt);
    }
    return result;
  }

  CommandResult Step(
      const std::string& arguments, const std::function<void()>& prepare = [] {}) const {
    return Run(QUILLMOOR_ARDOUR_LUA, ShellQuote(QUILLMOOR_ARDOUR_SCRIPT) + " " + arguments, prepare,
               "", "ardour_session.lua done: " + arguments.substr(0, arguments.find(' ')));
  }

 private:
  ScratchDir m_home;
};

inline std::string Words(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += " " + ShellQuote(word);
  return text;
}

// The controls of the session's plugin as the `controls` step lists them, by name.
inline std::map<std::string, std::string> Controls(const std::string& listing) {
  std::map<std::string, std::string> values;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("control ", 0) != 0) continue;
    const auto equals = line.find('=');
    values[line.substr(8, equals - 8)] = line.substr(equals + 1);
  }
  return values;
}

}  // namespace ardour

// A fixture of one recorded session, copied for each case, in one Ardour home. A suite derived
// from it calls RecordSession from its SetUpTestSuite, with what puts its plugin where Ardour
// finds it.
class ArdourSessionTest : public testing::Test {
 protected:
  static void RecordSession(const std::function<void(const ardour::Ardour&)>& install) {
    namespace fs = std::filesystem;
    s_work = new ScratchDir;
    s_ardour = new ardour::Ardour;
    install(*s_ardour);
    if (testing::Test::HasFatalFailure()) return;
    const std::string dir = SessionDir("recorded");
    const CommandResult r = s_ardour->Step(
        "record " + ShellQuote(dir) + " " + ardour::kSession + " 3", [&] { fs::remove_all(dir); });
    ASSERT_EQ(r.status, 0) << r.output;
    for (const auto& entry :
         fs::directory_iterator(fs::path(dir) / "interchange" / ardour::kSession / "audiofiles")) {
      s_take = fs::relative(entry.path(), dir);
    }
    ASSERT_FALSE(s_take.empty()) << "the recording left no take";
    const Audio take = ReadAudio((fs::path(dir) / s_take).string());
    ASSERT_EQ(take.channels, 1);
    ASSERT_EQ(take.rate, ardour::kRate);
    s_phrase = new Audio(PluckedPhrase(ardour::kRate, take.Frames(), ardour::kLead));
    WriteFloatWav((fs::path(dir) / s_take).string(), *s_phrase);
  }
  static void TearDownTestSuite() {
    delete s_phrase;
    delete s_ardour;
    delete s_work;
    s_phrase = nullptr;
    s_ardour = nullptr;
    s_work = nullptr;
  }

  void SetUp() override {
    if (s_phrase == nullptr) GTEST_SKIP() << "no recorded session";
  }

  static std::string SessionDir(const std::string& name) {
    return (s_work->Path() / name / ardour::kSession).string();
  }

  // A copy of the recorded session with `plugin` (as the script's configure step names it)
  // configured with `settings` and saved; returns its folder.
  static std::string Configured(const std::string& name, const std::string& plugin,
                                const std::vector<std::string>& settings) {
    namespace fs = std::filesystem;
    const std::string dir = SessionDir(name);
    fs::create_directories(fs::path(dir).parent_path());
    // Each attempt starts from a fresh copy: one that ended after saving would otherwise leave
    // its plugin on the track for the next.
    const auto fresh_copy = [&] {
      fs::remove_all(dir);
      fs::copy(SessionDir("recorded"), dir, fs::copy_options::recursive);
    };
    const CommandResult r = s_ardour->Step("configure " + ShellQuote(dir) + " " + ardour::kSession +
                                               " " + ShellQuote(plugin) + ardour::Words(settings),
                                           fresh_copy);
    EXPECT_EQ(r.status, 0) << r.output;
    return dir;
  }

  // The saved session's plugin controls, by name.
  static std::map<std::string, std::string> ControlsOf(const std::string& dir) {
    const CommandResult listed =
        s_ardour->Step("controls " + ShellQuote(dir) + " " + ardour::kSession);
    EXPECT_EQ(listed.status, 0) << listed.output;
    return ardour::Controls(listed.output);
  }

  static Audio Exported(const std::string& dir) {
    const std::string out = dir + "/export.wav";
    const CommandResult r = s_ardour->Run(
        QUILLMOOR_ARDOUR_EXPORT,
        "-b float -o " + ShellQuote(out) + " " + ShellQuote(dir) + " " + ardour::kSession, [] {},
        "", ardour::kExportDone);
    EXPECT_EQ(r.status, 0) << r.output;
    return ReadAudio(out);
  }

  // `quillmoor render` of the phrase with `options`, after `pre_roll` frames of silence (the
  // export's, unless said otherwise), trimmed off again. With Ardour 8 the phrase is cut to, or
  // goes on with silence up to, `frames`, the export's length.
  static Audio Rendered(const std::string& options, int64_t frames,
                        int64_t pre_roll = ardour::kExportPreRoll) {
    const std::string in = *s_work / "render-in.wav", out = *s_work / "render-out.wav";
    Audio phrase = *s_phrase;
    if (ardour::kVersion >= 8) {
      EXPECT_GE(frames, phrase.Frames() - ardour::kRangeRounding) << "the export ends early";
      phrase.samples.resize(static_cast<size_t>(frames * phrase.channels), 0.0f);
    }
    WriteFloatWav(in, WithLeadingSilence(phrase, pre_roll));
    const CommandResult r = RunCommand(ShellQuote(QUILLMOOR_CLI) + " render " + ShellQuote(in) +
                                       " " + ShellQuote(out) + " --tail 0 " + options);
    EXPECT_EQ(r.status, 0) << r.output;
    Audio expected = WithoutFirst(ReadAudio(out), pre_roll);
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
    const Audio usual = Rendered(options, exported.Frames());
    if (usual.samples == exported.samples) return;
    for (int64_t cycles = -3; cycles <= 6; ++cycles) {
      const int64_t pre_roll = ardour::kExportPreRoll + cycles * 1024;
      if (cycles != 0 &&
          Rendered(options, exported.Frames(), pre_roll).samples == exported.samples) {
        std::printf("ardour: %s matched after a pre-roll of %lld frames (%+lld cycles)\n",
                    what.c_str(), static_cast<long long>(pre_roll), static_cast<long long>(cycles));
        return;
      }
    }
    ExpectSameBits(exported, usual, what);
  }

  // Cases both plugin formats share, for `plugin` as the configure step names it.
  //
  // A quarter note, chosen by its item, at the session's tempo of 100 BPM from Ardour's
  // transport: 0.6 s, 28,800 samples. The phrase's first sample is 0; its echo is the first
  // sound.
  static void ExpectTheSessionTempo(const std::string& plugin) {
    const Audio exported = Exported(
        Configured("bpm", plugin, {"tempo", "100", "Time Mode", "1", "Note", "3", "Dry", "0"}));
    ExpectSameBits(exported, Rendered("--time-mode bpm --tempo 100 --note 1/4", exported.Frames()),
                   "bpm");
    int64_t first = 0;
    while (first < exported.Frames() && exported.At(first, 0) == 0.0f) ++first;
    EXPECT_EQ(first, ardour::kLead + 1 + 28800);
  }
  // The Ping-Pong preset by its label: it names its note value and the tempo it is meant for,
  // the session's 120 BPM; like every preset but "Wet only" it keeps the dry signal.
  static void ExpectThePingPongPreset(const std::string& plugin) {
    const Preset& preset = kPresets[1];
    ASSERT_STREQ(preset.name, "ping-pong-dotted-eighth");
    const Audio exported = Exported(Configured("preset", plugin, {"preset", preset.title}));
    std::string options = "--dry 1";
    std::istringstream words(preset.settings);
    for (std::string word; words >> word;) {
      options += " --" + word.substr(0, word.find('=')) + " " + word.substr(word.find('=') + 1);
    }
    ExpectSameBitsAfterPreRoll(exported, options, preset.title);
  }

  static inline ScratchDir* s_work = nullptr;
  static inline ardour::Ardour* s_ardour = nullptr;
  static inline std::filesystem::path s_take;  // relative to a session's folder
  static inline Audio* s_phrase = nullptr;
};

}  // namespace quillmoor::test
