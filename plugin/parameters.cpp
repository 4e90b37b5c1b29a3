#include "plugin/parameters.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace quillmoor::plugin {

namespace {

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The whole text as a number, or nullopt.
std::optional<double> Number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The item of a list (or the Note) named by `text`: its name in any case, or the command's
// option name for it.
std::optional<int32_t> ItemNamed(const ControlInfo& row, std::string_view text) {
  for (int32_t i = 0; i < ItemCount(row); ++i) {
    const std::string_view item = Item(row, i);
    if (SameLetters(text, item) || SameLetters(text, ItemOptionName(item))) return i;
  }
  return std::nullopt;
}

// A number for a host's display: at most three decimals, no trailing zeros.
std::string Decimal(double value) {
  char text[48];
  const int written = std::snprintf(text, sizeof text, "%.3f", value);
  size_t size = written > 0 ? std::min(static_cast<size_t>(written), sizeof text - 1) : 0;
  while (size > 0 && text[size - 1] == '0') --size;
  if (size > 0 && text[size - 1] == '.') --size;
  const std::string_view number(text, size);
  return number == "-0" || number.empty() ? std::string("0") : std::string(number);
}

// The note value (0 ... 18) that a D.Time in host units selects in the BPM time mode, as the
// module reads it: the whole part of 18 times the sample value.
int32_t NoteOfDelayTime(float d_time) {
  const double sample = static_cast<double>(host::SampleFromHostValue(d_time));
  const auto k = static_cast<int32_t>(sample * (kNoteValueCount - 1));
  return k < 0 ? 0 : k > kNoteValueCount - 1 ? kNoteValueCount - 1 : k;
}

}  // namespace

Values DefaultValues() {
  Values values{};
  for (size_t i = 0; i < kParameterCount; ++i) {
    values[i] = static_cast<float>(kParameters[i].default_value);
  }
  return values;
}

float Held(const Parameter& p, double value) {
  if (std::isnan(value)) return static_cast<float>(p.default_value);
  if (value < p.minimum) value = p.minimum;
  if (value > p.maximum) value = p.maximum;
  if (p.Stepped()) value = std::round(value);
  return static_cast<float>(value);
}

double ToNormalized(const Parameter& p, double plain) {
  const double held = Held(p, plain);
  return p.maximum > p.minimum ? (held - p.minimum) / (p.maximum - p.minimum) : 0.0;
}

float FromNormalized(const Parameter& p, double normalized) {
  if (std::isnan(normalized)) return static_cast<float>(p.default_value);
  normalized = normalized < 0.0 ? 0.0 : normalized > 1.0 ? 1.0 : normalized;
  if (p.Stepped()) return Held(p, p.minimum + std::round(normalized * p.steps));
  return Held(p, p.minimum + normalized * (p.maximum - p.minimum));
}

std::string ValueText(const Parameter& p, double value, int32_t time_mode) {
  const float held = Held(p, value);
  if (p.Stepped()) return std::string(Item(*p.row, static_cast<int32_t>(held)));
  if (p.target == Target::kPin && p.pin == kDelayTime && time_mode == kBpm) {
    return std::string(Item(kNoteValue, NoteOfDelayTime(held) + 1));
  }
  if (p.row->integer) return Decimal(std::floor(held));
  std::string text = Decimal(held);
  if (p.Unit() != nullptr) text += std::string(" ") + p.Unit();
  return text;
}

std::optional<float> TextValue(const Parameter& p, std::string_view text) {
  text = Trimmed(text);
  if (p.Stepped()) {
    if (const auto item = ItemNamed(*p.row, text)) return static_cast<float>(*item);
  } else if (p.target == Target::kPin && p.pin == kDelayTime) {
    // "from D.Time" (item 0) names no note.
    if (const auto item = ItemNamed(kNoteValue, text); item && *item > 0) {
      return static_cast<float>(host::HostUnitsFromSample(NoteDelayTime(*item - 1)));
    }
  }
  if (p.Unit() != nullptr) {
    const std::string_view unit = p.Unit();
    if (text.size() > unit.size() && text.substr(text.size() - unit.size()) == unit) {
      text = Trimmed(text.substr(0, text.size() - unit.size()));
    }
  }
  const auto number = Number(text);
  if (!number || std::isnan(*number)) return std::nullopt;
  if (*number < p.minimum || *number > p.maximum || p.Stepped()) return Held(p, *number);
  // Within the range: the text read into a float, as a host holds it, not the double rounded
  // again (the two differ for some texts).
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  float value = 0.0f;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    value = static_cast<float>(*number);  // too small for a float: its nearest
  }
  return Held(p, value);
}

void Apply(const Parameter& p, float value, realtime::LiveEffect& effect) noexcept {
  switch (p.target) {
    case Target::kPin:
      effect.SetControl(p.pin, value);
      break;
    case Target::kDry:
      effect.SetDry(value);
      break;
    case Target::kNote:
      effect.SetNote(value);
      break;
    case Target::kDelay:
    case Target::kRecoveries:
      break;
  }
}

void ApplyAll(const Values& values, realtime::LiveEffect& effect) noexcept {
  for (size_t i = 0; i < kParameterCount; ++i) Apply(kParameters[i], values[i], effect);
}

float Readout(const Parameter& p, const realtime::LiveEffect& effect) noexcept {
  if (p.target == Target::kDelay) return effect.DelaySeconds();
  if (p.target == Target::kRecoveries) return static_cast<float>(effect.Recoveries());
  return 0.0f;
}

}  // namespace quillmoor::plugin
