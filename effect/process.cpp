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

void Module::RunSampleLoop(int32_t start, int32_t count) noexcept {
  if (count <= 0) return;
  const float volume = m_volume[start];
  const float feedback = m_feedback[start];
  const float overdrive = m_overdrive[start];
  const int32_t length = m_delay_length;

  for (int32_t s = start; s < start + count; ++s) {
    m_wet = static_cast<float>(D(volume) * D(m_buffer[m_position]) * D(feedback));
    const float x = static_cast<float>(D(m_input[s]) + D(m_wet));
    if (overdrive > 0.0f) {
      m_wet =
          static_cast<float>(std::tanh(D(m_wet) * D(overdrive) * D(kDrive)) * (1.0 - D(overdrive)));
    }

    switch (m_delay_mode) {
      case kMono:
        m_out_right[s] = m_wet;
        m_out_left[s] = m_wet;
        break;
      case kPingPong:
        m_pan_counter += m_pan_step;
        if (m_pan_counter <= 0) {
          m_pan_step = 1;
          m_pan = 1.0f;
        }
        if (m_pan_counter >= length) {
          m_pan_step = -1;
          m_pan = 0.0f;
        }
        m_out_left[s] = static_cast<float>(D(m_wet) * D(m_pan));
        m_out_right[s] = static_cast<float>((1.0 - D(m_pan)) * D(m_wet));
        break;
      case kPanner:
        m_pan_counter += m_pan_step;
        if (m_pan_counter <= 0) m_pan_step = 1;
        if (m_pan_counter >= length) m_pan_step = -1;
        m_pan = static_cast<float>(static_cast<double>(m_pan_counter) /
                                   static_cast<double>(length) * D(kPannerTotal));
        m_out_left[s] = static_cast<float>(D(m_wet) * D(m_pan));
        m_out_right[s] = static_cast<float>((D(kPannerTotal) - D(m_pan)) * D(m_wet));
        break;
      default:
        break;  // an unlisted routing writes neither output
    }

    m_y2 = m_y1;
    m_y1 = m_y0;
    m_y0 = static_cast<float>(D(m_b2) * D(m_x2) + D(m_b1) * D(m_x1) + D(m_b0) * D(x) -
                              D(m_a2) * D(m_y2) - D(m_a1) * D(m_y1));
    // Two separately rounded steps: the first rounding flushes a tiny m_y0 to exactly 0.
    m_y0 = static_cast<float>(D(m_y0) + D(kAntiDenormal));
    m_y0 = static_cast<float>(D(m_y0) - D(kAntiDenormal));
    m_x2 = m_x1;
    m_x1 = x;

    m_buffer[m_position] = static_cast<float>((D(m_wet) + D(m_y0)) * 0.5);

    switch (m_delay_type) {
      case kNormal:
        m_position = (m_position + 1) % length;
        break;
      case kReverse:
        m_position += m_direction;
        if (m_position < 0) {
          // Only a stale direction of -1 after a "Normal" wrap to 0 gets here: turn at 0 as a
          // reverse pass does, instead of stepping off the line.
          m_position = 1;
          m_direction = 1;
        }
        if (m_position >= length) m_direction = -1;
        if (m_position <= 0) m_direction = 1;
        break;
      default:
        break;  // an unlisted type freezes the position
    }
  }
}
