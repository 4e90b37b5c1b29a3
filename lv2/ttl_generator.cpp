// Writes the bundle's descriptions (manifest.ttl, quillmoor.ttl, presets.ttl) from the module's
// own pin table and identity, as a host reads them: through the exports and dispatcher opcode 6.
// Only what the pin table does not hold is written here: the controls' ranges, units and
// comments. The presets are the command-line tool's demo settings.
//
// Usage: quillmoor_lv2_ttl BUNDLE_DIR BINARY_NAME
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/controls.h"
#include "cli/demo_settings.h"
#include "effect/exports.h"
#include "host/host.h"
#include "lv2/ports.h"

namespace {

using quillmoor::host::PinInfo;
namespace lv2 = quillmoor::lv2;

// What a control port adds to its pin: the range in host units, a unit and a comment.
struct ControlExtras {
  double minimum, maximum;
  const char* unit;  // a units: name, or null
  const char* comment;
};

// The ranges are 0 ... 10 host units, the module's working range of 0 ... 1 (it clamps
// "D.Time", "Cutoff" and "Resonance" into it; beyond 10, "F.Back" and "Volume" make the echoes
// grow without bound and "Overdrive" turns the wet signal's polarity).
const std::map<std::string, ControlExtras> kControlExtras = {
    {"D.Time",
     {0, 10, "s",
      "Delay time: seconds in the Seconds time mode; in the BPM time mode it selects one of 19 "
      "note values of the host's tempo (whole to sixty-fourth, triplets, dotted)"}},
    {"F.Back",
     {0, 10, nullptr,
      "Feedback: how much of each echo returns into the delay line. With Volume at 10, F.Back 10 "
      "repeats low frequencies indefinitely"}},
    {"Cutoff",
     {0, 10, nullptr,
      "Corner of the resonant low-pass filter in the feedback path, from about 2 % to 99 % of "
      "half the sample rate"}},
    {"Resonance", {0, 10, nullptr, "Resonance of the feedback filter"}},
    {"Volume", {0, 10, nullptr, "Level of the delayed signal; it scales the feedback too"}},
    {"Overdrive",
     {0, 10, nullptr,
      "Hyperbolic-tangent overdrive of the delayed signal; 0 is off, and the wet level falls as "
      "it rises, to silence at 10"}},
};

const std::map<std::string, const char*> kListComments = {
    {"Delay Type", "Normal plays the line forward; Reverse plays it back and forth"},
    {"Delay Mode",
     "Routing of the delayed signal: Mono to both outputs, Ping-Pong alternating between them, "
     "Panner sweeping from right to left and back"},
    {"Time Mode", "Seconds, or BPM for note values of the host's tempo"},
};

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "quillmoor_lv2_ttl: %s\n", message.c_str());
  std::exit(1);
}

// A port symbol from a pin label: lower case, every other run of characters one underscore.
std::string Symbol(const std::string& label) {
  std::string symbol;
  for (char c : label) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      symbol += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (!symbol.empty() && symbol.back() != '_') {
      symbol += '_';
    }
  }
  while (!symbol.empty() && symbol.back() == '_') symbol.pop_back();
  return symbol;
}

// A Turtle decimal (or double) for a value, shortest exact form.
std::string Number(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  std::string number(text, end);
  if (number.find_first_of(".e") == std::string::npos) number += ".0";
  return number;
}

double ParseNumber(const std::string& text, const std::string& what) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    Fail(what + " is not a number: \"" + text + "\"");
  }
  return value;
}

std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const PinInfo& PinLabelled(const std::vector<PinInfo>& pins, const std::string& label) {
  for (const auto& pin : pins) {
    if (pin.label == label) return pin;
  }
  Fail("no pin is labelled \"" + label + "\"");
}

// The index of a list item named as the command line names it ("ping-pong").
int ItemIndex(const PinInfo& pin, const std::string& name) {
  const auto items = pin.Items();
  for (size_t i = 0; i < items.size(); ++i) {
    if (quillmoor::cli::ItemOptionName(items[i]) == name) return static_cast<int>(i);
  }
  Fail("pin \"" + pin.label + "\" has no item \"" + name + "\"");
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) Fail("cannot write " + path);
}

const char kPrefixes[] =
    "@prefix atom:  <http://lv2plug.in/ns/ext/atom#> .\n"
    "@prefix doap:  <http://usefulinc.com/ns/doap#> .\n"
    "@prefix foaf:  <http://xmlns.com/foaf/0.1/> .\n"
    "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix opts:  <http://lv2plug.in/ns/ext/options#> .\n"
    "@prefix pset:  <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix time:  <http://lv2plug.in/ns/ext/time#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
    "@prefix urid:  <http://lv2plug.in/ns/ext/urid#> .\n\n";

std::string PresetUri(const quillmoor::cli::DemoSetting& demo) {
  return std::string(lv2::kPluginUri) + "/presets/" + demo.name;
}

