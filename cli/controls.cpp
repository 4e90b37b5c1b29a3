#include "cli/controls.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <type_traits>

namespace quillmoor::cli {

namespace {

using quillmoor::ControlInfo;
using quillmoor::ControlKind;

// A whole text as one finite number; NaN, infinities, overflow and trailing words are not.
template <class T>
bool ParseFinite(const std::string& text, T* value) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  if constexpr (std::is_same_v<T, float>) {
    *value = std::strtof(text.c_str(), &end);
  } else {
    *value = std::strtod(text.c_str(), &end);
  }
  return errno != ERANGE && *end == '\0' && std::isfinite(*value);
}

bool ParseDouble(const std::string& text, double* value) {
  return ParseFinite(text, value);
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
  for (int decimals = 0; decimals <= 9; ++decimals) {
    std::snprintf(text, sizeof text, "%.*f", decimals, host);
    if (host::SampleFromHostValue(std::strtof(text, nullptr)) == sample) return text;
  }
  std::snprintf(text, sizeof text, "%.17g", host);
  return text;
}

// A number of a range or default, as the help and the messages write it ("0", "0.5").
std::string RangeText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string OptionHelp(const ControlInfo& row) {
  std::string help = row.description;
  if (row.kind == ControlKind::kList) {
    std::string items;
    for (int32_t i = 0; i < ItemCount(row); ++i) {
      items += (i > 0 ? "|" : "") + ItemOptionName(Item(row, i));
    }
    const auto default_item = static_cast<int32_t>(DefaultOf(row));
    return help + ": " + items + " (default: " + ItemOptionName(Item(row, default_item)) + ")";
  }
  help += ". " + RangeText(MinimumOf(row)) + " to " + RangeText(MaximumOf(row));
  if (row.unit != nullptr) help += std::string(" ") + row.unit;
  return help + " (default: " + row.default_text + ")";
}

}  // namespace

