// Writes the package's descriptions from the pin table, the presets and the module's identity:
// controls.js (an ES module with the controls, the tempo and the presets as the node names them)
// and descriptor.json (the plugin's description for web audio module hosts). Built with the wasm
// and run under node at build time, so that nothing about a control is typed twice.
//
// Usage: quillmoor_describe OUT_DIR VERSION
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "effect/exports.h"
#include "effect/pin_table.h"
#include "effect/presets.h"
#include "frontend_facts/credits.h"
#include "frontend_facts/preset_settings.h"
#include "frontend_facts/tempo.h"
#include "frontend_facts/text.h"
#include "host/host.h"
#include "host/renderer.h"
#include "realtime/live_effect.h"

namespace {

using quillmoor::ControlInfo;
using quillmoor::ControlKind;
using quillmoor::kTempoMax;
using quillmoor::kTempoMin;
using quillmoor::NumberText;
using quillmoor::QuotedText;

[[noreturn]] void Fail(const std::string& message) {
  throw quillmoor::host::Error(message);
}

// The name the node gives a control: its option in camel case ("delay-type" -> "delayType").
std::string NodeName(const ControlInfo& row) {
  std::string name;
  bool upper = false;
  for (const char* c = row.option; *c != '\0'; ++c) {
    if (*c == '-') {
      upper = true;
    } else {
      name += upper && *c >= 'a' && *c <= 'z' ? static_cast<char>(*c - 'a' + 'A') : *c;
      upper = false;
    }
  }
  return name;
}

// The controls the node offers, in the pin table's order: the module's controls and lists,
// then the live front ends' dry level (unity by default, as on an insert) and the note.
std::vector<const ControlInfo*> NodeControls() {
  std::vector<const ControlInfo*> rows;
  for (const auto& row : quillmoor::kPinTable) {
    if (row.kind == ControlKind::kControl || row.kind == ControlKind::kList) rows.push_back(&row);
  }
  rows.push_back(&quillmoor::realtime::kLiveDry);
  rows.push_back(&quillmoor::kNoteValue);
  return rows;
}

std::string ControlJson(const ControlInfo& row) {
  const bool list = row.kind == ControlKind::kList;
  std::string json =
      "{\"name\": " + QuotedText(NodeName(row)) + ", \"option\": " + QuotedText(row.option) +
      ", \"label\": " + QuotedText(row.label) + ", \"pin\": " + std::to_string(row.pin) +
      ", \"kind\": " + QuotedText(list ? "list" : "control") +
      ", \"minimum\": " + NumberText(quillmoor::MinimumOf(row)) +
      ", \"maximum\": " + NumberText(quillmoor::MaximumOf(row)) +
      ", \"default\": " + NumberText(quillmoor::DefaultOf(row)) +
      ", \"unit\": " + (row.unit != nullptr ? QuotedText(row.unit) : "null") +
      ", \"clamped\": " + (row.clamped ? "true" : "false");
  if (list) {
    json += ", \"items\": [";
    for (int32_t i = 0; i < quillmoor::ItemCount(row); ++i) {
      const auto item = quillmoor::Item(row, i);
      json += std::string(i > 0 ? ", " : "") +
              "{\"name\": " + QuotedText(quillmoor::ItemOptionName(item)) +
              ", \"label\": " + QuotedText(item) + "}";
    }
    json += "]";
  }
  return json + ", \"description\": " + QuotedText(row.description) + "}";
}

// The processor's name in the worklet scope.
constexpr char kProcessorName[] = "quillmoor";

// The processor's parameters for the tempo, a double: the float nearest it, then the two rests
// whose sum with it is exactly the tempo (an AudioParam holds a 32-bit float).
constexpr const char* kTempoParts[] = {quillmoor::kTempoName, "tempoRest", "tempoRest2"};

// The tempo, described as a control is: the command's range and default. 0 is none, as from a
// host without a transport (the live front end takes every tempo that is not positive so).
std::string TempoJson() {
  std::string parts;
  for (const char* part : kTempoParts) parts += (parts.empty() ? "" : ", ") + QuotedText(part);
  return "{\"name\": " + QuotedText(quillmoor::kTempoName) +
         ", \"option\": " + QuotedText(quillmoor::kTempoName) +
         ", \"label\": " + QuotedText(quillmoor::kTempoLabel) +
         ", \"minimum\": " + NumberText(kTempoMin) + ", \"maximum\": " + NumberText(kTempoMax) +
         ", \"default\": " + NumberText(quillmoor::kTempoDefault) +
         ", \"unit\": " + QuotedText(quillmoor::kTempoUnit) + ", \"description\": " +
         QuotedText(
             "The host's tempo for the BPM time mode, in beats per minute; 0 is none (D.Time "
             "then counts in seconds)") +
         ", \"parts\": [" + parts + "]}";
}

// A preset's settings as the node names them: numbers in front-end units, list items by name.
std::string SettingsJson(const quillmoor::PresetSettings& preset) {
  std::string json = "{";
  for (const quillmoor::PresetSetting& setting : preset.All()) {
    std::string key, text;
    if (setting.kind == quillmoor::SettingKind::kTempo) {
      key = quillmoor::kTempoName;
    } else {
      key = NodeName(*setting.row);
    }
    if (setting.row != nullptr && setting.row->kind == ControlKind::kList) {
      text = QuotedText(setting.text);
    } else {
      text = NumberText(setting.value);
    }
    json += std::string(json.size() > 1 ? ", " : "") + QuotedText(key) + ": " + text;
  }
  return json + "}";
}

std::string ControlsModule(const std::string& version) {
  std::string js =
      "// Written at build time from the module's pin table and presets: the controls of\n"
      "// QuillmoorNode and the presets, as the node names them.\n"
      "export const version = " +
      QuotedText(version) +
      ";\n\n"
      "// The processor's name in the worklet scope.\n"
      "export const processorName = " +
      QuotedText(kProcessorName) +
      ";\n\n"
      "// Continuous controls and the dry level are AudioParams; lists and the note are\n"
      "// properties taking item names. Values are in front-end units (host units: a pin's\n"
      "// sample value times 10; the dry level as a gain).\n"
      "export const controls = [\n";
  for (const ControlInfo* row : NodeControls()) js += "  " + ControlJson(*row) + ",\n";
  js +=
      "];\n\n"
      "// The host's tempo for the BPM time mode, a property of the node in beats per minute, as\n"
      "// the command takes it (--tempo). The processor carries it in three parameters (`parts`):\n"
      "// the float nearest it and two rests, whose sum in doubles is exactly the tempo.\n"
      "export const tempo = " +
      TempoJson() +
      ";\n\n// The settings every front end offers, as changes from the defaults.\n"
      "export const presets = [\n";
  for (const auto& preset : quillmoor::kPresetSettings) {
    js += "  {\"name\": " + QuotedText(preset.Name()) +
          ", \"title\": " + QuotedText(preset.Title()) + ", \"settings\": " + SettingsJson(preset) +
          "},\n";
  }
  return js + "];\n";
}

// The description a web audio module host reads, from the module's identity: "<name> by
// <maker>" and an about text of identifier, web address and e-mail.
std::string Descriptor(const quillmoor::host::Identity& identity, const std::string& version) {
  const quillmoor::Credits credits = quillmoor::CreditsOf(identity);
  return "{\n"
         "  \"identifier\": \"org.example.quillmoor\",\n"
         "  \"name\": " +
         QuotedText(identity.name) +
         ",\n"
         "  \"vendor\": " +
         QuotedText(credits.maker) +
         ",\n"
         "  \"description\": " +
         QuotedText(
             "A delay with a resonant low-pass filter in its feedback path, an optional "
             "overdrive, Mono, Ping-Pong and Panner routings, normal or reverse playback and "
             "delay times in seconds or as note values of the tempo.") +
         ",\n"
         "  \"version\": " +
         QuotedText(version) +
         ",\n"
         "  \"apiVersion\": \"2.0.0-alpha.6\",\n"
         "  \"website\": " +
         QuotedText(credits.website) +
         ",\n"
         "  \"keywords\": [\"delay\", \"echo\", \"ping-pong\", \"effect\"],\n"
         "  \"isInstrument\": false,\n"
         "  \"hasAudioInput\": true,\n"
         "  \"hasAudioOutput\": true,\n"
         "  \"hasAutomationInput\": true,\n"
         "  \"hasAutomationOutput\": false,\n"
         "  \"hasMidiInput\": false,\n"
         "  \"hasMidiOutput\": false,\n"
         "  \"hasMpeInput\": false,\n"
         "  \"hasMpeOutput\": false,\n"
         "  \"hasOscInput\": false,\n"
         "  \"hasOscOutput\": false,\n"
         "  \"hasSysexInput\": false,\n"
         "  \"hasSysexOutput\": false\n"
         "}\n";
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) Fail("cannot write " + path);
}

int Describe(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quillmoor_describe OUT_DIR VERSION\n");
    return 2;
  }
  const std::string dir = argv[1], version = argv[2];
  const quillmoor::host::ModuleExports exports{&getModuleProperties, &makeModule};
  const auto identity = quillmoor::host::ReadIdentity(exports);
  if (identity.result != 1) Fail("the module declines index 0");
  // The module must describe the pins the table has.
  quillmoor::host::Instance instance(exports);
  if (!instance.Valid()) Fail("the module cannot be created");
  if (!quillmoor::realtime::PinsMatchTable(instance.ListPins())) {
    Fail("the module's pins are not those of the pin table");
  }
  Write(dir + "/controls.js", ControlsModule(version));
  Write(dir + "/descriptor.json", Descriptor(identity, version));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Describe(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quillmoor_describe: %s\n", error.what());
    return 1;
  }
}
