// The delay as a host hears it: requests, echoes, routings, playback directions, controls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tests/alloc_counter.h"
#include "tests/digest_scenario.h"
#include "tests/effect_rig.h"

using quillmoor::test::HeapOperations;
using quillmoor::test::Impulse;
using quillmoor::test::Opcodes;
using quillmoor::test::Rig;
using namespace quillmoor;
using namespace quillmoor::test;
using testing::ElementsAre;

namespace {

// At 1000 samples per second a "D.Time" of 0.00045 gives a delay of 4 samples.
constexpr float kRate1k = 1000.0f;
constexpr float kFourSamples = 0.00045f;

TEST(Open, RequestsInOrder) {
  Rig rig;
  rig.instance.sample_clock = 4242;
  rig.Open();
  EXPECT_THAT(Opcodes(rig.instance), ElementsAre(22, 14, 3, 0, 3, 0));
  const auto& r = rig.instance.requests;
  EXPECT_EQ(r[3].index, 10);
  EXPECT_EQ(r[3].value, 2);
  EXPECT_EQ(r[3].ptr, 4242);  // the clock value travels in the pointer argument
  EXPECT_EQ(r[5].index, 11);
  EXPECT_EQ(r[5].value, 2);
  EXPECT_EQ(r[5].ptr, 4242);
  for (const auto& q : r) EXPECT_EQ(q.opt, 0.0f);

  // A second open at another rate sends no request 22.
  rig.instance.ClearRequests();
  rig.instance.SetSampleRate(48000.0f);
  rig.Open();
  EXPECT_THAT(Opcodes(rig.instance), ElementsAre(14, 3, 0, 3, 0));
}

TEST(Block, OneTimeRequestPerBlockWhateverTheCount) {
  Rig rig;
  rig.Open();
  for (int32_t count : {64, 1, 0, -3}) {
    rig.instance.ClearRequests();
    rig.instance.Process(0, count);
    ASSERT_EQ(rig.instance.requests.size(), 1u) << count;
    const auto& q = rig.instance.requests[0];
    EXPECT_EQ(q.opcode, 9);
    EXPECT_EQ(q.index, 0);
    EXPECT_EQ(q.value, 1536);
    EXPECT_EQ(q.ptr, 0);
    EXPECT_EQ(q.opt, 0.0f);
  }
}

TEST(Block, NoHeapOperations) {
  if (!kCountsModuleAllocations) GTEST_SKIP() << "the module DLL allocates on its own heap";
  Rig rig;
  rig.Open();
  rig.Set(kOverdrive, 0.5f);
  for (int16_t mode : {0, 1, 2}) {
    rig.SetList(kDelayMode, mode);
    rig.SetList(kDelayType, static_cast<int16_t>(mode & 1));
    rig.SetList(kTimeMode, static_cast<int16_t>(mode == 2));
    const int64_t before = HeapOperations();
    rig.instance.Process(0, 4096);
    EXPECT_EQ(HeapOperations(), before) << mode;
  }
}

TEST(Echo, FirstEchoAfterExactlyTheDelay) {
  Rig rig(kRate1k);
  rig.Set(kDelayTime, kFourSamples);
  rig.Open();
  rig.Run(Impulse(8), 8);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rig.left[i], 0.0f) << i;
    EXPECT_EQ(rig.right[i], 0.0f) << i;
  }
  // Half of b0 at cutoff and resonance 0.5.
  EXPECT_NEAR(rig.left[4], 0.161714, 1e-6);
  EXPECT_EQ(rig.right[4], rig.left[4]);
}

TEST(Echo, SilenceStaysExactlyZero) {
  Rig rig;
  rig.Open();
  rig.RunSilence(3000, 256);
  for (size_t i = 0; i < rig.left.size(); ++i) {
    ASSERT_EQ(std::memcmp(&rig.left[i], "\0\0\0\0", 4), 0) << i;  // +0.0, not -0.0 or tiny
    ASSERT_EQ(std::memcmp(&rig.right[i], "\0\0\0\0", 4), 0) << i;
  }
}

TEST(Reverse, PlaysTheWayUpBackwards) {
  Rig rig(kRate1k);
  rig.Set(kDelayTime, kFourSamples);
  rig.SetList(kDelayType, 1);
  rig.Open();
  rig.Run(Impulse(9), 9);
  // Positions 0 1 2 3 4 3 2 1 0: samples 5 to 8 read what was written at 3, 2, 1 and 0.
  const double expected[] = {-0.089861, 0.111046, 0.320193, 0.161714};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(rig.left[5 + i], expected[i], 1e-6) << 5 + i;
}

