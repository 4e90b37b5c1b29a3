// The block process routine: parameters once per block, then the sample loop.
//
// Numerics: every expression is evaluated in double precision from its 32-bit operands and
// rounded to a 32-bit float exactly where a value is stored (a member, the line, an output
// sample, the filter input x). Conversions to integers truncate toward zero. Builds use SSE2
// arithmetic without contraction, so every target produces the same bits.
//
// Threads: runs on the host's audio thread. It allocates, releases and waits for nothing, and
// makes exactly one host request (the time information).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "effect/module.h"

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
constexpr double kMaxFilterControl = 0.99;
constexpr float kMaxFilterControlStored = 0.99f;
constexpr double kMinFilterControl = 0.01;
constexpr float kMinFilterControlStored = 0.01f;
constexpr float kHalfTurn = 3.141592f;  // the decimal, slightly below pi
constexpr double kResonanceOffset = 0.001;
constexpr float kResonanceScale = 3.5f;

// Sample-loop constants.
constexpr float kDrive = 10.0f;
constexpr float kPannerTotal = 1.5f;
constexpr float kAntiDenormal = 1e-18f;

constexpr size_t kTempoOffset = 32;

double D(float v) {
  return static_cast<double>(v);
}

}  // namespace

void Module::ProcessBlock(int32_t start, int32_t count) noexcept {
  const auto* time_info = reinterpret_cast<const TimeInfo*>(
      CallHost(HostOpcode::GetTimeInfo, 0, kTimeInfoRequestFlags));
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
  if (!(D(delay_time) >= kMinDelayTime)) delay_time = kMinDelayTimeStored;
  if (delay_time > kMaxDelayTime) delay_time = kMaxDelayTime;
  const float d = delay_time;

  const double seconds_length = D(kSecondsPerUnit) * D(d) * D(m_sample_rate);
  if (m_time_mode == kSeconds) {
    m_delay_length = BoundedLength(seconds_length);
  } else if (m_time_mode == kBpm) {
    const auto k = static_cast<int32_t>(D(kNoteIndexScale) * D(d));
    double tempo = 0.0;
    if (time_info != nullptr) {
      std::memcpy(&tempo, reinterpret_cast<const char*>(time_info) + kTempoOffset, sizeof tempo);
    }
    if (tempo == 0.0 || std::isnan(tempo)) {
      // No tempo (or no time information at all): seconds instead.
      m_delay_length = BoundedLength(seconds_length);
    } else {
      const double samples_per_beat = D(kSecondsPerMinute) * D(m_sample_rate) / tempo;
      m_delay_length = BoundedLength(samples_per_beat * (D(kBeatsPerWhole) / D(m_note_divisor[k])));
    }
  }

  m_cutoff_value = m_cutoff[start];
  if (D(m_cutoff_value) > kMaxFilterControl) m_cutoff_value = kMaxFilterControlStored;
  if (!(D(m_cutoff_value) >= kMinFilterControl)) m_cutoff_value = kMinFilterControlStored;
  m_resonance_value = m_resonance[start];
  if (D(m_resonance_value) > kMaxFilterControl) m_resonance_value = kMaxFilterControlStored;
  if (!(D(m_resonance_value) >= kMinFilterControl)) m_resonance_value = kMinFilterControlStored;

  const double w = (kMaxFilterControl * D(m_cutoff_value) + kMinFilterControl) * D(kHalfTurn);
  m_cos = static_cast<float>(std::cos(w));
  m_alpha = static_cast<float>(std::sin(w) /
                               ((D(m_resonance_value) + kResonanceOffset) * D(kResonanceScale)));
  m_a0 = static_cast<float>(1.0 + D(m_alpha));
  m_b0 = static_cast<float>((1.0 - D(m_cos)) / (2.0 * D(m_a0)));
  m_b1 = static_cast<float>((1.0 - D(m_cos)) / D(m_a0));
  m_b2 = m_b0;
  m_a1 = static_cast<float>((-2.0 * D(m_cos)) / D(m_a0));
  m_a2 = static_cast<float>((1.0 - D(m_alpha)) / D(m_a0));
}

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
  double volume, feedback;
  float overdrive;
  struct {
    double b0, b1, b2, a1, a2;
  } c;
};

// What one sample hands to the next.
struct LoopState {
  int32_t position, direction, pan_counter, pan_step;
  float pan, wet, x1, x2, y1, y2, y0;
};

// Above this magnitude the anti-denormal pair (y0 + c, then - c, each rounded to a float) gives
// y0 back unchanged, so it can be skipped. Proof: each step is an addition of two floats whose
// exact result, rounded once to double and then to float, is the correctly rounded float sum
// (double carries more than 2 x 24 + 2 bits). That sum is y0 itself when |c| is below a quarter
// of ulp(y0) (a quarter, not a half: below a power of two the gap to the next float down is half
// an ulp). For |y0| >= 2^-30, ulp(y0) >= 2^-53 and ulp(y0) / 4 >= 2^-55, far above
// c = 1e-18 (about 2^-59.8). Infinities pass the test and are unchanged by the pair too; NaNs
// fail it and take the pair as written. The test is false only in silence or a fading tail,
// where it stays false: well predicted both ways.
constexpr float kAntiDenormalSkip = 0x1p-30f;

