// The delay's pins by index and the items of its three list pins. A host learns the same from
// the pin descriptions; code that drives the module by name uses these.
#pragma once

#include <cstdint>

namespace quillmoor {

enum Pin : int32_t {
  kInput = 0,
  kDelayTime = 1,
  kFeedback = 2,
  kCutoff = 3,
  kResonance = 4,
  kVolume = 5,
  kOverdrive = 6,
  kDelayType = 7,
  kDelayMode = 8,
  kTimeMode = 9,
  kOutLeft = 10,
  kOutRight = 11,
};
inline constexpr int32_t kPinCount = 12;

enum DelayType : int16_t { kNormal = 0, kReverse = 1 };
enum DelayMode : int16_t { kMono = 0, kPingPong = 1, kPanner = 2 };
enum TimeMode : int16_t { kSeconds = 0, kBpm = 1 };

}  // namespace quillmoor
