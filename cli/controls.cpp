#include "cli/controls.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace quillmoor::cli {

namespace {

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

}  // namespace

const std::vector<PinOption>& PinOptions() {
  static const std::vector<PinOption> options = {
      {"time", "D.Time", false,
       "Delay time, 0 to 10. In the seconds time mode it is seconds (the module's minimum is "
       "0.001 s); in the bpm mode it picks one of 19 note values of the tempo (see below)"},
      {"feedback", "F.Back", false,
       "Feedback, 0 to 10: the share of each repeat fed back into the line (10 = all of it)"},
      {"cutoff", "Cutoff", false,
       "Corner of the feedback low-pass, 0 to 10: from 2 % to 99 % of half the sample rate "
       "(the module holds it within 0.1 to 9.9)"},
      {"resonance", "Resonance", false,
       "Resonance of the feedback low-pass, 0 to 10: Q from about 0.02 to 1.73 (held within "
       "0.1 to 9.9)"},
      {"volume", "Volume", false,
       "Level of the delayed signal, 0 to 10 (10 = unity); it scales the feedback too"},
      {"overdrive", "Overdrive", false,
       "Hyperbolic-tangent drive of the delayed signal, 0 to 10 (0 = off; the output level "
       "falls as the drive rises and 10 silences it)"},
      {"delay-type", "Delay Type", true, "Playback direction of the line"},
      {"delay-mode", "Delay Mode", true, "Routing of the delayed signal to the two outputs"},
      {"time-mode", "Time Mode", true, "What --time means: seconds, or a note value of --tempo"},
  };
  return options;
}

const PinOption* FindPinOption(std::string_view name) {
  for (const auto& option : PinOptions()) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

std::string ItemOptionName(std::string_view item) {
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
  if (value < kControlMin || value > kControlMax) {
    throw UsageError{what + ": " + text + " is outside 0 to 10"};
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
  const double frames = seconds * static_cast<double>(sample_rate);
  return static_cast<int64_t>(std::ceil(frames - 1e-6));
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
