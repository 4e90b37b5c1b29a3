// The delay's engine state, which no host can see: line sizes, delay lengths, filter design,
// positions, and the bounds that keep every access inside the line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "effect/exports.h"
#include "effect/module.h"
#include "host/filter_design.h"
#include "tests/alloc_counter.h"
#include "tests/effect_rig.h"

using namespace quillmoor;
using namespace quillmoor::test;

struct ModuleInspector {
  static Module& Of(quillmoor::host::Instance& instance) {
    return *static_cast<Module*>(static_cast<SEModule_base*>(instance.Record()->object));
  }
  static int32_t Capacity(Module& m) { return m.m_capacity; }
  static float SampleRate(Module& m) { return m.m_sample_rate; }
  static int32_t& Length(Module& m) { return m.m_delay_length; }
  static int32_t& Position(Module& m) { return m.m_position; }
  static int32_t& Direction(Module& m) { return m.m_direction; }
  static int32_t& PanCounter(Module& m) { return m.m_pan_counter; }
  static int32_t& PanStep(Module& m) { return m.m_pan_step; }
  static float& Pan(Module& m) { return m.m_pan; }
  static float* Line(Module& m) { return m.m_buffer; }
  static const float* Divisors() { return Module::kNoteDivisors; }
  static std::vector<float> Coefficients(Module& m) {
    return {m.m_cos, m.m_alpha, m.m_a0, m.m_b0, m.m_b1, m.m_b2, m.m_a1, m.m_a2};
  }
  static std::vector<float> History(Module& m) { return {m.m_x1, m.m_x2, m.m_y1, m.m_y2, m.m_y0}; }
};

namespace {

using I = ModuleInspector;

// The effect linked into this program, so its state can be inspected.
const quillmoor::host::ModuleExports kLinked{&getModuleProperties, &makeModule};

struct Linked : Rig {
  explicit Linked(float rate = 44100.0f) : Rig(rate, kLinked) {}
  Module& m() { return I::Of(instance); }
  int32_t LengthAfterBlock() {
    instance.Process(0, 0);
    return I::Length(m());
  }
};

TEST(Open, LineSizeFollowsTheSampleRate) {
  const std::pair<float, int32_t> cases[] = {
      {44100.0f, 441000}, {48000.0f, 480000}, {96000.0f, 960000}, {44100.7f, 441006}};
  for (auto [rate, capacity] : cases) {
    Linked rig(rate);
    rig.Open();
    EXPECT_EQ(I::Capacity(rig.m()), capacity) << rate;
    EXPECT_EQ(I::Length(rig.m()), capacity) << rate;
    const float* line = I::Line(rig.m());
    EXPECT_TRUE(std::all_of(line, line + capacity + 1, [](float v) { return v == 0.0f; }));
  }
  Linked rig(44100.7f);
  rig.Open();
  EXPECT_EQ(I::SampleRate(rig.m()), 44100.69921875f);
}

TEST(Open, FreshStateAndTheNoteTable) {
  Linked rig;  // the host's default rate: no opcode 2 needed
  rig.Open();
  Module& m = rig.m();
  EXPECT_EQ(I::Capacity(m), 441000);
  EXPECT_EQ(I::Position(m), 0);
  EXPECT_EQ(I::PanCounter(m), 0);
  EXPECT_EQ(I::Direction(m), 1);
  EXPECT_EQ(I::PanStep(m), 1);
  EXPECT_EQ(I::Pan(m), 0.0f);
  EXPECT_THAT(I::History(m), testing::Each(0.0f));
  const float expected[] = {1,  2,  4,  8,      16,     32,     64,      3,       6,      12,
                            24, 48, 96, 1.333f, 2.666f, 5.333f, 10.666f, 21.333f, 42.666f};
  EXPECT_THAT(std::vector<float>(I::Divisors(), I::Divisors() + 19),
              testing::ElementsAreArray(expected));
  EXPECT_NE(I::Divisors()[13], 4.0f / 3.0f);
}

TEST(Open, AgainAtAnotherRateStartsOver) {
  Linked rig;
  rig.Open();
  rig.Run(std::vector<float>(300, 0.5f));
  rig.instance.SetSampleRate(8000.0f);
  rig.Open();
  EXPECT_EQ(I::Capacity(rig.m()), 80000);
  EXPECT_EQ(I::Position(rig.m()), 0);
  const float* line = I::Line(rig.m());
  EXPECT_TRUE(std::all_of(line, line + 80001, [](float v) { return v == 0.0f; }));
  // A rate set after open reaches the line only at the next open.
  rig.instance.SetSampleRate(16000.0f);
  EXPECT_EQ(I::Capacity(rig.m()), 80000);
}

TEST(BlockParameters, SecondsLengths) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::pair<float, int32_t> cases[] = {{0.0f, 44},      {-1.0f, 44},    {nan, 44},
                                             {0.5f, 220500},  {1.0f, 441000}, {3.0f, 441000},
                                             {0.25f, 110250}, {0.0001f, 44}};
  Linked rig;
  rig.Open();
  for (auto [d, length] : cases) {
    rig.Set(kDelayTime, d);
    EXPECT_EQ(rig.LengthAfterBlock(), length) << d;
  }
}

