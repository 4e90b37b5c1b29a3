// The plugin in two offline LV2 hosts against `quillmoor render`, bit for bit: lv2file over a
// table of settings at host block sizes from 1 to 4096 frames and with each preset loaded by its
// label, and lv2apply, which runs the plugin one frame at a time, over the same table. Neither
// host has a transport, so the BPM time mode meets no tempo and falls back to seconds, as the
// command's --tempo 0 does.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "effect/presets.h"
#include "lv2/ports.h"
#include "tests/hosts/offline_host.h"

namespace {

using quillmoor::test::Audio;
using quillmoor::test::ShellQuote;

constexpr const char* kUri = quillmoor::lv2::kPluginUri;
constexpr int kRate = 48000;
constexpr int kHostBlockSizes[] = {1, 64, 256, 1000, 4096};

// One setting: the plugin's port values by symbol, and the same setting as the command's
// options, at a sample rate. The plugin's Dry defaults to 1, the command's --dry to 0. The hosts
// hand a port the typed value as a float, and the command reads its options as floats and converts
// them as the plugin does, so decimals that are not exact in binary give the same bits too.
struct Setting {
  const char* name;
  std::vector<std::pair<const char*, const char*>> ports;
  std::string render;
  int rate = kRate;
};

const std::vector<Setting>& Settings() {
  static const std::vector<Setting> settings = {
      {"defaults", {}, "--dry 1"},
      {"ping-pong",
       {{"delay_mode", "1"}, {"d_time", "0.125"}, {"f_back", "7"}, {"dry", "0"}},
       "--delay-mode ping-pong --time 0.125 --feedback 7"},
      {"panner, reverse",
       {{"delay_mode", "2"}, {"delay_type", "1"}, {"d_time", "0.0625"}, {"f_back", "8"}},
       "--delay-mode panner --delay-type reverse --time 0.0625 --feedback 8 --dry 1"},
      {"resonant overdrive",
       {{"d_time", "0.25"},
        {"f_back", "8"},
        {"cutoff", "2"},
        {"resonance", "9.5"},
        {"overdrive", "2"},
        {"volume", "7.5"},
        {"dry", "0"}},
       "--time 0.25 --feedback 8 --cutoff 2 --resonance 9.5 --overdrive 2 --volume 7.5"},
      {"bpm without a tempo",
       {{"time_mode", "1"}, {"d_time", "0.5"}, {"dry", "0"}},
       "--time-mode bpm --tempo 0 --time 0.5"},
      // A note sets D.Time to a value no host unit gives, which seconds then use.
      {"a note without a tempo",
       {{"time_mode", "1"}, {"note", "16"}, {"dry", "0"}},
       "--time-mode bpm --tempo 0 --note 1/8-dotted"},
      {"a note in the seconds time mode",
       {{"note", "3"}, {"d_time", "0.25"}, {"dry", "0"}},
       "--note 1/4 --time 0.25"},
      {"dry", {{"dry", "0.5"}, {"d_time", "0.125"}}, "--dry 0.5 --time 0.125"},
      {"time 0.6", {{"d_time", "0.6"}, {"dry", "0"}}, "--time 0.6"},
      {"time 1.2", {{"d_time", "1.2"}, {"f_back", "3"}}, "--time 1.2 --feedback 3 --dry 1"},
      {"feedback 9.9, dry 0.3",
       {{"d_time", "0.1"}, {"f_back", "9.9"}, {"dry", "0.3"}},
       "--time 0.1 --feedback 9.9 --dry 0.3"},
      {"time 0.04 at 8000 Hz",
       {{"d_time", "0.04"}, {"cutoff", "3.3"}, {"dry", "0"}},
       "--time 0.04 --cutoff 3.3",
       8000},
      {"time 0.1 at 44100 Hz",
       {{"d_time", "0.1"}, {"resonance", "7.7"}},
       "--time 0.1 --resonance 7.7 --dry 1",
       44100},
  };
  return settings;
}

using OfflineHosts = quillmoor::test::OfflineHostTest;

TEST_F(OfflineHosts, Lv2fileAtEachBlockSizeRendersWhatQuillmoorRenderRenders) {
  const std::string out = m_dir / "lv2file.wav";
  for (const Setting& setting : Settings()) {
    std::string ports;
    for (const auto& [symbol, value] : setting.ports) {
      ports += std::string(" -p ") + symbol + ":" + value;
    }
    const std::string in = Input(setting.rate);
    for (const int block : kHostBlockSizes) {
      const std::string what = std::string(setting.name) + ", block " + std::to_string(block);
      SCOPED_TRACE(what);
      const Audio written = Host("lv2file -i " + ShellQuote(in) + " -o " + ShellQuote(out) +
                                     " -b " + std::to_string(block) + ports + " " + kUri,
                                 out);
      quillmoor::test::ExpectSameBits(written, Rendered(in, setting.render, block), what);
    }
  }
}

TEST_F(OfflineHosts, Lv2applyRendersWhatQuillmoorRenderRenders) {
  const std::string out = m_dir / "lv2apply.wav";
  for (const Setting& setting : Settings()) {
    SCOPED_TRACE(setting.name);
    std::string ports;
    for (const auto& [symbol, value] : setting.ports) {
      ports += std::string(" -c ") + symbol + " " + value;
    }
    const std::string in = Input(setting.rate);
    const Audio written =
        Host("lv2apply -i " + ShellQuote(in) + " -o " + ShellQuote(out) + ports + " " + kUri, out);
    // lv2apply reads, runs and writes one frame at a time.
    quillmoor::test::ExpectSameBits(written, Rendered(in, setting.render, 1), setting.name);
  }
}

// A preset's setting as the command's options, for a host without a transport (a tempo of 0):
// the setting's words, and the plugin's Dry of 1 unless the setting names one.
std::string OptionsWithoutTempo(const char* settings) {
  std::string options = " --tempo 0";
  bool dry = false;
  std::istringstream words(settings);
  for (std::string word; words >> word;) {
    const auto equals = word.find('=');
    const std::string name = word.substr(0, equals), value = word.substr(equals + 1);
    if (name == "tempo") continue;
    dry = dry || name == "dry";
    options += " --" + name + " " + value;
  }
  return dry ? options : options + " --dry 1";
}

TEST_F(OfflineHosts, Lv2fileLoadsEachPresetByItsLabel) {
  const std::string out = m_dir / "lv2file.wav", in = Input(kRate);
  for (const auto& preset : quillmoor::kPresets) {
    SCOPED_TRACE(preset.title);
    const Audio written = Host("lv2file -i " + ShellQuote(in) + " -o " + ShellQuote(out) +
                                   " -b 256 -P " + ShellQuote(preset.title) + " " + kUri,
                               out);
    quillmoor::test::ExpectSameBits(
        written, Rendered(in, OptionsWithoutTempo(preset.settings), 256), preset.title);
  }
}

}  // namespace
