#include "realtime/live_effect.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "effect/exports.h"
#include "effect/module.h"
#include "frontend_facts/tempo.h"
#include "host/dry_mix.h"

namespace quillmoor::realtime {

namespace {

// A list value as an item index. Hosts send the item indices; anything else is rounded to the
// nearest item and held to the list, so the module always meets a listed value (an unlisted
// "Delay Mode" would leave the outputs unwritten).
int16_t ItemIndex(float value, int16_t items) {
  if (!(value > 0.0f)) return 0;  // NaN too
  if (value >= static_cast<float>(items - 1)) return static_cast<int16_t>(items - 1);
  return static_cast<int16_t>(std::lround(value));
}

// A control value held to its row's range; a NaN gives the default. Inside the range the value
// is returned as it came.
float Held(float value, const ControlInfo& row) {
  if (std::isnan(value)) return static_cast<float>(DefaultOf(row));
  const auto low = static_cast<float>(MinimumOf(row)), high = static_cast<float>(MaximumOf(row));
  return value < low ? low : value > high ? high : value;
}

#if defined(__SSE2__)
// |x| as a bit mask: every bit but the sign.
__m128 Magnitude(__m128 x) {
  return _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
}
#endif

// `count` samples of `in` into `out`, each one that is not finite as 0. With SSE2 four at a
// time: a sample is kept, bit for bit, where |x| <= FLT_MAX, which NaNs and infinities fail.
void CopyFinite(const float* in, float* out, uint32_t count) {
  uint32_t i = 0;
#if defined(__SSE2__)
  const __m128 largest = _mm_set1_ps(std::numeric_limits<float>::max());
  for (; i + 4 <= count; i += 4) {
    const __m128 x = _mm_loadu_ps(in + i);
    _mm_storeu_ps(out + i, _mm_and_ps(x, _mm_cmple_ps(Magnitude(x), largest)));
  }
#endif
  for (; i < count; ++i) out[i] = std::isfinite(in[i]) ? in[i] : 0.0f;
}

// Whether every sample of both outputs is finite and at most `bound` in magnitude (a NaN
// compares false).
bool Within(const float* left, const float* right, uint32_t count, float bound) {
  uint32_t i = 0;
  bool within = true;
#if defined(__SSE2__)
  const __m128 limit = _mm_set1_ps(bound);
  __m128 all = _mm_castsi128_ps(_mm_set1_epi32(-1));
  for (; i + 4 <= count; i += 4) {
    all = _mm_and_ps(all, _mm_cmple_ps(Magnitude(_mm_loadu_ps(left + i)), limit));
    all = _mm_and_ps(all, _mm_cmple_ps(Magnitude(_mm_loadu_ps(right + i)), limit));
  }
  within = _mm_movemask_ps(all) == 0xF;
#endif
  for (; i < count; ++i) {
    within &= std::fabs(left[i]) <= bound;
    within &= std::fabs(right[i]) <= bound;
  }
  return within;
}

}  // namespace

bool PinsMatchTable(const std::vector<host::PinInfo>& pins) {
  if (pins.size() != static_cast<size_t>(kPinCount)) return false;
  for (size_t i = 0; i < pins.size(); ++i) {
    const host::PinInfo& pin = pins[i];
    const ControlInfo& row = kPinTable[i];
    const bool same_items = row.items == nullptr ? !pin.list_text : pin.list_text == row.items;
    if (pin.io_direction != static_cast<int32_t>(DirectionOf(row.kind)) ||
        pin.data_type != static_cast<int32_t>(DataTypeOf(row.kind)) || pin.label != row.label ||
        pin.default_text != row.default_text || !same_items) {
      return false;
    }
  }
  return true;
}

bool LiveEffect::RateSupported(double rate) noexcept {
  return rate >= kMinSampleRate && rate <= kMaxSampleRate;  // a NaN is neither
}

LiveEffect::LiveEffect(double sample_rate, int32_t max_block, host::RequestLog log)
    : m_sample_rate(sample_rate),
      m_max_block(max_block),
      m_log(log),
      m_library(host::ModuleLibrary::Bind({&getModuleProperties, &makeModule})) {}

LiveEffect::~LiveEffect() = default;

// Instantiation class.
std::unique_ptr<LiveEffect> LiveEffect::Create(double sample_rate, int32_t max_block,
                                               host::RequestLog log) {
  if (!RateSupported(sample_rate)) return nullptr;
  try {
    std::unique_ptr<LiveEffect> effect(new LiveEffect(sample_rate, max_block, log));
    effect->m_input.assign(kBlockFrames, 0.0f);
    effect->m_instance = effect->OpenModule();
    if (effect->m_instance == nullptr) return nullptr;
    const auto& pins = effect->m_instance->Pins();
    for (int32_t i = 0; i < kPinCount; ++i) {
      effect->m_values[i] = static_cast<float>(DefaultOf(kPinTable[i]));
      if (kPinTable[i].kind == ControlKind::kList) {
        effect->m_items[i] = static_cast<int16_t>(pins[static_cast<size_t>(i)].Items().size());
      }
    }
    effect->m_dry = static_cast<float>(DefaultOf(kLiveDry));
    return effect;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Instantiation class: everything an instance needs is allocated here, the line by the
// module's open.
std::unique_ptr<host::Instance> LiveEffect::OpenModule() const {
  auto instance = std::make_unique<host::Instance>(m_library.Exports(), 0, 1, true, m_log);
  if (!instance->Valid()) return nullptr;
  instance->SetSampleRate(static_cast<float>(m_sample_rate));
  instance->SetBlockSize(m_max_block);
  // One-sample buffers: the audio pins are pointed at the front end's buffers, and a control
  // pin's value is the first sample of its buffer.
  instance->PreparePins(1);
  if (!PinsMatchTable(instance->Pins())) return nullptr;
  instance->Open();
  instance->SetTempo(m_tempo);
  const auto& effect = *static_cast<const quillmoor::Module*>(
      static_cast<SEModule_base*>(instance->Record()->object));
  if (!effect.HasLine()) return nullptr;
  return instance;
}

// The module object behind the stand-in instance of the effect linked in.
quillmoor::Module& LiveEffect::Effect() const {
  return *static_cast<quillmoor::Module*>(
      static_cast<SEModule_base*>(m_instance->Record()->object));
}

// Instantiation class.
void LiveEffect::Reset() noexcept {
  if (!m_has_run) return;
  try {
    if (auto fresh = OpenModule()) {
      m_instance = std::move(fresh);
      m_has_run = false;
      m_applied = false;
    }
  } catch (...) {
    // Out of memory: the running instance carries on with its history.
  }
}

// Audio class.
void LiveEffect::SetControl(int32_t pin, float value) noexcept {
  if (pin < 0 || pin >= kPinCount) return;
  const ControlInfo& row = kPinTable[pin];
  if (row.kind == ControlKind::kList) {
    value = static_cast<float>(ItemIndex(value, m_items[pin]));
  } else if (row.kind == ControlKind::kControl) {
    value = Held(value, row);
  } else {
    return;
  }
  // Bit for bit: a -0 F.Back gives other zeros than a +0.
  // (memcmp, not std::bit_cast: the web build's C++ library has none.)
  m_changed |= std::memcmp(&value, &m_values[pin], sizeof value) != 0;
  m_values[pin] = value;
}

void LiveEffect::SetNote(float item) noexcept {
  const int16_t note = ItemIndex(item, static_cast<int16_t>(ItemCount(kNoteValue)));
  m_changed |= note != m_note;
  m_note = note;
}

void LiveEffect::SetDry(float dry) noexcept {
  m_dry = Held(dry, kLiveDry);
}

void LiveEffect::SetTempo(double bpm) noexcept {
  // The module takes 0 (and a NaN) as no tempo; an infinite or negative one would give it
  // one-sample delays. Faster tempos than the command takes are held to its maximum.
  m_tempo = std::isfinite(bpm) && bpm > 0.0 ? std::min(bpm, kTempoMax) : 0.0;
  m_instance->SetTempo(m_tempo);
}

void LiveEffect::Silence() noexcept {
  Effect().ClearHistory();
}

float LiveEffect::DelaySeconds() const noexcept {
  return static_cast<float>(Effect().DelayLength() / m_sample_rate);
}

// Audio class: the settings into the module, before the run's first block. A list whose item
// changed gets its new item and then a pin-status event; the values of the first run after
// opening are where the patch starts, not changes. "D.Time" is the chosen note's in the BPM
// time mode.
void LiveEffect::Apply() noexcept {
  host::Instance& module = *m_instance;
  if (!m_applied) module.WritePinVariables();
  for (int32_t pin = 0; pin < kPinCount; ++pin) {
    if (kPinTable[pin].kind != ControlKind::kList) continue;
    const auto item = static_cast<int16_t>(m_values[pin]);
    if (item == module.List(pin) && m_applied) continue;
    module.WriteList(pin, item);
    if (m_has_run && m_applied) module.SendPinStatus(pin, kListChangedStatus);
  }
  for (int32_t pin = 0; pin < kPinCount; ++pin) {
    if (kPinTable[pin].kind != ControlKind::kControl) continue;
    float sample = host::SampleFromHostValue(m_values[pin]);
    if (pin == kDelayTime) sample = DelayTimeSample(sample, module.List(kTimeMode), m_note);
    // The module clamps "D.Time" in place, which a later block reads back unchanged.
    module.Buffer(pin)[0] = sample;
  }
  m_applied = true;
  m_changed = false;
}

// Audio class.
void LiveEffect::Run(const float* in, float* left, float* right, uint32_t count) noexcept {
  if (m_changed || !m_applied) Apply();
  if (count == 0) {
    // A block of no frames: the module works out its block parameters (the delay length among
    // them) and touches no sample.
    Block(nullptr, nullptr, nullptr, 0);
    return;
  }
  m_has_run = true;
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(count - done, kBlockFrames);
    Block(in + done, left + done, right + done, n);
    done += n;
  }
}

// Audio class: one block of the module, through the guarded copy of the input.
void LiveEffect::Block(const float* in, float* left, float* right, uint32_t count) noexcept {
  host::Instance& module = *m_instance;
  float* input = m_input.data();
  // The copy is taken before the module writes the outputs, so `in` may be one of them.
  CopyFinite(in, input, count);
  module.ConnectAudio(kInput, input);
  module.ConnectAudio(kOutLeft, count > 0 ? left : input);
  module.ConnectAudio(kOutRight, count > 0 ? right : input);
  module.ProcessAsWritten(0, static_cast<int32_t>(count));
  if (count == 0) return;

  quillmoor::Module& effect = Effect();
  if (!Within(left, right, count, kCeiling) || !effect.HistoryWithin(kCeiling)) {
    effect.ClearHistory();
    std::fill_n(left, count, 0.0f);
    std::fill_n(right, count, 0.0f);
    ++m_recoveries;
  }
  if (m_dry != 0.0f) host::MixDry(m_dry, input, left, right, count);
}

}  // namespace quillmoor::realtime
