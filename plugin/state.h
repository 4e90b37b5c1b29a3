// A plugin's saved state, and the presets, as settings of the parameters.
//
// The state is text, one setting a line, by the parameters' keys, in the syntax of the presets
// and of `quillmoor render --at` (a list's item and the Note by the command's name for it):
//
//   quillmoor-state 1
//   time=0.25
//   delay-mode=ping-pong
//   ...
//   end
//
// The first line names the format and its version; "end" closes it, so a state cut short is
// known as such. A reader takes a state of any version at or above 1: a later release may add
// keys, which this one ignores, and keeps the meaning of those it has. A key the state does not
// name takes its default. A value outside its range is held to it; a value that is no value of
// its parameter (a word for a number, an unknown item) leaves the default.
//
// A blob that is empty, does not start with the header, has no "end", holds a byte that is no
// printable character or a line that is no KEY=VALUE, or is larger than kMaxStateBytes is
// refused whole: ReadState returns nullopt, and the caller keeps the settings it had.
//
// Main thread only: these allocate.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "effect/presets.h"
#include "plugin/parameters.h"

namespace quillmoor::plugin {

inline constexpr int kStateVersion = 1;
inline constexpr std::string_view kStateHeader = "quillmoor-state";
inline constexpr size_t kMaxStateBytes = 64 * 1024;

// Every settable parameter, in kParameters order. A control's value is written in the shortest
// form that reads back to the same float, so a state restores the same bits.
std::string WriteState(const Values& values);
std::optional<Values> ReadState(std::string_view blob);

// One preset as settings: the values, and the tempo the preset is meant for (0: any), which is
// the host's to set.
struct PresetSettings {
  const Preset* preset;
  Values values;
  double tempo;
};

// The presets of effect/presets.h, read once (the first call), in their order. Each is a
// preset's NAME=VALUE words over the defaults.
std::span<const PresetSettings> Presets();

// NAME=VALUE words separated by spaces over `values`, as a preset has them; `tempo` (when not
// null) takes a "tempo" word. False if a word is no setting of a parameter (it is skipped).
bool ReadSettings(std::string_view words, Values& values, double* tempo);

}  // namespace quillmoor::plugin