TEST(BlockParameters, EveryNoteValueAt120Bpm) {
  const int32_t lengths[19] = {88200, 44100, 22050, 11025, 5512,  2756,  1378, 29400, 14700, 7350,
                               3675,  1837,  918,   66166, 33083, 16538, 8269, 4134,  2067};
  Linked rig;
  rig.SetList(kTimeMode, 1);
  rig.instance.SetTempo(120.0);
  rig.Open();
  for (int k = 0; k < 19; ++k) {
    // The middle of each eighteenth of the control selects entry k; only 1.0 selects 18.
    rig.Set(kDelayTime, k == 18 ? 1.0f : (static_cast<float>(k) + 0.5f) / 18.0f);
    EXPECT_EQ(rig.LengthAfterBlock(), lengths[k]) << k;
  }
  rig.Set(kDelayTime, 0.5f);
  EXPECT_EQ(rig.LengthAfterBlock(), 7350);
  rig.Set(kDelayTime, 0.99999994f);
  EXPECT_EQ(rig.LengthAfterBlock(), 4134);
  // Without a tempo, "BPM" measures in seconds; an unlisted time mode keeps the length.
  rig.instance.SetTempo(0.0);
  EXPECT_EQ(rig.LengthAfterBlock(), 440999);
  rig.SetList(kTimeMode, 5);
  rig.Set(kDelayTime, 0.1f);
  EXPECT_EQ(rig.LengthAfterBlock(), 440999);
}

// The module's stored terms and coefficients as the design's struct.
FeedbackLowPass StoredFilter(Module& m) {
  const auto k = I::Coefficients(m);  // cos alpha a0 b0 b1 b2 a1 a2
  return {k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7]};
}

