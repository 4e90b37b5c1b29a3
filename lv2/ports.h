// The plugin's identity and port layout, shared by the plugin and the description generator.
//
// The module's pins keep their pin indices as port indices (the rows of effect/pin_table.h);
// the plugin's own ports follow them, in the order of kPluginPorts. Both the plugin (at
// instantiation) and the generator (at build time) check the pins the module describes against
// the pin table, so a module that differs from it cannot slip past unnoticed.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "effect/pin_table.h"
#include "host/host.h"
#include "realtime/live_effect.h"

namespace quillmoor::lv2 {

inline constexpr char kPluginUri[] = "https://quillmoor.example.org/lv2/quillmoor";

// The ports after the module's pins, in port order. To add one, append its row here (or a row
// of effect/pin_table.h that the command shares) and name its index below.
inline constexpr ControlInfo kPluginPorts[] = {
    realtime::kLiveDry,
    {.kind = ControlKind::kEvents,
     .label = "Control",
     .symbol = "control",
     .description = "The host's transport; its tempo drives the BPM time mode"},
    kNoteValue,
    realtime::kLiveDelay,
    realtime::kLiveRecoveries,
};

inline constexpr uint32_t kModulePortCount = kPinCount;

// The module's pins as ports. The plugin mixes the input into the outputs at the Dry level, so
// those three say so.
inline constexpr auto kModulePorts = [] {
  std::array<ControlInfo, kModulePortCount> rows{};
  for (uint32_t i = 0; i < kModulePortCount; ++i) rows[i] = kPinTable[i];
  rows[kInput].description =
      "The signal to delay; Dry mixes it into both outputs too (at 0 it reaches them only "
      "through the line)";
  rows[kOutLeft].description = "Left output: the delayed signal, plus the input at the Dry level";
  rows[kOutRight].description = "Right output: the delayed signal, plus the input at the Dry level";
  return rows;
}();
inline constexpr uint32_t kPortCount = kModulePortCount + std::size(kPluginPorts);

// The row of any port.
constexpr const ControlInfo& PortInfo(uint32_t port) {
  return port < kModulePortCount ? kModulePorts[port] : kPluginPorts[port - kModulePortCount];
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
inline constexpr uint32_t kRecoveriesPort = PortIndex("recoveries");
static_assert(kDryPort < kPortCount && kEventsPort < kPortCount && kNotePort < kPortCount &&
              kDelayOutPort < kPortCount && kRecoveriesPort < kPortCount);
static_assert(pin_table_checks::Consistent(PortInfo(kDryPort)) &&
              pin_table_checks::Consistent(PortInfo(kDelayOutPort)) &&
              pin_table_checks::Consistent(PortInfo(kRecoveriesPort)));

}  // namespace quillmoor::lv2
