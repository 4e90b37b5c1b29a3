// The delay's parameters as a plugin format shows them to a DAW: every control and list pin of
// the pin table, the live front end's Dry and Note, and the two readouts, each with a stable id,
// its name, unit, range, default and steps, and its value as text.
//
// Values are plain values in front-end units, as realtime::LiveEffect takes them: a control's
// value in host units within the pin table's range, a list's item index, the Note's item index,
// the Dry level. Lists and the Note are stepped: one step per item. Formats that speak in
// normalised values (0 ... 1) convert with ToNormalized and FromNormalized.
//
// Ids are written into hosts' projects and automation: an id, once given, keeps its meaning in
// every later release and is never reused. A module pin's id is its pin index (the module's pins
// are fixed by its binary interface); the front end's own parameters have ids of their own.
//
// Nothing here allocates except the text conversions, which a format calls on its main thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "effect/pin_table.h"
#include "realtime/live_effect.h"

namespace quillmoor::plugin {

// What a parameter sets or reports.
enum class Target : uint8_t {
  kPin,         // a control or list pin of the module
  kDry,         // the Dry level (realtime::kLiveDry)
  kNote,        // the Note (kNoteValue)
  kDelay,       // read-only: LiveEffect::DelaySeconds
  kRecoveries,  // read-only: LiveEffect::Recoveries
};

struct Parameter {
  uint32_t id = 0;
  Target target = Target::kPin;
  int32_t pin = kNoPin;              // kPin: the module's pin index
  const ControlInfo* row = nullptr;  // its row: label, unit, range, default, items
  double minimum = 0.0, maximum = 0.0, default_value = 0.0;
  int32_t steps = 0;  // stepped: the number of items less one; continuous: 0
  bool read_only = false;
  // Its name in a state and a preset: the command's option name ("time", "delay-mode",
  // "dry", "note"); the readouts, which are in no state, their symbols.
  const char* key = nullptr;

