// Writes the package's descriptions from the pin table, the presets and the module's identity:
// controls.js (an ES module with the controls, the tempo, the render's tail, the sample rates and
// the presets as the node names them), controls.d.ts (their types: each list's items, the node's
// parameters and options by name) and descriptor.json (the plugin's description for web audio
// module hosts). Built with the wasm and run under node at build time, so that nothing about a
// control is typed twice.
//
// Usage: quillmoor_describe OUT_DIR VERSION WAM_API_VERSION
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
#include "frontend_facts/sample_rates.h"
#include "frontend_facts/tail.h"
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

// The render's tail of silence after the input, as the command takes it (--tail), and the sample
// rates a browser's context runs the node at.
std::string LimitsJs() {
  return "// The seconds of silence a render adds after its input, as the command takes them "
         "(--tail).\n"
         "export const tail = {\"minimum\": 0, \"maximum\": " +
         NumberText(quillmoor::kMaxTailSeconds) +
         ", \"default\": " + NumberText(quillmoor::kDefaultTailSeconds) +
         ", \"unit\": \"s\"};\n\n"
         "// The sample rates, in hertz, of the contexts the node runs in.\n"
         "export const sampleRates = {\"minimum\": " +
         NumberText(quillmoor::kBrowserMinSampleRate) +
         ", \"maximum\": " + NumberText(quillmoor::kBrowserMaxSampleRate) + "};\n\n";
}

