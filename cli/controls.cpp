/*
 * Turns option texts into checked numbers and hands them to a renderer. ReadSetting finds the kind
 * of a setting from its name and stores its value ready for use, with list items and notes as
 * indexes; ReadChange adds a time from --at. Apply then sets the value at once and Schedule at a
 * given frame, while CurrentValues goes the other way, from the renderer back to option texts. The
 * table of pin options is built once and shared, and settings point into it. Text that does not
 * fit ends in a UsageError.
 */
#include "cli/controls.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <type_traits>

#include "frontend_facts/text.h"

namespace quillmoor::cli {

namespace {

using quillmoor::ControlInfo;
using quillmoor::ControlKind;

// How a text reads as a number.
enum class Reading {
  kNumber,     // a finite decimal; too small a magnitude reads as 0 or the nearest tiny value
  kTooLarge,   // a decimal beyond the type's largest finite value: a number, out of any range
  kNotFinite,  // "nan", "inf" and their kin
  kNotNumber,  // anything else: empty, words, a number followed by more, a leading space
};

// The whole of `text` as a number of type T.
template <class T>
Reading Read(const std::string& text, T* value) {
  // strtof and strtod skip leading white space themselves, so it is refused here; the cast keeps
  // isspace off negative char values, which it does not accept.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return Reading::kNotNumber;
  char* end = nullptr;
  errno = 0;
  if constexpr (std::is_same_v<T, float>) {
    *value = std::strtof(text.c_str(), &end);
  } else {
    *value = std::strtod(text.c_str(), &end);
  }
  if (end == text.c_str() || *end != '\0') return Reading::kNotNumber;
  if (std::isnan(*value)) return Reading::kNotFinite;
  // Only an overflow sets ERANGE along with an infinity: "1e999" is too large, while "inf" is not
  // finite.
  if (std::isinf(*value)) return errno == ERANGE ? Reading::kTooLarge : Reading::kNotFinite;
  return Reading::kNumber;
}

// The message for a text that is no number at all, or none of the range.
[[noreturn]] void RefuseNumber(Reading reading, const std::string& text, const std::string& what,
                               const std::string& range, const char* kind = "number") {
  switch (reading) {
    case Reading::kNotFinite:
      throw UsageError{what + ": '" + text + "' is not a finite " + kind + " (expected " + range +
                       ")"};
    case Reading::kNotNumber:
      throw UsageError{what + ": '" + text + "' is not a " + kind + " (expected " + range + ")"};
    // A proper number comes here when the caller found it outside the range, and gets the same
    // message as one too large for the type.
    case Reading::kNumber:
    case Reading::kTooLarge:
      break;
  }
  throw UsageError{what + ": " + text + " is out of range (" + range + ")"};
}

std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Shortest decimal text that reads back as the same float in host units.
std::string HostText(float sample) {
  const double host = host::HostUnitsFromSample(sample);
  char text[64];
  // Each try is read back the way an option's text is, through float and SampleFromHostValue, and
  // the first that gives the same sample wins; if nine decimals are not enough, 17 significant
  // digits are printed.
  for (int decimals = 0; decimals <= 9; ++decimals) {
    std::snprintf(text, sizeof text, "%.*f", decimals, host);
    if (host::SampleFromHostValue(std::strtof(text, nullptr)) == sample) return text;
  }
  std::snprintf(text, sizeof text, "%.17g", host);
  return text;
}

std::string OptionHelp(const ControlInfo& row) {
  std::string help = row.description;
  if (row.kind == ControlKind::kList) {
    std::string items;
    for (int32_t i = 0; i < ItemCount(row); ++i) {
      items += (i > 0 ? "|" : "") + ItemOptionName(Item(row, i));
    }
    // A list's default is stored as the number of its item.
    const auto default_item = static_cast<int32_t>(DefaultOf(row));
    return help + ": " + items + " (default: " + ItemOptionName(Item(row, default_item)) + ")";
  }
  return help + ". " + RangeText(MinimumOf(row), MaximumOf(row), row.unit) +
         " (default: " + row.default_text + ")";
}

// The names of the settings that can change during a render, for messages.
std::string ChangeableNames() {
  std::vector<std::string> names;
  for (const auto& option : PinOptions()) names.push_back(option.name);
  names.push_back(kNoteValue.option);
  names.push_back(kTempoName);
  names.push_back(kDryLevel.option);
  return Join(names, ", ");
}

// The command's options that hold for a whole render.
constexpr const char* kWholeRenderOptions[] = {
    "channel", "format",          "type",    "block-size", "tail", "plot", "module",
    "force",   "allow-nonfinite", "out-dir", "out-name",   "jobs"};

int32_t ReadItem(const ControlInfo& row, const std::string& text, const std::string& what,
                 const char* kind) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < ItemCount(row); ++i) {
    names.push_back(ItemOptionName(Item(row, i)));
    // Both sides go through ItemOptionName, so an item is also found under a spelling that it
    // turns into the same name. An empty text matches nothing and gets the list of names.
    if (!text.empty() && ItemOptionName(text) == names.back()) return i;
  }
  throw UsageError{what + ": unknown " + kind + " '" + text + "' (one of " + Join(names, ", ") +
                   ")"};
}

}  // namespace

