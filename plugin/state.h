// A plugin's saved state, and the presets, as values of the parameters.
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
// Main thread only: WriteState and ReadState allocate.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "frontend_facts/preset_settings.h"
#include "plugin/parameters.h"

namespace quillmoor::plugin {

inline constexpr int kStateVersion = 1;
inline constexpr std::string_view kStateHeader = "quillmoor-state";
inline constexpr size_t kMaxStateBytes = 64 * 1024;

// Every settable parameter, in kParameters order. A control's value is written in the shortest
// form that reads back to the same float, so a state restores the same bits.
std::string WriteState(const Values& values);
std::optional<Values> ReadState(std::string_view blob);

// One preset (frontend_facts/preset_settings.h) as the parameters' values: what it names over
// the defaults (Dry 1 and the Note from D.Time unless it names them), and the tempo it is meant
// for (0: any), which is the host's to set.
struct PresetValues {
  const PresetSettings* settings;
  Values values;
  double tempo;
};

// The presets in their order, worked out at compile time.
inline constexpr std::array<PresetValues, std::size(kPresetSettings)> kPresetValues = [] {
  std::array<PresetValues, std::size(kPresetSettings)> all{};
  for (size_t n = 0; n < all.size(); ++n) {
    const PresetSettings& preset = kPresetSettings[n];
    all[n].settings = &preset;
    // The settings by name, not through PresetSettings::Find: GCC's undefined-behaviour
    // sanitizer cannot compare the address of a table entry with null at compile time.
    for (size_t i = 0; i < kParameterCount; ++i) {
      all[n].values[i] = static_cast<float>(kParameters[i].default_value);
    }
    for (const PresetSetting& setting : preset.All()) {
      if (setting.kind == SettingKind::kTempo) all[n].tempo = setting.value;
      for (size_t i = 0; i < kParameterCount; ++i) {
        // A host's control holds the float nearest the preset's decimal.
        if (!kParameters[i].read_only && setting.name == kParameters[i].key) {
          all[n].values[i] = static_cast<float>(setting.value);
        }
      }
    }
  }
  return all;
}();

}  // namespace quillmoor::plugin
