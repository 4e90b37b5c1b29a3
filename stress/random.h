// A small seeded generator whose sequence is the same on every platform and standard library
// (the standard distributions are not), so a seed names one run everywhere.
#pragma once

#include <cstdint>
#include <vector>

namespace quillmoor::hostile {

class Random {
 public:
  explicit Random(uint64_t seed) : m_state(seed) {}

  // SplitMix64.
  uint64_t Next() {
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in 0 .. n - 1 (n > 0).
  uint32_t Below(uint32_t n) {
    return static_cast<uint32_t>(((Next() >> 32) * static_cast<uint64_t>(n)) >> 32);
  }
  // Uniform in lo .. hi, both included.
  int32_t Between(int32_t lo, int32_t hi) {
    const auto span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
    return static_cast<int32_t>(lo + static_cast<int64_t>(Next() % span));
  }
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1p-53; }
  bool Chance(double p) { return Unit() < p; }
  float Uniform(float lo, float hi) {
    return static_cast<float>(lo + (static_cast<double>(hi) - lo) * Unit());
  }
  template <class T>
  const T& Pick(const std::vector<T>& values) {
    return values[Below(static_cast<uint32_t>(values.size()))];
  }

 private:
  uint64_t m_state;
};

}  // namespace quillmoor::hostile
