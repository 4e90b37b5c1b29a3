// The two yardsticks the module's block routine is measured against in the same run.
#pragma once

#include <cstdint>

namespace quillmoor::bench {

// The recurrence limit: only the serial work of one sample, the low-pass difference equation in
// double precision with its float stores and the two-step anti-denormal rounding, fed from
// `input`. Writes each filter output to `output`; keeps the history in `history` (x1, x2, y1,
// y2, y0).
void RecurrenceLimit(const float* input, float* output, int32_t count, float history[5]);

// One libm tanh per sample on `input` x 10, as the overdrive computes it.
void TanhPerSample(const float* input, float* output, int32_t count);

}  // namespace quillmoor::bench
