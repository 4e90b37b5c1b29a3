// The live front end against the module driven through the stand-in: the same bits for finite,
// in-range use at any run partition and in place; and its guards: non-finite input, controls
// beyond their ranges, runaway loops, rates, tempi that are none, and a run that allocates
// nothing even when it recovers.
#include "realtime/live_effect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "effect/exports.h"
#include "frontend_facts/tempo.h"
#include "host/renderer.h"
#include "tests/alloc_counter.h"
#include "tests/same_bits.h"

namespace {

using quillmoor::test::ExpectSameSamples;

using quillmoor::kCutoff, quillmoor::kDelayMode, quillmoor::kDelayTime, quillmoor::kDelayType,
    quillmoor::kFeedback, quillmoor::kOverdrive, quillmoor::kResonance, quillmoor::kTimeMode,
    quillmoor::kVolume;
using quillmoor::realtime::LiveEffect;

constexpr double kRate = 48000.0;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Settings in front-end units: {pin, value}.
using Settings = std::vector<std::pair<int32_t, float>>;

std::vector<float> Phrase(size_t length) {
  std::vector<float> v(length, 0.0f);
  for (size_t i = 0; i < length; ++i) {
    const double t = static_cast<double>(i % 5000);
    v[i] = static_cast<float>(0.5 * std::sin(t * 0.043) * std::exp(-t / 700.0));
  }
  return v;
}

struct Output {
  std::vector<float> left, right;
};

// The live front end over `input`, in runs of the given sizes (cycled); `in_place`: the input
// shares the left output's buffer.
Output Live(const std::vector<float>& input, const Settings& settings,
            std::vector<uint32_t> runs = {256}, float dry = 0.0f, bool in_place = false) {
  auto effect = LiveEffect::Create(kRate, 4096);
  for (const auto& [pin, value] : settings) effect->SetControl(pin, value);
  effect->SetDry(dry);
  Output out{std::vector<float>(input.size()), std::vector<float>(input.size())};
  std::vector<float> in = input;
  size_t done = 0;
  for (size_t r = 0; done < input.size(); ++r) {
    const auto n =
        static_cast<uint32_t>(std::min<size_t>(runs[r % runs.size()], input.size() - done));
    if (in_place)
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(done), n, &out.left[done]);
    effect->Run(in_place ? &out.left[done] : &in[done], &out.left[done], &out.right[done], n);
    done += n;
  }
  return out;
}

// The module through the stand-in, as the modular host runs it.
Output Module(const std::vector<float>& input, const Settings& settings) {
  quillmoor::host::Renderer::Setup setup;
  setup.sample_rate = static_cast<float>(kRate);
  setup.block_size = 1024;
  setup.tempo = 0.0;
  auto r = quillmoor::host::Renderer::Create({&getModuleProperties, &makeModule}, setup);
  for (const auto& [pin, value] : settings) {
    const bool list = quillmoor::kPinTable[pin].kind == quillmoor::ControlKind::kList;
    r->Set(pin, list ? value : quillmoor::host::SampleFromHostValue(value));
  }
  Output out{std::vector<float>(input.size()), std::vector<float>(input.size())};
  r->Render(input.data(), static_cast<int64_t>(input.size()), static_cast<int64_t>(input.size()),
            out.left.data(), out.right.data());
  return out;
}

void ExpectSameBits(const Output& actual, const Output& expected, const std::string& what) {
  ExpectSameSamples(actual.left, expected.left, what + ", left");
  ExpectSameSamples(actual.right, expected.right, what + ", right");
}

TEST(LiveEffect, GivesTheModulesBitsForFiniteInRangeUse) {
  struct Case {
    const char* name;
    Settings settings;
    std::vector<uint32_t> runs;
    bool in_place;
  };
  const Case cases[] = {
      {"defaults", {}, {256}, false},
      {"controls off the grid, runs of 1, 7 and 3000",
       {{kDelayTime, 0.0137f}, {kFeedback, 8.3f}, {kCutoff, 3.3f}, {kResonance, 7.7f}},
       {1, 7, 3000},
       false},
      {"ping-pong in place",
       {{kDelayMode, 1}, {kDelayTime, 0.02f}, {kFeedback, 7}},
       {128, 5},
       true},
      {"panner reverse", {{kDelayMode, 2}, {kDelayType, 1}, {kDelayTime, 0.03f}}, {100}, false},
      {"resonant overdrive at the ranges' ends",
       {{kDelayTime, 0.0f}, {kCutoff, 0}, {kResonance, 10}, {kOverdrive, 10}, {kVolume, 10}},
       {33},
       true},
  };
  const auto input = Phrase(12000);
  for (const Case& c : cases) {
    ExpectSameBits(Live(input, c.settings, c.runs, 0.0f, c.in_place), Module(input, c.settings),
                   c.name);
  }
}

