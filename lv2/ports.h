// The plugin's identity and port layout, shared by the plugin and the description generator.
//
// The module's twelve pins keep their pin indices as port indices; the plugin's own two ports
// follow them. Both the plugin (at instantiation) and the generator (at build time) check the
// module's pin table against this layout, so a changed table cannot slip past unnoticed.
#pragma once

#include <cstdint>
#include <vector>

#include "host/host.h"

namespace quillmoor::lv2 {

inline constexpr char kPluginUri[] = "https://quillmoor.example.org/lv2/quillmoor";

enum class PortKind { AudioIn, Control, List, AudioOut };

inline constexpr uint32_t kModulePortCount = 12;  // ports 0 ... 11 are the module's pins
inline constexpr PortKind kModulePortKinds[kModulePortCount] = {
    PortKind::AudioIn, PortKind::Control, PortKind::Control,  PortKind::Control,
    PortKind::Control, PortKind::Control, PortKind::Control,  PortKind::List,
    PortKind::List,    PortKind::List,    PortKind::AudioOut, PortKind::AudioOut,
};
inline constexpr uint32_t kInputPort = 0;
inline constexpr uint32_t kDelayModePort = 8;
inline constexpr char kDelayModeLabel[] = "Delay Mode";
inline constexpr uint32_t kOutLeftPort = 10;
inline constexpr uint32_t kOutRightPort = 11;

inline constexpr uint32_t kDryPort = 12;     // control: input level mixed into both outputs
inline constexpr uint32_t kEventsPort = 13;  // atom sequence carrying time:Position
inline constexpr uint32_t kPortCount = 14;

// Whether the module's pins, as listed through opcode 6, fit the layout above.
inline bool PinsFitPorts(const std::vector<host::PinInfo>& pins) {
  if (pins.size() != kModulePortCount) return false;
  for (uint32_t i = 0; i < kModulePortCount; ++i) {
    const host::PinInfo& pin = pins[i];
    const bool out = pin.io_direction == static_cast<int32_t>(PinDirection::Out);
    const bool audio = pin.data_type == static_cast<int32_t>(PinDataType::Audio);
    const bool list = pin.data_type == static_cast<int32_t>(PinDataType::List);
    bool fits = false;
    switch (kModulePortKinds[i]) {
      case PortKind::AudioIn:
      case PortKind::Control:
        fits = !out && audio;
        break;
      case PortKind::List:
        fits = !out && list && !pin.Items().empty();
        break;
      case PortKind::AudioOut:
        fits = out && audio;
        break;
    }
    if (!fits) return false;
  }
  return pins[kDelayModePort].label == kDelayModeLabel;
}

}  // namespace quillmoor::lv2
