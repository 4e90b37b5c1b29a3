// The delay's controls as every front end shows them: one row per pin, in pin order, and the
// rows of the controls that front ends add around the module.
//
// The module describes its pins to the host from these rows (label, direction, type, default
// text, list items). The command's options and their --help, the LV2 ports and their
// descriptions, and the README's pin and port tables are made from the same rows, so a fact
// about a control is written here and nowhere else. Header only: front ends that load the
// module library by path read it without linking the effect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "effect/pins.h"
#include "se_sdk2/protocol.h"

namespace quillmoor {

// What a control is to a front end.
enum class ControlKind : int8_t {
  kAudioIn,     // an audio input
  kAudioOut,    // an audio output
  kControl,     // a number within a range; on the module an audio pin read at a block's start
  kList,        // one of named items, by index, item 0 first
  kEvents,      // the host's transport, as events (front ends only)
  kControlOut,  // a number a front end reports, within a range (front ends only)
};

// Rows that are not module pins carry this pin index.
inline constexpr int32_t kNoPin = -1;

// One control. Values are in front-end units: what the user sets and sees. For a module pin of
// the kind kControl that is the host's unit, the pin's sample value times 10 (a "D.Time" of 1
// is a sample of 0.1); for a list it is the item index.
struct ControlInfo {
  int32_t pin = kNoPin;  // the module's pin index, or kNoPin
  ControlKind kind = ControlKind::kControl;
  const char* label = nullptr;   // the pin's label, the LV2 port's name
  const char* symbol = nullptr;  // the LV2 port's symbol
  const char* option = nullptr;  // the command's option, without the dashes; null: none
  double minimum = 0.0;          // kControl: the front-end range (lists: their items)
  double maximum = 0.0;
  const char* unit = nullptr;          // kControl: a unit symbol ("s"), or null for none
  const char* default_text = nullptr;  // the default, in front-end units, as text
  const char* items = nullptr;         // kList: item names, comma-separated; else null
  const char* description = nullptr;   // one line: what the control does
  bool clamped = false;                // kControl: the module holds the value within its range
  bool integer = false;                // kControlOut: a count, in whole numbers
};

// The module's pins, by pin index.
inline constexpr ControlInfo kPinTable[] = {
    {.pin = kInput,
     .kind = ControlKind::kAudioIn,
     .label = "Input",
     .symbol = "input",
     .default_text = "0",
     .description = "The signal to delay; it reaches the outputs only through the line"},
    {.pin = kDelayTime,
     .label = "D.Time",
     .symbol = "d_time",
     .option = "time",
     .maximum = 10.0,
     .unit = "s",
     .default_text = "1",
     .description = "Delay time: seconds in the Seconds time mode; in the BPM time mode one of 19 "
                    "note values of the tempo (whole to sixty-fourth, triplets, dotted)",
     .clamped = true},
    {.pin = kFeedback,
     .label = "F.Back",
     .symbol = "f_back",
     .option = "feedback",
     .maximum = 10.0,
     .default_text = "5",
     .description = "Feedback: how much of each echo returns into the line; with Volume at 10, "
                    "F.Back 10 repeats low frequencies indefinitely"},
    {.pin = kCutoff,
     .label = "Cutoff",
     .symbol = "cutoff",
     .option = "cutoff",
     .maximum = 10.0,
     .default_text = "10",
     .description = "Corner of the resonant low-pass filter in the feedback path, from 2 % to "
                    "99 % of half the sample rate",
     .clamped = true},
    {.pin = kResonance,
     .label = "Resonance",
     .symbol = "resonance",
     .option = "resonance",
     .maximum = 10.0,
     .default_text = "0",
     .description = "Resonance of the feedback low-pass: Q from about 0.02 to 1.73",
     .clamped = true},
    {.pin = kVolume,
     .label = "Volume",
     .symbol = "volume",
     .option = "volume",
     .maximum = 10.0,
     .default_text = "10",
     .description = "Level of the delayed signal (10 is unity); it scales the feedback too"},
    {.pin = kOverdrive,
     .label = "Overdrive",
     .symbol = "overdrive",
     .option = "overdrive",
     .maximum = 10.0,
     .default_text = "0",
     .description = "Hyperbolic-tangent drive of the delayed signal: 0 is off, and the wet level "
                    "falls as it rises, to silence at 10"},
    {.pin = kDelayType,
     .kind = ControlKind::kList,
     .label = "Delay Type",
     .symbol = "delay_type",
     .option = "delay-type",
     .default_text = "0",
     .items = "Normal,Reverse",
     .description = "Playback of the line: Normal plays it forward, Reverse back and forth"},
    {.pin = kDelayMode,
     .kind = ControlKind::kList,
     .label = "Delay Mode",
     .symbol = "delay_mode",
     .option = "delay-mode",
     .default_text = "0",
     .items = "Mono,Ping-Pong,Panner",
     .description = "Routing of the delayed signal: Mono to both outputs, Ping-Pong alternating "
                    "between them, Panner sweeping from right to left and back; a change "
                    "re-synchronises the routing"},
    {.pin = kTimeMode,
     .kind = ControlKind::kList,
     .label = "Time Mode",
     .symbol = "time_mode",
     .option = "time-mode",
     .default_text = "0",
     .items = "Seconds,BPM",
     .description = "What D.Time means: seconds, or a note value of the host's tempo"},
    {.pin = kOutLeft,
     .kind = ControlKind::kAudioOut,
     .label = "Out Left",
     .symbol = "out_left",
     .default_text = "0",
     .description = "Left output: the delayed signal only"},
    {.pin = kOutRight,
     .kind = ControlKind::kAudioOut,
     .label = "Out Right",
     .symbol = "out_right",
     .default_text = "0",
     .description = "Right output: the delayed signal only"},
};

inline constexpr int32_t kPinCount = static_cast<int32_t>(std::size(kPinTable));

// Controls that front ends add around the module (they are no pins of it).
inline constexpr ControlInfo kDryLevel = {
    .label = "Dry",
    .symbol = "dry",
    .option = "dry",
    .maximum = 1.0,
    .default_text = "0",
    .description =
        "Level of the input mixed into both outputs after the effect; at 0 the outputs "
        "carry only the delayed signal"};

// The note values of the BPM time mode by name, in the order of the module's note divisors:
// item k + 1 is note value k. Item 0 leaves the choice to "D.Time".
inline constexpr int32_t kNoteValueCount = 19;
inline constexpr ControlInfo kNoteValue = {
    .kind = ControlKind::kList,
    .label = "Note",
    .symbol = "note",
    .option = "note",
    .default_text = "0",
    .items =
        "from D.Time,1/1,1/2,1/4,1/8,1/16,1/32,1/64,1/2 triplet,1/4 triplet,1/8 triplet,"
        "1/16 triplet,1/32 triplet,1/64 triplet,1/2 dotted,1/4 dotted,1/8 dotted,"
        "1/16 dotted,1/32 dotted,1/64 dotted",
    .description =
        "In the BPM time mode, a note value of the tempo by name, in place of D.Time "
        "(from D.Time: D.Time picks it)"};

// The "D.Time" sample value that selects note value k (0 ... 18) in the BPM time mode: the
// middle of the stretch of 1/18 that selects it, as a float whose trunc(18 x D) is k; value 18
// is selected by 1 alone.
constexpr float NoteDelayTime(int32_t k) {
  return k >= kNoteValueCount - 1 ? 1.0f : static_cast<float>((k + 0.5) / 18.0);
}

// The "D.Time" sample a block runs with: the chosen note's when the time mode is BPM and an
// item above 0 of kNoteValue is chosen, else `d_time` as it is. Every front end goes through
// this, so a note gives the same bits everywhere.
constexpr float DelayTimeSample(float d_time, int32_t time_mode, int32_t note_item) {
  return time_mode == kBpm && note_item > 0 && note_item <= kNoteValueCount
             ? NoteDelayTime(note_item - 1)
             : d_time;
}

// How the host sees a pin of each kind.
constexpr PinDirection DirectionOf(ControlKind kind) {
  return kind == ControlKind::kAudioOut ? PinDirection::kOut : PinDirection::kIn;
}
constexpr PinDataType DataTypeOf(ControlKind kind) {
  return kind == ControlKind::kList ? PinDataType::kList : PinDataType::kAudio;
}

// The number of a list's items (0 for other controls), and item `index`.
constexpr int32_t ItemCount(const ControlInfo& control) {
  if (control.items == nullptr) return 0;
  int32_t count = 1;
  for (const char* c = control.items; *c != '\0'; ++c) count += *c == ',' ? 1 : 0;
  return count;
}
constexpr std::string_view Item(const ControlInfo& control, int32_t index) {
  std::string_view rest = control.items == nullptr ? "" : control.items;
  for (; index > 0 && rest.find(',') != std::string_view::npos; --index) {
    rest.remove_prefix(rest.find(',') + 1);
  }
  return index == 0 ? rest.substr(0, rest.find(',')) : std::string_view();
}

// The front-end range: a control's own, or a list's item indices.
constexpr double MinimumOf(const ControlInfo& control) {
  return control.kind == ControlKind::kList ? 0.0 : control.minimum;
}
constexpr double MaximumOf(const ControlInfo& control) {
  return control.kind == ControlKind::kList ? ItemCount(control) - 1.0 : control.maximum;
}

// The default text as a number: a plain decimal (digits with at most one point).
constexpr double DefaultOf(const ControlInfo& control) {
  double value = 0.0, scale = 1.0;
  bool fraction = false;
  for (const char* c = control.default_text; *c != '\0'; ++c) {
    if (*c == '.') {
      fraction = true;
    } else if (fraction) {
      scale /= 10.0;
      value += (*c - '0') * scale;
    } else {
      value = value * 10.0 + (*c - '0');
    }
  }
  return value;
}

// A list item's name as the command's options and settings name it: lower case, spaces as
// dashes ("Ping-Pong" -> "ping-pong").
inline std::string ItemOptionName(std::string_view item) {
  std::string name;
  for (char c : item) {
    if (c == ' ') {
      name += '-';
    } else if (c >= 'A' && c <= 'Z') {
      name += static_cast<char>(c - 'A' + 'a');
    } else {
      name += c;
    }
  }
  return name;
}

namespace pin_table_checks {

constexpr bool IsDecimal(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  int points = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '.') {
      ++points;
    } else if (*c < '0' || *c > '9') {
      return false;
    }
  }
  return points <= 1;
}

