// Writes the bundle's descriptions (manifest.ttl, quillmoor.ttl, presets.ttl) from the pin
// table and the plugin's own ports (lv2/ports.h), after checking that the module describes its
// pins, through the exports and dispatcher opcode 6, as the table does. The presets are the
// command-line tool's demo settings.
//
// Usage: quillmoor_lv2_ttl BUNDLE_DIR BINARY_NAME
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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
#include "lv2/ports.h"

namespace {

using quillmoor::ControlInfo;
using quillmoor::ControlKind;
namespace lv2 = quillmoor::lv2;

// Every failure ends the program through main, with one line naming it.
[[noreturn]] void Fail(const std::string& message) {
  throw quillmoor::host::Error(message);
}

// A Turtle decimal (or double) for a value: the front ends' number, with a point where it has
// neither point nor exponent.
std::string Number(double value) {
  std::string number = quillmoor::NumberText(value);
  if (number.find_first_of(".e") == std::string::npos) number += ".0";
  return number;
}

std::string Quoted(const std::string& text) {
  return quillmoor::QuotedText(text);
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) Fail("cannot write " + path);
}

const char kPrefixes[] =
    "@prefix atom:  <http://lv2plug.in/ns/ext/atom#> .\n"
    "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
    "@prefix doap:  <http://usefulinc.com/ns/doap#> .\n"
    "@prefix foaf:  <http://xmlns.com/foaf/0.1/> .\n"
    "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix opts:  <http://lv2plug.in/ns/ext/options#> .\n"
    "@prefix pg:    <http://lv2plug.in/ns/ext/port-groups#> .\n"
    "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
    "@prefix pset:  <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix time:  <http://lv2plug.in/ns/ext/time#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
    "@prefix urid:  <http://lv2plug.in/ns/ext/urid#> .\n\n";

std::string PresetUri(const quillmoor::Preset& demo) {
  return std::string(lv2::kPluginUri) + "/presets/" + demo.name;
}

// The plugin's data names presets.ttl as well as quillmoor.ttl: a host that loads the plugin
// then has the presets' values too, without loading each preset itself (jalv's console command
// `preset URI` applies a preset only if its values are already loaded).
std::string Manifest(const std::string& binary) {
  std::string ttl = kPrefixes;
  ttl += "<" + std::string(lv2::kPluginUri) + ">\n    a lv2:Plugin ;\n    lv2:binary <" + binary +
         "> ;\n    rdfs:seeAlso <quillmoor.ttl> , <presets.ttl> .\n";
  for (const auto& demo : quillmoor::kPresets) {
    ttl += "\n<" + PresetUri(demo) + ">\n    a pset:Preset ;\n    lv2:appliesTo <" +
           lv2::kPluginUri + "> ;\n    rdfs:seeAlso <presets.ttl> .\n";
  }
  return ttl;
}

// The two outputs form one stereo group, left and right by designation.
std::string OutputGroupUri() {
  return std::string(lv2::kPluginUri) + "#out";
}

// A control's range and default, and its unit where one fits (none where the value is a level).
std::string RangeProperties(const ControlInfo& row, bool with_default) {
  std::string ttl;
  if (with_default) ttl += " ;\n        lv2:default " + Number(quillmoor::DefaultOf(row));
  ttl += " ;\n        lv2:minimum " + Number(quillmoor::MinimumOf(row)) +
         " ;\n        lv2:maximum " + Number(quillmoor::MaximumOf(row));
  if (row.unit != nullptr) ttl += " ;\n        units:unit units:" + std::string(row.unit);
  return ttl;
}

// Port properties: bounds the module clamps to, and the lists' item indices, are strict (a
// value beyond them means nothing more).
std::string PortProperties(const ControlInfo& row) {
  std::vector<std::string> properties;
  if (row.kind == ControlKind::kList) properties = {"lv2:integer", "lv2:enumeration"};
  if (row.integer) properties.push_back("lv2:integer");
  if (row.clamped || row.kind == ControlKind::kList) properties.push_back("pprops:hasStrictBounds");
  if (row.kind == ControlKind::kEvents) properties.push_back("lv2:connectionOptional");
  if (properties.empty()) return "";
  std::string ttl = " ;\n        lv2:portProperty ";
  for (size_t i = 0; i < properties.size(); ++i) ttl += (i > 0 ? " , " : "") + properties[i];
  return ttl;
}