std::string RangeText(double minimum, double maximum, const char* unit) {
  return NumberText(minimum) + " to " + NumberText(maximum) +
         (unit != nullptr ? std::string(" ") + unit : "");
}

const std::vector<PinOption>& PinOptions() {
  // Built on the first call and not changed after, so the pointers that FindPinOption returns and
  // settings keep stay valid.
  static const std::vector<PinOption> options = [] {
    std::vector<PinOption> list;
    for (const ControlInfo& row : kPinTable) {
      if (row.option == nullptr) continue;
      list.push_back(
          {&row, row.option, row.label, row.kind == ControlKind::kList, OptionHelp(row)});
    }
    return list;
  }();
  return options;
}

const PinOption* FindPinOption(std::string_view name) {
  for (const auto& option : PinOptions()) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

std::string TimedSetting::Describe() const {
  std::ostringstream out;
  out << "--at " << seconds << " " << setting.Assignment();
  return out.str();
}

Setting ReadSetting(const std::string& name, const std::string& value, const std::string& what) {
  Setting setting;
  setting.name = name;
  setting.text = value;
  if (const PinOption* option = FindPinOption(name)) {
    setting.kind = SettingKind::kPin;
    setting.option = option;
    // A list pin holds the index of the item; other pins hold the sample value that the number in
    // host units converts to.
    setting.value = option->list
                        ? ReadItem(*option->control, value, what, "item")
                        : host::SampleFromHostValue(ReadControl(*option->control, value, what));
  } else if (name == kNoteValue.option) {
    setting.kind = SettingKind::kNote;
    setting.value = ReadNote(value, what);
  } else if (name == kTempoName) {
    setting.kind = SettingKind::kTempo;
    setting.value = ReadNumber(value, what, kTempoMin, kTempoMax, kTempoUnit);
  } else if (name == kDryLevel.option) {
    setting.kind = SettingKind::kDry;
    setting.value = ReadControl(kDryLevel, value, what);
  } else {
    // An option that exists but holds for the whole render gets a message of its own, not the one
    // for an unknown name.
    for (const char* whole : kWholeRenderOptions) {
      if (name == whole) {
        throw UsageError{what + ": --" + name +
                         " holds for the whole render and cannot change during it (settings "
                         "that can: " +
                         ChangeableNames() + ")"};
      }
    }
    throw UsageError{what + ": unknown setting '" + name + "' (one of " + ChangeableNames() + ")"};
  }
  return setting;
}

std::vector<Setting> PresetSettingsOf(const PresetSettings& preset) {
  std::vector<Setting> settings;
  for (const PresetSetting& typed : preset.All()) {
    Setting setting;
    setting.kind = typed.kind;
    setting.name = typed.name;
    setting.text = typed.text;
    setting.value = typed.value;
    if (typed.kind == SettingKind::kPin) {
      // The result is used without a test for null: a preset's pin names must be among
      // PinOptions().
      setting.option = FindPinOption(typed.name);
      // A control's value as a host holds it, a float, then as the pin's sample value.
      if (!setting.option->list) {
        setting.value = host::SampleFromHostValue(static_cast<float>(typed.value));
      }
    } else if (typed.kind == SettingKind::kDry) {
      setting.value = static_cast<float>(typed.value);
    }
    settings.push_back(std::move(setting));
  }
  return settings;
}

TimedSetting ReadChange(const std::string& seconds, const std::string& assignment) {
  const std::string what = "--at " + seconds + " " + assignment;
  TimedSetting change;
  const Reading reading = Read(seconds, &change.seconds);
  // A time too large for a double is refused here too, as are "nan" and "inf".
  if (reading != Reading::kNumber || change.seconds < 0.0) {
    throw UsageError{what + ": the time must be a number of seconds, 0 or more"};
  }
  // The first '=' splits, so a value may contain others. "=7" is refused here; "feedback=" passes
  // with an empty value, which ReadSetting refuses.
  const auto equals = assignment.find('=');
  if (equals == std::string::npos || equals == 0) {
    throw UsageError{what + ": expected NAME=VALUE, for example feedback=7"};
  }
  change.setting = ReadSetting(assignment.substr(0, equals), assignment.substr(equals + 1), what);
  return change;
}

int32_t ReadNote(const std::string& text, const std::string& what) {
  return ReadItem(kNoteValue, text, what, "note value");
}

float ReadControl(const ControlInfo& row, const std::string& text, const std::string& what) {
  const double minimum = MinimumOf(row), maximum = MaximumOf(row);
  const std::string range = RangeText(minimum, maximum, row.unit);
  double number = 0.0;
  const Reading reading = Read(text, &number);
  if (reading != Reading::kNumber) RefuseNumber(reading, text, what, range);
  // The value a host holds: the text read into a float, not the double rounded again.
  float value = 0.0f;
  // The limits are tested on the float, since it can differ from the double: "1e39" is a finite
  // double but overflows a float. A failure at this point is one of range, hence kTooLarge.
  if (Read(text, &value) != Reading::kNumber || value < minimum || value > maximum) {
    RefuseNumber(Reading::kTooLarge, text, what, range);
  }
  return value;
}

double ReadNumber(const std::string& text, const std::string& what, double minimum, double maximum,
                  const char* unit) {
  const std::string range = RangeText(minimum, maximum, unit);
  double value = 0.0;
  const Reading reading = Read(text, &value);
  // Both limits are allowed. A number outside them is refused with kNumber, which gives the
  // message about the range.
  if (reading != Reading::kNumber || value < minimum || value > maximum) {
    RefuseNumber(reading, text, what, range);
  }
  return value;
}

int ReadWhole(const std::string& text, const std::string& what, int minimum, int maximum) {
  const std::string range = RangeText(minimum, maximum);
  double value = 0.0;
  const Reading reading = Read(text, &value);
  // Tested before the range, so 300.5 with a maximum of 256 is reported as not whole. "4.0" and
  // "4e0" both pass as 4.
  if (reading == Reading::kNumber && value != std::floor(value)) {
    RefuseNumber(Reading::kNotNumber, text, what, range, "whole number");
  }
  if (reading != Reading::kNumber || value < minimum || value > maximum) {
    RefuseNumber(reading, text, what, range, "whole number");
  }
  return static_cast<int>(value);
}

int64_t FrameAt(double seconds, double sample_rate) {
  // The first frame at or after the time. The small amount taken off absorbs rounding in the
  // product: 4410.0000001 gives 4410, not 4411, while 4410.5 still gives 4411.
  const double frames = std::ceil(seconds * sample_rate - 1e-6);
  // Times past any render's end all come out as one frame, far enough from the end of the
  // integer range that rounding it up to a block start cannot overflow.
  return frames < static_cast<double>(kNeverFrame) ? static_cast<int64_t>(frames) : kNeverFrame;
}

namespace {

// ReadSetting and PresetSettingsOf set the option only for pins, so this takes a setting of kind
// kPin. The pin is looked up by its label in the renderer given.
int32_t PinOf(const Setting& setting, const host::Renderer& renderer) {
  const int32_t pin = renderer.FindPin(setting.option->pin_label);
  if (pin < 0) {
    throw UsageError{"--" + setting.name + ": the module has no pin \"" +
                     setting.option->pin_label + "\""};
  }
  return pin;
}

}  // namespace

// Sets the value at once. The note index, kept as a double, converts back exactly. A dry level
// leaves the renderer as it is.
void Apply(const Setting& setting, host::Renderer& renderer) {
  switch (setting.kind) {
    case SettingKind::kPin:
      renderer.Set(PinOf(setting, renderer), static_cast<float>(setting.value));
      break;
    case SettingKind::kNote:
      renderer.SetNote(static_cast<int32_t>(setting.value));
      break;
    case SettingKind::kTempo:
      renderer.SetTempo(setting.value);
      break;
    case SettingKind::kDry:
      break;
  }
}

// Chooses by kind as Apply does, but for a given frame. The pin is looked up now, so a missing one
// throws at this call and not during the render.
void Schedule(const Setting& setting, int64_t frame, host::Renderer& renderer) {
  switch (setting.kind) {
    case SettingKind::kPin:
      renderer.ScheduleSet(frame, PinOf(setting, renderer), static_cast<float>(setting.value));
      break;
    case SettingKind::kNote:
      renderer.ScheduleNote(frame, static_cast<int32_t>(setting.value));
      break;
    case SettingKind::kTempo:
      renderer.ScheduleTempo(frame, setting.value);
      break;
    case SettingKind::kDry:
      break;
  }
}

// Gives pins in the order of PinOptions(), then the note value; tempo and dry level are not among
// them.
std::vector<std::pair<std::string, std::string>> CurrentValues(const host::Renderer& renderer) {
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& option : PinOptions()) {
    const int32_t pin = renderer.FindPin(option.pin_label);
    // A pin the module lacks is left out, where PinOf would throw.
    if (pin < 0) continue;
    const float value = renderer.Value(pin);
    std::string text;
    if (option.list) {
      const auto items = renderer.Pins()[static_cast<size_t>(pin)].Items();
      const auto index = static_cast<size_t>(value);
      text = index < items.size() ? ItemOptionName(items[index]) : std::to_string(index);
    } else {
      text = HostText(value);
    }
    values.emplace_back(option.name, text);
  }
  values.emplace_back(kNoteValue.option, ItemOptionName(Item(kNoteValue, renderer.Note())));
  return values;
}

std::string DescribeValues(const host::Renderer& renderer) {
  std::string out;
  for (const auto& [name, text] : CurrentValues(renderer)) {
    if (!out.empty()) out += ' ';
    out += name + "=" + text;
  }
  return out;
}

// The order is that of CurrentValues, not of `names`, and a name it does not give is passed over
// in silence.
std::string DescribeValues(const host::Renderer& renderer, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& [name, text] : CurrentValues(renderer)) {
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    if (!out.empty()) out += ' ';
    out += name + "=" + text;
  }
  return out;
}

}  // namespace quillmoor::cli
