// The literal loop: each step as the behaviour reads, nothing decided ahead of its sample.
//
// Numerics: every expression is evaluated in double precision from its 32-bit operands and
// rounded to a 32-bit float exactly where a value is stored (the state, the line, an output
// sample, the filter input x). Conversions to integers truncate toward zero.
#include "tests/literal_loop.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace quillmoor::reference {

namespace {

// The delay is 4 / divisor beats: 4 gives one beat, 3 gives 1.333. The delay time picks an entry
// by index, so the order matters.
constexpr float kNoteDivisors[kNoteValues] = {
    1.0f,  2.0f,  4.0f,  8.0f,   16.0f,  32.0f,  64.0f,   3.0f,    6.0f,    12.0f,
    24.0f, 48.0f, 96.0f, 1.333f, 2.666f, 5.333f, 10.666f, 21.333f, 42.666f,
};

// 10 times 0.1f, widened, is just above 1, so the lowest rate still gives C = 1. The highest gives
// C = 536870880, which fits an int32_t.
constexpr float kMinSampleRate = 0.1f;
constexpr float kMaxSampleRate = 53687088.0f;
constexpr float kFallbackSampleRate = 44100.0f;

// Limits come in pairs: the double is compared, the float is stored. 0.0001f widens to slightly
// less than 0.0001, so a pin at the limit is stored again with the same bits.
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
constexpr float kHalfTurn = 3.141592f;
constexpr double kResonanceOffset = 0.001;
constexpr float kResonanceScale = 3.5f;

constexpr float kDrive = 10.0f;
constexpr float kPannerTotal = 1.5f;
constexpr float kAntiDenormal = 1e-18f;

constexpr size_t kTempoOffset = 32;

// A float as a double, exactly: every expression is evaluated in double from its float operands.
double Widened(float v) {
  return static_cast<double>(v);
}

// Truncation toward zero, bounded to the line: 1 ... C (a NaN gives 1).
int32_t BoundedLength(const LiteralState& s, double samples) {
  // The negation sends a NaN to 1, like the negative length of a negative tempo. The upper bound
  // comes before the cast, which an infinite or huge value would overflow.
  if (!(samples >= 1.0)) return 1;
  if (samples >= static_cast<double>(s.capacity)) return s.capacity;
  return static_cast<int32_t>(samples);
}

void ComputeBlockParameters(LiteralState& st, const LiteralPins& pins, const void* time_info,
                            int32_t start) {
  // A reference into the pin's buffer: the bounded value is written back, at `start` alone. Cutoff
  // and resonance are bounded in the state instead.
  float& delay_time = pins.delay_time[start];
  if (!(Widened(delay_time) >= kMinDelayTime)) delay_time = kMinDelayTimeStored;
  if (delay_time > kMaxDelayTime) delay_time = kMaxDelayTime;
  const float d = delay_time;

  const double seconds_length = Widened(kSecondsPerUnit) * Widened(d) * Widened(st.sample_rate);
  if (pins.time_mode == 0) {
    st.delay_length = BoundedLength(st, seconds_length);
  } else if (pins.time_mode == 1) {
    // d is within 0.0001 ... 1, so k stays in 0 ... 18. For d = 0.12, 2.16 gives entry 2, divisor
    // 4: at 120 BPM and 48000 Hz that is 24000 * (4 / 4) = 24000 samples.
    const auto k = static_cast<int32_t>(Widened(kNoteIndexScale) * Widened(d));
    double tempo = 0.0;
    if (time_info != nullptr) {
      std::memcpy(&tempo, static_cast<const char*>(time_info) + kTempoOffset, sizeof tempo);
    }
    if (tempo == 0.0 || std::isnan(tempo)) {
      st.delay_length = BoundedLength(st, seconds_length);
    } else {
      const double samples_per_beat = Widened(kSecondsPerMinute) * Widened(st.sample_rate) / tempo;
      st.delay_length = BoundedLength(
          st, samples_per_beat * (Widened(kBeatsPerWhole) / Widened(st.note_divisor[k])));
    }
  }

  st.cutoff_value = pins.cutoff[start];
  if (Widened(st.cutoff_value) > kMaxFilterControl) st.cutoff_value = kMaxFilterControlStored;
  // A NaN passes the comparison above and is caught by this negated one, so it becomes the
  // minimum.
  if (!(Widened(st.cutoff_value) >= kMinFilterControl)) st.cutoff_value = kMinFilterControlStored;
  st.resonance_value = pins.resonance[start];
  if (Widened(st.resonance_value) > kMaxFilterControl) st.resonance_value = kMaxFilterControlStored;
  if (!(Widened(st.resonance_value) >= kMinFilterControl))
    st.resonance_value = kMinFilterControlStored;

  // The bounds on cutoff keep w between about 0.0625 and 3.11, short of a half turn. Its sine and
  // alpha are therefore positive and a0 is at least 1, so no division below meets zero.
  const double w =
      (kMaxFilterControl * Widened(st.cutoff_value) + kMinFilterControl) * Widened(kHalfTurn);
  st.cos = static_cast<float>(std::cos(w));
  st.alpha = static_cast<float>(
      std::sin(w) / ((Widened(st.resonance_value) + kResonanceOffset) * Widened(kResonanceScale)));
  st.a0 = static_cast<float>(1.0 + Widened(st.alpha));
  st.b0 = static_cast<float>((1.0 - Widened(st.cos)) / (2.0 * Widened(st.a0)));
  st.b1 = static_cast<float>((1.0 - Widened(st.cos)) / Widened(st.a0));
  st.b2 = st.b0;
  st.a1 = static_cast<float>((-2.0 * Widened(st.cos)) / Widened(st.a0));
  st.a2 = static_cast<float>((1.0 - Widened(st.alpha)) / Widened(st.a0));
}

}  // namespace

