// The module against the literal loop: random seeded scenarios (controls per block including
// the extremes, every type and mode, unlisted list values, lengths that shrink and grow, mode
// events, re-opens, block sizes from 0 up) must give the same bits in both outputs, in the
// clamped "D.Time" sample and in the whole engine state, the line included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include "effect/exports.h"
#include "effect/module.h"
#include "host/host.h"
#include "tests/literal_loop.h"
#include "tests/support.h"

// Same bits, except that every NaN matches every NaN: which NaN an operation with NaN operands
// returns (its sign and payload) is not fixed by the arithmetic, and the compiler may swap the
// operands of a product or a sum freely.
static uint32_t Canonical(float v) {
  if (std::isnan(v)) return 0x7fc00000u;
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

using quillmoor::Module;

struct ModuleInspector {
  static Module& Of(quillmoor::host::Instance& instance) {
    return *static_cast<Module*>(static_cast<SEModule_base*>(instance.Record()->object));
  }
  static const float* Line(const Module& m) { return m.m_buffer; }
  static int32_t Capacity(const Module& m) { return m.m_capacity; }
  // The engine state next to the literal loop's, field by field, as raw bits.
  static std::vector<uint32_t> Bits(const Module& m) {
    return Pack(
        {m.m_delay_length, m.m_position, m.m_pan_counter, m.m_direction, m.m_pan_step},
        {m.m_pan, m.m_wet, m.m_b0, m.m_b1, m.m_b2, m.m_a1, m.m_a2, m.m_cos, m.m_alpha, m.m_a0,
         m.m_cutoff_value, m.m_resonance_value, m.m_x1, m.m_x2, m.m_y1, m.m_y2, m.m_y0});
  }
  static std::vector<uint32_t> Bits(const quillmoor::reference::LiteralState& s) {
    return Pack({s.delay_length, s.position, s.pan_counter, s.direction, s.pan_step},
                {s.pan, s.wet, s.b0, s.b1, s.b2, s.a1, s.a2, s.cos, s.alpha, s.a0, s.cutoff_value,
                 s.resonance_value, s.x1, s.x2, s.y1, s.y2, s.y0});
  }

 private:
  static std::vector<uint32_t> Pack(std::initializer_list<int32_t> ints,
                                    std::initializer_list<float> floats) {
    std::vector<uint32_t> bits;
    for (int32_t i : ints) bits.push_back(static_cast<uint32_t>(i));
    for (float f : floats) bits.push_back(Canonical(f));
    return bits;
  }
};

namespace {

using quillmoor::host::Instance;
using quillmoor::host::ModuleExports;
using quillmoor::reference::LiteralBlock;
using quillmoor::reference::LiteralModeChange;
using quillmoor::reference::LiteralOpen;
using quillmoor::reference::LiteralPins;
using quillmoor::reference::LiteralState;
using I = ModuleInspector;

const ModuleExports kLinked{&getModuleProperties, &makeModule};

constexpr int32_t kBufferLength = 4200;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Which of the twelve pins carry sample buffers, and which of those the host fills.
constexpr int32_t kControls[] = {quillmoor::kDelayTime, quillmoor::kFeedback,
                                 quillmoor::kCutoff,    quillmoor::kResonance,
                                 quillmoor::kVolume,    quillmoor::kOverdrive};

bool SameBits(const float* a, const float* b, size_t n, size_t* first) {
  for (*first = 0; *first < n; ++*first) {
    if (Canonical(a[*first]) != Canonical(b[*first])) return false;
  }
  return true;
}

// Random scenario material: ordinary values most of the time, extremes now and then.
class Source {
 public:
  explicit Source(uint32_t seed) : m_rng(seed) {}

  double Uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(m_rng); }
  int32_t Int(int32_t lo, int32_t hi) { return std::uniform_int_distribution<>(lo, hi)(m_rng); }
  bool Chance(double p) { return Uniform(0.0, 1.0) < p; }

  float Extreme() {
    static constexpr float kExtremes[] = {
        kNaN,   kInf,  -kInf, -1.0f,       0.0f,  -0.0f, 1.0f,  2.0f,
        1e-40f, 1e30f, 0.5f,  0.99999994f, 1e-4f, 0.01f, 0.99f, std::numeric_limits<float>::max()};
    return kExtremes[Int(0, std::size(kExtremes) - 1)];
  }
  float Control(float lo, float hi, double extreme_chance) {
    if (Chance(extreme_chance)) return Extreme();
    return static_cast<float>(Uniform(lo, hi));
  }
  // Delay times spread over the decades, so lengths from one sample to the whole line occur.
  float DelayTime() {
    if (Chance(0.05)) return Extreme();
    return static_cast<float>(std::pow(10.0, Uniform(-4.3, 0.05)));
  }
  int16_t List(int16_t items) {
    if (Chance(0.04)) return static_cast<int16_t>(Chance(0.5) ? -1 : items + Int(0, 3));
    return static_cast<int16_t>(Int(0, items - 1));
  }
  int32_t Count() {
    if (Chance(0.06)) return 0;
    if (Chance(0.03)) return 4096;
    if (Chance(0.2)) return Int(1, 8);
    return Int(1, 700);
  }

 private:
  std::mt19937 m_rng;
};

// One side of the comparison: an instance of the module with its host.
struct ModuleSide {
  explicit ModuleSide(const ModuleExports& exports) : instance(exports) {}
  void Open(float rate) {
    instance.SetSampleRate(rate);
    if (instance.Pins().empty()) instance.PreparePins(kBufferLength);
    instance.Open();
  }
  Instance instance;
};

class Scenario {
 public:
  explicit Scenario(uint32_t seed) : m_seed(seed), m_src(seed) {
    for (auto& buffer : m_literal_buffers) buffer.assign(kBufferLength, 0.0f);
  }

  void Run(int32_t blocks) {
    Open(Rate());
    m_silent = m_src.Chance(0.3);  // a scenario of decaying tails
    for (int32_t b = 0; b < blocks && !::testing::Test::HasFailure(); ++b) {
      Between();
      Block(b);
    }
    CompareLines();
  }

  int64_t SubnormalOutputs() const { return m_subnormal_outputs; }

 private:
  float Rate() {
    static constexpr float kRates[] = {44100.0f, 48000.0f, 44100.7f, 2000.0f,
                                       1000.0f,  400.0f,   100.0f,   60.0f};
    return kRates[m_src.Int(0, std::size(kRates) - 1)];
  }

  void Open(float rate) {
    for (ModuleSide* side : {&m_shipped, &m_linked}) side->Open(rate);
    LiteralOpen(m_literal, rate);
    ASSERT_EQ(I::Capacity(I::Of(m_linked.instance)), m_literal.capacity);
  }

  // Events and re-opens between blocks.
  void Between() {
    if (m_src.Chance(0.08)) {
      const int32_t status = m_src.Int(0, 3);
      for (ModuleSide* side : {&m_shipped, &m_linked}) {
        side->instance.SendPinStatus(quillmoor::kDelayMode, status);
      }
      LiteralModeChange(m_literal);
    }
    if (m_src.Chance(0.03)) {
      // A status for another pin changes nothing.
      const int32_t pin = m_src.Chance(0.5) ? quillmoor::kDelayType : quillmoor::kTimeMode;
      for (ModuleSide* side : {&m_shipped, &m_linked}) side->instance.SendPinStatus(pin, 1);
    }
    if (m_src.Chance(0.02)) {
      CompareLines();
      Open(m_src.Chance(0.5) ? Rate() : m_literal.sample_rate);
    }
    if (m_src.Chance(0.1)) m_silent = !m_silent;
  }

  void Block(int32_t b) {
    const int32_t count = m_src.Count();
    const int32_t start = m_src.Int(0, kBufferLength - std::max(count, 1));

    // The numbers of this block, the same for all three.
    std::vector<std::vector<float>> values(Module::kPinCount);
    auto& input = values[quillmoor::kInput];
    input.assign(kBufferLength, 0.0f);
    if (!m_silent) {
      const double scale = std::pow(10.0, m_src.Uniform(-40.0, 2.0));
      for (int32_t s = start; s < start + count; ++s) {
        input[s] = static_cast<float>(scale * m_src.Uniform(-1.0, 1.0));
      }
      if (count > 0 && m_src.Chance(0.005)) input[start + m_src.Int(0, count - 1)] = kNaN;
    }
    for (int32_t pin : kControls) values[pin].assign(kBufferLength, 0.0f);
    for (int32_t s = start; s < start + std::max(count, 1); ++s) {
      // Only the first sample counts; the rest differ to show it.
      values[quillmoor::kDelayTime][s] = m_src.DelayTime();
      values[quillmoor::kFeedback][s] = m_src.Control(0.0f, 1.1f, 0.01);
      values[quillmoor::kVolume][s] = m_src.Control(0.0f, 1.1f, 0.01);
      values[quillmoor::kCutoff][s] = m_src.Control(-0.1f, 1.1f, 0.05);
      values[quillmoor::kResonance][s] = m_src.Control(-0.1f, 1.1f, 0.05);
      values[quillmoor::kOverdrive][s] = m_src.Chance(0.5) ? 0.0f : m_src.Control(0.0f, 1.2f, 0.05);
      if (s > start + 2) break;
    }
    const int16_t type = m_src.List(2), mode = m_src.List(3), time_mode = m_src.List(2);
    const double tempo = m_src.Chance(0.1)    ? (m_src.Chance(0.5) ? 0.0 : std::nan(""))
                         : m_src.Chance(0.05) ? m_src.Uniform(-500.0, 1e6)
                                              : m_src.Uniform(10.0, 300.0);
    const bool answer_time = !m_src.Chance(0.05);

    // What the output buffers hold before the block: an unlisted mode must leave it.
    const float before = static_cast<float>(b) + 0.25f;

    for (ModuleSide* side : {&m_shipped, &m_linked}) {
      Instance& host = side->instance;
      for (int32_t pin : kControls)
        std::copy(values[pin].begin(), values[pin].end(), host.Buffer(pin));
      std::copy(input.begin(), input.end(), host.Buffer(quillmoor::kInput));
      std::fill_n(host.Buffer(quillmoor::kOutLeft), kBufferLength, before);
      std::fill_n(host.Buffer(quillmoor::kOutRight), kBufferLength, -before);
      host.SetList(quillmoor::kDelayType, type);
      host.SetList(quillmoor::kDelayMode, mode);
      host.SetList(quillmoor::kTimeMode, time_mode);
      host.SetTempo(tempo);
      host.answer_time_info = answer_time;
      host.ClearRequests();
      host.Process(start, count);
    }

    auto& lit = m_literal_buffers;
    for (int32_t pin : kControls) lit[pin] = values[pin];
    lit[quillmoor::kInput] = input;
    std::fill(lit[quillmoor::kOutLeft].begin(), lit[quillmoor::kOutLeft].end(), before);
    std::fill(lit[quillmoor::kOutRight].begin(), lit[quillmoor::kOutRight].end(), -before);
    LiteralPins pins;
    pins.input = lit[quillmoor::kInput].data();
    pins.delay_time = lit[quillmoor::kDelayTime].data();
    pins.feedback = lit[quillmoor::kFeedback].data();
    pins.cutoff = lit[quillmoor::kCutoff].data();
    pins.resonance = lit[quillmoor::kResonance].data();
    pins.volume = lit[quillmoor::kVolume].data();
    pins.overdrive = lit[quillmoor::kOverdrive].data();
    pins.delay_type = type;
    pins.delay_mode = mode;
    pins.time_mode = time_mode;
    pins.out_left = lit[quillmoor::kOutLeft].data();
    pins.out_right = lit[quillmoor::kOutRight].data();
    LiteralBlock(m_literal, pins, answer_time ? &m_shipped.instance.time_info : nullptr, start,
                 count);

    std::ostringstream where;
    where << "seed " << m_seed << ", block " << b << " (start " << start << ", count " << count
          << ", type " << type << ", mode " << mode << ", time mode " << time_mode << ")";
    for (ModuleSide* side : {&m_shipped, &m_linked}) {
      const char* name = side == &m_shipped ? "shipped module" : "linked module";
      for (int32_t pin : {quillmoor::kOutLeft, quillmoor::kOutRight, quillmoor::kDelayTime}) {
        size_t at = 0;
        if (!SameBits(side->instance.Buffer(pin), lit[pin].data(), kBufferLength, &at)) {
          ADD_FAILURE() << name << ", pin " << pin << " sample " << at << ": "
                        << side->instance.Buffer(pin)[at] << " vs literal " << lit[pin][at] << "; "
                        << where.str();
          return;
        }
      }
    }
    EXPECT_EQ(I::Bits(I::Of(m_linked.instance)), I::Bits(m_literal)) << where.str();

    for (int32_t s = start; s < start + count; ++s) {
      const float v = lit[quillmoor::kOutLeft][s];
      if (v != 0.0f && std::fabs(v) < std::numeric_limits<float>::min()) ++m_subnormal_outputs;
    }
  }

  void CompareLines() {
    size_t at = 0;
    const size_t n = m_literal.line.size();
    if (!SameBits(I::Line(I::Of(m_linked.instance)), m_literal.line.data(), n, &at)) {
      ADD_FAILURE() << "line sample " << at << " differs; seed " << m_seed;
    }
  }

  uint32_t m_seed;
  Source m_src;
  ModuleSide m_shipped{quillmoor::test::BuiltModule()};
  ModuleSide m_linked{kLinked};
  LiteralState m_literal;
  std::vector<float> m_literal_buffers[Module::kPinCount];
  bool m_silent = false;
  int64_t m_subnormal_outputs = 0;
};

TEST(Differential, ModuleAndLiteralLoopAgreeBitForBit) {
  int64_t subnormal_outputs = 0;
  for (uint32_t seed = 1; seed <= 120 && !HasFailure(); ++seed) {
    // The linked-in module alternates between the fused multiply-add loops (where the
    // processor has them) and the baseline ones; the shipped library runs its own choice.
    Module::UseFusedLoops(seed % 2 == 0);
    Scenario scenario(seed);
    scenario.Run(60);
    subnormal_outputs += scenario.SubnormalOutputs();
  }
  Module::UseFusedLoops(true);
  // The scenarios must reach the decaying tails, where the line holds subnormal samples.
  EXPECT_GT(subnormal_outputs, 0);
}

}  // namespace
