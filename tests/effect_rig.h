// A delay instance with host buffers and controls, as a host sets it up.
#pragma once

#include <algorithm>
#include <vector>

#include "effect/pins.h"
#include "host/host.h"
#include "tests/support.h"

namespace quillmoor::test {

class Rig {
 public:
  explicit Rig(float rate = 44100.0f, const host::ModuleExports& exports = BuiltModule(),
               int32_t buffer_length = 4096)
      : instance(exports) {
    instance.SetSampleRate(rate);
    instance.PreparePins(buffer_length);
    Set(kDelayTime, 0.1f);
    Set(kFeedback, 1.0f);
    Set(kCutoff, 0.5f);
    Set(kResonance, 0.5f);
    Set(kVolume, 1.0f);
    Set(kOverdrive, 0.0f);
  }

  // Fills a control's whole buffer.
  void Set(int32_t pin, float value) {
    std::fill_n(instance.Buffer(pin), instance.BufferLength(), value);
  }
  void SetList(int32_t pin, int16_t value) { instance.SetList(pin, value); }
  void Open() { instance.Open(); }

  // Runs `input` through in blocks of `block`, starting at offset 0 of every buffer, and returns
  // the outputs appended.
  void Run(const std::vector<float>& input, int32_t block = 64) {
    for (size_t done = 0; done < input.size();) {
      const auto n =
          static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(block), input.size() - done));
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(done), n, instance.Buffer(kInput));
      instance.Process(0, n);
      left.insert(left.end(), instance.Buffer(kOutLeft), instance.Buffer(kOutLeft) + n);
      right.insert(right.end(), instance.Buffer(kOutRight), instance.Buffer(kOutRight) + n);
      done += static_cast<size_t>(n);
    }
  }
  void RunSilence(size_t samples, int32_t block = 64) {
    Run(std::vector<float>(samples, 0.0f), block);
  }

  host::Instance instance;
  std::vector<float> left, right;
};

inline std::vector<float> Impulse(size_t length) {
  std::vector<float> v(length, 0.0f);
  v[0] = 1.0f;
  return v;
}

}  // namespace quillmoor::test
