// The block process routine: parameters once per block, then the sample loop.
//
// The sample loop's steps for sample s, in this order (the comments below refer to them):
//   1. read the line at the position and scale it by "Volume" and "F.Back": the wet sample;
//   2. the filter input x = input + the wet sample, before any overdrive;
//   3. overdrive: with "Overdrive" above 0, a tanh drive of the wet sample;
//   4. routing of the wet sample to the outputs ("Mono", "Ping-Pong", "Panner");
//   5. the low-pass filter on x, after shifting the output history;
//   6. the anti-denormal pair on the filter output y0;
//   7. shifting the input history;
//   8. writing half the sum of the wet sample and y0 back at the position of step 1;
//   9. advancing the position ("Normal" forward, "Reverse" back and forth).
//
// Numerics: every expression is evaluated in double precision from its 32-bit operands and
// rounded to a 32-bit float exactly where a value is stored (a member, the line, an output
// sample, the filter input x). Conversions to integers truncate toward zero. Builds use SSE2
// arithmetic without contraction, so every target produces the same bits. The only rewrites of
// that arithmetic are the exact ones proved beside them (the anti-denormal shortcuts, the fused
// multiply-adds of exact products) and the overdrive's checked tanh, which gives the library's
// float (effect/overdrive.h); the differential test holds the loop to a literal transcription
// bit for bit.
//
// Threads: runs on the host's audio thread. It allocates, releases and waits for nothing, and
// makes exactly one host request (the time information).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "effect/feedback_filter.h"
#include "effect/module.h"
#include "effect/overdrive.h"

