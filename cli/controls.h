// The command's names for the module's pins, and the settings of one render.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "effect/pin_table.h"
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
// times 10) within their row's range.
// A tempo of 0 is none, as from a host without a transport: the BPM time mode then falls back
// to seconds.
inline constexpr double kTempoMin = 0.0;
inline constexpr double kTempoMax = 1000.0;
inline constexpr double kDefaultTempo = 120.0;

const std::vector<PinOption>& PinOptions();
const PinOption* FindPinOption(std::string_view name);

using quillmoor::ItemOptionName;

// A change of one setting at a time in seconds: NAME=VALUE, NAME an option name or "tempo".
struct TimedChange {
  double seconds = 0.0;
  std::string name;
  std::string value;
};

// The settings of one render, as the user gave them (texts, checked against the module later).
struct RenderSettings {
  std::map<std::string, std::string> values;  // option name -> value text; unset: the default
  std::optional<double> tempo;
  std::vector<TimedChange> changes;
  int32_t block_size = 256;
};

// Parses "NAME=VALUE" of an --at change.
TimedChange ParseChange(const std::string& seconds, const std::string& assignment);

// A value text for one option, resolved against the module's pins: the sample value of a
// control (from host units), or the item index of a list. Throws UsageError naming `what`.
float ResolveValue(const host::Renderer& renderer, const PinOption& option, const std::string& text,
                   const std::string& what);
double ResolveTempo(const std::string& text, const std::string& what);
// An item of "Note" by its option name ("1/8-dotted"). Throws UsageError naming `what`.
int32_t ResolveNote(const std::string& text, const std::string& what);

// Typed numbers, each refused with a message naming `what` (the option) when it is not a finite
// number within the range. A control's value is read as every host holds it, into a 32-bit
// float; host::SampleFromHostValue then gives the pin's sample value.
float ReadControl(const ControlInfo& row, const std::string& text, const std::string& what);
double ReadNumber(const std::string& text, const std::string& what, double minimum, double maximum,
                  const char* unit = nullptr);
int ReadWhole(const std::string& text, const std::string& what, int minimum, int maximum);

// Applies `settings` to a freshly created renderer: initial values, tempo and the timed changes
// (each from the first block starting at or after its time). Throws UsageError.
void ApplySettings(const RenderSettings& settings, host::Renderer& renderer);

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

}  // namespace quillmoor::cli
