// The presets (effect/presets.h) read once, at compile time, into typed settings: what each
// setting changes and the value it gets, in front-end units. Every front end formats these and
// reads no settings text of its own: the command renders them, the LV2 descriptions and the web
// package write them, and a plugin applies them at instantiation. The table is a constant, so
// reading it allocates nothing and can happen anywhere, the audio thread included.
//
//   for (const PresetSettings& preset : kPresetSettings) {
//     preset.Name();                       // "ping-pong-dotted-eighth"
//     preset.ValueOf(row);                 // the row's value in the preset, or its default
//     preset.Find("tempo");                // the setting named so, or null
//     for (const PresetSetting& setting : preset.All()) ...
//   }
//
// A preset that names an unknown setting, an unknown list item, a value that is no plain
// decimal or lies outside its range, or one setting twice, does not compile: the compiler names
// the fault (a call of PresetFault with its message).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string_view>

#include "effect/pin_table.h"
#include "effect/presets.h"
#include "frontend_facts/tempo.h"

namespace quillmoor {

// What a setting changes: a pin of the module, the front ends' "Note", the host's tempo, or
// the dry level mixed into the outputs after the module.
enum class SettingKind : uint8_t { kPin, kNote, kTempo, kDry };

// One setting of a preset.
struct PresetSetting {
  SettingKind kind = SettingKind::kPin;
  // The row it sets: kPin, the pin's row of kPinTable; kNote, kNoteValue; kDry, kDryLevel;
  // kTempo, none.
  const ControlInfo* row = nullptr;
  // In front-end units: a control's value in host units, a list's or the note's item index, the
  // tempo in BPM, the dry level. The decimal as written, rounded once to the nearest double; a
  // host's control (a 32-bit float) holds static_cast<float>(value), the float nearest the
  // decimal.
  double value = 0.0;
  std::string_view name;  // as written: "feedback"
  std::string_view text;  // the value as written: "6", "ping-pong"

  // The module's pin it sets, or kNoPin.
  constexpr int32_t Pin() const { return kind == SettingKind::kPin ? row->pin : kNoPin; }
};

// The most settings one preset may name.
inline constexpr size_t kMaxPresetSettings = 12;

// One preset's settings, in the order written.
struct PresetSettings {
  const Preset* preset = nullptr;
  std::array<PresetSetting, kMaxPresetSettings> items{};
  size_t count = 0;

  constexpr const char* Name() const { return preset->name; }
  constexpr const char* Title() const { return preset->title; }
  constexpr bool InDemo() const { return preset->in_demo; }
  constexpr std::span<const PresetSetting> All() const { return {items.data(), count}; }