namespace quillmoor {

namespace {

// Block-parameter constants. Bounds compared in double are replaced by the same decimal as a
// 32-bit float.
constexpr double kMinDelayTime = 0.0001;
constexpr float kMinDelayTimeStored = 0.0001f;
constexpr float kMaxDelayTime = 1.0f;
constexpr float kSecondsPerUnit = 10.0f;
constexpr float kNoteIndexScale = 18.0f;
constexpr float kSecondsPerMinute = 60.0f;
constexpr float kBeatsPerWhole = 4.0f;

// Sample-loop constants.
constexpr float kPannerTotal = 1.5f;
constexpr float kAntiDenormal = 1e-18f;

constexpr size_t kTempoOffset = 32;

// A float as a double, exactly: every expression is evaluated in double from its float operands.
double Widened(float v) {
  return static_cast<double>(v);
}

}  // namespace

void Module::ProcessBlock(int32_t start, int32_t count) noexcept {
  const auto* time_info = reinterpret_cast<const TimeInfo*>(
      CallHost(HostOpcode::kGetTimeInfo, 0, kTimeInfoRequestFlags));
  ComputeBlockParameters(start, time_info);
  if (m_buffer == nullptr) {
    // Open could not allocate the line: the block is silent.
    for (int32_t s = start; s < start + std::max(count, 0); ++s) {
      m_out_left[s] = 0.0f;
      m_out_right[s] = 0.0f;
    }
    return;
  }
  RunSampleLoop(start, count);
}

int32_t Module::BoundedLength(double samples) const noexcept {
  // Truncation toward zero, bounded to the line: 1 ... C (a NaN gives 1).
  if (!(samples >= 1.0)) return 1;
  if (samples >= static_cast<double>(m_capacity)) return m_capacity;
  return static_cast<int32_t>(samples);
}

void Module::ComputeBlockParameters(int32_t start, const TimeInfo* time_info) noexcept {
  float& delay_time = m_delay_time[start];
  if (!(Widened(delay_time) >= kMinDelayTime)) delay_time = kMinDelayTimeStored;
  if (delay_time > kMaxDelayTime) delay_time = kMaxDelayTime;
  const float d = delay_time;

  const double seconds_length = Widened(kSecondsPerUnit) * Widened(d) * Widened(m_sample_rate);
  if (m_time_mode == kSeconds) {
    m_delay_length = BoundedLength(seconds_length);
  } else if (m_time_mode == kBpm) {
    const auto k = static_cast<int32_t>(Widened(kNoteIndexScale) * Widened(d));
    double tempo = 0.0;
    if (time_info != nullptr) {
      std::memcpy(&tempo, reinterpret_cast<const char*>(time_info) + kTempoOffset, sizeof tempo);
    }
    if (tempo == 0.0 || std::isnan(tempo)) {
      // No tempo (or no time information at all): seconds instead.
      m_delay_length = BoundedLength(seconds_length);
    } else {
      const double samples_per_beat = Widened(kSecondsPerMinute) * Widened(m_sample_rate) / tempo;
      m_delay_length =
          BoundedLength(samples_per_beat * (Widened(kBeatsPerWhole) / Widened(kNoteDivisors[k])));
    }
  }

  const float designed_cutoff = m_cutoff_value, designed_resonance = m_resonance_value;
  m_cutoff_value = HeldFilterControl(m_cutoff[start]);
  m_resonance_value = HeldFilterControl(m_resonance[start]);

  // The design depends on the two held values alone: when neither changed since the last block,
  // the stored terms and coefficients are already this block's. After an open both read 0,
  // which no held value equals, so the first block always designs.
  if (m_cutoff_value == designed_cutoff && m_resonance_value == designed_resonance) return;

  const FeedbackLowPass f = DesignFeedbackLowPass(m_cutoff_value, m_resonance_value);
  m_cos = f.cos_w0;
  m_alpha = f.alpha;
  m_a0 = f.a0;
  m_b0 = f.b0;
  m_b1 = f.b1;
  m_b2 = f.b2;
  m_a1 = f.a1;
  m_a2 = f.a2;
}

// Runtime choice of a variant of the loop for processors with fused multiply-add and AVX2, where
// the compiler offers it.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QUILLMOOR_FMA_VARIANT 1
#else
#define QUILLMOOR_FMA_VARIANT 0
#endif

// The sample loop, specialised once per block for the delay type, the routing and the overdrive.
// The carried state lives in locals for the block and goes back into the module afterwards.
namespace {

enum class Advance { kNormal, kReverse, kFrozen };
enum class Route { kMono, kPingPong, kPanner, kNone };

// What a block fixes: the buffers from the start offset on, the block-rate controls and the
// filter coefficients, widened to double once (exactly).
struct BlockConstants {
  const float* input;
  float* out_left;
  float* out_right;
  float* line;
  int32_t count;
  int32_t length;
  double gain;  // "Volume" times "F.Back", exactly
  float overdrive;
  struct {
    double b0, b1, b2, a1, a2;
  } c;
};

// What one sample hands to the next.
struct LoopState {
  int32_t position, direction, pan_counter, pan_step;
  float pan, wet, x1, x2, y1, y2, y0;
  double right_gain;  // "Ping-Pong": the right side's gain 1 - pan (in double), kept beside the pan
};

// Step 6's shortcuts. Above this magnitude the anti-denormal pair (y0 + c, then - c, each
// rounded to a float) gives y0 back unchanged, so it can be skipped. Proof: each of the two is an
// addition of two floats whose exact result, rounded once to double and then to float, is the
// correctly rounded float sum (double carries more than 2 x 24 + 2 bits). That sum is y0 itself
// when |c| is below a quarter of ulp(y0) (a quarter, not a half: below a power of two the gap to
// the next float down is half an ulp). For |y0| >= 2^-30, ulp(y0) >= 2^-53 and
// ulp(y0) / 4 >= 2^-55, far above c = 1e-18 (about 2^-59.8). Infinities pass the test and are
// unchanged by the pair too; NaNs fail it and take the pair as written. The test is false only in
// silence or a fading tail, where it stays false: well predicted both ways.
constexpr float kAntiDenormalSkip = 0x1p-30f;
// Below this magnitude the pair gives exactly +0: c = 1e-18 lies in [2^-60, 2^-59), where floats
// are 2^-83 apart, so c + y0 rounds to c itself for |y0| < 2^-84, and c - c is +0 (for y0 = -0
// too). A fading tail lives here: setting 0 directly takes the pair's latency off the chain.
constexpr float kAntiDenormalFlush = 0x1p-85f;

// The difference equation of step 5, ((b2 x2 + b1 x1) + b0 x) - a2 y2 - a1 y1, in double. Every
// product is of two floats, so it is exact in double (24 + 24 significant bits, and no float
// pair can overflow or underflow a double), and the running sum is rounded once per added term.
// A fused multiply-add rounds exactly that sum once too: with kFma each term is one instruction,
// the same bits, and the serial chain from y1 to y0 is a multiply shorter.
template <bool kFma>
[[gnu::always_inline]] inline double Filter(const decltype(BlockConstants::c)& c, float x, float x1,
                                            float x2, float y1, float y2) {
  if constexpr (kFma) {
    double sum = c.b2 * Widened(x2);
    sum = __builtin_fma(c.b1, Widened(x1), sum);
    sum = __builtin_fma(c.b0, Widened(x), sum);
    sum = __builtin_fma(-c.a2, Widened(y2), sum);
    return __builtin_fma(-c.a1, Widened(y1), sum);
  } else {
    return c.b2 * Widened(x2) + c.b1 * Widened(x1) + c.b0 * Widened(x) - c.a2 * Widened(y2) -
           c.a1 * Widened(y1);
  }
}

// Step 1: the line sample scaled by "Volume" and "F.Back", (volume * line) * feedback in double.
// A product of two floats is exact in double, so that is the exact product of the three rounded
// once (three floats' product neither overflows nor underflows a double); so is line * (volume *
// feedback), the same bits with one multiply per sample instead of two.
[[gnu::always_inline]] inline float Scaled(const BlockConstants& k, float line_sample) {
  return static_cast<float>(Widened(line_sample) * k.gain);
}

// Steps 2 and 4 to 8 of sample s: `scaled` is the wet sample before the overdrive (the filter's
// share), `wet` after it (the outputs' and the line's); the line is rewritten at `at`.
template <Route kRoute, bool kFma>
[[gnu::always_inline]] inline void Emit(const BlockConstants& k, LoopState& st, int32_t s,
                                        int32_t at, float scaled, float wet) {
  // Step 2.
  const float x = static_cast<float>(Widened(k.input[s]) + Widened(scaled));
  st.wet = wet;

  // Step 4.
  if constexpr (kRoute == Route::kMono) {
    k.out_right[s] = wet;
    k.out_left[s] = wet;
  } else if constexpr (kRoute == Route::kPingPong) {
    st.pan_counter += st.pan_step;
    // The turns at both ends, once per pass: the pan and the right side's gain change only there.
    if (st.pan_counter <= 0) [[unlikely]] {
      st.pan_step = 1;
      st.pan = 1.0f;
      st.right_gain = 0.0;
    }
    if (st.pan_counter >= k.length) [[unlikely]] {
      st.pan_step = -1;
      st.pan = 0.0f;
      st.right_gain = 1.0;
    }
    k.out_left[s] = static_cast<float>(Widened(wet) * Widened(st.pan));
    k.out_right[s] = static_cast<float>(st.right_gain * Widened(wet));
  } else if constexpr (kRoute == Route::kPanner) {
    st.pan_counter += st.pan_step;
    if (st.pan_counter <= 0) st.pan_step = 1;
    if (st.pan_counter >= k.length) st.pan_step = -1;
    st.pan = static_cast<float>(static_cast<double>(st.pan_counter) /
                                static_cast<double>(k.length) * Widened(kPannerTotal));
    k.out_left[s] = static_cast<float>(Widened(wet) * Widened(st.pan));
    k.out_right[s] = static_cast<float>((Widened(kPannerTotal) - Widened(st.pan)) * Widened(wet));
  }  // Route::kNone writes neither output

  // Step 5.
  st.y2 = st.y1;
  st.y1 = st.y0;
  float y0 = static_cast<float>(Filter<kFma>(k.c, x, st.x1, st.x2, st.y1, st.y2));
  // Step 6.
  if (!(std::fabs(y0) >= kAntiDenormalSkip)) {
    if (std::fabs(y0) < kAntiDenormalFlush) {
      y0 = 0.0f;
    } else {
      // Two separately rounded steps: the first rounding flushes a tiny y0 to exactly 0.
      y0 = static_cast<float>(Widened(y0) + Widened(kAntiDenormal));
      y0 = static_cast<float>(Widened(y0) - Widened(kAntiDenormal));
    }
  }
  st.y0 = y0;
  // Step 7.
  st.x2 = st.x1;
  st.x1 = x;
  // Step 8. With kFma as wet * 0.5 + y0 * 0.5 in one rounding, the same bits: halving is exact
  // (a sum of two floats is 0 or at least 2^-149 in size, far above double's subnormals), and
  // rounding commutes with it, so fl(fl(wet + y0) * 0.5) = fl(wet * 0.5 + y0 * 0.5).
  if constexpr (kFma) {
    k.line[at] = static_cast<float>(__builtin_fma(Widened(wet), 0.5, Widened(y0) * 0.5));
  } else {
    k.line[at] = static_cast<float>((Widened(wet) + Widened(y0)) * 0.5);
  }
}

// Step 9: the position of the next sample.
template <Advance kAdvance>
[[gnu::always_inline]] inline void Step(int32_t length, int32_t& position, int32_t& direction) {
  if constexpr (kAdvance == Advance::kNormal) {
    // (position + 1) mod length, without a division while the position is in range; a
    // position left beyond a shrunken length takes the exact remainder once.
    int32_t next = position + 1;
    if (next >= length) next = next == length ? 0 : next % length;
    position = next;
  } else if constexpr (kAdvance == Advance::kReverse) {
    position += direction;
    if (position < 0) {
      // Only a stale direction of -1 after a "Normal" wrap to 0 gets here: turn at 0 as a
      // reverse pass does, instead of stepping off the line.
      position = 1;
      direction = 1;
    }
    if (position >= length) direction = -1;
    if (position <= 0) direction = 1;
  }  // Advance::kFrozen: an unlisted type keeps the position
}

template <Advance kAdvance, Route kRoute, bool kFma>
[[gnu::always_inline]] inline void PlainLoop(const BlockConstants& block, LoopState& st) noexcept {
  // Copies, so that no store through the buffers can be taken to change them.
  const BlockConstants k = block;
  LoopState local = st;
  for (int32_t s = 0; s < k.count; ++s) {
    const float scaled = Scaled(k, k.line[local.position]);
    Emit<kRoute, kFma>(k, local, s, local.position, scaled, scaled);
    Step<kAdvance>(k.length, local.position, local.direction);
  }
  st = local;
}

// How many samples from here on read line positions that no earlier sample of the run has
// rewritten: their line samples can all be read, and overdriven, ahead of the run.
template <Advance kAdvance>
int32_t FreshRun(int32_t length, int32_t position, int32_t direction) {
  if constexpr (kAdvance == Advance::kNormal) {
    return length;  // positions climb and wrap: a full turn of the line
  } else if constexpr (kAdvance == Advance::kReverse) {
    // Up to the turn and one past it (the turn's sample is L, or 0), then the way back revisits.
    if (direction > 0) return std::max(length - position, 1) + 1;
    return std::max(position, 0) + 1;
  } else {
    return 1;  // the position never moves
  }
}

// With the overdrive, the tanh of step 3 dominates. A run of line samples is read ahead of the
// filter and driven four at a time (effect/overdrive.h), each group of four while the filter
// works through the group before it: the two chains are independent, so the processor overlaps
// the drive's arithmetic with the filter's serial latency. The run only reads line samples that
// it does not itself rewrite, so every value is the one the plain order computes.
template <Advance kAdvance, Route kRoute, bool kFma>
[[gnu::always_inline]] inline void DrivenLoop(const BlockConstants& block, LoopState& st) noexcept {
  const BlockConstants k = block;
  constexpr int32_t kRun = kDriveRun, kGroup = kDriveGroup;
  const drive::DriveConstants drive = drive::MakeDriveConstants(k.overdrive);
  LoopState local = st;
  for (int32_t s = 0; s < k.count;) {
    const int32_t n = std::min(
        {kRun, k.count - s, FreshRun<kAdvance>(k.length, local.position, local.direction)});
    int32_t at[kRun];
    float scaled[kRun], wet[kRun];
#if !defined(__wasm__)
    if (n == kGroup) {
      // A run of one group, as a short line gives: each run reads what the last one wrote, so
      // its samples go from the line through the drive to the outputs in registers, none of
      // them waiting in memory on that chain. (Not in wasm: there the engine's code for the
      // whole block routine, the loops without overdrive too, ran twice as slow with it.)
      auto gather = [&](int32_t i) {
        at[i] = local.position;
        const float v = Scaled(k, k.line[local.position]);
        Step<kAdvance>(k.length, local.position, local.direction);
        return v;
      };
      const float v0 = gather(0), v1 = gather(1), v2 = gather(2), v3 = gather(3);
      drive::Floats driven;
      DriveFour<kFma>(drive, v0, v1, v2, v3, &driven);
      Emit<kRoute, kFma>(k, local, s, at[0], v0, driven[0]);
      Emit<kRoute, kFma>(k, local, s + 1, at[1], v1, driven[1]);
      Emit<kRoute, kFma>(k, local, s + 2, at[2], v2, driven[2]);
      Emit<kRoute, kFma>(k, local, s + 3, at[3], v3, driven[3]);
      s += kGroup;
      continue;
    }
#endif
    for (int32_t i = 0; i < n; ++i) {
      at[i] = local.position;
      scaled[i] = Scaled(k, k.line[local.position]);
      Step<kAdvance>(k.length, local.position, local.direction);
    }
    const int32_t groups = (n + kGroup - 1) / kGroup;
#if defined(__wasm__)
    // In wasm, the run's groups all first and then the filter: the engine keeps more of the
    // drive's constants in registers than when the two interleave, and the two-lane drive, not
    // the filter's latency, sets the pace there. Always all the groups a run can hold, the rest
    // padding (zeros, which pass the check): a fixed count, which the compiler unrolls into
    // straight code. The same values either way.
    for (int32_t i = n; i < kRun; ++i) scaled[i] = 0.0f;
    for (int32_t g = 0; g < kRun; g += kGroup)
      DriveGroup(drive, scaled + g, wet + g, std::clamp(n - g, 0, kGroup));
    for (int32_t i = 0; i < n; ++i) Emit<kRoute, kFma>(k, local, s + i, at[i], scaled[i], wet[i]);
    s += n;
    continue;
#endif
    for (int32_t i = n; i < groups * kGroup; ++i) scaled[i] = 0.0f;  // the last group's padding
    DriveGroup<kFma>(drive, scaled, wet, std::min(n, kGroup));
    for (int32_t g = 0; g < groups; ++g) {
      const int32_t next = (g + 1) * kGroup;
      if (next < n) DriveGroup<kFma>(drive, scaled + next, wet + next, std::min(n - next, kGroup));
      for (int32_t i = g * kGroup; i < std::min(n, next); ++i) {
        Emit<kRoute, kFma>(k, local, s + i, at[i], scaled[i], wet[i]);
      }
    }
    s += n;
  }
  st = local;
}

template <Advance kAdvance, Route kRoute, bool kFma>
[[gnu::always_inline]] inline void SampleLoopBody(const BlockConstants& k, LoopState& st) noexcept {
  if (k.overdrive > 0.0f) {  // a NaN is not
    DrivenLoop<kAdvance, kRoute, kFma>(k, st);
  } else {
    PlainLoop<kAdvance, kRoute, kFma>(k, st);
  }
}

#if QUILLMOOR_FMA_VARIANT
// The same loops compiled for processors with fused multiply-add and AVX2 (the overdrive's four
// lanes in one register), chosen at run time: the build itself targets the architecture's
// baseline.
template <Advance kAdvance, Route kRoute>
[[gnu::target("avx2,fma")]] void SampleLoopFma(const BlockConstants& k, LoopState& st) noexcept {
  SampleLoopBody<kAdvance, kRoute, true>(k, st);
}

bool DetectFma() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
}
// Read once when the library loads, so a block never waits for the detection.
const bool g_has_fma = DetectFma();
bool g_use_fma = g_has_fma;
#endif

template <Advance kAdvance, Route kRoute>
void SampleLoop(const BlockConstants& k, LoopState& st) noexcept {
#if QUILLMOOR_FMA_VARIANT
  if (g_use_fma) return SampleLoopFma<kAdvance, kRoute>(k, st);
#endif
  SampleLoopBody<kAdvance, kRoute, false>(k, st);
}

template <Advance kAdvance>
void RunWithAdvance(const BlockConstants& k, LoopState& st, int16_t mode) noexcept {
  switch (mode) {
    case kMono:
      return SampleLoop<kAdvance, Route::kMono>(k, st);
    case kPingPong:
      return SampleLoop<kAdvance, Route::kPingPong>(k, st);
    case kPanner:
      return SampleLoop<kAdvance, Route::kPanner>(k, st);
    default:
      return SampleLoop<kAdvance, Route::kNone>(k, st);
  }
}

void RunLoop(const BlockConstants& k, LoopState& st, int16_t type, int16_t mode) noexcept {
  switch (type) {
    case kNormal:
      return RunWithAdvance<Advance::kNormal>(k, st, mode);
    case kReverse:
      return RunWithAdvance<Advance::kReverse>(k, st, mode);
    default:
      return RunWithAdvance<Advance::kFrozen>(k, st, mode);
  }
}

}  // namespace

