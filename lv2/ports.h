// The plugin's identity and port layout, shared by the plugin and the description generator.
//
// The module's pins keep their pin indices as port indices (the rows of effect/pin_table.h);
// the plugin's own ports follow them, in the order of kPluginPorts. Both the plugin (at
// instantiation) and the generator (at build time) check the pins the module describes against
// the pin table, so a module that differs from it cannot slip past unnoticed.
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "effect/pin_table.h"
#include "host/host.h"

namespace quillmoor::lv2 {

inline constexpr char kPluginUri[] = "https://quillmoor.example.org/lv2/quillmoor";

// The plugin's "Dry": the command's level, defaulting to unity. Most hosts put a delay on a
// track's insert, where a Dry of 0 would silence the track's own signal; a send takes the
// preset "Wet only (for a send)". The command's --dry keeps 0, the module's own output.
constexpr ControlInfo PluginDry() {
  ControlInfo row = kDryLevel;
  row.default_text = "1";
  return row;
}

// The ports after the module's pins, in port order. To add one, append its row here (or a row
// of effect/pin_table.h that the command shares) and name its index below.
inline constexpr ControlInfo kPluginPorts[] = {
    PluginDry(),
    {.kind = ControlKind::kEvents,
     .label = "Control",
     .symbol = "control",
     .description = "The host's transport; its tempo drives the BPM time mode"},
    kNoteValue,
    {.kind = ControlKind::kControlOut,
     .label = "Delay",
     .symbol = "delay",
     .maximum = 10.0,
     .unit = "s",
     .default_text = "0",
     .description = "The delay in use, in seconds: D.Time as the module bounds it, or the note "
                    "value at the host's tempo; updated once per run"},
};

inline constexpr uint32_t kModulePortCount = kPinCount;
inline constexpr uint32_t kPortCount = kModulePortCount + std::size(kPluginPorts);

// The row of any port.
constexpr const ControlInfo& PortInfo(uint32_t port) {
  return port < kModulePortCount ? kPinTable[port] : kPluginPorts[port - kModulePortCount];
}

// The index of the port with this symbol (kPortCount for none).
constexpr uint32_t PortIndex(std::string_view symbol) {
  uint32_t port = 0;
  while (port < kPortCount && symbol != PortInfo(port).symbol) ++port;
  return port;
}

inline constexpr uint32_t kInputPort = kInput;
inline constexpr uint32_t kDelayModePort = kDelayMode;
inline constexpr uint32_t kOutLeftPort = kOutLeft;
inline constexpr uint32_t kOutRightPort = kOutRight;
inline constexpr uint32_t kDryPort = PortIndex(kDryLevel.symbol);
inline constexpr uint32_t kEventsPort = PortIndex("control");
inline constexpr uint32_t kNotePort = PortIndex(kNoteValue.symbol);
inline constexpr uint32_t kDelayOutPort = PortIndex("delay");
static_assert(kDryPort < kPortCount && kEventsPort < kPortCount && kNotePort < kPortCount &&
              kDelayOutPort < kPortCount);
static_assert(pin_table_checks::Consistent(PortInfo(kDryPort)) &&
              pin_table_checks::Consistent(PortInfo(kDelayOutPort)));

// Whether the module's pins, as listed through opcode 6, are the pin table's.
inline bool PinsFitPorts(const std::vector<host::PinInfo>& pins) {
  if (pins.size() != kModulePortCount) return false;
  for (uint32_t i = 0; i < kModulePortCount; ++i) {
    const host::PinInfo& pin = pins[i];
    const ControlInfo& row = kPinTable[i];
    const bool same_items = row.items == nullptr ? !pin.list_text : pin.list_text == row.items;
    if (pin.io_direction != static_cast<int32_t>(DirectionOf(row.kind)) ||
        pin.data_type != static_cast<int32_t>(DataTypeOf(row.kind)) || pin.label != row.label ||
        pin.default_text != row.default_text || !same_items) {
      return false;
    }
  }
  return true;
}

}  // namespace quillmoor::lv2