std::string ScalePoints(const ControlInfo& row) {
  std::string ttl = " ;\n        lv2:scalePoint ";
  for (int32_t k = 0; k < quillmoor::ItemCount(row); ++k) {
    if (k > 0) ttl += " , ";
    ttl += "[\n            rdfs:label " + Quoted(std::string(quillmoor::Item(row, k))) +
           " ;\n            rdf:value " + std::to_string(k) + "\n        ]";
  }
  return ttl;
}

// One port's description, from its row.
std::string PortDescription(uint32_t index) {
  const ControlInfo& row = lv2::PortInfo(index);
  static const std::map<ControlKind, const char*> kClasses = {
      {ControlKind::kAudioIn, "lv2:InputPort , lv2:AudioPort"},
      {ControlKind::kAudioOut, "lv2:OutputPort , lv2:AudioPort"},
      {ControlKind::kControl, "lv2:InputPort , lv2:ControlPort"},
      {ControlKind::kList, "lv2:InputPort , lv2:ControlPort"},
      {ControlKind::kEvents, "lv2:InputPort , atom:AtomPort"},
      {ControlKind::kControlOut, "lv2:OutputPort , lv2:ControlPort"},
  };
  std::string port = std::string("        a ") + kClasses.at(row.kind) + " ;\n        lv2:index " +
                     std::to_string(index) + " ;\n        lv2:symbol " + Quoted(row.symbol) +
                     " ;\n        lv2:name " + Quoted(row.label);
  switch (row.kind) {
    case ControlKind::kAudioIn:
      break;
    case ControlKind::kAudioOut:
      port += " ;\n        pg:group <" + OutputGroupUri() + "> ;\n        lv2:designation " +
              (index == lv2::kOutLeftPort ? "pg:left" : "pg:right");
      break;
    case ControlKind::kControl:
    case ControlKind::kList:
      port += RangeProperties(row, /*with_default=*/true);
      break;
    case ControlKind::kControlOut:
      port += RangeProperties(row, /*with_default=*/false);
      break;
    case ControlKind::kEvents:
      port +=
          " ;\n        atom:bufferType atom:Sequence ;\n"
          "        atom:supports time:Position ;\n"
          "        lv2:designation lv2:control";
      break;
  }
  port += PortProperties(row);
  if (row.kind == ControlKind::kList) port += ScalePoints(row);
  return port + " ;\n        rdfs:comment " + Quoted(row.description);
}

// The maintainer, from the module's identity.
std::string Maintainer(const quillmoor::host::Identity& identity) {
  const quillmoor::Credits credits = quillmoor::CreditsOf(identity);
  return "    doap:maintainer [\n        foaf:name " + Quoted(credits.maker) +
         " ;\n        foaf:homepage <" + credits.website +
         "> ;\n        foaf:mbox <mailto:" + credits.email + ">\n    ] ;\n";
}

// The plugin's name, class, license, maker, summary and version.
std::string PluginHeader(const quillmoor::host::Identity& identity) {
  std::string ttl = "<" + std::string(lv2::kPluginUri) + ">\n";
  ttl += "    a lv2:Plugin , lv2:DelayPlugin , doap:Project ;\n";
  ttl += "    doap:name " + Quoted(identity.name) + " ;\n";
  ttl += "    doap:license <http://spdx.org/licenses/ISC> ;\n";
  ttl += Maintainer(identity);
  ttl += "    rdfs:comment " +
         Quoted(
             "A delay with a resonant low-pass filter in its feedback path, an optional "
             "overdrive, Mono, Ping-Pong and Panner routings, normal or reverse playback and "
             "delay times in seconds or as note values of the host's tempo.") +
         " ;\n";
  // The project's version: its major number is in the URI, as LV2 has it.
  ttl += "    lv2:minorVersion " + std::to_string(QUILLMOOR_VERSION_MINOR) +
         " ;\n    lv2:microVersion " + std::to_string(QUILLMOOR_VERSION_PATCH) + " ;\n";
  ttl += "    lv2:optionalFeature lv2:hardRTCapable , urid:map , opts:options ;\n";
  // The one option the plugin reads: the host's largest block, which it tells the module.
  ttl += "    opts:supportedOption bufsz:maxBlockLength ;\n";
  ttl += "    pg:mainOutput <" + OutputGroupUri() + "> ;\n";
  return ttl;
}

