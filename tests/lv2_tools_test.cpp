// The bundle as LV2 tools see it, found through LV2_PATH (set to the build tree's bundle
// directory): the validator, lv2ls, lv2info, lv2bench, and lv2apply, whose renders must equal
// `quillmoor render` at lv2apply's block size (one frame per run), bit for bit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lv2/ports.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

constexpr char kUri[] = "https://quillmoor.example.org/lv2/quillmoor";
constexpr int kRate = 48000;
// lv2apply reads, runs and writes one frame at a time.
constexpr int kLv2applyBlockSize = 1;

struct Result {
  int status = -1;
  std::string output;  // standard output and error
};

Result Shell(const std::string& command) {
  Result result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) result.output.append(chunk, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string Quote(const std::string& text) {
  return "'" + text + "'";
}

// A scratch directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quillmoor-lv2-XXXXXX").string();
    m_path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(m_path); }
  std::string operator/(const std::string& name) const { return (m_path / name).string(); }
  const fs::path& Path() const { return m_path; }

 private:
  fs::path m_path;
};

struct Audio {
  int channels = 0;
  std::vector<float> samples;  // interleaved
};

Audio ReadWav(const std::string& path, int rate) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  Audio audio;
  if (file == nullptr) {
    ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
    return audio;
  }
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT) << path;
  EXPECT_EQ(info.samplerate, rate) << path;
  audio.channels = info.channels;
  audio.samples.resize(static_cast<size_t>(info.frames * info.channels));
  EXPECT_EQ(sf_readf_float(file, audio.samples.data(), info.frames), info.frames);
  sf_close(file);
  return audio;
}

// A mono 32-bit float WAV: plucks and a click, 1.25 seconds (the default delay is 1 s).
std::vector<float> WriteInput(const std::string& path, int rate = kRate) {
  std::vector<float> samples(static_cast<size_t>(rate * 5 / 4));
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i % 9000);
    samples[i] = static_cast<float>(
        0.7 * std::sin(t * (0.02 + 0.01 * static_cast<double>(i / 9000))) * std::exp(-t / 1500.0));
  }
  samples[4500] = 0.9f;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  if (file == nullptr) return samples;
  sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
  return samples;
}

void ExpectSameBits(const Audio& actual, const Audio& expected, const std::string& what) {
  ASSERT_EQ(actual.channels, expected.channels) << what;
  ASSERT_EQ(actual.samples.size(), expected.samples.size()) << what;
  for (size_t i = 0; i < actual.samples.size(); ++i) {
    if (std::memcmp(&actual.samples[i], &expected.samples[i], sizeof(float)) != 0) {
      FAIL() << what << ": first difference at frame " << i / 2 << " channel " << i % 2 << ": "
             << actual.samples[i] << " vs " << expected.samples[i];
    }
  }
}

// One port of lv2info's listing.
struct Port {
  std::string symbol, name;
  std::optional<double> minimum, maximum, def;
  std::map<int, std::string> scale_points;
};

std::vector<Port> ParsePorts(const std::string& listing) {
  std::vector<Port> ports;
  std::istringstream in(listing);
  bool in_scale_points = false;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t");
    const std::string text = first == std::string::npos ? "" : line.substr(first);
    if (text.rfind("Port ", 0) == 0 && text.back() == ':') {
      ports.emplace_back();
      in_scale_points = false;
      continue;
    }
    if (ports.empty()) continue;
    Port& port = ports.back();
    auto value = [&](const char* key) -> std::optional<std::string> {
      const std::string k = std::string(key) + ":";
      if (text.rfind(k, 0) != 0) return std::nullopt;
      const auto v = text.find_first_not_of(" \t", k.size());
      return v == std::string::npos ? "" : text.substr(v);
    };
    if (text.empty()) {
      in_scale_points = false;
    } else if (auto v = value("Symbol")) {
      port.symbol = *v;
    } else if (auto v = value("Name")) {
      port.name = *v;
    } else if (auto v = value("Minimum")) {
      port.minimum = std::stod(*v);
    } else if (auto v = value("Maximum")) {
      port.maximum = std::stod(*v);
    } else if (auto v = value("Default")) {
      port.def = std::stod(*v);
    } else if (value("Scale Points")) {
      in_scale_points = true;
    } else if (in_scale_points) {
      // 1 = "Reverse"
      const auto equals = text.find(" = \"");
      port.scale_points[std::stoi(text.substr(0, equals))] =
          text.substr(equals + 4, text.size() - equals - 5);
    }
  }
  return ports;
}