template <Advance kAdvance, Route kRoute, bool kOverdrive>
void SampleLoop(const BlockConstants& k, LoopState& st) noexcept {
  const float* const input = k.input;
  float* const out_left = k.out_left;
  float* const out_right = k.out_right;
  float* const line = k.line;
  const int32_t length = k.length;
  const double volume = k.volume, feedback = k.feedback;
  const double overdrive = D(k.overdrive), drive_gain = 1.0 - D(k.overdrive);
  const double b0 = k.c.b0, b1 = k.c.b1, b2 = k.c.b2, a1 = k.c.a1, a2 = k.c.a2;
  int32_t position = st.position, direction = st.direction;
  int32_t pan_counter = st.pan_counter, pan_step = st.pan_step;
  float pan = st.pan, wet = st.wet;
  float x1 = st.x1, x2 = st.x2, y1 = st.y1, y2 = st.y2, y0 = st.y0;

  for (int32_t s = 0; s < k.count; ++s) {
    wet = static_cast<float>(volume * D(line[position]) * feedback);
    const float x = static_cast<float>(D(input[s]) + D(wet));
    if constexpr (kOverdrive) {
      wet = static_cast<float>(std::tanh(D(wet) * overdrive * D(kDrive)) * drive_gain);
    }

    if constexpr (kRoute == Route::kMono) {
      out_right[s] = wet;
      out_left[s] = wet;
    } else if constexpr (kRoute == Route::kPingPong) {
      pan_counter += pan_step;
      if (pan_counter <= 0) {
        pan_step = 1;
        pan = 1.0f;
      }
      if (pan_counter >= length) {
        pan_step = -1;
        pan = 0.0f;
      }
      out_left[s] = static_cast<float>(D(wet) * D(pan));
      out_right[s] = static_cast<float>((1.0 - D(pan)) * D(wet));
    } else if constexpr (kRoute == Route::kPanner) {
      pan_counter += pan_step;
      if (pan_counter <= 0) pan_step = 1;
      if (pan_counter >= length) pan_step = -1;
      pan = static_cast<float>(static_cast<double>(pan_counter) / static_cast<double>(length) *
                               D(kPannerTotal));
      out_left[s] = static_cast<float>(D(wet) * D(pan));
      out_right[s] = static_cast<float>((D(kPannerTotal) - D(pan)) * D(wet));
    }  // Route::kNone writes neither output

    y2 = y1;
    y1 = y0;
    y0 = static_cast<float>(b2 * D(x2) + b1 * D(x1) + b0 * D(x) - a2 * D(y2) - a1 * D(y1));
    if (!(std::fabs(y0) >= kAntiDenormalSkip)) {
      // Two separately rounded steps: the first rounding flushes a tiny y0 to exactly 0.
      y0 = static_cast<float>(D(y0) + D(kAntiDenormal));
      y0 = static_cast<float>(D(y0) - D(kAntiDenormal));
    }
    x2 = x1;
    x1 = x;

    line[position] = static_cast<float>((D(wet) + D(y0)) * 0.5);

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

  st = {position, direction, pan_counter, pan_step, pan, wet, x1, x2, y1, y2, y0};
}

template <bool kOverdrive, Advance kAdvance>
void RunWithAdvance(const BlockConstants& k, LoopState& st, int16_t mode) noexcept {
  switch (mode) {
    case Module::kMono:
      return SampleLoop<kAdvance, Route::kMono, kOverdrive>(k, st);
    case Module::kPingPong:
      return SampleLoop<kAdvance, Route::kPingPong, kOverdrive>(k, st);
    case Module::kPanner:
      return SampleLoop<kAdvance, Route::kPanner, kOverdrive>(k, st);
    default:
      return SampleLoop<kAdvance, Route::kNone, kOverdrive>(k, st);
  }
}

template <bool kOverdrive>
void RunWithOverdrive(const BlockConstants& k, LoopState& st, int16_t type, int16_t mode) noexcept {
  switch (type) {
    case Module::kNormal:
      return RunWithAdvance<kOverdrive, Advance::kNormal>(k, st, mode);
    case Module::kReverse:
      return RunWithAdvance<kOverdrive, Advance::kReverse>(k, st, mode);
    default:
      return RunWithAdvance<kOverdrive, Advance::kFrozen>(k, st, mode);
  }
}

}  // namespace

void Module::RunSampleLoop(int32_t start, int32_t count) noexcept {
  if (count <= 0) return;
  const BlockConstants k{m_input + start,
                         m_out_left + start,
                         m_out_right + start,
                         m_buffer,
                         count,
                         m_delay_length,
                         D(m_volume[start]),
                         D(m_feedback[start]),
                         m_overdrive[start],
                         {D(m_b0), D(m_b1), D(m_b2), D(m_a1), D(m_a2)}};
  LoopState state{m_position, m_direction, m_pan_counter, m_pan_step, m_pan, m_wet,
                  m_x1,       m_x2,        m_y1,          m_y2,       m_y0};
  // Everything a sample would test is fixed for the block: choose the loop once.
  const bool overdrive = k.overdrive > 0.0f;  // a NaN is not
  if (overdrive) {
    RunWithOverdrive<true>(k, state, m_delay_type, m_delay_mode);
  } else {
    RunWithOverdrive<false>(k, state, m_delay_type, m_delay_mode);
  }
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