bool SameBits(const FeedbackLowPass& a, const FeedbackLowPass& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(BlockParameters, HostSideDesignIsTheModulesBitForBit) {
  // Control samples over the whole range and beyond it (held to 0.01 ... 0.99), the bounds and
  // their neighbours, and the values without a number.
  std::vector<float> controls;
  for (int i = -20; i <= 220; ++i) controls.push_back(static_cast<float>(i) / 200.0f);
  for (float bound : {0.01f, 0.99f}) {
    controls.push_back(std::nextafter(bound, 0.0f));
    controls.push_back(std::nextafter(bound, 1.0f));
  }
  for (float odd : {std::nanf(""), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity(), -0.0f, 1e-30f}) {
    controls.push_back(odd);
  }
  Linked rig;
  rig.Open();
  int mismatches = 0;
  for (float c : controls) {
    for (float r : controls) {
      rig.Set(kCutoff, c);
      rig.Set(kResonance, r);
      rig.instance.Process(0, 0);
      const FeedbackLowPass module = StoredFilter(rig.m());
      if (!SameBits(module, quillmoor::host::DesignLowPass(c, r)) && ++mismatches <= 5) {
        ADD_FAILURE() << "cutoff " << c << ", resonance " << r;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// |H(e^jw)| of the stored coefficients.
double Gain(const FeedbackLowPass& f, double w) {
  return quillmoor::host::Magnitude(f, w);
}

// The largest gain and where it lies: a scan, then a narrowing search around the best point.
std::pair<double, double> PeakOf(const FeedbackLowPass& f) {
  constexpr int kPoints = 4096;
  double best_w = 0.0;
  for (int k = 1; k <= kPoints; ++k) {
    const double w = std::numbers::pi * k / kPoints;
    if (Gain(f, w) > Gain(f, best_w)) best_w = w;
  }
  double lo = std::max(0.0, best_w - std::numbers::pi / kPoints);
  double hi = std::min(std::numbers::pi, best_w + std::numbers::pi / kPoints);
  for (int i = 0; i < 200; ++i) {
    const double a = lo + (hi - lo) / 3.0, b = hi - (hi - lo) / 3.0;
    (Gain(f, a) < Gain(f, b) ? lo : hi) = Gain(f, a) < Gain(f, b) ? a : b;
  }
  return {(lo + hi) / 2.0, Gain(f, (lo + hi) / 2.0)};
}

TEST(BlockParameters, FilterResponseIsTheTextbookLowPass) {
  // The second-order low-pass of the bilinear transform: unity at 0 Hz, Q at the corner w0, a
  // zero at half the sample rate, and for Q above 1/sqrt(2) a peak of Q / sqrt(1 - 1/(4 Q^2)).
  struct Case {
    float cutoff, resonance;
    double w0, q;  // from the controls: w0 = (0.99 c + 0.01) 3.141592, Q = 1.75 (r + 0.001)
  };
  const Case cases[] = {
      {1.0f, 0.0f, 0.9901 * 3.141592, 1.75 * 0.011},  // held to 0.99 and 0.01
      {0.5f, 0.5f, 0.505 * 3.141592, 1.75 * 0.501},   {0.0f, 1.0f, 0.0199 * 3.141592, 1.75 * 0.991},
      {0.25f, 0.9f, 0.2575 * 3.141592, 1.75 * 0.901}, {0.9f, 0.7f, 0.901 * 3.141592, 1.75 * 0.701},
      {0.05f, 0.4f, 0.0595 * 3.141592, 1.75 * 0.401},
  };
  Linked rig;
  rig.Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cutoff " << c.cutoff << ", resonance " << c.resonance);
    rig.Set(kCutoff, c.cutoff);
    rig.Set(kResonance, c.resonance);
    rig.instance.Process(0, 0);
    const FeedbackLowPass f = StoredFilter(rig.m());
    EXPECT_EQ(f.b2, f.b0);
    EXPECT_NEAR(Gain(f, 0.0), 1.0, 2e-4);
    EXPECT_NEAR(Gain(f, c.w0), c.q, 2e-4 * c.q);
    EXPECT_NEAR(Gain(f, std::numbers::pi), 0.0, 1e-6);
    const auto [peak_w, peak] = PeakOf(f);
    if (c.q > std::numbers::sqrt2 / 2.0) {
      EXPECT_NEAR(peak, c.q / std::sqrt(1.0 - 1.0 / (4.0 * c.q * c.q)), 2e-4 * c.q);
      EXPECT_LT(peak_w, c.w0);  // the peak lies below the corner
    } else {
      EXPECT_NEAR(peak, 1.0, 2e-4);  // no resonance peak: the most is at 0 Hz
      EXPECT_LT(peak_w, 0.01);
    }
  }
  // A control without a number takes the lower bound.
  rig.Set(kCutoff, std::nanf(""));
  rig.Set(kResonance, std::nanf(""));
  rig.instance.Process(0, 0);
  const FeedbackLowPass nan_case = StoredFilter(rig.m());
  rig.Set(kCutoff, 0.01f);
  rig.Set(kResonance, 0.01f);
  rig.instance.Process(0, 0);
  EXPECT_TRUE(SameBits(StoredFilter(rig.m()), nan_case));
}

TEST(SampleLoop, PositionsOfBothPlaybackDirections) {
  for (int16_t type : {0, 1}) {
    Linked rig(1000.0f);
    rig.Set(kDelayTime, 0.00045f);  // 4 samples
    rig.SetList(kDelayType, type);
    rig.Open();
    std::vector<int32_t> positions;
    for (int i = 0; i < 11; ++i) {
      positions.push_back(I::Position(rig.m()));
      rig.instance.Process(0, 1);
    }
    if (type == 0) {
      EXPECT_THAT(positions, testing::ElementsAre(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2));
    } else {
      EXPECT_THAT(positions, testing::ElementsAre(0, 1, 2, 3, 4, 3, 2, 1, 0, 1, 2));
    }
  }
}

TEST(PinStatus, DelayModeResynchronisesTheRoutingOnly) {
  Linked rig;
  rig.Open();
  Module& m = rig.m();
  I::Position(m) = 1234;
  I::Pan(m) = 1.0f;
  I::PanStep(m) = -1;
  I::PanCounter(m) = 77;
  for (int32_t pin : {7, 9, 0, 11}) {
    rig.instance.SendPinStatus(pin, 2);
    EXPECT_EQ(I::PanCounter(m), 77) << pin;
    EXPECT_EQ(I::Pan(m), 1.0f) << pin;
  }
  rig.instance.SendPinStatus(kDelayMode, 2);
  EXPECT_EQ(I::PanCounter(m), 1234);
  EXPECT_EQ(I::Pan(m), 0.0f);
  EXPECT_EQ(I::PanStep(m), -1);
  EXPECT_EQ(I::Position(m), 1234);
}

// Faults of the literal behaviour that would step outside the line, divide by zero or read a
// missing record, and the bounded behaviour that replaces them. Run under AddressSanitizer by
// the sanitizer build.

TEST(Bounds, ReverseAtTheLongestDelayTurnsAtTheLinesEnd) {
  Linked rig(1000.0f);  // capacity 10000
  rig.Set(kDelayTime, 1.0f);
  rig.SetList(kDelayType, 1);
  rig.Open();
  rig.Run(std::vector<float>(10001, 0.5f), 1000);
  EXPECT_EQ(I::Position(rig.m()), 9999);  // went up to 10000 = C and turned there
  EXPECT_EQ(I::Direction(rig.m()), -1);
  EXPECT_NE(I::Line(rig.m())[10000], 0.0f);
}

TEST(Bounds, NoteLongerThanTheLineIsCappedToIt) {
  for (int16_t type : {0, 1}) {
    Linked rig(1000.0f);
    rig.Set(kDelayTime, 0.01f);  // whole note
    rig.SetList(kTimeMode, 1);
    rig.SetList(kDelayType, type);
    rig.instance.SetTempo(10.0);  // 24 s per whole note, line of 10 s
    rig.Open();
    EXPECT_EQ(rig.LengthAfterBlock(), 10000);
    rig.Run(std::vector<float>(25000, 0.5f), 4096);
    EXPECT_GE(I::Position(rig.m()), 0);
    EXPECT_LE(I::Position(rig.m()), 10000);
  }
}

TEST(Bounds, LengthsBelowOneSample) {
  // 10 x 0.0001 s at 100 samples per second is 0.1 samples; a negative tempo or a huge one
  // gives a length below 1 in "BPM".
  struct Case {
    float rate;
    int16_t time_mode;
    double tempo;
  };
  for (const Case& c : {Case{100.0f, 0, 120.0}, Case{44100.0f, 1, -120.0}, Case{44100.0f, 1, 1e12},
                        Case{44100.0f, 1, -1e-300}}) {
    for (int16_t mode : {0, 1, 2}) {
      Linked rig(c.rate);
      rig.Set(kDelayTime, 0.0001f);
      rig.SetList(kTimeMode, c.time_mode);
      rig.SetList(kDelayMode, mode);
      rig.instance.SetTempo(c.tempo);
      rig.Open();
      rig.Run(Impulse(64), 64);
      EXPECT_EQ(I::Length(rig.m()), 1);
      for (float v : rig.left) EXPECT_TRUE(std::isfinite(v));
    }
  }
}

TEST(Bounds, ReverseResumedAtZeroWithAStaleDirection) {
  Linked rig(1000.0f);
  rig.Set(kDelayTime, 0.00045f);  // 4 samples
  rig.SetList(kDelayType, 1);
  rig.Open();
  rig.Run(std::vector<float>(4, 1.0f), 4);  // up to 4: direction -1
  ASSERT_EQ(I::Direction(rig.m()), -1);
  rig.SetList(kDelayType, 0);
  rig.Run(std::vector<float>(4, 1.0f), 4);  // Normal: 1, 2, 3, 0
  ASSERT_EQ(I::Position(rig.m()), 0);
  ASSERT_EQ(I::Direction(rig.m()), -1);
  rig.SetList(kDelayType, 1);
  rig.Run(std::vector<float>(1, 1.0f), 1);
  EXPECT_EQ(I::Position(rig.m()), 1);  // turned at 0 instead of stepping to -1
  EXPECT_EQ(I::Direction(rig.m()), 1);
}

TEST(Bounds, ReverseResumedAtTheTopOfAFullLine) {
  Linked rig(1000.0f);
  rig.Set(kDelayTime, 1.0f);  // L = C = 10000
  rig.Open();
  rig.Run(std::vector<float>(9999, 0.25f), 1000);  // Normal up to C - 1
  ASSERT_EQ(I::Position(rig.m()), 9999);
  rig.SetList(kDelayType, 1);
  rig.Run(std::vector<float>(3, 0.25f), 3);
  EXPECT_EQ(I::Position(rig.m()), 9998);  // 10000 = C, turned, then down
}

TEST(Bounds, SampleRatesOutsideTheLinesRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, float> bounded[] = {
      {0.0f, 0.1f},         {-1.0f, 0.1f},   {0.001f, 0.1f},
      {-inf, 0.1f},         {nan, 44100.0f}, {inf, 53687088.0f},
      {1e9f, 53687088.0f},  {0.1f, 0.1f},    {53687088.0f, 53687088.0f},
      {44100.7f, 44100.7f},
  };
  for (auto [given, used] : bounded) {
    EXPECT_EQ(Module::BoundedSampleRate(given), used) << given;
  }
  EXPECT_EQ(Module::CapacityFor(0.1f), 1);
  // The line's byte size, capacity + 1 samples of 4 bytes, stays within 32 bits.
  EXPECT_LE((static_cast<int64_t>(Module::CapacityFor(53687088.0f)) + 1) * 4, INT32_MAX);

  // A rate with a capacity of one sample still plays, in every mode.
  for (float rate : {0.0f, -1.0f, nan, 0.001f}) {
    for (int16_t type : {0, 1}) {
      Linked rig(rate);
      rig.SetList(kDelayType, type);
      rig.SetList(kDelayMode, 2);
      rig.Open();
      rig.Run(Impulse(100), 10);
      EXPECT_LE(I::Length(rig.m()), I::Capacity(rig.m())) << rate;
      for (float v : rig.left) EXPECT_TRUE(std::isfinite(v)) << rate;
    }
  }
}

TEST(Bounds, NoTimeInformation) {
  // No callback at all: every request answers 0, so "BPM" has no record to read.
  Module* m =
      static_cast<Module*>(static_cast<SEModule_base*>(makeModule(0, 1, nullptr, nullptr)->object));
  std::vector<float> buffers[12];
  for (auto& b : buffers) b.assign(64, 0.0f);
  buffers[kDelayTime][0] = 0.00045f;
  buffers[kVolume][0] = 1.0f;
  buffers[kFeedback][0] = 1.0f;
  buffers[kInput][0] = 1.0f;
  m->Open();
  for (int32_t pin = 0; pin < 12; ++pin) {
    PinProperties p{};
    m->GetPinProperties(pin, &p);
    if (p.data_type == static_cast<int32_t>(PinDataType::kAudio)) {
      float* address = buffers[pin].data();
      std::memcpy(p.value_address, &address, sizeof address);
    } else {
      const int16_t value = pin == kTimeMode ? 1 : 0;
      std::memcpy(p.value_address, &value, sizeof value);
    }
  }
  m->Record()->process(m->Record()->object, 0, 64);
  EXPECT_EQ(I::Length(*m), 198);  // seconds: 10 x 0.00045 x 44100 = 198.45
  m->Record()->dispatcher(m->Record(), 1, 0, 0, nullptr, 0.0f);
}

TEST(Bounds, LineThatCannotBeAllocated) {
  if (!kCountsModuleAllocations) GTEST_SKIP() << "cannot make the module DLL's heap fail";
  Linked rig;
  rig.Open();
  rig.Run(Impulse(100));
  // The next open releases the line and cannot get a new one.
  FailAllocationsFrom(1 << 20);
  rig.instance.ClearRequests();
  rig.Open();
  FailAllocationsFrom(0);
  EXPECT_EQ(I::Line(rig.m()), nullptr);
  EXPECT_THAT(Opcodes(rig.instance), testing::ElementsAre(14));  // no status sent
  // Blocks then write silence and touch no line.
  std::fill_n(rig.instance.Buffer(kOutLeft), 65, 9.0f);
  std::fill_n(rig.instance.Buffer(kOutRight), 65, 9.0f);
  rig.instance.Process(0, 64);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(rig.instance.Buffer(kOutLeft)[i], 0.0f);
    EXPECT_EQ(rig.instance.Buffer(kOutRight)[i], 0.0f);
  }
  EXPECT_EQ(rig.instance.Buffer(kOutLeft)[64], 9.0f);
  // A later open with memory to spare brings the line back.
  rig.Open();
  EXPECT_NE(I::Line(rig.m()), nullptr);
}

TEST(Bounds, InstanceOrPinsThatCannotBeAllocated) {
  if (!kCountsModuleAllocations) GTEST_SKIP() << "cannot make the module DLL's heap fail";
  FailAllocationsFrom(1);
  ModuleRecord* refused = makeModule(0, 1, nullptr, nullptr);
  FailAllocationsFrom(0);
  EXPECT_EQ(refused, nullptr);

  Linked rig;
  rig.Open();
  SEPin* pins = rig.m().PinAt(0);
  FailAllocationsFrom(1);
  rig.Open();  // the pin array and the line both fail
  FailAllocationsFrom(0);
  EXPECT_EQ(rig.m().PinAt(0), pins);  // the earlier pins stay
}

}  // namespace
