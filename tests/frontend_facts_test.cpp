// The presets as typed settings: what each front end formats, read once from the presets'
// text; and the faults a preset's text can have, each refused.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend_facts/credits.h"
#include "frontend_facts/preset_settings.h"
#include "frontend_facts/text.h"

namespace {

using quillmoor::PresetSetting;
using quillmoor::PresetSettings;
using quillmoor::SettingKind;

const PresetSettings& Named(const std::string& name) {
  for (const PresetSettings& preset : quillmoor::kPresetSettings) {
    if (name == preset.Name()) return preset;
  }
  throw std::logic_error("no preset " + name);
}

TEST(PresetSettings, ReadWithWhatEachChangesInFrontEndUnits) {
  const PresetSettings& ping_pong = Named("ping-pong-dotted-eighth");
  ASSERT_EQ(ping_pong.count, 5u);
  struct Expected {
    SettingKind kind;
    int32_t pin;
    double value;
  };
  const Expected expected[] = {{SettingKind::kPin, quillmoor::kDelayMode, 1},
                               {SettingKind::kPin, quillmoor::kTimeMode, 1},
                               {SettingKind::kNote, quillmoor::kNoPin, 16},  // 1/8 dotted
                               {SettingKind::kPin, quillmoor::kFeedback, 6},
                               {SettingKind::kTempo, quillmoor::kNoPin, 120}};
  for (size_t i = 0; i < ping_pong.count; ++i) {
    const PresetSetting& setting = ping_pong.items[i];
    EXPECT_EQ(setting.kind, expected[i].kind) << setting.name;
    EXPECT_EQ(setting.Pin(), expected[i].pin) << setting.name;
    EXPECT_EQ(setting.value, expected[i].value) << setting.name;
  }
  EXPECT_EQ(quillmoor::Item(quillmoor::kNoteValue, 16), "1/8 dotted");
  EXPECT_EQ(ping_pong.Find("tempo")->text, "120");

  // What a preset leaves alone keeps its default; the dry level is a setting of its own.
  EXPECT_EQ(ping_pong.ValueOf(quillmoor::kPinTable[quillmoor::kCutoff]),
            quillmoor::DefaultOf(quillmoor::kPinTable[quillmoor::kCutoff]));
  EXPECT_EQ(Named("wet-only").Find("dry")->kind, SettingKind::kDry);
  EXPECT_EQ(Named("wet-only").ValueOf(quillmoor::kDryLevel), 0.0);
  EXPECT_TRUE(Named("mono-echoes").All().empty());
}

// A host holds a control as a float: the float nearest the decimal as written, which is what
// reading the text straight into a float gives.
TEST(PresetSettings, ValuesAreTheDecimalsAsWritten) {
  for (const PresetSettings& preset : quillmoor::kPresetSettings) {
    for (const PresetSetting& setting : preset.All()) {
      if (setting.row != nullptr && setting.row->kind == quillmoor::ControlKind::kList) continue;
      const std::string text(setting.text);
      EXPECT_EQ(setting.value, std::strtod(text.c_str(), nullptr)) << preset.Name() << " " << text;
      EXPECT_EQ(static_cast<float>(setting.value), std::strtof(text.c_str(), nullptr))
          << preset.Name() << " " << text;
    }
  }
}

TEST(PresetSettings, FaultsAreRefused) {
  const char* faults[] = {
      "feedback",              // no value
      "=3",                    // no name
      "speed=3",               // no such setting
      "delay-mode=sideways",   // no such item
      "delay-mode=Ping-Pong",  // items by their option names only
      "note=1/3",              // no such note
      "time=1e1",              // not a plain decimal
      "time=.5",
      "time=5.",
      "time=-1",
      "time=",
      "feedback=10.5",  // beyond the range
      "tempo=1000.5",
      "dry=2",
      "feedback=1 feedback=2",  // twice
      "time=1 time=1",
  };
  for (const char* settings : faults) {
    const quillmoor::Preset preset{"fault", "a faulty preset", settings, false};
    EXPECT_THROW(quillmoor::preset_reading::Read(preset), std::invalid_argument) << settings;
  }
  const quillmoor::Preset edges{"edges", "the ranges' ends", "  time=10  feedback=0 tempo=0 dry=1",
                                false};
  EXPECT_EQ(quillmoor::preset_reading::Read(edges).count, 4u);
}

// Numbers as every front end writes them: std::to_chars's shortest form.
TEST(NumberText, IsTheShortestFormThatReadsBack) {
  std::vector<double> values = {0.0,   -0.0,    1.0,      10.0,       0.25,   0.6,      1.2,
                                120.0, 1000.0,  3600.0,   8192.0,     1e5,    1e6,      1234567.0,
                                1e-5,  1.5e-7,  0.001,    0.1f,       1e22,   1e300,    5e-324,
                                -2.5,  44100.0, 768000.0, 53687088.0, 0x1p20, 1.0 / 3.0};
  std::mt19937_64 random(7);
  for (int i = 0; i < 2000; ++i) {
    const uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isfinite(value)) values.push_back(value);
  }
  for (const double value : values) {
    char expected[64];
    const auto end = std::to_chars(expected, expected + sizeof expected, value).ptr;
    EXPECT_EQ(quillmoor::NumberText(value), std::string(expected, end)) << value;
  }
  EXPECT_EQ(quillmoor::QuotedText("a \"b\" \\ c\nd"), "\"a \\\"b\\\" \\\\ c\\nd\"");
}

// The maker and the addresses a plugin's description names, from the module's identity.
TEST(Credits, ReadFromTheIdentityOrRefused) {
  quillmoor::host::Identity identity;
  identity.name = "Delay";
  identity.id = "Delay by Someone Else";
  identity.about = "delay\nhttps://example.org/delay\nsomeone@example.org";
  const quillmoor::Credits credits = quillmoor::CreditsOf(identity);
  EXPECT_EQ(credits.name, "Delay");
  EXPECT_EQ(credits.maker, "Someone Else");
  EXPECT_EQ(credits.website, "https://example.org/delay");
  EXPECT_EQ(credits.email, "someone@example.org");
  for (const auto& [id, about] : std::vector<std::pair<std::string, std::string>>{
           {"Delay", identity.about},  // no maker
           {identity.id, "delay\nhttps://example.org/delay"},
           {identity.id, "delay\nexample.org\nsomeone@example.org"}}) {
    quillmoor::host::Identity faulty = identity;
    faulty.id = id;
    faulty.about = about;
    EXPECT_THROW(quillmoor::CreditsOf(faulty), quillmoor::host::Error) << id << " / " << about;
  }
}

}  // namespace