constexpr bool Consistent(const ControlInfo& control) {
  const bool list = control.kind == ControlKind::kList;
  if (control.label == nullptr || control.symbol == nullptr || control.description == nullptr) {
    return false;
  }
  if (list != (control.items != nullptr)) return false;
  if (control.kind == ControlKind::kEvents) return true;
  if (control.kind == ControlKind::kControlOut) return control.minimum < control.maximum;
  if (!IsDecimal(control.default_text)) return false;
  const double value = DefaultOf(control);
  return MinimumOf(control) <= value && value <= MaximumOf(control) &&
         (!list || value == static_cast<int32_t>(value));
}

constexpr bool PinsInOrder() {
  for (int32_t i = 0; i < kPinCount; ++i) {
    if (kPinTable[i].pin != i || !Consistent(kPinTable[i])) return false;
  }
  return true;
}

}  // namespace pin_table_checks

static_assert(pin_table_checks::PinsInOrder(),
              "every pin row sits at its pin index, with a label, symbol, description, a "
              "default within its range and items exactly for the lists");
static_assert(pin_table_checks::Consistent(kDryLevel));
static_assert(pin_table_checks::Consistent(kNoteValue));
static_assert(ItemCount(kNoteValue) == kNoteValueCount + 1, "from D.Time, then every note value");
static_assert(kPinCount == kOutRight + 1, "every pin has a row");

}  // namespace quillmoor