TEST(Lv2Bundle, PassesTheValidator) {
  const Result r = Shell("lv2_validate " + Quote(QUILLMOOR_LV2_BUNDLE) + "/*.ttl");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Found 0 errors"));
}

TEST(Lv2Bundle, Lv2lsListsThePlugin) {
  const Result r = Shell("lv2ls");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, std::string(kUri) + "\n");
}

TEST(Lv2Bundle, TheLibraryExportsOnlyTheDescriptor) {
  const Result r =
      Shell(std::string(QUILLMOOR_NM) + " -D --defined-only " + Quote(QUILLMOOR_LV2_LIBRARY));
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::string> names;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) names.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_THAT(names, testing::ElementsAre("lv2_descriptor"));
}

TEST(Lv2Bundle, Lv2infoShowsThePinTableWithRangesAndScalePoints) {
  const Result r = Shell(std::string("lv2info ") + kUri);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("http://lv2plug.in/ns/lv2core#hardRTCapable"));
  EXPECT_THAT(r.output, testing::Not(HasSubstr("Required Features: http")));
  const std::vector<Port> ports = ParsePorts(r.output);
  ASSERT_EQ(ports.size(), quillmoor::lv2::kPortCount) << r.output;

  // The module's pins as it describes them, and every port as its row says.
  quillmoor::host::Instance instance(quillmoor::test::BuiltModule());
  EXPECT_TRUE(quillmoor::lv2::PinsFitPorts(instance.ListPins()));
  for (uint32_t i = 0; i < ports.size(); ++i) {
    const Port& port = ports[i];
    const quillmoor::ControlInfo& row = quillmoor::lv2::PortInfo(i);
    SCOPED_TRACE(port.symbol);
    EXPECT_EQ(port.symbol, row.symbol);
    EXPECT_EQ(port.name, row.label);
    const bool control =
        row.kind == quillmoor::ControlKind::kControl || row.kind == quillmoor::ControlKind::kList;
    ASSERT_EQ(port.def.has_value(), control);
    if (!control) continue;
    ASSERT_TRUE(port.minimum && port.maximum);
    EXPECT_EQ(*port.minimum, quillmoor::MinimumOf(row));
    EXPECT_EQ(*port.maximum, quillmoor::MaximumOf(row));
    EXPECT_EQ(*port.def, quillmoor::DefaultOf(row));
    std::map<int, std::string> items;
    for (int32_t k = 0; k < quillmoor::ItemCount(row); ++k) {
      items[k] = std::string(quillmoor::Item(row, k));
    }
    EXPECT_EQ(port.scale_points, items);
  }
}