std::string OutputGroup() {
  return "<" + OutputGroupUri() +
         ">\n    a pg:StereoGroup , pg:OutputGroup ;\n    lv2:symbol \"out\" ;\n"
         "    lv2:name \"Output\" .\n";
}

std::string PluginDescription(const quillmoor::host::Identity& identity) {
  std::string ttl = kPrefixes + PluginHeader(identity) + "    lv2:port [\n";
  for (uint32_t i = 0; i < lv2::kPortCount; ++i) {
    ttl += PortDescription(i) + (i + 1 < lv2::kPortCount ? "\n    ] , [\n" : "\n    ] .\n");
  }
  return ttl + "\n" + OutputGroup();
}

// One preset per setting of the demo and per plugin preset, with every control and list port:
// what the setting does not name keeps the port's default (Dry 1, Note from D.Time). The demo's
// tempo is the host's to set; the preset's comment names it. Every value is written as a decimal,
// list items too: control ports are floats, and some hosts (lv2file) read a preset's value as a
// float whatever its type, so an integer item index would reach the port as a tiny float and select
// item 0.
std::string Presets() {
  std::string ttl = kPrefixes;
  for (const quillmoor::PresetSettings& preset : quillmoor::kPresetSettings) {
    const quillmoor::Preset& demo = *preset.preset;
    const quillmoor::PresetSetting* tempo = preset.Find(quillmoor::kTempoName);
    ttl += "<" + PresetUri(demo) + ">\n    a pset:Preset ;\n    lv2:appliesTo <" + lv2::kPluginUri +
           "> ;\n    rdfs:label " + Quoted(demo.title) + " ;\n";
    if (tempo != nullptr) {
      ttl += "    rdfs:comment " +
             Quoted("Set the host's tempo to " + std::string(tempo->text) + " " +
                    quillmoor::kTempoUnit + ".") +
             " ;\n";
    }
    ttl += "    lv2:port ";
    bool first = true;
    for (uint32_t i = 0; i < lv2::kPortCount; ++i) {
      const ControlInfo& row = lv2::PortInfo(i);
      if (row.kind != ControlKind::kControl && row.kind != ControlKind::kList) continue;
      const double value = preset.ValueOf(row);
      ttl += std::string(first ? "" : " , ") + "[\n        lv2:symbol " + Quoted(row.symbol) +
             " ;\n        pset:value " + Number(value) + "\n    ]";
      first = false;
    }
    ttl += " .\n\n";
  }
  return ttl;
}

int WriteBundle(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quillmoor_lv2_ttl BUNDLE_DIR BINARY_NAME\n");
    return 2;
  }
  const std::string dir = argv[1];
  const quillmoor::host::ModuleExports exports{&getModuleProperties, &makeModule};
  const auto identity = quillmoor::host::ReadIdentity(exports);
  if (identity.result != 1) Fail("the module declines index 0");
  quillmoor::host::Instance instance(exports);
  if (!instance.Valid()) Fail("the module cannot be created");
  if (!quillmoor::realtime::PinsMatchTable(instance.ListPins())) {
    Fail("the module's pins are not those of the pin table");
  }

  Write(dir + "/manifest.ttl", Manifest(argv[2]));
  Write(dir + "/quillmoor.ttl", PluginDescription(identity));
  Write(dir + "/presets.ttl", Presets());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return WriteBundle(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quillmoor_lv2_ttl: %s\n", error.what());
    return 1;
  }
}
