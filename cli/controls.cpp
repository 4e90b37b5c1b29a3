#include "cli/controls.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace quillmoor::cli {

namespace {

using quillmoor::ControlInfo;
using quillmoor::ControlKind;

bool ParseDouble(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtod(text.c_str(), &end);
  return errno == 0 && *end == '\0' && std::isfinite(*value);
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
    if (host::SampleFromHostUnits(std::strtod(text, nullptr)) == sample) return text;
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
  if (change.name != "tempo" && FindPinOption(change.name) == nullptr) {
    std::vector<std::string> names;
    for (const auto& option : PinOptions()) names.push_back(option.name);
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
  double value = 0.0;
  if (!ParseDouble(text, &value)) throw UsageError{what + ": '" + text + "' is not a number"};
  const double minimum = MinimumOf(*option.control), maximum = MaximumOf(*option.control);
  if (value < minimum || value > maximum) {
    throw UsageError{what + ": " + text + " is outside " + RangeText(minimum) + " to " +
                     RangeText(maximum)};
  }
  return host::SampleFromHostUnits(value);
}

double ResolveTempo(const std::string& text, const std::string& what) {
  double value = 0.0;
  if (!ParseDouble(text, &value)) throw UsageError{what + ": '" + text + "' is not a number"};
  if (value < kTempoMin || value > kTempoMax) {
    throw UsageError{what + ": " + text + " BPM is outside 1 to 1000"};
  }
  return value;
}

int64_t FrameAt(double seconds, float sample_rate) {
  const double frames = std::ceil(seconds * static_cast<double>(sample_rate) - 1e-6);
  // Times past any render's end all come out as one frame, far enough from the end of the
  // integer range that rounding it up to a block start cannot overflow.
  return frames < static_cast<double>(kNeverFrame) ? static_cast<int64_t>(frames) : kNeverFrame;
}

void ApplySettings(const RenderSettings& settings, host::Renderer& renderer) {
  for (const auto& [name, text] : settings.values) {
    const PinOption* option = FindPinOption(name);
    if (option == nullptr) throw UsageError{"unknown setting '" + name + "'"};
    renderer.Set(renderer.FindPin(option->pin_label),
                 ResolveValue(renderer, *option, text, "--" + name));
  }
  if (settings.tempo) renderer.SetTempo(*settings.tempo);
  const float rate = renderer.GetSetup().sample_rate;
  for (const auto& change : settings.changes) {
    std::ostringstream what;
    what << "--at " << change.seconds << " " << change.name << "=" << change.value;
    const int64_t frame = FrameAt(change.seconds, rate);
    if (change.name == "tempo") {
      renderer.ScheduleTempo(frame, ResolveTempo(change.value, what.str()));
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
