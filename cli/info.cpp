// quillmoor info: the identity and pin table of a module library, read through its exports.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/controls.h"
#include "cli/help.h"
#include "cli/render_job.h"
#include "host/host.h"

namespace quillmoor::cli {

namespace {

// `direction` is cast unchecked: a number that matches neither enumerator falls out of the switch
// and shows as "?".
const char* DirectionName(int32_t direction) {
  switch (static_cast<PinDirection>(direction)) {
    case PinDirection::kIn:
      return "in";
    case PinDirection::kOut:
      return "out";
  }
  return "?";
}

// A number that matches no enumerator stays visible in the text, as in "type 9".
std::string TypeName(int32_t type) {
  switch (static_cast<PinDataType>(type)) {
    case PinDataType::kList:
      return "list";
    case PinDataType::kValue8:
      return "8-bit";
    case PinDataType::kAudio:
      return "audio";
    case PinDataType::kValue32:
      return "32-bit";
  }
  return "type " + std::to_string(type);
}

// Puts `indent` after each line break but not before the first line, which the caller starts with
// its own label. Text that ends in a line break therefore ends in `indent`.
std::string Indented(const std::string& text, const std::string& indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

}  // namespace

Command AddInfoCommand(CLI::App& app) {
  // CLI11 keeps a reference to this string and fills it during parsing, after this function has
  // returned; the pointer copied into the returned command keeps it alive.
  auto path = std::make_shared<std::string>();
  CLI::App* info = app.add_subcommand(
      "info", "Show a module library's identity, flags and pin table, read through its exports");
  info->formatter(HelpLayout("quillmoor info [MODULE]"));
  // A new subcommand starts with its parent's footer, which is about choosing a command; the empty
  // one drops it.
  info->footer("");
  CLI::Option* module = info->add_option(
      "MODULE", *path, "The module library to load (default: " + host::DefaultModulePath() + ")");
  return [path, module]() {
    // `path` is empty in both cases, so the count tells MODULE given as "" (an error) from MODULE
    // left out (the default library).
    if (module->count() > 0 && path->empty())
      throw UsageError{"MODULE: an empty name names no file"};
    const std::string where = path->empty() ? host::DefaultModulePath() : *path;
    host::ModuleLibrary library = LoadModule(where);
    const host::Identity identity = host::ReadIdentity(library.Exports());
    if (identity.result == 0) {
      throw UsageError{where + ": getModuleProperties(0) declined: the library offers no module"};
    }
    // Declared after `library`, so destroyed before it on return or throw: the instance works
    // through that library's exports.
    host::Instance instance(library.Exports());
    if (!instance.Valid()) {
      throw UsageError{where + ": makeModule(0, 1) refused to create an instance"};
    }
    const auto pins = instance.ListPins();

    std::printf("Library:  %s\n", where.c_str());
    std::printf("Name:     %s\n", identity.name.c_str());
    std::printf("Id:       %s\n", identity.id.c_str());
    // Ten spaces, the width of the label and its padding, line up later lines under the first.
    std::printf("About:    %s\n", Indented(identity.about, "          ").c_str());
    std::printf("Flags:    0x%X\n", static_cast<unsigned>(identity.flags));
    std::printf("\nPins (%zu):\n", pins.size());
    std::printf("  %-3s %-11s %-4s %-7s %-8s %s\n", "#", "Label", "Dir", "Type", "Default",
                "Items");
    for (const auto& pin : pins) {
      std::string items;
      for (const auto& item : pin.Items()) {
        if (!items.empty()) items += ", ";
        items += item;
      }
      // The widths are minimums: a longer label is printed whole and pushes the rest of its row
      // right.
      std::printf("  %-3d %-11s %-4s %-7s %-8s %s\n", pin.index, pin.label.c_str(),
                  DirectionName(pin.io_direction), TypeName(pin.data_type).c_str(),
                  pin.default_text.c_str(), items.c_str());
    }
    std::printf(
        "\nControls are shown in host units: the pin's sample value times 10. List values are "
        "item indices, item 0 first.\n");
    return 0;
  };
}

}  // namespace quillmoor::cli
