/*
 * Sends silence, then a unit impulse, through an opened rig and requires exact zeros until the
 * first echo arrives at the predicted sample and level. The blocks run back to back through the
 * host buffers, so each start offset continues the previous block. The first mismatch is recorded
 * as a fault in the rig's tally and ends the check.
 */
#include "stress/echo_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "effect/pins.h"
#include "host/filter_design.h"
#include "stress/values.h"

namespace quillmoor::hostile {

using enum quillmoor::Pin;

void CheckEcho(Rig& rig, const char* context) {
  Tally& tally = rig.Counts();
  if (!rig.Alive() || !rig.Opened()) return;
  if (rig.LineMissing()) {
    std::printf("stress: note: %s: the line could not be allocated; blocks are silent\n",
                rig.Describe().c_str());
    return;
  }
  rig.SetList(kDelayType, 0);
  rig.SetList(kDelayMode, 0);
  rig.SetList(kTimeMode, 0);
  const float volume = 1.0f, feedback = 0.4f;
  const float controls[] = {0.0f, 0.0001f, feedback, 0.5f, 0.5f, volume, 0.0f};
  // The array is indexed by pin number, so its entries must follow the pin order up to kOverdrive.
  for (int32_t pin = kDelayTime; pin <= kOverdrive; ++pin) rig.SetControl(pin, controls[pin]);
  const int32_t length = SecondsLength(0.0001f, rig.OpenSampleRate());
  // At most an eighth of the buffer, leaving room for the echo: a length of 256 gives 32 samples.
  const int32_t silence = std::min(64, rig.Length() / 8);
  if (silence + length + 1 > rig.Length()) {
    tally.Fault(rig.Describe() + ": internal: the echo does not fit the host buffers");
    return;
  }
  std::fill_n(rig.Input(), silence, 0.0f);
  rig.RunBlock(0, silence);
  for (int32_t s = 0; s < silence; ++s) {
    if (rig.LastOutput(kOutLeft)[s] != 0.0f || rig.LastOutput(kOutRight)[s] != 0.0f) {
      tally.Fault(rig.Describe() + ": " + context + ": silence after open gave " +
                  std::to_string(rig.LastOutput(kOutLeft)[s]) + " at sample " + std::to_string(s));
      return;
    }
  }
  // The filter spreads the impulse over the samples after the first echo; up to it, all is
  // exact.
  const int32_t start = silence, count = length + 1;
  std::fill_n(rig.Input() + start, count, 0.0f);
  rig.Input()[start] = 1.0f;
  rig.RunBlock(start, count);
  // The first echo sample has met only the filter's b0 coefficient, since its history is still
  // zero; with these settings the level is 0.2 * b0.
  const double expected = 0.5 * host::DesignLowPass(0.5f, 0.5f).b0 * volume * feedback;
  for (int32_t i = 0; i < count; ++i) {
    const float left = rig.LastOutput(kOutLeft)[i], right = rig.LastOutput(kOutRight)[i];
    const bool echo = i == length;
    // A NaN fails too, because it never equals itself. Only the echo gets a tolerance, relative to
    // its level.
    const bool ok =
        left == right && (echo ? std::fabs(left - expected) <= 1e-6 * expected : left == 0.0f);
    if (!ok) {
      tally.Fault(rig.Describe() + ": " + context + ": impulse gave " + std::to_string(left) +
                  " / " + std::to_string(right) + " at " + std::to_string(i) +
                  " samples after it; expected the echo " + std::to_string(expected) +
                  " at delay length " + std::to_string(length) + " only");
      return;
    }
  }
  // The echoes that follow stay finite (the rig checks every block while the settings since
  // the open keep the loop gain below the bound).
  const int32_t tail_start = start + count;
  // This is 0 when the echo lands on the buffer's last sample, and the tail is then skipped.
  const int32_t tail = std::min(rig.Length() - tail_start, 4 * length + 64);
  if (!rig.Clean()) tally.Fault(rig.Describe() + ": internal: the echo setting is not clean");
  if (tail > 0) {
    std::fill_n(rig.Input() + tail_start, tail, 0.0f);
    rig.RunBlock(tail_start, tail);
  }
}

}  // namespace quillmoor::hostile
