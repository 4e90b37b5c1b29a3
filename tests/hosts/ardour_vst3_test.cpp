// The VST3 plugin in Ardour, a real DAW, without its user interface (ardour_support.h): each
// export must equal `quillmoor render` bit for bit, as the LV2 plugin's do.
//
// Ardour's headless tools load a VST3 plugin only from the cache its scanner writes, so the
// bundle is copied into the home's ~/.vst3 and scanned there first. The scanner stores the
// bundle's time rounded down to the second and a later check finds a bundle newer than that
// stale, so the copy's times are set back a few seconds: a bundle built in the second of the
// scan would otherwise be skipped.
//
// Ardour hands a VST3 plugin plain values as doubles, normalised by the plugin, so the
// controls' values here need not be exact as floats.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/hosts/ardour_support.h"

namespace {

namespace fs = std::filesystem;
using quillmoor::test::Audio;
using quillmoor::test::CommandResult;
using quillmoor::test::ShellQuote;

constexpr char kPlugin[] = "vst3:" QUILLMOOR_VST3_NAME;

class ArdourVst3 : public quillmoor::test::ArdourSessionTest {
 protected:
  static void SetUpTestSuite() {
    RecordSession([](const quillmoor::test::ardour::Ardour& ardour) {
      const fs::path copy = ardour.Home() / ".vst3" / fs::path(QUILLMOOR_VST3_BUNDLE).filename();
      fs::create_directories(copy.parent_path());
      fs::copy(QUILLMOOR_VST3_BUNDLE, copy, fs::copy_options::recursive);
      const auto earlier = fs::file_time_type::clock::now() - std::chrono::seconds(5);
      fs::last_write_time(copy, earlier);
      for (const auto& entry : fs::recursive_directory_iterator(copy)) {
        fs::last_write_time(entry.path(), earlier);
      }
      const CommandResult scanned = ardour.Run(
          QUILLMOOR_ARDOUR_VST3_SCANNER, "-f " + ShellQuote(copy.string()), [] {},
          "LD_LIBRARY_PATH=" + ShellQuote(fs::path(QUILLMOOR_ARDOUR_VST3_SCANNER).parent_path()));
      ASSERT_EQ(scanned.status, 0) << scanned.output;
      ASSERT_NE(scanned.output.find("Found Plugin: " QUILLMOOR_VST3_NAME), std::string::npos)
          << scanned.output;
    });
  }
  static std::string Configured(const std::string& name, const std::vector<std::string>& settings) {
    return ArdourSessionTest::Configured(name, kPlugin, settings);
  }
};

// Non-default controls; the reloaded session gives back the same controls and audio, from
// the plugin's state as Ardour saved it.
TEST_F(ArdourVst3, MonoWithItsControlsAndTheReloadedSession) {
  const std::vector<std::string> controls = {"D.Time",    "0.3",       "F.Back", "7.1",    "Cutoff",
                                             "6",         "Resonance", "3.3",    "Volume", "8",
                                             "Overdrive", "1.7",       "Dry",    "0.3"};
  const std::string dir = Configured("mono", controls);
  const Audio exported = Exported(dir);
  quillmoor::test::ExpectSameBits(exported,
                                  Rendered("--time 0.3 --feedback 7.1 --cutoff 6 --resonance 3.3 "
                                           "--volume 8 --overdrive 1.7 --dry 0.3",
                                           exported.Frames()),
                                  "mono");
  std::map<std::string, std::string> values = ControlsOf(dir);
  // Ardour reads a control back through its own copy of the normalised value, held as a
  // float (3.3 reads as 3.29999971): a few float steps from the value, while the audio, which
  // is the plugin's, has the value's bits.
  for (size_t i = 0; i < controls.size(); i += 2) {
    ASSERT_TRUE(values.count(controls[i])) << controls[i];
    EXPECT_NEAR(std::stod(values[controls[i]]), std::stod(controls[i + 1]), 1e-6) << controls[i];
  }
  EXPECT_EQ(values["Delay Mode"], "0");
  quillmoor::test::ExpectSameBits(Exported(dir), exported, "the reloaded session");
}

TEST_F(ArdourVst3, BpmFollowsTheSessionTempo) {
  ExpectTheSessionTempo(kPlugin);
}

// The preset from the plugin's program list.
TEST_F(ArdourVst3, APresetByItsName) {
  ExpectThePingPongPreset(kPlugin);
}

// Panner and Reverse count from the plugin's start, the export's pre-roll included.
TEST_F(ArdourVst3, PannerInReverseCountsFromThePreRoll) {
  const Audio exported = Exported(Configured(
      "panner", {"Delay Mode", "2", "Delay Type", "1", "D.Time", "0.125", "F.Back", "7"}));
  const std::string options =
      "--delay-mode panner --delay-type reverse --time 0.125 --feedback 7 --dry 1";
  ExpectSameBitsAfterPreRoll(exported, options, "panner, reverse");
  EXPECT_NE(exported.samples, Rendered(options, exported.Frames(), 0).samples)
      << "the same without the pre-roll";
}

}  // namespace
