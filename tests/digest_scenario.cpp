/*
 * Drives one module instance through 96 blocks of 512 samples and folds the bits of both outputs
 * into a 64-bit hash. Settings and input derive from the block number and a fixed noise seed, so
 * runs repeat exactly. Engine state carries across blocks, so changing any step or its order
 * changes the digest.
 */
#include "tests/digest_scenario.h"

#include <algorithm>
#include <cstring>

#include "effect/pins.h"

namespace quillmoor::test {

uint64_t ScenarioDigest(const host::ModuleExports& exports) {
  host::Instance instance(exports);
  instance.SetSampleRate(44100.7f);
  instance.PreparePins(4096);
  auto set = [&](int32_t pin, float value) {
    std::fill_n(instance.Buffer(pin), instance.BufferLength(), value);
  };
  set(kDelayTime, 0.1f);
  set(kFeedback, 1.0f);
  set(kCutoff, 0.5f);
  set(kResonance, 0.5f);
  set(kVolume, 1.0f);
  set(kOverdrive, 0.0f);
  instance.SetTempo(137.0);
  instance.Open();
  uint64_t hash = 1469598103934665603ull;
  auto mix = [&](const float* samples, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &samples[i], 4);
      // Shifting the integer takes the low byte first whatever the machine's byte order.
      for (int b = 0; b < 4; ++b) hash = (hash ^ ((bits >> (8 * b)) & 0xFF)) * 1099511628211ull;
    }
  };
  uint32_t noise = 12345;
  for (int32_t block = 0; block < 96; ++block) {
    // The three lists step at periods 1, 2 and 6, so 12 blocks cover all 2 x 3 x 2 combinations.
    instance.SetList(kDelayType, static_cast<int16_t>(block % 2));
    instance.SetList(kDelayMode, static_cast<int16_t>((block / 2) % 3));
    instance.SetList(kTimeMode, static_cast<int16_t>((block / 6) % 2));
    set(kDelayTime, 0.0002f + 0.011f * static_cast<float>(block % 7));
    set(kFeedback, 0.95f);
    set(kCutoff, 0.1f + 0.1f * static_cast<float>(block % 9));
    set(kResonance, 0.12f * static_cast<float>(block % 8));
    set(kOverdrive, (block % 4 == 3) ? 0.35f : 0.0f);
    if (block % 10 == 5) instance.SendPinStatus(kDelayMode, 1);
    if (block == 60) instance.Open();
    float* in = instance.Buffer(kInput);
    for (int32_t i = 0; i < 512; ++i) {
      noise = noise * 1664525u + 1013904223u;
      // 24 noise bits minus 2^23 fit a float exactly, giving -1 up to just below 1; two silent
      // blocks follow each noisy one.
      in[i] = (block % 3 == 0) ? static_cast<float>(static_cast<int32_t>(noise >> 8) - (1 << 23)) /
                                     static_cast<float>(1 << 23)
                               : 0.0f;
    }
    instance.Process(0, 512);
    mix(instance.Buffer(kOutLeft), 512);
    mix(instance.Buffer(kOutRight), 512);
  }
  return hash;
}

}  // namespace quillmoor::test
