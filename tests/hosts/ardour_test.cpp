// The LV2 plugin in Ardour, a real DAW, without its user interface (ardour_support.h): each
// export must equal `quillmoor render` bit for bit.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lv2/ports.h"
#include "tests/hosts/ardour_support.h"

namespace {

using quillmoor::test::Audio;

constexpr const char* kUri = quillmoor::lv2::kPluginUri;

// Which ends of a run of Ardour's tools count as done (no Ardour run needed).
TEST(ArdourRun, OnlyAnAbortAfterTheDoneLineIsDone) {
  using quillmoor::test::CommandResult;
  using quillmoor::test::ardour::AbortedAfterItsWork;
  const std::string done = "* Done.", fatal = "FATAL: exception not rethrown\n";
  const std::string work = "* Writing x.wav\n* Exporting Audio 0.0%  \r\n" + done + "\n";
  const struct {
    CommandResult result;
    int version;
    bool is_done;
  } cases[] = {
      {{134, work + fatal}, 8, true},
      {{134, work + fatal + "Aborted\n"}, 8, true},
      {{134, work + fatal}, 7, false},                        // Ardour 7 does not abort
      {{134, "* Writing x.wav\n" + fatal}, 8, false},         // before its work was done
      {{134, work + fatal + done + "\n"}, 8, false},          // the line after the message
      {{134, work + "free(): invalid pointer\n"}, 8, false},  // another abort
      {{134, work + "Segmentation fault\n" + fatal}, 8, false},
      {{134, work}, 8, false},
      {{139, work + fatal}, 8, false},  // another signal
      {{134, "x" + done + "\n" + fatal}, 8, false},
      {{134, work + "/p/a.midnam:1: parser error : Document is empty\n\n^\n" +
                 "[ERROR]: Error parsing MIDI patch file /p/a.midnam\n" + fatal},
       8,
       true},
      {{134, work + "[ERROR]: Error parsing MIDI patch file /p/a.midnam\n"}, 8, false},
      {{134, work + "[ERROR]: Error in the plugin\n" + fatal}, 8, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AbortedAfterItsWork(c.result, done, c.version), c.is_done) << c.result.output;
  }
}

class ArdourSession : public quillmoor::test::ArdourSessionTest {
 protected:
  static void SetUpTestSuite() {
    RecordSession([](const quillmoor::test::ardour::Ardour& ardour) {
      ardour.AddLv2Bundle(QUILLMOOR_LV2_BUNDLE);
    });
  }
  static std::string Configured(const std::string& name, const std::vector<std::string>& settings) {
    return ArdourSessionTest::Configured(name, kUri, settings);
  }
};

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
          "--time 0.25 --feedback 7 --cutoff 6 --resonance 3 --volume 8 --overdrive 1 --dry 0.5",
          exported.Frames()),
      "mono");

  std::map<std::string, std::string> values = ControlsOf(dir);
  for (size_t i = 0; i < controls.size(); i += 2) {
    EXPECT_EQ(values[controls[i]], controls[i + 1]) << controls[i];
  }
  EXPECT_EQ(values["Delay Mode"], "0");
  quillmoor::test::ExpectSameBits(Exported(dir), exported, "the reloaded session");
}

TEST_F(ArdourSession, BpmFollowsTheSessionTempo) {
  ExpectTheSessionTempo(kUri);
}

TEST_F(ArdourSession, APresetByItsLabel) {
  ExpectThePingPongPreset(kUri);
}

// The routing alternates from the plugin's start, the export's pre-roll included.
TEST_F(ArdourSession, PingPongCountsFromThePreRoll) {
  const Audio exported =
      Exported(Configured("ping-pong", {"Delay Mode", "1", "D.Time", "0.125", "F.Back", "7"}));
  const std::string options = "--delay-mode ping-pong --time 0.125 --feedback 7 --dry 1";
  ExpectSameBitsAfterPreRoll(exported, options, "ping-pong");
  EXPECT_NE(exported.samples, Rendered(options, exported.Frames(), 0).samples)
      << "the same without the pre-roll";
}

}  // namespace