TEST(Lv2Bundle, ThePresetsAreTheDemoSettings) {
  // The demo's table, every setting resolved: name, title, the options in host units and item
  // names, then the tempo.
  const Result demo = Shell(Quote(QUILLMOOR_CLI) + " demo --list-settings");
  ASSERT_EQ(demo.status, 0) << demo.output;
  const Result triples =
      Shell("sordi " + Quote(std::string(QUILLMOOR_LV2_BUNDLE) + "/presets.ttl"));
  ASSERT_EQ(triples.status, 0) << triples.output;

  // preset -> port nodes, port node -> symbol and value, preset -> label.
  std::map<std::string, std::vector<std::string>> ports_of;
  std::map<std::string, std::string> symbol_of, value_of, label_of;
  std::istringstream lines(triples.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string subject, predicate, object;
    words >> subject >> predicate;
    std::getline(words >> std::ws, object);
    object = object.substr(0, object.rfind(" ."));
    const std::string literal = object.substr(1, object.find('"', 1) - 1);
    if (predicate == "<http://lv2plug.in/ns/lv2core#port>") ports_of[subject].push_back(object);
    if (predicate == "<http://lv2plug.in/ns/lv2core#symbol>") symbol_of[subject] = literal;
    if (predicate == "<http://lv2plug.in/ns/ext/presets#value>") value_of[subject] = literal;
    if (predicate == "<http://www.w3.org/2000/01/rdf-schema#label>") label_of[subject] = literal;
  }

  auto item_index = [&](const std::string& symbol, const std::string& item) {
    const uint32_t port = quillmoor::lv2::PortIndex(symbol);
    if (port == quillmoor::lv2::kPortCount) {
      ADD_FAILURE() << "no port " << symbol;
      return -1.0;
    }
    const auto& row = quillmoor::lv2::PortInfo(port);
    for (int32_t k = 0; k < quillmoor::ItemCount(row); ++k) {
      if (quillmoor::ItemOptionName(quillmoor::Item(row, k)) == item) return static_cast<double>(k);
    }
    ADD_FAILURE() << symbol << " has no item " << item;
    return -1.0;
  };
  // Option name -> port symbol.
  std::map<std::string, std::string> symbols;
  for (uint32_t i = 0; i < quillmoor::lv2::kPortCount; ++i) {
    const auto& row = quillmoor::lv2::PortInfo(i);
    if (row.option != nullptr) symbols[row.option] = row.symbol;
  }

  std::istringstream rows(demo.output);
  std::string header;
  std::getline(rows, header);
  std::vector<std::string> columns;
  for (std::istringstream in(header); std::getline(in, header, '\t');) columns.push_back(header);
  int presets = 0;
  for (std::string row; std::getline(rows, row);) {
    std::vector<std::string> cells;
    for (std::istringstream in(row); std::getline(in, header, '\t');) cells.push_back(header);
    ASSERT_EQ(cells.size(), columns.size()) << row;
    const std::string preset = "<" + std::string(kUri) + "/presets/" + cells[0] + ">";
    SCOPED_TRACE(preset);
    ++presets;
    EXPECT_EQ(label_of[preset], cells[1]);
    std::map<std::string, double> values;
    for (const auto& node : ports_of[preset]) values[symbol_of[node]] = std::stod(value_of[node]);
    EXPECT_EQ(values.size(), columns.size() - 3 + 1);  // every option but the tempo, and Dry
    EXPECT_EQ(values["dry"], quillmoor::DefaultOf(quillmoor::kDryLevel));
    for (size_t c = 2; c < columns.size(); ++c) {
      if (columns[c] == "tempo") continue;
      ASSERT_EQ(symbols.count(columns[c]), 1u) << columns[c];
      const std::string symbol = symbols.at(columns[c]);
      const bool number = cells[c].find_first_not_of("0123456789.") == std::string::npos;
      EXPECT_EQ(values[symbol], number ? std::stod(cells[c]) : item_index(symbol, cells[c]))
          << symbol;
    }
  }
  EXPECT_EQ(presets, 5);
}

TEST(Lv2Bundle, Lv2benchRunsThePlugin) {
  const Result r = Shell(std::string("lv2bench -n 48000 -b 512 ") + kUri);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr(kUri));
  EXPECT_THAT(r.output, testing::Not(HasSubstr("skipping")));
}