// The (left, right) gains of output sample i, for routings whose two gains sum to `total`.
std::pair<double, double> GainsAt(const Rig& rig, size_t i, double total) {
  const double wet = (static_cast<double>(rig.left[i]) + rig.right[i]) / total;
  return {rig.left[i] / wet, rig.right[i] / wet};
}

// Fills the line with a steady signal in "Mono", then re-synchronises the routing at position
// 0 (a pin-8 status), which leaves counter 0 and left gain 0 as after open. Returns the left
// gains of the next `samples` samples in the given routing.
std::vector<double> LeftGains(int16_t mode, size_t samples, double total) {
  Rig rig(kRate1k);
  rig.Set(kDelayTime, kFourSamples);
  rig.Open();
  rig.Run(std::vector<float>(8, 1.0f), 8);
  rig.instance.SendPinStatus(kDelayMode, 2);
  rig.SetList(kDelayMode, mode);
  rig.left.clear();
  rig.right.clear();
  rig.Run(std::vector<float>(samples, 1.0f), 64);
  std::vector<double> gains;
  for (size_t i = 0; i < samples; ++i) gains.push_back(GainsAt(rig, i, total).first);
  return gains;
}

TEST(Routing, PingPongSwitchesSidesEveryDelay) {
  const auto gains = LeftGains(1, 19, 1.0);
  const double expected[] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1};
  for (size_t i = 0; i < gains.size(); ++i) EXPECT_NEAR(gains[i], expected[i], 1e-6) << i;
}

TEST(Routing, PannerSweepsATriangle) {
  const auto gains = LeftGains(2, 10, 1.5);
  const double expected[] = {0.375, 0.75, 1.125, 1.5, 1.125, 0.75, 0.375, 0, 0.375, 0.75};
  for (size_t i = 0; i < gains.size(); ++i) EXPECT_NEAR(gains[i], expected[i], 1e-6) << i;
}

TEST(Routing, PannerGainsLeaveTheRangeWhenTheDelayShrinks) {
  Rig rig(kRate1k);
  rig.Set(kDelayTime, 0.2f);  // 2000 samples
  rig.Open();
  rig.Run(std::vector<float>(3000, 1.0f), 500);  // position 1000, line filled
  rig.instance.SendPinStatus(kDelayMode, 2);     // counter 1000, rising
  rig.Set(kDelayTime, 0.05f);                    // 500 samples
  rig.SetList(kDelayMode, 2);
  rig.left.clear();
  rig.right.clear();
  rig.Run(std::vector<float>(600, 1.0f), 100);
  auto gains = [&](size_t i) { return GainsAt(rig, i, 1.5); };
  EXPECT_NEAR(gains(0).first, 3.003, 1e-5);  // counter 1001 over 500
  EXPECT_NEAR(gains(0).second, -1.503, 1e-5);
  // Back inside 0 ... 1.5 once the counter has come down to 500.
  for (size_t i = 501; i < 600; ++i) {
    EXPECT_GE(gains(i).first, -1e-6) << i;
    EXPECT_LE(gains(i).first, 1.5 + 1e-6) << i;
  }
}

TEST(Controls, DelayTimeIsClampedInPlaceAtTheBlockStart) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::pair<float, float> cases[] = {
      {0.0f, 0.0001f}, {-3.0f, 0.0001f}, {nan, 0.0001f}, {0.5f, 0.5f}, {1.0f, 1.0f}, {2.0f, 1.0f},
  };
  for (auto [given, stored] : cases) {
    Rig rig;
    rig.Open();
    rig.Set(kDelayTime, given);
    rig.instance.Process(8, 0);  // a block of no samples still clamps
    EXPECT_EQ(rig.instance.Buffer(kDelayTime)[8], stored) << given;
    EXPECT_TRUE(std::memcmp(&rig.instance.Buffer(kDelayTime)[9], &given, 4) == 0) << given;
    EXPECT_TRUE(std::memcmp(&rig.instance.Buffer(kDelayTime)[7], &given, 4) == 0) << given;
  }
}