bool Module::UseFusedLoops(bool wanted) noexcept {
#if QUILLMOOR_FMA_VARIANT
  g_use_fma = wanted && g_has_fma;
  return g_use_fma;
#else
  (void)wanted;
  return false;
#endif
}

void Module::RunSampleLoop(int32_t start, int32_t count) noexcept {
  if (count <= 0) return;
  const BlockConstants k{
      m_input + start,
      m_out_left + start,
      m_out_right + start,
      m_buffer,
      count,
      m_delay_length,
      Widened(m_volume[start]) * Widened(m_feedback[start]),
      m_overdrive[start],
      {Widened(m_b0), Widened(m_b1), Widened(m_b2), Widened(m_a1), Widened(m_a2)}};
  LoopState state{m_position, m_direction, m_pan_counter, m_pan_step, m_pan, m_wet,
                  m_x1,       m_x2,        m_y1,          m_y2,       m_y0,  1.0 - Widened(m_pan)};
  // Everything a sample would test is fixed for the block: choose the loop once.
  RunLoop(k, state, m_delay_type, m_delay_mode);
  m_position = state.position;
  m_direction = state.direction;
  m_pan_counter = state.pan_counter;
  m_pan_step = state.pan_step;
  m_pan = state.pan;
  m_wet = state.wet;
  m_x1 = state.x1;
  m_x2 = state.x2;
  m_y1 = state.y1;
  m_y2 = state.y2;
  m_y0 = state.y0;
}

}  // namespace quillmoor
