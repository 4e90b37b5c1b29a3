// The delay's pins by index and the items of its three list pins. A host learns the same from
// the pin descriptions; code that drives the module by name uses these. The rows describing each
// pin, and the pin count, are in effect/pin_table.h.
#pragma once

#include <cstdint>

namespace quillmoor {

enum Pin : int32_t {
  kInput,
  kDelayTime,
  kFeedback,
  kCutoff,
  kResonance,
  kVolume,
  kOverdrive,
  kDelayType,
  kDelayMode,
  kTimeMode,
  kOutLeft,
  kOutRight,
};

enum DelayType : int16_t { kNormal = 0, kReverse = 1 };
enum DelayMode : int16_t { kMono = 0, kPingPong = 1, kPanner = 2 };
enum TimeMode : int16_t { kSeconds = 0, kBpm = 1 };

}  // namespace quillmoor
