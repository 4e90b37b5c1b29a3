// The bundle as LV2 tools see it, found through LV2_PATH (set to the build tree's bundle
// directory): the validator, lv2ls, lv2info, lv2bench and the installed copy. The plugin's audio
// in hosts is tested in tests/hosts/.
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
#include "tests/tool_support.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// The preset URIs are built on this one too, with /presets/ and a name appended.
constexpr char kUri[] = "https://quillmoor.example.org/lv2/quillmoor";
using quillmoor::test::CommandResult;
using quillmoor::test::RunCommand;
using quillmoor::test::ShellQuote;

// One port of lv2info's listing.
struct Port {
  std::string symbol, name;
  // Left unset where the listing has no such line for the port, which is not the same as a value
  // of 0.
  std::optional<double> minimum, maximum, def;
  std::map<int, std::string> scale_points;
};

// Works line by line with the indentation stripped. A port heading opens a new entry and the lines
// after it fill that entry until the next heading; whatever comes before the first port is
// skipped.
std::vector<Port> ParsePorts(const std::string& listing) {
  std::vector<Port> ports;
  std::istringstream in(listing);
  bool in_scale_points = false;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t");
    const std::string text = first == std::string::npos ? "" : line.substr(first);
    // The prefix test comes first, so back() is never called on an empty line.
    if (text.rfind("Port ", 0) == 0 && text.back() == ':') {
      ports.emplace_back();
      in_scale_points = false;
      continue;
    }
    if (ports.empty()) continue;
    Port& port = ports.back();
    // Gives the text after the key and its colon, an empty string if nothing follows, and nullopt
    // if the line starts with anything else.
    auto value = [&](const char* key) -> std::optional<std::string> {
      const std::string k = std::string(key) + ":";
      if (text.rfind(k, 0) != 0) return std::nullopt;
      const auto v = text.find_first_not_of(" \t", k.size());
      return v == std::string::npos ? "" : text.substr(v);
    };
    // A blank line ends the scale points. Without this, a later line with an unknown key would be
    // read as an item, and stoi would throw on it.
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
      // In the example the separator is found at 1, so the number is the first character and the
      // label starts at 5. The text has 13 characters, and 13 - 1 - 5 = 7 is the length of Reverse
      // without its closing quote.
      port.scale_points[std::stoi(text.substr(0, equals))] =
          text.substr(equals + 4, text.size() - equals - 5);
    }
  }
  return ports;
}

TEST(Lv2Bundle, PassesTheValidator) {
  // The pattern stays outside the quotes so that the shell expands it, while the bundle's path may
  // hold spaces.
  const CommandResult r = RunCommand("lv2_validate " + ShellQuote(QUILLMOOR_LV2_BUNDLE) + "/*.ttl");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Found 0 errors"));
}

TEST(Lv2Bundle, Lv2lsListsThePlugin) {
  const CommandResult r = RunCommand("lv2ls");
  EXPECT_EQ(r.status, 0) << r.output;
  // The whole output is compared, so a second plugin found on LV2_PATH fails the test as well.
  EXPECT_EQ(r.output, std::string(kUri) + "\n");
}

TEST(Lv2Bundle, TheLibraryExportsOnlyTheDescriptor) {
  const CommandResult r = RunCommand(std::string(QUILLMOOR_NM) + " -D --defined-only " +
                                     ShellQuote(QUILLMOOR_LV2_LIBRARY));
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::string> names;
  std::istringstream in(r.output);
  // The symbol's name is the last field of a line from nm, after the last space.
  for (std::string line; std::getline(in, line);) names.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_THAT(names, testing::ElementsAre("lv2_descriptor"));
}

TEST(Lv2Bundle, Lv2infoShowsThePinTableWithRangesAndScalePoints) {
  const CommandResult r = RunCommand(std::string("lv2info ") + kUri);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("http://lv2plug.in/ns/lv2core#hardRTCapable"));
  // A URI after this label would mean that the plugin demands a feature of its host.
  EXPECT_THAT(r.output, testing::Not(HasSubstr("Required Features: http")));
  const std::vector<Port> ports = ParsePorts(r.output);
  // Fatal on a mismatch, because the loop below pairs the listing with the table by index alone.
  ASSERT_EQ(ports.size(), quillmoor::lv2::kPortCount) << r.output;

  // The module's pins as it describes them, and every port as its row says.
  quillmoor::host::Instance instance(quillmoor::test::BuiltModule());
  EXPECT_TRUE(quillmoor::realtime::PinsMatchTable(instance.ListPins()));
  for (uint32_t i = 0; i < ports.size(); ++i) {
    const Port& port = ports[i];
    const quillmoor::ControlInfo& row = quillmoor::lv2::PortInfo(i);
    SCOPED_TRACE(port.symbol);
    EXPECT_EQ(port.symbol, row.symbol);
    EXPECT_EQ(port.name, row.label);
    const bool control =
        row.kind == quillmoor::ControlKind::kControl || row.kind == quillmoor::ControlKind::kList;
    ASSERT_EQ(port.def.has_value(), control);
    // The reported delay has a range and no default.
    if (!control && row.kind != quillmoor::ControlKind::kControlOut) continue;
    // Fatal, since both optionals are dereferenced next.
    ASSERT_TRUE(port.minimum && port.maximum);
    // Compared exactly, so a bound has to survive being printed by lv2info and parsed again.
    EXPECT_EQ(*port.minimum, quillmoor::MinimumOf(row));
    EXPECT_EQ(*port.maximum, quillmoor::MaximumOf(row));
    if (!control) continue;
    EXPECT_EQ(*port.def, quillmoor::DefaultOf(row));
    std::map<int, std::string> items;
    for (int32_t k = 0; k < quillmoor::ItemCount(row); ++k) {
      items[k] = std::string(quillmoor::Item(row, k));
    }
    // Comparing whole maps catches a missing, an extra and a misnumbered item alike.
    EXPECT_EQ(port.scale_points, items);
  }
}