TEST(Lv2Bundle, Lv2applyRendersWhatQuillmoorRenderRenders) {
  struct Case {
    const char* name;
    std::string lv2apply;  // -c options
    std::string render;    // quillmoor render options
    int rate = kRate;
  };
  // Both hold a typed value as a 32-bit float and convert it with the same function, so the
  // decimals that are not exact in binary give the same bits too.
  const std::vector<Case> cases = {
      {"defaults", "", ""},
      {"ping-pong", "-c delay_mode 1 -c d_time 0.125 -c f_back 7",
       "--delay-mode ping-pong --time 0.125 --feedback 7"},
      {"panner, reverse", "-c delay_mode 2 -c delay_type 1 -c d_time 0.0625 -c f_back 8",
       "--delay-mode panner --delay-type reverse --time 0.0625 --feedback 8"},
      {"resonant overdrive",
       "-c d_time 0.25 -c f_back 8 -c cutoff 2 -c resonance 9.5 -c overdrive 2 -c volume 7.5",
       "--time 0.25 --feedback 8 --cutoff 2 --resonance 9.5 --overdrive 2 --volume 7.5"},
      // lv2apply sends no tempo: BPM falls back to the seconds formula, as at a tempo of 0.
      {"bpm without a tempo", "-c time_mode 1 -c d_time 0.5", "--time-mode seconds --time 0.5"},
      {"dry", "-c dry 0.5 -c d_time 0.125", "--dry 0.5 --time 0.125"},
      {"time 0.6", "-c d_time 0.6", "--time 0.6"},
      {"time 1.2", "-c d_time 1.2 -c f_back 3", "--time 1.2 --feedback 3"},
      {"feedback 9.9, dry 0.3", "-c d_time 0.1 -c f_back 9.9 -c dry 0.3",
       "--time 0.1 --feedback 9.9 --dry 0.3"},
      {"time 0.04 at 8000 Hz", "-c d_time 0.04 -c cutoff 3.3", "--time 0.04 --cutoff 3.3", 8000},
      {"time 0.1 at 44100 Hz", "-c d_time 0.1 -c resonance 7.7", "--time 0.1 --resonance 7.7",
       44100},
  };
  TempDir dir;
  const std::string in = dir / "in.wav";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> input = WriteInput(in, c.rate);
    const std::string plugin_out = dir / "lv2apply.wav", render_out = dir / "render.wav";
    const Result applied = Shell("lv2apply -i " + Quote(in) + " -o " + Quote(plugin_out) + " " +
                                 c.lv2apply + " " + kUri);
    ASSERT_EQ(applied.status, 0) << applied.output;
    const Result rendered =
        Shell(Quote(QUILLMOOR_CLI) + " render " + Quote(in) + " " + Quote(render_out) +
              " --tail 0 --block-size " + std::to_string(kLv2applyBlockSize) + " " + c.render);
    ASSERT_EQ(rendered.status, 0) << rendered.output;
    const Audio expected = ReadWav(render_out, c.rate);
    ASSERT_EQ(expected.samples.size(), 2 * input.size());
    ExpectSameBits(ReadWav(plugin_out, c.rate), expected, c.name);
  }
}

TEST(Lv2Bundle, InstallCopiesTheBundle) {
  TempDir dir;
  const Result r =
      Shell("DESTDIR=" + Quote(dir.Path().string()) + " " + Quote(QUILLMOOR_CMAKE) + " --install " +
            Quote(QUILLMOOR_BINARY_DIR) + " --component lv2 --prefix /prefix");
  ASSERT_EQ(r.status, 0) << r.output;
  fs::path destination = QUILLMOOR_LV2_INSTALL_DIR;
  if (destination.is_relative()) destination = fs::path("/prefix") / destination;
  const fs::path installed = dir.Path() / destination.relative_path() / "quillmoor.lv2";
  for (const char* name : {"manifest.ttl", "quillmoor.ttl", "presets.ttl", "quillmoor.so"}) {
    SCOPED_TRACE(name);
    auto read = [](const fs::path& path) {
      std::ifstream file(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(file), {});
    };
    const std::string copy = read(installed / name);
    EXPECT_FALSE(copy.empty());
    EXPECT_EQ(copy, read(fs::path(QUILLMOOR_LV2_BUNDLE) / name));
  }
}

}  // namespace