  // The setting named so ("feedback", "note", "tempo", "dry"), or null.
  constexpr const PresetSetting* Find(std::string_view name) const {
    for (const PresetSetting& setting : All()) {
      if (setting.name == name) return &setting;
    }
    return nullptr;
  }
  // The value the preset gives a control or list of a front end, found by its option: the
  // setting's, else the row's default (rows without an option: their default).
  constexpr double ValueOf(const ControlInfo& row) const {
    const PresetSetting* setting = row.option != nullptr ? Find(row.option) : nullptr;
    return setting != nullptr ? setting->value : DefaultOf(row);
  }
};

// A fault of a preset. Not constexpr: met while the table is built, the call is the compile
// error, and the compiler shows it with its message; at run time (a test's own preset) it
// throws std::invalid_argument.
[[noreturn]] inline void PresetFault(const char* what) {
  throw std::invalid_argument(what);
}

namespace preset_reading {

// Whether a list item ("Ping-Pong") has the option name `name` ("ping-pong"), as
// ItemOptionName gives it.
constexpr bool IsItemNamed(std::string_view item, std::string_view name) {
  if (item.size() != name.size()) return false;
  for (size_t i = 0; i < item.size(); ++i) {
    const char c = item[i];
    const char named = c == ' ' ? '-' : c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (named != name[i]) return false;
  }
  return true;
}

constexpr double ItemIndex(const ControlInfo& row, std::string_view name) {
  for (int32_t i = 0; i < ItemCount(row); ++i) {
    if (IsItemNamed(Item(row, i), name)) return i;
  }
  PresetFault("a preset names an unknown item");
}

// A plain decimal (digits, at most one point, at most 15 digits) as the nearest double: the
// digits as a whole number divided by a power of ten, both exact in a double, so the one
// rounding of the division gives what strtod gives.
constexpr double Decimal(std::string_view text) {
  double digits = 0.0, scale = 1.0;
  int count = 0, points = 0;
  for (const char c : text) {
    if (c == '.') {
      ++points;
    } else if (c >= '0' && c <= '9') {
      digits = digits * 10.0 + (c - '0');
      if (points > 0) scale *= 10.0;
      ++count;
    } else {
      PresetFault("a preset's value is not a plain decimal");
    }
  }
  if (count == 0 || count > 15 || points > 1 || text.front() == '.' || text.back() == '.') {
    PresetFault("a preset's value is not a plain decimal");
  }
  return digits / scale;
}

constexpr double InRange(double value, double minimum, double maximum) {
  // The float a host holds must lie in the range too.
  const auto held = static_cast<float>(value);
  if (!(minimum <= value && value <= maximum && minimum <= held && held <= maximum)) {
    PresetFault("a preset's value lies outside its range");
  }
  return value;
}

// A control's or list's value from its text, for its row.
constexpr PresetSetting WithValue(PresetSetting setting, const ControlInfo& row) {
  setting.row = &row;
  setting.value = row.kind == ControlKind::kList
                      ? ItemIndex(row, setting.text)
                      : InRange(Decimal(setting.text), MinimumOf(row), MaximumOf(row));
  return setting;
}

// (Rows are found by index and no address is compared with null: some compilers cannot do
// that in a constant expression when the undefined-behaviour sanitizer instruments it.)
constexpr PresetSetting Read(std::string_view name, std::string_view text) {
  PresetSetting setting{.name = name, .text = text};
  int32_t pin = kNoPin;
  for (int32_t i = 0; i < kPinCount; ++i) {
    if (kPinTable[i].option != nullptr && name == kPinTable[i].option) pin = i;
  }
  if (pin != kNoPin) {
    setting.kind = SettingKind::kPin;
    return WithValue(setting, kPinTable[pin]);
  }
  if (name == kNoteValue.option) {
    setting.kind = SettingKind::kNote;
    return WithValue(setting, kNoteValue);
  }
  if (name == kDryLevel.option) {
    setting.kind = SettingKind::kDry;
    return WithValue(setting, kDryLevel);
  }
  if (name != kTempoName) PresetFault("a preset names an unknown setting");
  setting.kind = SettingKind::kTempo;
  setting.value = InRange(Decimal(text), kTempoMin, kTempoMax);
  return setting;
}

// A preset's settings text: NAME=VALUE words separated by spaces.
constexpr PresetSettings Read(const Preset& preset) {
  PresetSettings settings{.preset = &preset};
  std::string_view rest = preset.settings;
  while (!rest.empty()) {
    const size_t end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (word.empty()) continue;
    const size_t equals = word.find('=');
    if (equals == std::string_view::npos || equals == 0)
      PresetFault("a preset's setting is not NAME=VALUE");
    const std::string_view name = word.substr(0, equals);
    for (const PresetSetting& earlier : settings.All()) {
      if (earlier.name == name) PresetFault("a preset names a setting twice");
    }
    if (settings.count == kMaxPresetSettings)
      PresetFault("a preset names more than kMaxPresetSettings settings");
    settings.items[settings.count++] = Read(name, word.substr(equals + 1));
  }
  return settings;
}

}  // namespace preset_reading

// Every preset of kPresets, in its order, read.
inline constexpr auto kPresetSettings = [] {
  std::array<PresetSettings, std::size(kPresets)> all{};
  for (size_t i = 0; i < all.size(); ++i) all[i] = preset_reading::Read(kPresets[i]);
  return all;
}();

}  // namespace quillmoor
