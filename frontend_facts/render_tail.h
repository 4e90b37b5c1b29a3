// The silence a render adds after its input so that the echoes ring out: the command's --tail
// and the page's Tail take the same default and range.
#pragma once

namespace quillmoor {

inline constexpr double kTailDefaultSeconds = 3.0;
inline constexpr double kTailMaxSeconds = 3600.0;
static_assert(0.0 <= kTailDefaultSeconds && kTailDefaultSeconds <= kTailMaxSeconds);

}  // namespace quillmoor
