/*
 * Turns draws from the shared generator into calls on a Rig. A block takes its controls from Sane,
 * lets Scramble spoil some of them, then goes through FillInput to Rig::RunBlock. As one generator
 * feeds these moves, an added, dropped or reordered draw changes what a seed yields from there on.
 */
#include "stress/moves.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "effect/pin_table.h"
#include "stress/values.h"

namespace quillmoor::hostile {

using enum quillmoor::Pin;

std::unique_ptr<Rig> Moves::NewRig(float rate, int32_t length, bool callback, int32_t pin_count) {
  RigOptions options;
  options.length = length;
  options.callback = callback;
  options.pin_count = pin_count;
  options.sample_rate = rate;
  if (std::isnan(rate) || BoundedRate(rate) != rate) ++m_tally.bad_values;
  return std::make_unique<Rig>(m_exports, options, m_tally);
}

float Moves::Bad() {
  ++m_tally.bad_values;
  if (m_random.Chance(0.15)) return std::bit_cast<float>(static_cast<uint32_t>(m_random.Next()));
  return m_random.Pick(kBadValues);
}

// |V x F| stays within 0.7 * 0.6 = 0.42, and about six draws in ten leave the overdrive at 0.
void Moves::Sane(Rig& rig) {
  rig.SetControl(kDelayTime, m_random.Uniform(0.0f, 1.0f));
  rig.SetControl(kFeedback, m_random.Uniform(-0.6f, 0.6f));
  rig.SetControl(kCutoff, m_random.Uniform(0.0f, 1.0f));
  rig.SetControl(kResonance, m_random.Uniform(0.0f, 1.0f));
  rig.SetControl(kVolume, m_random.Uniform(-0.7f, 0.7f));
  rig.SetControl(kOverdrive, m_random.Chance(0.6) ? 0.0f : m_random.Uniform(-0.5f, 1.5f));
}

// One draw decides the whole range: below 0.1 it is silent, otherwise noise. Injected positions
// may coincide, so the tally can count more bad values than remain in the buffer.
void Moves::FillInput(Rig& rig, int32_t start, int32_t count, bool inject) {
  float* in = rig.Input() + start;
  const double kind = m_random.Unit();
  for (int32_t i = 0; i < count; ++i) {
    in[i] = kind < 0.1 ? 0.0f : m_random.Uniform(-1.0f, 1.0f);
  }
  if (inject && count > 0) {
    for (uint32_t k = 1 + m_random.Below(8); k > 0; --k) {
      in[m_random.Below(static_cast<uint32_t>(count))] = Bad();
    }
  }
}

void Moves::Scramble(Rig& rig, double bad) {
  Sane(rig);
  for (int32_t pin = kDelayTime; pin <= kOverdrive; ++pin) {
    if (m_random.Chance(bad)) rig.SetControl(pin, Bad());
  }
  if (m_random.Chance(bad * 0.5)) {  // a loud loop now and then
    rig.SetControl(kVolume, m_random.Uniform(-2.0f, 2.0f));
    rig.SetControl(kFeedback, m_random.Uniform(-2.0f, 2.0f));
  }
  for (int32_t pin : {kDelayType, kDelayMode, kTimeMode}) {
    if (m_random.Chance(bad * 0.5)) {
      const int16_t value = static_cast<int16_t>(m_random.Between(-32768, 32767));
      if (value < 0 || value > 2) ++m_tally.bad_values;
      rig.SetList(pin, value);
    } else if (m_random.Chance(0.3)) {
      rig.SetList(pin, static_cast<int16_t>(
                           m_random.Below(static_cast<uint32_t>(ItemCount(kPinTable[pin])))));
    }
  }
  if (m_random.Chance(0.1)) {
    const double tempo = m_random.Chance(0.5) ? m_random.Pick(kTempos) : 30 + 270 * m_random.Unit();
    // Negated so that a NaN tempo, which fails both comparisons, counts as bad.
    if (!(tempo > 0 && tempo < 1000)) ++m_tally.bad_values;
    rig.Host().time_info.tempo = tempo;
  }
  if (m_random.Chance(0.03)) rig.Host().answer_time_info = !rig.Host().answer_time_info;
}

void Moves::Block(Rig& rig, double bad) {
  Scramble(rig, bad);
  int32_t count = m_random.Chance(0.5) ? m_random.Between(1, 2048) : m_random.Pick(kBlockSizes);
  if (count > rig.Length()) count = rig.Length();
  if (count <= 0) ++m_tally.bad_values;
  // The start and the fill use the clamped n; RunBlock gets the raw count, so zero and negative
  // sizes reach the module.
  const int32_t n = std::max(count, 0);
  // max(n, 1) keeps the start inside the buffer for an empty block: length 4096 allows 0 to 4095,
  // and with n = 2048, 0 to 2048.
  const int32_t start = m_random.Between(0, rig.Length() - std::max(n, 1));
  FillInput(rig, start, n, m_random.Chance(bad));
  rig.RunBlock(start, count);
}

void Moves::Blocks(Rig& rig, int blocks) {
  for (int i = 0; i < blocks; ++i) Block(rig, 0.15);
}

void Moves::Event(Rig& rig) {
  int32_t stamp = rig.ClockSeenByModule();
  if (m_random.Chance(0.25)) {
    ++m_tally.bad_values;
    const int32_t offsets[] = {1, -1, kInt32Min, kInt32Max};
    // Added as unsigned, since signed overflow would be undefined: stamp 0 with offset -1 wraps to
    // -1. No offset is zero, so the result differs from the clock.
    stamp = static_cast<int32_t>(static_cast<uint32_t>(stamp) +
                                 static_cast<uint32_t>(offsets[m_random.Below(4)]));
  }
  const int32_t type =
      m_random.Chance(0.1) ? m_random.Between(kInt32Min, kInt32Max) : m_random.Pick(kEventTypes);
  const int64_t pin = m_random.Chance(0.5) ? m_random.Between(0, 11) : m_random.Pick(kEventPins);
  const int32_t value =
      m_random.Chance(0.7) ? m_random.Between(0, 2) : m_random.Between(kInt32Min, kInt32Max);
  rig.Event(type, stamp, value, static_cast<int16_t>(m_random.Between(-32768, 32767)),
            static_cast<intptr_t>(pin));
}

void Moves::Dispatch(Rig& rig) {
  int32_t opcode = m_random.Between(-1, 200);
  // Rig::Dispatch refuses opcode 1, and 0 would open the instance, so draws of -1 to 1 are
  // replaced.
  if (opcode <= 1) opcode = m_random.Chance(0.5) ? 7 : 10;
  PinProperties record{};
  float opt = std::bit_cast<float>(static_cast<uint32_t>(m_random.Next()));
  // The rig records the value sent with opcode 2 as its host rate, so this one is not random bits.
  if (opcode == 2) opt = m_random.Pick(kUsualRates);
  const int32_t index = opcode == 6 ? m_random.Between(-2, 13) : m_random.Between(0, 100);
  rig.Dispatch(opcode, index, m_random.Between(kInt32Min, kInt32Max), &record, opt,
               (opcode == 7 || opcode == 10) ? 1 : 0);
}

}  // namespace quillmoor::hostile
