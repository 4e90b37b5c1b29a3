// The command's names for the module's pins and the settings around them, and the readers that
// turn typed text into the typed settings of a render: every text is read (and refused, with a
// message naming the option and its range as the help writes it) before anything is rendered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "effect/pin_table.h"
#include "frontend_facts/preset_settings.h"
#include "frontend_facts/tempo.h"
#include "host/renderer.h"

namespace quillmoor::cli {

// A bad argument: one line naming it. The command exits with status 2.
struct UsageError : host::Error {
  using host::Error::Error;
};

// One option per control or list pin that has one in the pin table.
struct PinOption {
  const ControlInfo* control;  // its row of the pin table
  const char* name;            // option name without the dashes
  const char* pin_label;       // the module's pin label
  bool list;
  std::string help;  // the row's description, range and unit, items and default
};

// Controls take front-end units (for the module's pins, host units: the pin's sample value
// times 10) within their row's range; the tempo takes frontend_facts/tempo.h's.

const std::vector<PinOption>& PinOptions();
const PinOption* FindPinOption(std::string_view name);

using quillmoor::ItemOptionName;

// A range as the help and the messages write it: "0 to 10 s".
std::string RangeText(double minimum, double maximum, const char* unit = nullptr);

using quillmoor::SettingKind;

// One setting, read and checked: what it changes and the value it gets.
struct Setting {
  SettingKind kind = SettingKind::kPin;
  const PinOption* option = nullptr;  // kPin: the pin's option
  // kPin: a control's sample value (as a host holds it) or a list's item index; kNote: the item
  // of kNoteValue; kTempo: BPM; kDry: the level.
  double value = 0.0;
  std::string name, text;  // NAME and VALUE as typed, for messages and the picture's marks
  std::string Assignment() const { return name + "=" + text; }
};

// A setting from the first block that starts at or after `seconds`.
struct TimedSetting {
  double seconds = 0.0;
  Setting setting;
  std::string Describe() const;  // "--at 2 cutoff=3"
};

// NAME=VALUE of a setting that can change during a render: a pin option, "note", "tempo" or
// "dry". Messages start with `what`. Throws UsageError, naming the options that cannot change
// during a render apart from those that are no options at all.
Setting ReadSetting(const std::string& name, const std::string& value, const std::string& what);
// A preset's settings as the command's, in the order written.
std::vector<Setting> PresetSettingsOf(const PresetSettings& preset);
// The two words of `--at SECONDS NAME=VALUE`.
TimedSetting ReadChange(const std::string& seconds, const std::string& assignment);
// An item of "Note" by its option name ("1/8-dotted"). Throws UsageError naming `what`.
int32_t ReadNote(const std::string& text, const std::string& what);

// Typed numbers, each refused with a message naming `what` (the option) when it is not a finite
// number ("... is not a number") or lies outside the range ("... is out of range: 0 to 10").
// Values too small for a float or a double read as 0 or as the nearest tiny value; they are
// numbers all the same. A control's value is read as every host holds it, into a 32-bit float;
// host::SampleFromHostValue then gives the pin's sample value.
float ReadControl(const ControlInfo& row, const std::string& text, const std::string& what);
double ReadNumber(const std::string& text, const std::string& what, double minimum, double maximum,
                  const char* unit = nullptr);
int ReadWhole(const std::string& text, const std::string& what, int minimum, int maximum);

// Gives a renderer one setting from the next block on, or from the first block that starts at
// or after `frame`. The dry level is no setting of the renderer's: the caller mixes it.
void Apply(const Setting& setting, host::Renderer& renderer);
void Schedule(const Setting& setting, int64_t frame, host::Renderer& renderer);

// The frame at `seconds`, rounded up: times within a millionth of a sample of a frame count as
// that frame. Times past kNeverFrame give kNeverFrame.
inline constexpr int64_t kNeverFrame = int64_t{1} << 62;
int64_t FrameAt(double seconds, double sample_rate);

// Every pin option, then "note", with the value the renderer holds now, in host units and item
// names.
std::vector<std::pair<std::string, std::string>> CurrentValues(const host::Renderer& renderer);
// "time=1 feedback=5 ... note=from-d.time" for every pin option and the note, in host units and
// item names, from the values the renderer holds now.
std::string DescribeValues(const host::Renderer& renderer);
// The same for the named options only: "feedback=10 volume=10".
std::string DescribeValues(const host::Renderer& renderer, const std::vector<std::string>& names);

}  // namespace quillmoor::cli