const std::vector<PinOption>& PinOptions() {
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

TimedChange ParseChange(const std::string& seconds, const std::string& assignment) {
  const std::string what = "--at " + seconds + " " + assignment;
  TimedChange change;
  if (!ParseDouble(seconds, &change.seconds) || change.seconds < 0.0) {
    throw UsageError{what + ": the time must be a number of seconds, 0 or more"};
  }
  const auto equals = assignment.find('=');
  if (equals == std::string::npos || equals == 0) {
    throw UsageError{what + ": expected NAME=VALUE, for example feedback=7"};
  }
  change.name = assignment.substr(0, equals);
  change.value = assignment.substr(equals + 1);
  if (change.name != "tempo" && change.name != kNoteValue.option &&
      FindPinOption(change.name) == nullptr) {
    std::vector<std::string> names;
    for (const auto& option : PinOptions()) names.push_back(option.name);
    names.push_back(kNoteValue.option);
    names.push_back("tempo");
    throw UsageError{what + ": unknown setting '" + change.name + "' (one of " + Join(names, ", ") +
                     ")"};
  }
  return change;
}

float ResolveValue(const host::Renderer& renderer, const PinOption& option, const std::string& text,
                   const std::string& what) {
  const int32_t pin = renderer.FindPin(option.pin_label);
  if (pin < 0) {
    throw UsageError{what + ": the module has no pin \"" + option.pin_label + "\""};
  }
  if (option.list) {
    std::vector<std::string> names;
    const auto items = renderer.Pins()[static_cast<size_t>(pin)].Items();
    for (size_t i = 0; i < items.size(); ++i) {
      names.push_back(ItemOptionName(items[i]));
      if (ItemOptionName(text) == names.back()) return static_cast<float>(i);
    }
    throw UsageError{what + ": unknown item '" + text + "' (one of " + Join(names, ", ") + ")"};
  }
  return host::SampleFromHostValue(ReadControl(*option.control, text, what));
}

float ReadControl(const ControlInfo& row, const std::string& text, const std::string& what) {
  float value = 0.0f;
  const double minimum = MinimumOf(row), maximum = MaximumOf(row);
  if (!ParseFinite(text, &value)) {
    throw UsageError{what + ": '" + text + "' is not a number (expected " + RangeText(minimum) +
                     " to " + RangeText(maximum) + ")"};
  }
  if (value < minimum || value > maximum) {
    throw UsageError{what + ": " + text + " is outside " + RangeText(minimum) + " to " +
                     RangeText(maximum)};
  }
  return value;
}

double ReadNumber(const std::string& text, const std::string& what, double minimum, double maximum,
                  const char* unit) {
  double value = 0.0;
  const std::string range = RangeText(minimum) + " to " + RangeText(maximum) +
                            (unit != nullptr ? std::string(" ") + unit : "");
  if (!ParseFinite(text, &value)) {
    throw UsageError{what + ": '" + text + "' is not a number (expected " + range + ")"};
  }
  if (value < minimum || value > maximum) {
    throw UsageError{what + ": " + text + " is outside " + range};
  }
  return value;
}

int ReadWhole(const std::string& text, const std::string& what, int minimum, int maximum) {
  double value = 0.0;
  const std::string range = RangeText(minimum) + " to " + RangeText(maximum);
  if (!ParseFinite(text, &value) || value != std::floor(value)) {
    throw UsageError{what + ": '" + text + "' is not a whole number (expected " + range + ")"};
  }
  if (value < minimum || value > maximum) {
    throw UsageError{what + ": " + text + " is outside " + range};
  }
  return static_cast<int>(value);
}

double ResolveTempo(const std::string& text, const std::string& what) {
  return ReadNumber(text, what, kTempoMin, kTempoMax, "BPM");
}

int64_t FrameAt(double seconds, double sample_rate) {
  const double frames = std::ceil(seconds * sample_rate - 1e-6);
  // Times past any render's end all come out as one frame, far enough from the end of the
  // integer range that rounding it up to a block start cannot overflow.
  return frames < static_cast<double>(kNeverFrame) ? static_cast<int64_t>(frames) : kNeverFrame;
}

int32_t ResolveNote(const std::string& text, const std::string& what) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < ItemCount(kNoteValue); ++i) {
    names.push_back(ItemOptionName(Item(kNoteValue, i)));
    if (ItemOptionName(text) == names.back()) return i;
  }
  throw UsageError{what + ": unknown note value '" + text + "' (one of " + Join(names, ", ") + ")"};
}

void ApplySettings(const RenderSettings& settings, host::Renderer& renderer) {
  for (const auto& [name, text] : settings.values) {
    if (name == kNoteValue.option) {
      renderer.SetNote(ResolveNote(text, "--" + name));
      continue;
    }
    const PinOption* option = FindPinOption(name);
    if (option == nullptr) throw UsageError{"unknown setting '" + name + "'"};
    renderer.Set(renderer.FindPin(option->pin_label),
                 ResolveValue(renderer, *option, text, "--" + name));
  }
  if (settings.tempo) renderer.SetTempo(*settings.tempo);
  const double rate = renderer.GetSetup().sample_rate;
  for (const auto& change : settings.changes) {
    std::ostringstream what;
    what << "--at " << change.seconds << " " << change.name << "=" << change.value;
    const int64_t frame = FrameAt(change.seconds, rate);
    if (change.name == "tempo") {
      renderer.ScheduleTempo(frame, ResolveTempo(change.value, what.str()));
      continue;
    }
    if (change.name == kNoteValue.option) {
      renderer.ScheduleNote(frame, ResolveNote(change.value, what.str()));
      continue;
    }
    const PinOption* option = FindPinOption(change.name);
    if (option == nullptr) throw UsageError{what.str() + ": unknown setting"};
    renderer.ScheduleSet(frame, renderer.FindPin(option->pin_label),
                         ResolveValue(renderer, *option, change.value, what.str()));
  }
}

std::vector<std::pair<std::string, std::string>> CurrentValues(const host::Renderer& renderer) {
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& option : PinOptions()) {
    const int32_t pin = renderer.FindPin(option.pin_label);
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

}  // namespace quillmoor::cli