TEST(LiveEffect, NonFiniteInputEntersAsZero) {
  struct Case {
    const char* name;
    size_t from, to;
    float value;
  };
  const Case cases[] = {
      {"one NaN", 300, 301, kNaN},
      {"a run of +inf across two runs", 250, 270, kInf},
      {"-inf", 0, 1, -kInf},
  };
  const Settings settings = {{kDelayTime, 0.01f}, {kFeedback, 9}};
  const auto input = Phrase(6000);
  for (const Case& c : cases) {
    auto hostile = input, zeroed = input;
    std::fill(hostile.begin() + static_cast<std::ptrdiff_t>(c.from),
              hostile.begin() + static_cast<std::ptrdiff_t>(c.to), c.value);
    std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(c.from),
              zeroed.begin() + static_cast<std::ptrdiff_t>(c.to), 0.0f);
    for (const bool in_place : {false, true}) {
      // With the dry signal too: the dry mix sees the guarded input.
      ExpectSameBits(Live(hostile, settings, {256}, 1.0f, in_place),
                     Live(zeroed, settings, {256}, 1.0f, false),
                     std::string(c.name) + (in_place ? ", in place" : ""));
    }
  }
}

TEST(LiveEffect, HoldsEachControlToItsRange) {
  // Every value that is no value of the range reaches the module as the nearest end, a NaN as
  // the default.
  struct Case {
    float sent;
    const char* meant;  // "min", "max", "default"
  };
  const Case cases[] = {{kNaN, "default"}, {kInf, "max"},   {-kInf, "min"},
                        {1e30f, "max"},    {-1e30f, "min"}, {10.5f, "max"}};
  const auto input = Phrase(4000);
  for (int32_t pin = 0; pin < quillmoor::kPinCount; ++pin) {
    const auto& row = quillmoor::kPinTable[pin];
    if (row.kind != quillmoor::ControlKind::kControl && row.kind != quillmoor::ControlKind::kList) {
      continue;
    }
    for (const Case& c : cases) {
      const std::string meant = c.meant;
      const double value = meant == "min"   ? quillmoor::MinimumOf(row)
                           : meant == "max" ? quillmoor::MaximumOf(row)
                                            : quillmoor::DefaultOf(row);
      const Settings base = {{kDelayTime, 0.01f}};
      Settings hostile = base, held = base;
      hostile.emplace_back(pin, c.sent);
      held.emplace_back(pin, static_cast<float>(value));
      ExpectSameBits(Live(input, hostile), Live(input, held),
                     std::string(row.label) + " at " + std::to_string(c.sent));
    }
  }
  // The dry level likewise: a NaN gives the live default, 1.
  const auto input_only = Phrase(2000);
  ExpectSameBits(Live(input_only, {}, {256}, kNaN), Live(input_only, {}, {256}, 1.0f), "Dry NaN");
  ExpectSameBits(Live(input_only, {}, {256}, kInf), Live(input_only, {}, {256}, 1.0f), "Dry inf");
  ExpectSameBits(Live(input_only, {}, {256}, -2.0f), Live(input_only, {}, {256}, 0.0f), "Dry -2");
}

// The loops that run away within the declared ranges, and two that hold: the output stays finite
// and within the ceiling, each runaway is counted, and the delay goes on sounding after it.
TEST(LiveEffect, RecoversFromARunawayLoopAndGoesOn) {
  struct Case {
    const char* name;
    Settings settings;
    bool runs_away;
  };
  const Case cases[] = {
      {"F.Back 10, Resonance 9", {{kDelayTime, 0.05f}, {kFeedback, 10}, {kResonance, 9}}, true},
      {"F.Back 9, Resonance 10", {{kDelayTime, 0.05f}, {kFeedback, 9}, {kResonance, 10}}, true},
      {"with overdrive the loop holds: the drive bounds half of what returns",
       {{kDelayTime, 0.05f}, {kFeedback, 10}, {kResonance, 10}, {kOverdrive, 2}},
       false},
      {"F.Back 10 at full cutoff: the echoes hold", {{kDelayTime, 0.05f}, {kFeedback, 10}}, false},
  };
  auto input = Phrase(48000 * 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto effect = LiveEffect::Create(kRate, 512);
    for (const auto& [pin, value] : c.settings) effect->SetControl(pin, value);
    std::vector<float> left(512), right(512);
    float loudest = 0.0f;
    size_t last_sound = 0;
    for (size_t done = 0; done < input.size(); done += 512) {
      effect->Run(&input[done], left.data(), right.data(), 512);
      for (size_t i = 0; i < 512; ++i) {
        ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i])) << done + i;
        loudest = std::max({loudest, std::fabs(left[i]), std::fabs(right[i])});
        if (left[i] != 0.0f) last_sound = done + i;
      }
    }
    EXPECT_LE(loudest, LiveEffect::kCeiling);
    EXPECT_EQ(effect->Recoveries() > 0, c.runs_away) << effect->Recoveries();
    EXPECT_GT(last_sound, input.size() - 512) << "the delay went silent for good";
  }
}