  const char* Name() const { return row->label; }
  const char* Unit() const { return row->unit; }  // null for none
  bool Stepped() const { return steps > 0; }
};

// The ids of the front end's own parameters.
inline constexpr uint32_t kDryId = 100;
inline constexpr uint32_t kNoteId = 101;
inline constexpr uint32_t kDelayId = 200;
inline constexpr uint32_t kRecoveriesId = 201;

namespace detail {

constexpr Parameter Describe(uint32_t id, Target target, const ControlInfo& row) {
  Parameter p;
  p.id = id;
  p.target = target;
  p.pin = row.pin;
  p.row = &row;
  p.minimum = MinimumOf(row);
  p.maximum = MaximumOf(row);
  p.default_value = row.kind == ControlKind::kControlOut ? 0.0 : DefaultOf(row);
  p.steps = row.kind == ControlKind::kList ? ItemCount(row) - 1 : 0;
  p.read_only = row.kind == ControlKind::kControlOut;
  p.key = row.option != nullptr ? row.option : row.symbol;
  return p;
}

constexpr int32_t CountPinParameters() {
  int32_t count = 0;
  for (const ControlInfo& row : kPinTable) {
    count += row.kind == ControlKind::kControl || row.kind == ControlKind::kList ? 1 : 0;
  }
  return count;
}

}  // namespace detail

// The parameters in the order a host lists them: the module's pins in pin order, then Dry, the
// Note, and the readouts.
inline constexpr size_t kParameterCount = detail::CountPinParameters() + 4;
inline constexpr std::array<Parameter, kParameterCount> kParameters = [] {
  std::array<Parameter, kParameterCount> list{};
  size_t n = 0;
  for (const ControlInfo& row : kPinTable) {
    if (row.kind != ControlKind::kControl && row.kind != ControlKind::kList) continue;
    list[n++] = detail::Describe(static_cast<uint32_t>(row.pin), Target::kPin, row);
  }
  list[n++] = detail::Describe(kDryId, Target::kDry, realtime::kLiveDry);
  list[n++] = detail::Describe(kNoteId, Target::kNote, kNoteValue);
  list[n++] = detail::Describe(kDelayId, Target::kDelay, realtime::kLiveDelay);
  list[n++] = detail::Describe(kRecoveriesId, Target::kRecoveries, realtime::kLiveRecoveries);
  return list;
}();

// A value for each parameter, by its index in kParameters (the readouts' entries unused).
using Values = std::array<float, kParameterCount>;
Values DefaultValues();

// The index in kParameters of the parameter with this id, or of the one whose key is `key`;
// kParameterCount for none.
constexpr size_t IndexOf(uint32_t id) {
  size_t i = 0;
  while (i < kParameterCount && kParameters[i].id != id) ++i;
  return i;
}
constexpr size_t IndexOfKey(std::string_view key) {
  size_t i = 0;
  while (i < kParameterCount && key != kParameters[i].key) ++i;
  return i;
}
inline constexpr size_t kDelayTimeIndex = IndexOf(static_cast<uint32_t>(kDelayTime));
inline constexpr size_t kTimeModeIndex = IndexOf(static_cast<uint32_t>(kTimeMode));
inline constexpr size_t kFeedbackIndex = IndexOf(static_cast<uint32_t>(kFeedback));
inline constexpr size_t kVolumeIndex = IndexOf(static_cast<uint32_t>(kVolume));
inline constexpr size_t kCutoffIndex = IndexOf(static_cast<uint32_t>(kCutoff));
inline constexpr size_t kResonanceIndex = IndexOf(static_cast<uint32_t>(kResonance));
inline constexpr size_t kDelayTypeIndex = IndexOf(static_cast<uint32_t>(kDelayType));
inline constexpr size_t kDryIndex = IndexOf(kDryId);
inline constexpr size_t kNoteIndex = IndexOf(kNoteId);
inline constexpr size_t kDelayIndex = IndexOf(kDelayId);
inline constexpr size_t kRecoveriesIndex = IndexOf(kRecoveriesId);

namespace parameter_checks {
constexpr bool IdsAndKeysUnique() {
  for (size_t i = 0; i < kParameterCount; ++i) {
    for (size_t j = i + 1; j < kParameterCount; ++j) {
      if (kParameters[i].id == kParameters[j].id) return false;
      if (std::string_view(kParameters[i].key) == kParameters[j].key) return false;
    }
  }
  return true;
}
}  // namespace parameter_checks
static_assert(parameter_checks::IdsAndKeysUnique(), "ids and keys name one parameter each");
static_assert(kRecoveriesIndex == kParameterCount - 1 && kDelayTimeIndex == 0);

// A value held to the parameter's range: stepped ones to the nearest step, a NaN to the
// default. Inside the range a continuous value is returned as it came.
float Held(const Parameter& p, double value);

// Normalised values (0 ... 1) for the formats that use them: a step is index / steps.
double ToNormalized(const Parameter& p, double plain);
float FromNormalized(const Parameter& p, double normalized);

// The value as a host shows it: a number with its unit ("0.25 s", "5"), an item's name ("Ping-
// Pong", "1/8 dotted"). D.Time reads as the note value it selects when `time_mode` is the BPM
// mode. A readout of Recoveries is a whole number.
std::string ValueText(const Parameter& p, double value, int32_t time_mode);
// The reverse: a number (its unit may follow), or for a list or the Note an item's name in any
// case or as the command writes it ("ping-pong", "1/8-dotted"), or an item index. D.Time also
// takes a note value's name, giving the value that selects it in the BPM mode. The result is
// held to the range; nullopt for text that is none of these.
std::optional<float> TextValue(const Parameter& p, std::string_view text);

// The value into the live front end (a readout is ignored); it takes effect at the next Run.
void Apply(const Parameter& p, float value, realtime::LiveEffect& effect) noexcept;
// Every settable value into the live front end.
void ApplyAll(const Values& values, realtime::LiveEffect& effect) noexcept;
// A readout's value now (0 for a parameter that is no readout).
float Readout(const Parameter& p, const realtime::LiveEffect& effect) noexcept;

}  // namespace quillmoor::plugin
