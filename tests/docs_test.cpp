// The manuals' pin and port tables (docs/module.md, docs/plugins.md) are the pin table's rows
// (effect/pin_table.h) and the plugin's own ports (lv2/ports.h), and the CLAP manual's
// parameter and preset tables (docs/plugins-clap.md) are the plugin formats' parameters
// (plugin/parameters.h) and the presets: a changed row fails here with the table to paste.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "effect/pin_table.h"
#include "frontend_facts/preset_settings.h"
#include "frontend_facts/text.h"
#include "lv2/ports.h"
#include "plugin/parameters.h"

namespace {

using quillmoor::ControlInfo;
using quillmoor::ControlKind;

// "| a | b |", an empty cell as "| |".
std::string Row(std::initializer_list<std::string> cells) {
  std::string row = "|";
  for (const std::string& cell : cells) row += cell.empty() ? " |" : " " + cell + " |";
  return row + "\n";
}

// A control's range in front-end units, or a list's items by index.
std::string RangeCell(const ControlInfo& row) {
  if (row.kind == ControlKind::kList) {
    std::string items;
    for (int32_t k = 0; k < quillmoor::ItemCount(row); ++k) {
      items += (k > 0 ? ", " : "") + std::to_string(k) + " " + std::string(quillmoor::Item(row, k));
    }
    return items;
  }
  if (row.kind != ControlKind::kControl && row.kind != ControlKind::kControlOut) return "";
  std::string range =
      quillmoor::NumberText(row.minimum) + " … " + quillmoor::NumberText(row.maximum);
  if (row.unit != nullptr) range += std::string(" ") + row.unit;
  return range;
}

std::string PinTable() {
  std::string table =
      "| # | Pin | Dir | Type | Default | Range | What it does |\n"
      "|---|---|---|---|---|---|---|\n";
  for (const ControlInfo& row : quillmoor::kPinTable) {
    const bool out = quillmoor::DirectionOf(row.kind) == PinDirection::kOut;
    const bool list = quillmoor::DataTypeOf(row.kind) == PinDataType::kList;
    table += Row({std::to_string(row.pin), row.label, out ? "out" : "in", list ? "list" : "audio",
                  row.default_text, RangeCell(row), row.description});
  }
  return table;
}

std::string KindCell(ControlKind kind) {
  switch (kind) {
    case ControlKind::kAudioIn:
      return "audio in";
    case ControlKind::kAudioOut:
      return "audio out";
    case ControlKind::kControl:
      return "control";
    case ControlKind::kList:
      return "enumeration";
    case ControlKind::kEvents:
      return "atom in";
    case ControlKind::kControlOut:
      return "control out";
  }
  return "";
}

// The pins' ports say what they do in the pin table unless the plugin words it otherwise; the
// plugin's own ports say it here.
std::string PortTable() {
  std::string table =
      "| Index | Symbol | Name | Kind | Range | Default | Notes |\n"
      "|---|---|---|---|---|---|---|\n";
  for (uint32_t i = 0; i < quillmoor::lv2::kPortCount; ++i) {
    const ControlInfo& row = quillmoor::lv2::PortInfo(i);
    const bool value = row.kind == ControlKind::kControl || row.kind == ControlKind::kList;
    const bool same_as_pin = i < quillmoor::lv2::kModulePortCount &&
                             std::string(row.description) == quillmoor::kPinTable[i].description;
    table +=
        Row({std::to_string(i), "`" + std::string(row.symbol) + "`", row.label, KindCell(row.kind),
             RangeCell(row), value ? quillmoor::NumberText(quillmoor::DefaultOf(row)) : "",
             same_as_pin ? "" : row.description});
  }
  return table;
}

// The parameters as the plugin formats show them, by id.
std::string ParameterTable() {
  std::string table =
      "| Id | Name | State key | Range | Default | Kind |\n"
      "|---|---|---|---|---|---|\n";
  for (const quillmoor::plugin::Parameter& p : quillmoor::plugin::kParameters) {
    const std::string kind = p.read_only ? "read-only" : p.Stepped() ? "stepped" : "continuous";
    table +=
        Row({std::to_string(p.id), p.Name(), p.read_only ? "" : "`" + std::string(p.key) + "`",
             RangeCell(*p.row), p.read_only ? "" : quillmoor::NumberText(p.default_value), kind});
  }
  return table;
}

std::string PresetTable() {
  std::string table =
      "| Preset | Settings over the defaults |\n"
      "|---|---|\n";
  for (const quillmoor::PresetSettings& preset : quillmoor::kPresetSettings) {
    const std::string settings = preset.preset->settings;
    table += Row({preset.Title(), settings.empty() ? "" : "`" + settings + "`"});
  }
  return table;
}

std::string Manual(const std::string& name) {
  std::ifstream in(std::string(QUILLMOOR_DOCS) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Manuals, ShowThePinTable) {
  const std::string expected = PinTable();
  EXPECT_NE(Manual("module.md").find(expected), std::string::npos)
      << "docs/module.md's pin table should read:\n"
      << expected;
}

TEST(Manuals, ShowThePluginsPorts) {
  const std::string expected = PortTable();
  EXPECT_NE(Manual("plugins.md").find(expected), std::string::npos)
      << "docs/plugins.md's port table should read:\n"
      << expected;
}

TEST(Manuals, ShowTheClapParametersAndPresets) {
  for (const auto& [what, expected] :
       {std::pair{"parameter", ParameterTable()}, std::pair{"preset", PresetTable()}}) {
    EXPECT_NE(Manual("plugins-clap.md").find(expected), std::string::npos)
        << "docs/plugins-clap.md's " << what << " table should read:\n"
        << expected;
  }
}

}  // namespace