std::string Manifest(const std::string& binary) {
  std::string ttl = kPrefixes;
  ttl += "<" + std::string(lv2::kPluginUri) + ">\n    a lv2:Plugin ;\n    lv2:binary <" + binary +
         "> ;\n    rdfs:seeAlso <quillmoor.ttl> .\n";
  for (const auto& demo : quillmoor::cli::kDemoSettings) {
    ttl += "\n<" + PresetUri(demo) + ">\n    a pset:Preset ;\n    lv2:appliesTo <" +
           lv2::kPluginUri + "> ;\n    rdfs:seeAlso <presets.ttl> .\n";
  }
  return ttl;
}

std::string PluginDescription(const quillmoor::host::Identity& identity,
                              const std::vector<PinInfo>& pins) {
  const auto about = Lines(identity.about);
  if (about.size() != 3 || about[1].rfind("https://", 0) != 0) {
    Fail("the module's about text is not identifier, web address, e-mail");
  }
  std::string ttl = kPrefixes;
  ttl += "<" + std::string(lv2::kPluginUri) + ">\n";
  ttl += "    a lv2:Plugin , lv2:DelayPlugin , doap:Project ;\n";
  ttl += "    doap:name " + Quoted(identity.name) + " ;\n";
  ttl += "    doap:license <http://opensource.org/licenses/isc> ;\n";
  // The identifier names the maker: "<name> by <maker>".
  const auto by = identity.id.rfind(" by ");
  if (by == std::string::npos) Fail("the module's identifier names no maker");
  ttl += "    doap:maintainer [\n        foaf:name " + Quoted(identity.id.substr(by + 4)) +
         " ;\n        foaf:homepage <" + about[1] + "> ;\n        foaf:mbox <mailto:" + about[2] +
         ">\n    ] ;\n";
  ttl += "    rdfs:comment " +
         Quoted(
             "A delay with a resonant low-pass filter in its feedback path, an optional "
             "overdrive, Mono, Ping-Pong and Panner routings, normal or reverse playback and "
             "delay times in seconds or as note values of the host's tempo.") +
         " ;\n";
  ttl += "    lv2:minorVersion 0 ;\n    lv2:microVersion 0 ;\n";
  ttl += "    lv2:optionalFeature lv2:hardRTCapable , urid:map , opts:options ;\n";

  std::vector<std::string> ports;
  for (uint32_t i = 0; i < lv2::kModulePortCount; ++i) {
    const PinInfo& pin = pins[i];
    std::string port = "        lv2:index " + std::to_string(i) + " ;\n        lv2:symbol " +
                       Quoted(Symbol(pin.label)) + " ;\n        lv2:name " + Quoted(pin.label);
    switch (lv2::kModulePortKinds[i]) {
      case lv2::PortKind::AudioIn:
        port = "        a lv2:InputPort , lv2:AudioPort ;\n" + port;
        break;
      case lv2::PortKind::AudioOut:
        port = "        a lv2:OutputPort , lv2:AudioPort ;\n" + port;
        break;
      case lv2::PortKind::Control: {
        const auto extras = kControlExtras.find(pin.label);
        if (extras == kControlExtras.end()) Fail("no range for the pin \"" + pin.label + "\"");
        const ControlExtras& x = extras->second;
        const double def = ParseNumber(pin.default_text, "the default of \"" + pin.label + "\"");
        if (!(x.minimum <= def && def <= x.maximum)) {
          Fail("the default of \"" + pin.label + "\" lies outside its range");
        }
        port = "        a lv2:InputPort , lv2:ControlPort ;\n" + port + " ;\n        lv2:default " +
               Number(def) + " ;\n        lv2:minimum " + Number(x.minimum) +
               " ;\n        lv2:maximum " + Number(x.maximum);
        if (x.unit != nullptr) port += " ;\n        units:unit units:" + std::string(x.unit);
        port += " ;\n        rdfs:comment " + Quoted(x.comment);
        break;
      }
      case lv2::PortKind::List: {
        const auto items = pin.Items();
        const double def = ParseNumber(pin.default_text, "the default of \"" + pin.label + "\"");
        if (!(def >= 0 && def < static_cast<double>(items.size()))) {
          Fail("the default of \"" + pin.label + "\" names no item");
        }
        port = "        a lv2:InputPort , lv2:ControlPort ;\n" + port + " ;\n        lv2:default " +
               std::to_string(static_cast<int>(def)) + " ;\n        lv2:minimum 0 ;\n" +
               "        lv2:maximum " + std::to_string(items.size() - 1) +
               " ;\n        lv2:portProperty lv2:integer , lv2:enumeration ;\n" +
               "        lv2:scalePoint ";
        for (size_t k = 0; k < items.size(); ++k) {
          if (k > 0) port += " , ";
          port += "[\n            rdfs:label " + Quoted(items[k]) + " ;\n            rdf:value " +
                  std::to_string(k) + "\n        ]";
        }
        const auto comment = kListComments.find(pin.label);
        if (comment != kListComments.end()) {
          port += " ;\n        rdfs:comment " + Quoted(comment->second);
        }
        break;
      }
    }
    ports.push_back(port);
  }
  ports.push_back("        a lv2:InputPort , lv2:ControlPort ;\n        lv2:index " +
                  std::to_string(lv2::kDryPort) +
                  " ;\n        lv2:symbol \"dry\" ;\n        lv2:name \"Dry\" ;\n"
                  "        lv2:default 0.0 ;\n        lv2:minimum 0.0 ;\n"
                  "        lv2:maximum 1.0 ;\n        rdfs:comment \"Level of the input mixed "
                  "into both outputs after the effect; at 0 the outputs carry only the delayed "
                  "signal\"");
  ports.push_back("        a lv2:InputPort , atom:AtomPort ;\n        lv2:index " +
                  std::to_string(lv2::kEventsPort) +
                  " ;\n        lv2:symbol \"control\" ;\n        lv2:name \"Control\" ;\n"
                  "        atom:bufferType atom:Sequence ;\n"
                  "        atom:supports time:Position ;\n"
                  "        lv2:designation lv2:control ;\n"
                  "        lv2:portProperty lv2:connectionOptional ;\n"
                  "        rdfs:comment \"The host's transport; its tempo drives the BPM time "
                  "mode\"");
  ttl += "    lv2:port [\n";
  for (size_t i = 0; i < ports.size(); ++i) {
    ttl += ports[i] + (i + 1 < ports.size() ? "\n    ] , [\n" : "\n    ] .\n");
  }
  return ttl;
}

