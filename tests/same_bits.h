// Bitwise equality of two signals for the tests that compare a front end with the module.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quillmoor::test {

// Fails, naming the first frame that differs, unless both hold the same float bits.
inline void ExpectSameSamples(const std::vector<float>& actual, const std::vector<float>& expected,
                              const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    if (std::memcmp(&actual[i], &expected[i], sizeof(float)) != 0) {
      FAIL() << what << ": first difference at frame " << i << ": " << actual[i] << " vs "
             << expected[i];
    }
  }
}

}  // namespace quillmoor::test
