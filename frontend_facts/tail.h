// How long a render goes on after its input has ended, so that the echoes can die away: the
// command's --tail, and what a front end that renders a file offers.
#pragma once

namespace quillmoor {

inline constexpr double kDefaultTailSeconds = 3.0;
inline constexpr double kMaxTailSeconds = 3600.0;

}  // namespace quillmoor