TEST(LiveEffect, AcceptsTheRatesItStatesOnly) {
  const double refused[] = {0.0,      -1.0,         -48000.0,
                            0.05,     std::nan(""), std::numeric_limits<double>::infinity(),
                            768000.5, 5.4e7};
  for (const double rate : refused) {
    EXPECT_FALSE(LiveEffect::RateSupported(rate)) << rate;
    EXPECT_EQ(LiveEffect::Create(rate, 1024), nullptr) << rate;
  }
  // At the edges the line is the rate's: ten seconds of it.
  for (const double rate :
       {LiveEffect::kMinSampleRate, 8000.0, 44100.0, LiveEffect::kMaxSampleRate}) {
    auto effect = LiveEffect::Create(rate, 1024);
    ASSERT_NE(effect, nullptr) << rate;
    effect->SetControl(kDelayTime, 10.0f);  // 10 s: the whole line
    effect->Run(nullptr, nullptr, nullptr, 0);
    EXPECT_FLOAT_EQ(effect->DelaySeconds(), 10.0f) << rate;
  }
}

TEST(LiveEffect, AZeroFrameRunTakesOverTheSettings) {
  auto effect = LiveEffect::Create(kRate, 1024);
  effect->SetControl(kDelayTime, 2.5f);
  effect->Run(nullptr, nullptr, nullptr, 0);
  EXPECT_FLOAT_EQ(effect->DelaySeconds(), 2.5f);
  // A quarter note at 100 BPM; a tempo that is none is the tempo 0, where the BPM time mode
  // measures in seconds.
  effect->SetControl(kTimeMode, 1);
  effect->SetNote(3);
  effect->SetTempo(0.0);
  effect->Run(nullptr, nullptr, nullptr, 0);
  const float without_tempo = effect->DelaySeconds();
  effect->SetTempo(100.0);
  effect->Run(nullptr, nullptr, nullptr, 0);
  EXPECT_FLOAT_EQ(effect->DelaySeconds(), 0.6f);
  EXPECT_NE(without_tempo, 0.6f);
  for (const double none : {-120.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    effect->SetTempo(none);
    effect->Run(nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(effect->DelaySeconds(), without_tempo) << none;
  }
  // Tempi faster than the command takes are held to its fastest, as the browser holds them.
  effect->SetTempo(quillmoor::kTempoMax);
  effect->Run(nullptr, nullptr, nullptr, 0);
  const float fastest = effect->DelaySeconds();
  EXPECT_FLOAT_EQ(fastest, 0.06f);
  for (const double faster : {quillmoor::kTempoMax * 5, 1e300}) {
    effect->SetTempo(faster);
    effect->Run(nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(effect->DelaySeconds(), fastest) << faster;
  }
}

TEST(LiveEffect, RunAllocatesNothingEvenWhenItRecovers) {
  auto effect = LiveEffect::Create(kRate, 256);
  effect->SetControl(kFeedback, 10);
  effect->SetControl(kResonance, 10);
  effect->SetControl(kDelayTime, 0.01f);
  std::vector<float> in = Phrase(256), left(256), right(256);
  in[17] = kNaN;
  const int64_t before = quillmoor::test::HeapOperations();
  for (int run = 0; run < 4000; ++run) {
    effect->SetControl(kDelayMode, static_cast<float>(run % 3));
    effect->SetControl(kOverdrive, run % 7 == 0 ? kInf : 0.0f);
    effect->Run(in.data(), left.data(), right.data(), run % 5 == 0 ? 0 : 256);
  }
  EXPECT_EQ(quillmoor::test::HeapOperations() - before, 0);
  EXPECT_GT(effect->Recoveries(), 0u);
}

TEST(LiveEffect, ResetStartsFromSilenceWithTheSettingsKept) {
  const auto input = Phrase(4000);
  const Settings settings = {{kDelayTime, 0.05f}, {kDelayMode, 1}};
  auto effect = LiveEffect::Create(kRate, 1024);
  for (const auto& [pin, value] : settings) effect->SetControl(pin, value);
  Output used{std::vector<float>(input.size()), std::vector<float>(input.size())};
  effect->Run(input.data(), used.left.data(), used.right.data(), 4000);
  effect->Reset();
  effect->Run(input.data(), used.left.data(), used.right.data(), 4000);
  // The live default of Dry is 1.
  ExpectSameBits(used, Live(input, settings, {4000}, 1.0f), "after the reset");
}

}  // namespace
