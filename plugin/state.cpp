#include "plugin/state.h"

#include <charconv>
#include <vector>

namespace quillmoor::plugin {

namespace {

// A value as the state writes it: an item by the command's name for it, a control in the
// shortest text that reads back to the same float.
std::string SettingText(const Parameter& p, float value) {
  if (p.Stepped()) return ItemOptionName(Item(*p.row, static_cast<int32_t>(Held(p, value))));
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// One KEY=VALUE over `values`: false if it names no settable parameter or no value of it.
bool ReadSetting(std::string_view key, std::string_view text, Values& values) {
  const size_t index = IndexOfKey(key);
  if (index == kParameterCount || kParameters[index].read_only) return false;
  const auto value = TextValue(kParameters[index], text);
  if (!value) return false;
  values[index] = *value;
  return true;
}

bool Printable(std::string_view text) {
  for (char c : text) {
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

std::string WriteState(const Values& values) {
  std::string state = std::string(kStateHeader) + " " + std::to_string(kStateVersion) + "\n";
  for (size_t i = 0; i < kParameterCount; ++i) {
    const Parameter& p = kParameters[i];
    if (p.read_only) continue;
    state += std::string(p.key) + "=" + SettingText(p, values[i]) + "\n";
  }
  return state + "end\n";
}

std::optional<Values> ReadState(std::string_view blob) {
  if (blob.empty() || blob.size() > kMaxStateBytes) return std::nullopt;
  std::vector<std::string_view> lines;
  while (!blob.empty()) {
    const size_t end = blob.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // every line ends, "end" too
    std::string_view line = blob.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!Printable(line)) return std::nullopt;
    lines.push_back(line);
    blob.remove_prefix(end + 1);
  }
  // The header and its version.
  if (lines.size() < 2 || lines.back() != "end") return std::nullopt;
  const std::string_view header = lines.front();
  if (header.substr(0, kStateHeader.size()) != kStateHeader ||
      header.size() <= kStateHeader.size() + 1 || header[kStateHeader.size()] != ' ') {
    return std::nullopt;
  }
  const std::string_view version = header.substr(kStateHeader.size() + 1);
  int number = 0;
  const auto [end, error] =
      std::from_chars(version.data(), version.data() + version.size(), number);
  if (error != std::errc() || end != version.data() + version.size() || number < 1) {
    return std::nullopt;
  }

  Values values = DefaultValues();
  for (size_t n = 1; n + 1 < lines.size(); ++n) {
    const std::string_view line = lines[n];
    if (line.empty()) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) return std::nullopt;
    ReadSetting(line.substr(0, equals), line.substr(equals + 1), values);
  }
  return values;
}

}  // namespace quillmoor::plugin