// The input reaches the outputs through Dry too, and the option the plugin reads is declared.
TEST(Lv2Bundle, TheDescriptionSaysWhatThePluginDoes) {
  // sordi writes one triple per line with full URIs, so the checks can match plain text whatever
  // prefixes and layout the Turtle uses.
  const CommandResult r =
      RunCommand("sordi " + ShellQuote(std::string(QUILLMOOR_LV2_BUNDLE) + "/quillmoor.ttl"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr(std::string("<") + kUri +
                                  "> <http://lv2plug.in/ns/ext/options#supportedOption> "
                                  "<http://lv2plug.in/ns/ext/buf-size#maxBlockLength> ."));
  for (const uint32_t port :
       {quillmoor::lv2::kInputPort, quillmoor::lv2::kOutLeftPort, quillmoor::lv2::kOutRightPort}) {
    // The expected text comes from the port table, so table and bundle must agree word for word.
    // It is matched unescaped: a description with a double quote or a backslash would not be
    // found, as the triples escape these.
    const std::string comment = quillmoor::lv2::PortInfo(port).description;
    EXPECT_THAT(comment, HasSubstr("Dry"));
    EXPECT_THAT(r.output,
                HasSubstr("<http://www.w3.org/2000/01/rdf-schema#comment> \"" + comment + "\""));
  }
}

// Compares two forms of the same settings. The tab-separated table from the command line tool
// gives the expected values; the preset file, flattened to triples, is joined back together
// through its port nodes, from preset to node to symbol and value.
TEST(Lv2Bundle, ThePresetsAreTheDemoSettings) {
  // The demo's table, every setting resolved: name, title, the options in host units and item
  // names, then the tempo.
  const CommandResult demo = RunCommand(ShellQuote(QUILLMOOR_CLI) + " demo --list-settings");
  ASSERT_EQ(demo.status, 0) << demo.output;
  const CommandResult triples =
      RunCommand("sordi " + ShellQuote(std::string(QUILLMOOR_LV2_BUNDLE) + "/presets.ttl"));
  ASSERT_EQ(triples.status, 0) << triples.output;

  // preset -> port nodes, port node -> symbol and value, preset -> label.
  std::map<std::string, std::vector<std::string>> ports_of;
  std::map<std::string, std::string> symbol_of, value_of, label_of;
  std::istringstream lines(triples.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string subject, predicate, object;
    words >> subject >> predicate;
    // The object is the rest of the line and not a third word, because a literal such as a label
    // may hold spaces.
    std::getline(words >> std::ws, object);
    // Searching from the end cuts only the mark that closes the triple and keeps a space and full
    // stop inside a literal.
    object = object.substr(0, object.rfind(" ."));
    // Takes what stands between the first two quotes, so "0.5" followed by a datatype gives 0.5.
    // For a node or a URI the result means nothing; it is stored only under the predicates below
    // whose objects are literals.
    const std::string literal = object.substr(1, object.find('"', 1) - 1);
    if (predicate == "<http://lv2plug.in/ns/lv2core#port>") ports_of[subject].push_back(object);
    if (predicate == "<http://lv2plug.in/ns/lv2core#symbol>") symbol_of[subject] = literal;
    if (predicate == "<http://lv2plug.in/ns/ext/presets#value>") value_of[subject] = literal;
    if (predicate == "<http://www.w3.org/2000/01/rdf-schema#label>") label_of[subject] = literal;
  }

  // Turns an item's option name into its index, the form in which a preset stores a list value. On
  // failure it records the error and returns -1, which is no item's index.
  auto item_index = [&](const std::string& symbol, const std::string& item) {
    const uint32_t port = quillmoor::lv2::PortIndex(symbol);
    // An index equal to the port count stands for a symbol that was not found.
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
  // The stream holds its own copy of the line, so header can be reused as the buffer for each
  // field.
  for (std::istringstream in(header); std::getline(in, header, '\t');) columns.push_back(header);
  int presets = 0;
  for (std::string row; std::getline(rows, row);) {
    std::vector<std::string> cells;
    for (std::istringstream in(row); std::getline(in, header, '\t');) cells.push_back(header);
    // Cells are matched to columns by position, so a short or long row must stop here. A row
    // ending in a tab loses its empty last cell and is caught too.
    ASSERT_EQ(cells.size(), columns.size()) << row;
    // Angle brackets included, as the subject is written in the triples and used as the key of the
    // maps.
    const std::string preset = "<" + std::string(kUri) + "/presets/" + cells[0] + ">";
    SCOPED_TRACE(preset);
    ++presets;
    // A preset missing from the bundle yields an empty label here and fails, without ending the
    // test.
    EXPECT_EQ(label_of[preset], cells[1]);
    std::map<std::string, double> values;
    for (const auto& node : ports_of[preset]) values[symbol_of[node]] = std::stod(value_of[node]);
    // Every option but the tempo, and Dry at the port's default.
    EXPECT_EQ(values.size(), columns.size() - 3 + 1);
    EXPECT_EQ(values["dry"],
              quillmoor::DefaultOf(quillmoor::lv2::PortInfo(quillmoor::lv2::kDryPort)));
    for (size_t c = 2; c < columns.size(); ++c) {
      if (columns[c] == "tempo") continue;
      ASSERT_EQ(symbols.count(columns[c]), 1u) << columns[c];
      const std::string symbol = symbols.at(columns[c]);
      // Digits and points alone make a number in host units. A cell with any other character, even
      // a minus sign, is looked up as an item name.
      const bool number = cells[c].find_first_not_of("0123456789.") == std::string::npos;
      EXPECT_EQ(values[symbol], number ? std::stod(cells[c]) : item_index(symbol, cells[c]))
          << symbol;
    }
  }
  // Without a fixed count, a table with no rows would pass with nothing compared.
  EXPECT_EQ(presets, 5);
  // And the plugin's own: the defaults without the dry signal, for a send.
  const std::string wet = "<" + std::string(kUri) + "/presets/wet-only>";
  EXPECT_EQ(label_of[wet], "Wet only (for a send)");
  std::map<std::string, double> values;
  for (const auto& node : ports_of[wet]) values[symbol_of[node]] = std::stod(value_of[node]);
  EXPECT_EQ(values["dry"], 0.0);
  EXPECT_EQ(values["d_time"], 1.0);
  EXPECT_EQ(values["note"], 0.0);
}

TEST(Lv2Bundle, Lv2benchRunsThePlugin) {
  const CommandResult r = RunCommand(std::string("lv2bench -n 48000 -b 512 ") + kUri);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr(kUri));
  // lv2bench uses this word for a plugin it passes over, so the test also requires that it is
  // absent.
  EXPECT_THAT(r.output, testing::Not(HasSubstr("skipping")));
}

TEST(Lv2Bundle, InstallCopiesTheBundle) {
  quillmoor::test::ScratchDir dir;
  // DESTDIR puts the whole install tree under the scratch directory, so nothing is written to the
  // real prefix.
  const CommandResult r = RunCommand(
      "DESTDIR=" + ShellQuote(dir.Path().string()) + " " + ShellQuote(QUILLMOOR_CMAKE) +
      " --install " + ShellQuote(QUILLMOOR_BINARY_DIR) + " --component lv2 --prefix /prefix");
  ASSERT_EQ(r.status, 0) << r.output;
  fs::path destination = QUILLMOOR_LV2_INSTALL_DIR;
  // A relative lib/lv2 becomes /prefix/lib/lv2, while an absolute directory is used as it stands,
  // since CMake does not apply the prefix to it.
  if (destination.is_relative()) destination = fs::path("/prefix") / destination;
  // The root has to be dropped first: joining an absolute path with / would discard the scratch
  // directory and point at the real system.
  const fs::path installed = dir.Path() / destination.relative_path() / "quillmoor.lv2";
  for (const char* name : {"manifest.ttl", "quillmoor.ttl", "presets.ttl", "quillmoor.so"}) {
    SCOPED_TRACE(name);
    auto read = [](const fs::path& path) {
      std::ifstream file(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(file), {});
    };
    const std::string copy = read(installed / name);
    // A file that cannot be opened reads as an empty string, so without this check two missing
    // files would count as equal.
    EXPECT_FALSE(copy.empty());
    EXPECT_EQ(copy, read(fs::path(QUILLMOOR_LV2_BUNDLE) / name));
  }
}

}  // namespace