void LiteralOpen(LiteralState& st, float host_sample_rate) {
  st.cutoff_value = st.resonance_value = 0.0f;
  st.cos = st.alpha = st.a0 = 0.0f;
  st.x1 = st.x2 = st.y1 = st.y2 = st.y0 = 0.0f;
  // std::clamp would let a NaN through to the integer cast below.
  st.sample_rate = std::isnan(host_sample_rate)
                       ? kFallbackSampleRate
                       : std::clamp(host_sample_rate, kMinSampleRate, kMaxSampleRate);
  st.capacity = static_cast<int32_t>(10.0 * Widened(st.sample_rate));
  st.delay_length = st.capacity;
  // The extra sample is for the Reverse type, whose position reaches the delay length itself, up
  // to C.
  st.line.assign(static_cast<size_t>(st.capacity) + 1, 0.0f);
  st.pan_counter = 0;
  st.position = 0;
  st.direction = 1;
  st.pan_step = 1;
  st.pan = 0.0f;
  std::copy(std::begin(kNoteDivisors), std::end(kNoteDivisors), st.note_divisor);
}

// Starts the pan sweep from the line's position. With pan at 0, Ping-Pong sounds on the right
// until the counter gets down to 0.
void LiteralModeChange(LiteralState& st) {
  st.pan_counter = st.position;
  st.pan = 0.0f;
}

void LiteralBlock(LiteralState& st, const LiteralPins& pins, const void* time_info, int32_t start,
                  int32_t count) {
  ComputeBlockParameters(st, pins, time_info, start);
  if (st.line.empty()) {
    for (int32_t s = start; s < start + std::max(count, 0); ++s) {
      pins.out_left[s] = 0.0f;
      pins.out_right[s] = 0.0f;
    }
    return;
  }
  LiteralSampleLoop(st, pins, start, count);
}

