// The plugin in two offline LV2 hosts against `quillmoor render`, bit for bit: lv2file over a
// table of settings at host block sizes from 1 to 4096 frames and with each preset loaded by its
// label, and lv2apply, which runs the plugin one frame at a time, over the same table. Neither
// host has a transport, so the BPM time mode meets no tempo and falls back to seconds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/demo_settings.h"
#include "tests/tool_support.h"

namespace {

using quillmoor::test::Audio;
using quillmoor::test::CommandResult;
using quillmoor::test::RunCommand;
using quillmoor::test::ScratchDir;
using quillmoor::test::ShellQuote;

constexpr char kUri[] = "https://quillmoor.example.org/lv2/quillmoor";
constexpr int kRate = 48000;
constexpr int kHostBlockSizes[] = {1, 64, 256, 1000, 4096};

// One setting: the plugin's port values by symbol, and the same setting as the command's
// options. Values are exact as floats: the hosts hand a port a float, the command parses a
// double, and both become the same pin sample.
struct Setting {
  const char* name;
  std::vector<std::pair<std::string, double>> ports;
  std::string render;
  double dry = 0.0;
};

const std::vector<Setting>& Settings() {
  static const std::vector<Setting> settings = {
      {"defaults", {}, ""},
      {"ping-pong",
       {{"delay_mode", 1}, {"d_time", 0.125}, {"f_back", 7}},
       "--delay-mode ping-pong --time 0.125 --feedback 7"},
      {"panner, reverse",
       {{"delay_mode", 2}, {"delay_type", 1}, {"d_time", 0.0625}, {"f_back", 8}},
       "--delay-mode panner --delay-type reverse --time 0.0625 --feedback 8"},
      {"resonant overdrive",
       {{"d_time", 0.25},
        {"f_back", 8},
        {"cutoff", 2},
        {"resonance", 9.5},
        {"overdrive", 2},
        {"volume", 7.5}},
       "--time 0.25 --feedback 8 --cutoff 2 --resonance 9.5 --overdrive 2 --volume 7.5"},
      {"bpm without a tempo",
       {{"time_mode", 1}, {"d_time", 0.5}},
       "--time-mode seconds --time 0.5"},
      {"dry", {{"dry", 0.5}, {"d_time", 0.125}}, "--time 0.125", 0.5},
  };
  return settings;
}

std::string Number(double value) {
  std::ostringstream text;
  text.precision(17);
  text << value;
  return text.str();
}

// What the plugin should write: the command's render, with the dry level mixed in as the plugin
// mixes it.
Audio Rendered(const ScratchDir& dir, const std::string& in, const std::string& options,
               int block_size, double dry) {
  const std::string out = dir / "render.wav";
  const CommandResult r =
      RunCommand(ShellQuote(QUILLMOOR_CLI) + " render " + ShellQuote(in) + " " + ShellQuote(out) +
                 " --tail 0 --block-size " + std::to_string(block_size) + " " + options);
  EXPECT_EQ(r.status, 0) << r.output;
  Audio expected = quillmoor::test::ReadAudio(out);
  if (dry != 0.0) {
    const Audio input = quillmoor::test::ReadAudio(in);
    for (size_t i = 0; i < expected.samples.size(); ++i) {
      expected.samples[i] = static_cast<float>(expected.samples[i] + dry * input.samples[i / 2]);
    }
  }
  return expected;
}

class OfflineHosts : public testing::Test {
 protected:
  void SetUp() override {
    m_in = m_dir / "in.wav";
    quillmoor::test::WriteFloatWav(m_in, quillmoor::test::PluckedPhrase(kRate, kRate * 5 / 4, 0));
  }

  // Runs a host command that writes `out` and returns what it wrote.
  Audio Host(const std::string& command, const std::string& out) {
    const CommandResult r = RunCommand(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
    return quillmoor::test::ReadAudio(out);
  }

  ScratchDir m_dir;
  std::string m_in;
};

TEST_F(OfflineHosts, Lv2fileAtEachBlockSizeRendersWhatQuillmoorRenderRenders) {
  const std::string out = m_dir / "lv2file.wav";
  for (const Setting& setting : Settings()) {
    std::string ports;
    for (const auto& [symbol, value] : setting.ports)
      ports += " -p " + symbol + ":" + Number(value);
    for (const int block : kHostBlockSizes) {
      const std::string what = std::string(setting.name) + ", block " + std::to_string(block);
      SCOPED_TRACE(what);
      const Audio written = Host("lv2file -i " + ShellQuote(m_in) + " -o " + ShellQuote(out) +
                                     " -b " + std::to_string(block) + ports + " " + kUri,
                                 out);
      quillmoor::test::ExpectSameBits(
          written, Rendered(m_dir, m_in, setting.render, block, setting.dry), what);
    }
  }
}

TEST_F(OfflineHosts, Lv2applyRendersWhatQuillmoorRenderRenders) {
  const std::string out = m_dir / "lv2apply.wav";
  for (const Setting& setting : Settings()) {
    SCOPED_TRACE(setting.name);
    std::string ports;
    for (const auto& [symbol, value] : setting.ports)
      ports += " -c " + symbol + " " + Number(value);
    const Audio written = Host(
        "lv2apply -i " + ShellQuote(m_in) + " -o " + ShellQuote(out) + ports + " " + kUri, out);
    // lv2apply reads, runs and writes one frame at a time.
    quillmoor::test::ExpectSameBits(written, Rendered(m_dir, m_in, setting.render, 1, setting.dry),
                                    setting.name);
  }
}

// A demo setting as the command's options, for a host without a transport: the tempo is left
// out and the BPM time mode becomes the seconds it falls back to. A number is given as the
// float a host hands the port (0.6 as 0.60000002384185791), since a preset's values reach the
// plugin as floats.
std::string OptionsWithoutTempo(const quillmoor::cli::DemoSetting& setting) {
  std::string options;
  std::istringstream words(setting.settings);
  for (std::string word; words >> word;) {
    const auto equals = word.find('=');
    const std::string name = word.substr(0, equals);
    std::string value = word.substr(equals + 1);
    if (name == "tempo") continue;
    if (name == "time-mode" && value == "bpm") value = "seconds";
    if (value.find_first_not_of("0123456789.") == std::string::npos) {
      value = Number(std::strtof(value.c_str(), nullptr));
    }
    options += " --" + name + " " + value;
  }
  return options;
}

TEST_F(OfflineHosts, Lv2fileLoadsEachPresetByItsLabel) {
  const std::string out = m_dir / "lv2file.wav";
  for (const auto& preset : quillmoor::cli::kDemoSettings) {
    SCOPED_TRACE(preset.title);
    const Audio written = Host("lv2file -i " + ShellQuote(m_in) + " -o " + ShellQuote(out) +
                                   " -b 256 -P " + ShellQuote(preset.title) + " " + kUri,
                               out);
    quillmoor::test::ExpectSameBits(
        written, Rendered(m_dir, m_in, OptionsWithoutTempo(preset), 256, 0.0), preset.title);
  }
}

}  // namespace