// "delayType" -> "DelayType": a list's type in the declarations.
std::string TypeName(const ControlInfo& row) {
  std::string name = NodeName(row);
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z')
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

std::string Comment(std::string_view indent, std::string_view text) {
  return std::string(indent) + "/** " + std::string(text) + " */\n";
}

// The declarations of controls.js: the shapes of its values, every list's items as a union, and
// the node's AudioParams, list properties and options by name.
std::string ControlsTypes() {
  std::string ts =
      "// Types of quillmoor/controls.js, written at build time from the module's pin table: the\n"
      "// controls, the tempo, the render's limits and the presets, and the node's names for "
      "them.\n\n"
      "/** A control as the pin table describes it; values in front-end units. */\n"
      "export interface Control {\n"
      "  /** The node's name for it: an AudioParam (\"time\", ...) or a property (\"delayMode\", "
      "...). */\n"
      "  name: ParamName | ListName;\n"
      "  /** The `quillmoor` command's option name. */\n"
      "  option: string;\n"
      "  label: string;\n"
      "  /** The module's pin index, or -1 for the dry level and the note. */\n"
      "  pin: number;\n"
      "  kind: 'control' | 'list';\n"
      "  minimum: number;\n"
      "  maximum: number;\n"
      "  default: number;\n"
      "  unit: string | null;\n"
      "  /** Whether the module holds the value within its range. */\n"
      "  clamped: boolean;\n"
      "  /** A list's items: `name` as the node and the command take it, `label` to show. */\n"
      "  items?: { name: string; label: string }[];\n"
      "  description: string;\n"
      "}\n\n"
      "/** The tempo of the BPM time mode as the command takes it (`--tempo`), in BPM; 0 is none. "
      "*/\n"
      "export interface TempoDescription {\n"
      "  name: 'tempo';\n"
      "  option: 'tempo';\n"
      "  label: string;\n"
      "  minimum: number;\n"
      "  maximum: number;\n"
      "  default: number;\n"
      "  unit: 'BPM';\n"
      "  description: string;\n"
      "  /** The processor's parameters that carry it: the float nearest it and two rests. */\n"
      "  parts: [string, string, string];\n"
      "}\n\n"
      "/** A range and a default, in `unit`. */\n"
      "export interface Limit { minimum: number; maximum: number; default: number; unit: string; "
      "}\n\n";
  std::string params, lists, options;
  for (const ControlInfo* row : NodeControls()) {
    const std::string name = NodeName(*row);
    const std::string doc = Comment("  ", row->description);
    if (row->kind == ControlKind::kList) {
      std::string items;
      for (int32_t i = 0; i < quillmoor::ItemCount(*row); ++i) {
        items += std::string(i > 0 ? " | " : "") + "'" +
                 quillmoor::ItemOptionName(quillmoor::Item(*row, i)) + "'";
      }
      ts +=
          Comment("", std::string("The items of ") + row->label + ", as the command names them.") +
          "export type " + TypeName(*row) + " = " + items + ";\n";
      lists += doc + "  " + name + ": " + TypeName(*row) + ";\n";
      options += doc + "  " + name + "?: " + TypeName(*row) + ";\n";
    } else {
      params += doc + "  readonly " + name + ": AudioParam;\n";
      options += Comment("  ", std::string(row->description) + " (" +
                                   NumberText(quillmoor::MinimumOf(*row)) + " to " +
                                   NumberText(quillmoor::MaximumOf(*row)) + ", default " +
                                   NumberText(quillmoor::DefaultOf(*row)) + ")") +
                 "  " + name + "?: number;\n";
    }
  }
  std::string param_names, list_names;
  for (const ControlInfo* row : NodeControls()) {
    std::string& names = row->kind == ControlKind::kList ? list_names : param_names;
    names += std::string(names.empty() ? "" : " | ") + "'" + NodeName(*row) + "'";
  }
  ts += "\n/** The node's AudioParams by name. */\nexport type ParamName = " + param_names +
        ";\n/** The node's list properties by name. */\nexport type ListName = " + list_names +
        ";\n\n/** The node's AudioParams, one for each continuous control and the dry level. */\n"
        "export interface QuillmoorParams {\n" +
        params +
        "}\n\n/** The node's lists and the note: properties taking and giving item names. */\n"
        "export interface QuillmoorItems {\n" +
        lists +
        "}\n\n/** A node's settings by name; unnamed ones keep their defaults. */\n"
        "export interface QuillmoorOptions {\n" +
        options +
        "  /** Beats per minute for the BPM time mode (`tempo.minimum` ... `tempo.maximum`); 0 is "
        "none. */\n"
        "  tempo?: number;\n}\n\n"
        "export interface Preset {\n"
        "  name: string;\n"
        "  title: string;\n"
        "  /** Changes from the defaults, by the node's names (and `tempo`). */\n"
        "  settings: Partial<QuillmoorOptions>;\n"
        "}\n\n"
        "/** The processor's name in the worklet scope. */\n"
        "export declare const processorName: " +
        std::string("'") + kProcessorName +
        "';\n"
        "export declare const version: string;\n"
        "export declare const controls: Control[];\n"
        "export declare const tempo: TempoDescription;\n"
        "export declare const tail: Limit;\n"
        "export declare const sampleRates: { minimum: number; maximum: number };\n"
        "export declare const wamApiVersion: string;\n"
        "export declare const presets: Preset[];\n";
  return ts;
}

std::string ControlsModule(const std::string& version, const std::string& wam_api) {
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
      TempoJson() + ";\n\n" + LimitsJs() +
      "// The web audio module API the package's module implements.\n"
      "export const wamApiVersion = " +
      QuotedText(wam_api) +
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
std::string Descriptor(const quillmoor::host::Identity& identity, const std::string& version,
                       const std::string& wam_api) {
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
         "  \"apiVersion\": " +
         QuotedText(wam_api) +
         ",\n"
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
  if (argc != 4) {
    std::fprintf(stderr, "usage: quillmoor_describe OUT_DIR VERSION WAM_API_VERSION\n");
    return 2;
  }
  const std::string dir = argv[1], version = argv[2], wam_api = argv[3];
  const quillmoor::host::ModuleExports exports{&getModuleProperties, &makeModule};
  const auto identity = quillmoor::host::ReadIdentity(exports);
  if (identity.result != 1) Fail("the module declines index 0");
  // The module must describe the pins the table has.
  quillmoor::host::Instance instance(exports);
  if (!instance.Valid()) Fail("the module cannot be created");
  if (!quillmoor::realtime::PinsMatchTable(instance.ListPins())) {
    Fail("the module's pins are not those of the pin table");
  }
  Write(dir + "/controls.js", ControlsModule(version, wam_api));
  Write(dir + "/controls.d.ts", ControlsTypes());
  Write(dir + "/descriptor.json", Descriptor(identity, version, wam_api));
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