void LiteralSampleLoop(LiteralState& st, const LiteralPins& pins, int32_t start, int32_t count) {
  if (count <= 0) return;
  float* const line = st.line.data();
  const float volume = pins.volume[start];
  const float feedback = pins.feedback[start];
  const float overdrive = pins.overdrive[start];
  const int32_t length = st.delay_length;

  for (int32_t s = start; s < start + count; ++s) {
    st.wet = static_cast<float>(Widened(volume) * Widened(line[st.position]) * Widened(feedback));
    // x takes the echo before the drive, and the input is read before this sample's outputs are
    // written, so an output may share the input's buffer.
    const float x = static_cast<float>(Widened(pins.input[s]) + Widened(st.wet));
    // At overdrive 0.2 this is tanh(2 * wet) * 0.8; at 1 the second factor is 0, leaving only y0
    // to feed the line.
    if (overdrive > 0.0f) {
      st.wet =
          static_cast<float>(std::tanh(Widened(st.wet) * Widened(overdrive) * Widened(kDrive)) *
                             (1.0 - Widened(overdrive)));
    }

    switch (pins.delay_mode) {
      case 0:  // Mono
        pins.out_right[s] = st.wet;
        pins.out_left[s] = st.wet;
        break;
      case 1:  // Ping-Pong
        // The sides swap every `length` samples: right while the counter falls to 0, left while it
        // climbs back. The inequalities also turn a counter that a shorter length has left
        // outside.
        st.pan_counter += st.pan_step;
        if (st.pan_counter <= 0) {
          st.pan_step = 1;
          st.pan = 1.0f;
        }
        if (st.pan_counter >= length) {
          st.pan_step = -1;
          st.pan = 0.0f;
        }
        pins.out_left[s] = static_cast<float>(Widened(st.wet) * Widened(st.pan));
        pins.out_right[s] = static_cast<float>((1.0 - Widened(st.pan)) * Widened(st.wet));
        break;
      case 2:  // Panner
        st.pan_counter += st.pan_step;
        if (st.pan_counter <= 0) st.pan_step = 1;
        if (st.pan_counter >= length) st.pan_step = -1;
        // The two gains add up to 1.5: at counter 12000 of 24000 each side has 0.75.
        st.pan = static_cast<float>(static_cast<double>(st.pan_counter) /
                                    static_cast<double>(length) * Widened(kPannerTotal));
        pins.out_left[s] = static_cast<float>(Widened(st.wet) * Widened(st.pan));
        pins.out_right[s] =
            static_cast<float>((Widened(kPannerTotal) - Widened(st.pan)) * Widened(st.wet));
        break;
      default:
        break;
    }

    // y0 still holds the previous output, so both shifts must precede the new value; x1 and x2
    // shift only after it has used them.
    st.y2 = st.y1;
    st.y1 = st.y0;
    st.y0 = static_cast<float>(Widened(st.b2) * Widened(st.x2) + Widened(st.b1) * Widened(st.x1) +
                               Widened(st.b0) * Widened(x) - Widened(st.a2) * Widened(st.y2) -
                               Widened(st.a1) * Widened(st.y1));
    // Two stores, each rounded to float, drop a tiny tail: 1e-30 + 1e-18 rounds to 1e-18f and the
    // subtraction leaves 0. A single double expression would keep it.
    st.y0 = static_cast<float>(Widened(st.y0) + Widened(kAntiDenormal));
    st.y0 = static_cast<float>(Widened(st.y0) - Widened(kAntiDenormal));
    st.x2 = st.x1;
    st.x1 = x;

    line[st.position] = static_cast<float>((Widened(st.wet) + Widened(st.y0)) * 0.5);

    switch (pins.delay_type) {
      case 0:  // Normal
        // The remainder also brings back a position that a shorter length has left beyond the end.
        st.position = (st.position + 1) % length;
        break;
      case 1:  // Reverse
        st.position += st.direction;
        if (st.position < 0) {
          // A stale direction of -1 after a "Normal" wrap to 0: turn at 0.
          st.position = 1;
          st.direction = 1;
        }
        // With length 3 the position runs 0, 1, 2, 3, 2, 1, 0, so index 3 is read and written too.
        if (st.position >= length) st.direction = -1;
        if (st.position <= 0) st.direction = 1;
        break;
      default:
        break;
    }
  }
}

}  // namespace quillmoor::reference