// One preset per setting of the demo, with every control: what the setting does not name keeps
// the pin's default. The demo's tempo is the host's to set; the preset's comment names it.
std::string Presets(const std::vector<PinInfo>& pins) {
  namespace cli = quillmoor::cli;
  std::string ttl = kPrefixes;
  for (const auto& demo : cli::kDemoSettings) {
    std::map<std::string, double> values;  // pin label -> host units or item index
    std::string tempo;
    std::istringstream words(demo.settings);
    for (std::string word; words >> word;) {
      cli::TimedChange change;
      try {
        change = cli::ParseChange("0", word);
      } catch (const cli::UsageError& error) {
        Fail(std::string("demo setting ") + demo.name + ": " + error.message);
      }
      if (change.name == "tempo") {
        tempo = change.value;
        continue;
      }
      const cli::PinOption* option = cli::FindPinOption(change.name);
      const PinInfo& pin = PinLabelled(pins, option->pin_label);
      if (option->list) {
        values[pin.label] = ItemIndex(pin, change.value);
      } else {
        values[pin.label] = ParseNumber(change.value, std::string(demo.name) + ": " + word);
      }
    }
    ttl += "<" + PresetUri(demo) + ">\n    a pset:Preset ;\n    lv2:appliesTo <" + lv2::kPluginUri +
           "> ;\n    rdfs:label " + Quoted(demo.title) + " ;\n";
    if (!tempo.empty()) {
      ttl += "    rdfs:comment " + Quoted("Set the host's tempo to " + tempo + " BPM.") + " ;\n";
    }
    ttl += "    lv2:port ";
    bool first = true;
    for (uint32_t i = 0; i < lv2::kModulePortCount; ++i) {
      const PinInfo& pin = pins[i];
      const auto kind = lv2::kModulePortKinds[i];
      if (kind != lv2::PortKind::Control && kind != lv2::PortKind::List) continue;
      const auto set = values.find(pin.label);
      const double value = set != values.end()
                               ? set->second
                               : ParseNumber(pin.default_text, "the default of " + pin.label);
      std::string text;
      if (kind == lv2::PortKind::List) {
        text = std::to_string(static_cast<int>(value));
      } else {
        const auto& x = kControlExtras.at(pin.label);
        if (!(x.minimum <= value && value <= x.maximum)) {
          Fail(std::string("demo setting ") + demo.name + " sets \"" + pin.label +
               "\" outside its range");
        }
        text = Number(value);
      }
      ttl += std::string(first ? "" : " , ") + "[\n        lv2:symbol " +
             Quoted(Symbol(pin.label)) + " ;\n        pset:value " + text + "\n    ]";
      first = false;
    }
    ttl += " , [\n        lv2:symbol \"dry\" ;\n        pset:value 0.0\n    ] .\n\n";
  }
  return ttl;
}

}  // namespace

int main(int argc, char** argv) {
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
  const auto pins = instance.ListPins();
  if (!lv2::PinsFitPorts(pins)) Fail("the module's pins do not fit the plugin's port layout");

  Write(dir + "/manifest.ttl", Manifest(argv[2]));
  Write(dir + "/quillmoor.ttl", PluginDescription(identity, pins));
  Write(dir + "/presets.ttl", Presets(pins));
  return 0;
}
