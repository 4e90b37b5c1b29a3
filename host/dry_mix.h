// The dry level: the input added to both outputs after the module, in one arithmetic for every
// front end (the LV2 plugin's "Dry" port, the command's --dry), so that they give the same bits.
#pragma once

#include <cstddef>

namespace quillmoor::host {

// left[i] += dry * in[i] and right[i] += dry * in[i], each sum rounded once to float from
// double. Allocates and waits for nothing; `in` may not alias `left` or `right`.
inline void MixDry(float dry, const float* in, float* left, float* right, size_t count) noexcept {
  for (size_t i = 0; i < count; ++i) {
    const double mixed = static_cast<double>(dry) * static_cast<double>(in[i]);
    left[i] = static_cast<float>(static_cast<double>(left[i]) + mixed);
    right[i] = static_cast<float>(static_cast<double>(right[i]) + mixed);
  }
}

}  // namespace quillmoor::host
