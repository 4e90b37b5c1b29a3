// The dry level: the input added to both outputs after the module, in one arithmetic for every
// front end (the LV2 plugin's "Dry" port, the command's --dry), so that they give the same bits.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmoor::host {

// out[i] += dry * in[i], the sum rounded once to float from double. With SSE2, four samples at
// a time in pairs of doubles: the same conversions, product and sum for each sample, so the
// same bits as one at a time.
inline void MixDryInto(double dry, const float* in, float* out, size_t count) noexcept {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128d level = _mm_set1_pd(dry);
  for (; i + 4 <= count; i += 4) {
    const __m128 x = _mm_loadu_ps(in + i), o = _mm_loadu_ps(out + i);
    const __m128 low =
        _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(o), _mm_mul_pd(level, _mm_cvtps_pd(x))));
    const __m128 high = _mm_cvtpd_ps(_mm_add_pd(
        _mm_cvtps_pd(_mm_movehl_ps(o, o)), _mm_mul_pd(level, _mm_cvtps_pd(_mm_movehl_ps(x, x)))));
    _mm_storeu_ps(out + i, _mm_movelh_ps(low, high));
  }
#endif
  for (; i < count; ++i) {
    out[i] = static_cast<float>(static_cast<double>(out[i]) + dry * static_cast<double>(in[i]));
  }
}

// left[i] += dry * in[i] and right[i] += dry * in[i], each sum rounded once to float from
// double. Allocates and waits for nothing; `in`, `left` and `right` are three buffers.
inline void MixDry(float dry, const float* in, float* left, float* right, size_t count) noexcept {
  MixDryInto(static_cast<double>(dry), in, left, count);
  MixDryInto(static_cast<double>(dry), in, right, count);
}

}  // namespace quillmoor::host