TEST(Controls, OnlyTheBlocksFirstSampleCounts) {
  auto render = [](bool vary) {
    Rig rig(kRate1k);
    rig.Set(kDelayTime, kFourSamples);
    rig.Set(kOverdrive, 0.3f);
    rig.Open();
    if (vary) {
      for (int32_t pin : {kVolume, kFeedback, kOverdrive, kCutoff, kResonance, kDelayTime}) {
        std::fill_n(rig.instance.Buffer(pin) + 1, rig.instance.BufferLength() - 1, 0.9f);
      }
    }
    rig.Run(Impulse(64), 64);
    return rig.left;
  };
  EXPECT_EQ(render(true), render(false));
}

TEST(Controls, ZeroCountWritesNothingAndChangesNothing) {
  auto render = [](bool with_empty_block) {
    Rig rig(kRate1k);
    rig.Set(kDelayTime, kFourSamples);
    rig.SetList(kDelayMode, 2);
    rig.Open();
    rig.Run(Impulse(10), 10);
    if (with_empty_block) {
      std::fill_n(rig.instance.Buffer(kOutLeft), 16, 7.0f);
      rig.instance.Process(0, 0);
      EXPECT_EQ(rig.instance.Buffer(kOutLeft)[0], 7.0f);
    }
    rig.Run(std::vector<float>(20, 0.25f), 20);
    return rig.left;
  };
  EXPECT_EQ(render(true), render(false));
}

TEST(Overdrive, FullDriveSilencesTheOutputsButNotTheLine) {
  Rig rig(kRate1k);
  rig.Set(kDelayTime, kFourSamples);
  rig.Set(kOverdrive, 1.0f);
  rig.Open();
  rig.Run(Impulse(40), 40);
  for (float v : rig.left) EXPECT_EQ(v, 0.0f);
  for (float v : rig.right) EXPECT_EQ(v, 0.0f);
  // The line still holds half the filtered input: without drive it comes out.
  rig.Set(kOverdrive, 0.0f);
  rig.left.clear();
  rig.RunSilence(8, 8);
  EXPECT_TRUE(std::any_of(rig.left.begin(), rig.left.end(), [](float v) { return v != 0.0f; }));
}

TEST(ListValues, UnlistedValuesSkipTheirStep) {
  // An unlisted routing writes neither output; an unlisted type freezes the position.
  Rig rig(kRate1k);
  rig.Set(kDelayTime, kFourSamples);
  rig.SetList(kDelayMode, 3);
  rig.Open();
  std::fill_n(rig.instance.Buffer(kOutLeft), 64, 5.0f);
  std::fill_n(rig.instance.Buffer(kOutRight), 64, 5.0f);
  rig.Run(Impulse(32), 32);
  for (float v : rig.left) EXPECT_EQ(v, 5.0f);

  Rig frozen(kRate1k);
  frozen.Set(kDelayTime, kFourSamples);
  frozen.SetList(kDelayType, -7);
  frozen.Open();
  frozen.Run(Impulse(6), 6);
  // Position 0 throughout: the impulse comes back at the very next sample.
  EXPECT_EQ(frozen.left[0], 0.0f);
  EXPECT_NE(frozen.left[1], 0.0f);
}

TEST(TimeMode, BpmFollowsTheHostTempoAndFallsBackWithout) {
  auto echo_at = [](double tempo, bool time_info) {
    Rig rig(kRate1k);
    rig.Set(kDelayTime, 0.5f);  // eighth-note triplet in "BPM"; 5000 samples in "Seconds"
    rig.SetList(kTimeMode, 1);
    rig.instance.SetTempo(tempo);
    rig.instance.answer_time_info = time_info;
    rig.Open();
    rig.Run(Impulse(5200), 1024);
    const auto it =
        std::find_if(rig.left.begin(), rig.left.end(), [](float v) { return v != 0.0f; });
    return it - rig.left.begin();
  };
  EXPECT_EQ(echo_at(120.0, true), 166);  // 60 * 1000 / 120 * 4 / 12 = 166.67
  EXPECT_EQ(echo_at(0.0, true), 5000);
  EXPECT_EQ(echo_at(std::nan(""), true), 5000);
  EXPECT_EQ(echo_at(120.0, false), 5000);  // no time information: seconds
}

// The fixed scenario (tests/digest_scenario.cpp) gives the same digest on every build.
TEST(SameBits, FixedScenarioDigest) {
  const uint64_t digest = ScenarioDigest(BuiltModule());
  EXPECT_EQ(digest, kScenarioDigest) << std::hex << digest;
}

}  // namespace
