// The plugin's presets: the command's demo settings, then those only a plugin needs, in the
// same NAME=VALUE syntax (the names of the ports' options; unnamed ports keep their defaults).
#pragma once

#include <iterator>
#include <vector>

#include "cli/demo_settings.h"

namespace quillmoor::lv2 {

inline constexpr cli::DemoSetting kPluginPresets[] = {
    // On a send the track carries the dry signal already.
    {"wet-only", "Wet only (for a send)", "dry=0"},
};

inline std::vector<cli::DemoSetting> AllPresets() {
  std::vector<cli::DemoSetting> all(std::begin(cli::kDemoSettings), std::end(cli::kDemoSettings));
  all.insert(all.end(), std::begin(kPluginPresets), std::end(kPluginPresets));
  return all;
}

}  // namespace quillmoor::lv2
