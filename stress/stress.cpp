// The stress run: a hostile host for the module, through its exports only.
//
// Phases: lifecycles (closed unopened, opened twice, no callback, odd pin counts, open/close
// cycles); the dispatcher swept over opcodes -1 ... 200; hundreds of instances alive at once
// over every sample rate; the largest lines; small lines in every playback, routing and time
// mode; then a seeded storm of random blocks, controls, list values, tempos, events, opcodes and
// reopenings over a pool of instances. Every call is checked by its Rig (rig.h); every fresh
// open must bring back exact silence and a first echo where and as loud as it belongs.
//
//   quillmoor_stress [--seed N] [--steps N] [--instances N] [--seconds N]
#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "effect/pin_table.h"
#include "host/host.h"
#include "stress/loop_gain.h"
#include "stress/quiet_stderr.h"
#include "stress/random.h"
#include "stress/rig.h"
#include "stress/sanitizer_settings.h"
#include "tests/alloc_counter.h"

namespace quillmoor::hostile {
namespace {

using Clock = std::chrono::steady_clock;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();
constexpr float kMin = std::numeric_limits<float>::min();
constexpr float kDenorm = std::numeric_limits<float>::denorm_min();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

using enum quillmoor::Pin;

// The host's sample rates: the usual ones and the invalid ones the module must bound.
const std::vector<float> kUsualRates = {8000,  11025, 22050,  44100,  44100.7f, 48000,
                                        88200, 96000, 176400, 192000, 384000};
const std::vector<float> kSmallInvalidRates = {0, -1, kNaN, 0.001f, -kInf, kDenorm, -kMax};
// Each of these makes a line of about 2 GiB; they get instances of their own, one at a time.
const std::vector<float> kHugeRates = {1e9f, kInf};

// Values no control should see.
const std::vector<float> kBadValues = {
    kNaN,    -kNaN,    std::numeric_limits<float>::signaling_NaN(),
    kInf,    -kInf,    kMax,
    -kMax,   kMin,     -kMin,
    kDenorm, -kDenorm, 1e-40f,
    -1e-40f, 0.0f,     -0.0f,
    1e30f,   -1e30f,   1e-30f};
const std::vector<double> kTempos = {0.0, std::nan(""), -120.0,    1e-6,
                                     1e6, HUGE_VAL,     -HUGE_VAL, 120.0};
const std::vector<int32_t> kBlockSizes = {0,    1,     2,  3,  7,      64,       1000,
                                          4096, 65536, -1, -7, -65536, kInt32Min};
const std::vector<int64_t> kEventPins = {
    -1, kPinCount, 1000, kDelayMode, kInput, kPinCount - 1, int64_t{1} << 40, kInt32Min};
const std::vector<int32_t> kEventTypes = {0, 0, 0, 2, 21, 6, 1, 99, -1, kInt32Max};

struct Settings {
  uint64_t seed = 0;
  bool seed_given = false;
  int64_t steps = 10000;
  int32_t instances = 300;
  double seconds = 50;
};

// The rate the module sizes its line from, the capacity, and a "Seconds" delay length, as the
// module's behaviour defines them.
float BoundedRate(float rate) {
  if (std::isnan(rate)) return 44100.0f;
  return std::clamp(rate, 0.1f, 53687088.0f);
}
int32_t Capacity(float host_rate) {
  return static_cast<int32_t>(10.0 * static_cast<double>(BoundedRate(host_rate)));
}
int32_t SecondsLength(float delay_time, float host_rate) {
  const double samples =
      10.0 * static_cast<double>(delay_time) * static_cast<double>(BoundedRate(host_rate));
  const int32_t capacity = Capacity(host_rate);
  if (!(samples >= 1.0)) return 1;
  if (samples >= capacity) return capacity;
  return static_cast<int32_t>(samples);
}

class Run {
 public:
  Run(const Settings& settings, const host::ModuleExports& exports, QuietStderr& quiet)
      : m_settings(settings), m_exports(exports), m_random(settings.seed) {
    m_tally.quiet = &quiet;
    m_tally.heap_operations = &test::HeapOperations;
    m_tally.on_fault = [this](const std::string& what) {
      if (m_tally.faults <= 30) std::printf("FAULT: %s\n", what.c_str());
      if (m_tally.faults == 30) std::printf("FAULT: (further faults are counted, not shown)\n");
      std::fflush(stdout);
    };
  }

  int Go() {
    const auto began = Clock::now();
    m_deadline = began + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(m_settings.seconds));
    const LoopGainBound bound = DeriveLoopGainBound();
    // A hair below the bound, for the rounding of each stored value.
    m_tally.loop_gain_bound = bound.bound * 0.999;
    std::printf(
        "stress: loop gain bound |V x F| < %.4f = 2 / (1 + %.4f), the filter's largest l1 gain "
        "(cutoff %.2f, resonance %.2f); peak |H| %.4f\n",
        bound.bound, bound.l1_gain, bound.at_cutoff, bound.at_resonance, bound.peak_gain);

    Phase("allocation counter", [this] { CheckCounterSeesModule(); });
    Phase("lifecycles", [this] { Lifecycles(); });
    Phase("dispatcher", [this] { DispatcherSweep(); });
    Phase("many instances", [this] { ManyInstances(); });
    Phase("largest lines", [this] { LargestLines(); });
    Phase("small lines", [this] { SmallLines(); });
    Phase("storm", [this] { Storm(); });

    const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf(
        "stress: seed %llu, instances %lld (%lld alive at once), blocks %lld (%lld checked "
        "finite), samples %lld, bad values %lld, events %lld, dispatcher calls %lld, protocol "
        "reports %lld, faults %lld, %.1f s (subnormal output samples %lld)\n",
        static_cast<unsigned long long>(m_settings.seed), static_cast<long long>(m_tally.instances),
        static_cast<long long>(m_tally.peak_alive), static_cast<long long>(m_tally.blocks),
        static_cast<long long>(m_tally.clean_blocks), static_cast<long long>(m_tally.samples),
        static_cast<long long>(m_tally.bad_values), static_cast<long long>(m_tally.events),
        static_cast<long long>(m_tally.dispatches),
        static_cast<long long>(m_tally.protocol_reports), static_cast<long long>(m_tally.faults),
        elapsed, static_cast<long long>(m_tally.subnormal_outputs));
    return m_tally.faults == 0 ? 0 : 1;
  }

 private:
  template <class F>
  void Phase(const char* name, F&& body) {
    const int64_t faults = m_tally.faults;
    const auto began = Clock::now();
    body();
    std::printf("stress: %-18s %6.2f s, %lld faults\n", name,
                std::chrono::duration<double>(Clock::now() - began).count(),
                static_cast<long long>(m_tally.faults - faults));
    std::fflush(stdout);
  }

  std::unique_ptr<Rig> MakeRig(float rate, int32_t length = 4096, bool callback = true,
                               int32_t pin_count = -1) {
    RigOptions options;
    options.length = length;
    options.callback = callback;
    options.pin_count = pin_count;
    options.sample_rate = rate;
    if (std::isnan(rate) || BoundedRate(rate) != rate) ++m_tally.bad_values;
    return std::make_unique<Rig>(m_exports, options, m_tally);
  }

  float Bad() {
    ++m_tally.bad_values;
    if (m_random.Chance(0.15)) return std::bit_cast<float>(static_cast<uint32_t>(m_random.Next()));
    return m_random.Pick(kBadValues);
  }

  // A plain echo setting and a freshly opened line: silence must come out as exact zeros, and
  // an impulse as one echo of 1/2 b0 V F exactly one delay length later.
  void CheckEcho(Rig& rig, const char* context) {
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
    for (int32_t pin = kDelayTime; pin <= kOverdrive; ++pin) rig.SetControl(pin, controls[pin]);
    const int32_t length = SecondsLength(0.0001f, rig.OpenSampleRate());
    const int32_t silence = std::min(64, rig.Length() / 8);
    if (silence + length + 1 > rig.Length()) {
      m_tally.Fault(rig.Describe() + ": internal: the echo does not fit the host buffers");
      return;
    }
    std::fill_n(rig.Input(), silence, 0.0f);
    rig.RunBlock(0, silence);
    for (int32_t s = 0; s < silence; ++s) {
      if (rig.LastOutput(kOutLeft)[s] != 0.0f || rig.LastOutput(kOutRight)[s] != 0.0f) {
        m_tally.Fault(rig.Describe() + ": " + context + ": silence after open gave " +
                      std::to_string(rig.LastOutput(kOutLeft)[s]) + " at sample " +
                      std::to_string(s));
        return;
      }
    }
    // The filter spreads the impulse over the samples after the first echo; up to it, all is
    // exact.
    const int32_t start = silence, count = length + 1;
    std::fill_n(rig.Input() + start, count, 0.0f);
    rig.Input()[start] = 1.0f;
    rig.RunBlock(start, count);
    const double expected = 0.5 * DesignLowPass(0.5f, 0.5f).b0 * volume * feedback;
    for (int32_t i = 0; i < count; ++i) {
      const float left = rig.LastOutput(kOutLeft)[i], right = rig.LastOutput(kOutRight)[i];
      const bool echo = i == length;
      const bool ok =
          left == right && (echo ? std::fabs(left - expected) <= 1e-6 * expected : left == 0.0f);
      if (!ok) {
        m_tally.Fault(rig.Describe() + ": " + context + ": impulse gave " + std::to_string(left) +
                      " / " + std::to_string(right) + " at " + std::to_string(i) +
                      " samples after it; expected the echo " + std::to_string(expected) +
                      " at delay length " + std::to_string(length) + " only");
        return;
      }
    }
    // The echoes that follow stay finite (the rig checks every block while the settings since
    // the open keep the loop gain below the bound).
    const int32_t tail_start = start + count;
    const int32_t tail = std::min(rig.Length() - tail_start, 4 * length + 64);
    if (!rig.Clean()) m_tally.Fault(rig.Describe() + ": internal: the echo setting is not clean");
    if (tail > 0) {
      std::fill_n(rig.Input() + tail_start, tail, 0.0f);
      rig.RunBlock(tail_start, tail);
    }
  }

  void CheckCounterSeesModule() {
    const int64_t before = test::HeapOperations();
    auto rig = MakeRig(44100);
    rig->Open();
    rig->Close();
    if (test::kCountsModuleAllocations && test::HeapOperations() - before < 4) {
      m_tally.Fault("the allocation counter does not see the module's allocations");
    }
  }

  void Lifecycles() {
    {  // Closed without ever being opened.
      auto rig = MakeRig(44100);
      rig->Close();
    }
    {  // Calls before open: the process entry must do nothing at all, pin-status events are
       // reported as protocol errors, and the dispatcher answers.
      auto rig = MakeRig(22050);
      for (int32_t start : {kInt32Min, -1, 0, 17, kInt32Max}) {
        for (int32_t count : {kInt32Min, -1, 0, 1, 65536, kInt32Max}) {
          rig->PokeUnopened(start, count);
        }
      }
      for (int32_t type : {0, 2, 21, 6, 99}) {
        for (int64_t pin : kEventPins) {
          rig->Event(type, rig->ClockSeenByModule(), 2, 7, static_cast<intptr_t>(pin));
          rig->Event(type, rig->ClockSeenByModule() + 1, 1, -7, static_cast<intptr_t>(pin));
        }
      }
      rig->Open();
      CheckEcho(*rig, "first open after calls before open");
    }
    {  // Opened twice, at another rate, then a third time at the same rate.
      auto rig = MakeRig(48000);
      rig->Open();
      CheckEcho(*rig, "first open");
      RandomBlocks(*rig, 8);
      rig->SetSampleRate(8000);
      rig->Open();
      CheckEcho(*rig, "second open at another rate");
      RandomBlocks(*rig, 8);
      rig->Open();
      CheckEcho(*rig, "third open");
    }
    {  // No host callback: no requests, no pins, no time information, a clock of 0.
      auto rig = MakeRig(44100, 4096, false);
      rig->Event(0, 0, 2, 0, 8);
      rig->Open();
      CheckEcho(*rig, "no callback");
      rig->SetList(kTimeMode, 1);
      RandomBlocks(*rig, 8);
      rig->Event(0, 0, 2, 0, 8);
      rig->Event(0, 5, 2, 0, 8);
    }
    // Pin counts other than the module's.
    for (int32_t pin_count : {0, 5, kPinCount - 1, kPinCount + 1, 1000}) {
      auto rig = MakeRig(44100, 4096, true, pin_count);
      rig->Open();
      CheckEcho(*rig, "odd pin count");
      for (int64_t pin :
           {int64_t{-1}, int64_t{kDelayMode}, int64_t{kPinCount}, int64_t{999}, int64_t{1000}}) {
        rig->Event(0, rig->ClockSeenByModule(), 1, 0, static_cast<intptr_t>(pin));
      }
      RandomBlocks(*rig, 4);
    }
    for (int cycle = 0; cycle < 100; ++cycle) {  // open/close cycles
      auto rig = MakeRig(m_random.Pick(kUsualRates), 1024);
      if (m_random.Chance(0.9)) rig->Open();
      RandomBlocks(*rig, 2);
      if (m_random.Chance(0.3)) {
        rig->Open();
        CheckEcho(*rig, "open again in a cycle");
      }
    }
  }

  // Opcodes -1 ... 200 (not 1, which destroys the instance), before and after open. Opcode 6
  // describes pins 0 ... kPinCount - 1 and leaves the host's record alone for any other index;
  // every other opcode answers 0 and touches no record; 7 and 10 are reported.
  void SweepOpcodes(Rig& rig) {
    union Record {
      PinProperties properties;
      unsigned char bytes[sizeof(PinProperties)];
    };
    for (int32_t opcode = -1; opcode <= 200; ++opcode) {
      if (opcode == 1) continue;
      std::vector<int32_t> indices = {m_random.Between(kInt32Min, kInt32Max)};
      if (opcode == 6) indices = {-1, kPinCount, 1000, kInt32Min, 0, kDelayType, kPinCount - 1};
      for (int32_t index : indices) {
        Record record;
        std::memset(record.bytes, 0xA5, sizeof record.bytes);
        Record untouched = record;
        const int32_t value = m_random.Between(kInt32Min, kInt32Max);
        float opt = std::bit_cast<float>(static_cast<uint32_t>(m_random.Next()));
        if (opcode == 2) opt = m_random.Pick(kUsualRates);  // the next open sizes a line by it
        const int64_t reports = (opcode == 7 || opcode == 10) ? 1 : 0;
        const int32_t result = rig.Dispatch(opcode, index, value, &record, opt, reports);
        const bool describes = opcode == 6 && index >= 0 && index <= 11;
        if (result != (describes ? 1 : 0)) {
          m_tally.Fault(rig.Describe() + ": opcode " + std::to_string(opcode) + " (index " +
                        std::to_string(index) + ") returned " + std::to_string(result));
        }
        if (!describes && std::memcmp(&record, &untouched, sizeof record) != 0) {
          m_tally.Fault(rig.Describe() + ": opcode " + std::to_string(opcode) + " (index " +
                        std::to_string(index) + ") wrote into the host's record");
        }
        if (opcode == 0) CheckEcho(rig, "open from the sweep");
      }
    }
    if (rig.Dispatch(6, 0, 0, nullptr, 0.0f, 0) != 0) {
      m_tally.Fault(rig.Describe() + ": opcode 6 without a record returned non-zero");
    }
  }

  void DispatcherSweep() {
    auto rig = MakeRig(44100);
    SweepOpcodes(*rig);  // opcode 0 comes early in the sweep, so most of it runs opened
    RandomBlocks(*rig, 8);
    SweepOpcodes(*rig);
    rig->Open();
    CheckEcho(*rig, "open after the sweeps");
    rig->Close();
    auto unopened = MakeRig(44100);
    for (int32_t opcode : {2, 3, 6, 7, 8, 10, 12, 13, 200, -1}) {
      unopened->Dispatch(opcode, 3, 5, nullptr, 44100.0f, (opcode == 7 || opcode == 10) ? 1 : 0);
    }
  }

  void ManyInstances() {
    std::vector<float> rates = kUsualRates;
    rates.insert(rates.end(), kSmallInvalidRates.begin(), kSmallInvalidRates.end());
    std::vector<std::unique_ptr<Rig>> rigs;
    for (int32_t i = 0; i < m_settings.instances; ++i) {
      const bool callback = i % 29 != 7;
      rigs.push_back(MakeRig(rates[static_cast<size_t>(i) % rates.size()], 2048, callback));
    }
    for (auto& rig : rigs) {
      if (m_random.Chance(0.2)) rig->Event(0, rig->ClockSeenByModule(), 2, 0, 8);
      rig->Open();
    }
    for (auto& rig : rigs) CheckEcho(*rig, "one of many instances");
    for (auto& rig : rigs) {
      RandomBlocks(*rig, 2);
      rig->Event(m_random.Pick(kEventTypes), rig->ClockSeenByModule(), 2, 0,
                 static_cast<intptr_t>(m_random.Pick(kEventPins)));
    }
    while (!rigs.empty()) {  // closed in random order
      const size_t at = m_random.Below(static_cast<uint32_t>(rigs.size()));
      rigs[at] = std::move(rigs.back());
      rigs.pop_back();
    }
  }

  void LargestLines() {
    for (float rate : kHugeRates) {
      auto rig = MakeRig(rate, 65536);
      rig->Open();
      CheckEcho(*rig, "largest line");
      Sane(*rig);
      rig->SetControl(kDelayTime, 1.0f);
      rig->SetList(kDelayType, 1);
      FillInput(*rig, 0, 65536, false);
      rig->RunBlock(0, 65536);
      rig->Close();
    }
  }

  // Lines of 1, 10 and 1000 samples (and BPM lengths far above them) in every playback,
  // routing and time mode, valid or not: "Reverse" at the full length reaches the line's end.
  void SmallLines() {
    struct Time {
      int16_t mode;
      double tempo;
      bool info;
    };
    const Time times[] = {{0, 120, true},  {1, 1e-6, true}, {1, 1e6, true},
                          {1, -120, true}, {1, 120, false}, {5, 120, true}};
    for (float rate : {0.1f, 1.0f, 100.0f}) {
      auto rig = MakeRig(rate);
      rig->Open();
      CheckEcho(*rig, "small line");
      for (int16_t type : {0, 1, 7, -1}) {
        for (int16_t mode : {0, 1, 2, 3}) {
          for (const Time& time : times) {
            for (float delay : {0.0001f, 1.0f, kNaN}) {
              Sane(*rig);
              rig->SetList(kDelayType, type);
              rig->SetList(kDelayMode, mode);
              rig->SetList(kTimeMode, time.mode);
              rig->Host().time_info.tempo = time.tempo;
              rig->Host().answer_time_info = time.info;
              rig->SetControl(kDelayTime, delay);
              const int32_t count = 3000;
              const int32_t start = m_random.Between(0, rig->Length() - count);
              FillInput(*rig, start, count, false);
              rig->RunBlock(start, count);
            }
          }
        }
      }
      rig->Open();
      CheckEcho(*rig, "small line reopened");
    }
    // A decaying tail: the filter's state is flushed below about 5e-26, the line's is not, so
    // an echo fading at a loop gain of 0.4 per pass goes through the subnormal range.
    auto rig = MakeRig(100.0f);
    rig->Open();
    const int64_t before = m_tally.subnormal_outputs;
    CheckEcho(*rig, "decaying tail");
    std::fill_n(rig->Input(), 4000, 0.0f);
    rig->RunBlock(0, 4000);
    std::printf(
        "stress: note: an echo decaying on a 1-sample line gave %lld subnormal output "
        "samples\n",
        static_cast<long long>(m_tally.subnormal_outputs - before));
  }

  // Controls that keep the loop gain below the bound.
  void Sane(Rig& rig) {
    rig.SetControl(kDelayTime, m_random.Uniform(0.0f, 1.0f));
    rig.SetControl(kFeedback, m_random.Uniform(-0.6f, 0.6f));
    rig.SetControl(kCutoff, m_random.Uniform(0.0f, 1.0f));
    rig.SetControl(kResonance, m_random.Uniform(0.0f, 1.0f));
    rig.SetControl(kVolume, m_random.Uniform(-0.7f, 0.7f));
    rig.SetControl(kOverdrive, m_random.Chance(0.6) ? 0.0f : m_random.Uniform(-0.5f, 1.5f));
  }

  void FillInput(Rig& rig, int32_t start, int32_t count, bool inject) {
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

  // Random values for every pin and the host's answers, some of them bad.
  void Scramble(Rig& rig, double bad) {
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
      const double tempo =
          m_random.Chance(0.5) ? m_random.Pick(kTempos) : 30 + 270 * m_random.Unit();
      if (!(tempo > 0 && tempo < 1000)) ++m_tally.bad_values;
      rig.Host().time_info.tempo = tempo;
    }
    if (m_random.Chance(0.03)) rig.Host().answer_time_info = !rig.Host().answer_time_info;
  }

  void RandomBlock(Rig& rig, double bad) {
    Scramble(rig, bad);
    int32_t count = m_random.Chance(0.5) ? m_random.Between(1, 2048) : m_random.Pick(kBlockSizes);
    if (count > rig.Length()) count = rig.Length();
    if (count <= 0) ++m_tally.bad_values;
    const int32_t n = std::max(count, 0);
    const int32_t start = m_random.Between(0, rig.Length() - std::max(n, 1));
    FillInput(rig, start, n, m_random.Chance(bad));
    rig.RunBlock(start, count);
  }

  void RandomBlocks(Rig& rig, int blocks) {
    for (int i = 0; i < blocks; ++i) RandomBlock(rig, 0.15);
  }

  void RandomEvent(Rig& rig) {
    int32_t stamp = rig.ClockSeenByModule();
    if (m_random.Chance(0.25)) {
      ++m_tally.bad_values;
      const int32_t offsets[] = {1, -1, kInt32Min, kInt32Max};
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

  void RandomDispatch(Rig& rig) {
    int32_t opcode = m_random.Between(-1, 200);
    if (opcode <= 1) opcode = m_random.Chance(0.5) ? 7 : 10;
    PinProperties record{};
    float opt = std::bit_cast<float>(static_cast<uint32_t>(m_random.Next()));
    if (opcode == 2) opt = m_random.Pick(kUsualRates);
    const int32_t index = opcode == 6 ? m_random.Between(-2, 13) : m_random.Between(0, 100);
    rig.Dispatch(opcode, index, m_random.Between(kInt32Min, kInt32Max), &record, opt,
                 (opcode == 7 || opcode == 10) ? 1 : 0);
  }

  std::unique_ptr<Rig> PoolRig() {
    std::vector<float> rates = kUsualRates;
    rates.insert(rates.end(), kSmallInvalidRates.begin(), kSmallInvalidRates.end());
    const int32_t pin_counts[] = {0, 5, 13, 1000};
    auto rig = MakeRig(m_random.Pick(rates), 65536 + 512, m_random.Chance(0.9),
                       m_random.Chance(0.1) ? pin_counts[m_random.Below(4)] : -1);
    if (m_random.Chance(0.9)) rig->Open();
    return rig;
  }

  void Storm() {
    std::vector<std::unique_ptr<Rig>> pool;
    for (int i = 0; i < 16; ++i) pool.push_back(PoolRig());
    int64_t step = 0;
    for (; step < m_settings.steps; ++step) {
      if ((step & 63) == 0 && Clock::now() > m_deadline) {
        std::printf("stress: note: the time budget ended the storm after %lld of %lld steps\n",
                    static_cast<long long>(step), static_cast<long long>(m_settings.steps));
        break;
      }
      auto& rig = pool[m_random.Below(static_cast<uint32_t>(pool.size()))];
      const double what = m_random.Unit();
      if (what < 0.62) {
        RandomBlock(*rig, 0.03);
      } else if (what < 0.77) {
        RandomEvent(*rig);
      } else if (what < 0.83) {
        RandomDispatch(*rig);
      } else if (what < 0.89) {
        rig->Open();
        if (m_random.Chance(0.5)) CheckEcho(*rig, "open in the storm");
      } else if (what < 0.93) {
        std::vector<float> rates = kUsualRates;
        rates.insert(rates.end(), kSmallInvalidRates.begin(), kSmallInvalidRates.end());
        rig->SetSampleRate(m_random.Pick(rates));
      } else if (what < 0.95) {
        rig = PoolRig();
      } else {
        // A storm of bad values, then a fresh open must bring back clean output.
        for (int i = 0; i < 4; ++i) RandomBlock(*rig, 1.0);
        for (int i = 0; i < 4; ++i) RandomEvent(*rig);
        rig->Open();
        CheckEcho(*rig, "open after a storm of bad values");
      }
    }
    for (auto& rig : pool) {
      rig->Open();
      CheckEcho(*rig, "open at the end of the storm");
    }
  }

  const Settings m_settings;
  const host::ModuleExports& m_exports;
  Random m_random;
  Tally m_tally;
  Clock::time_point m_deadline;
};

[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr,
               "quillmoor_stress: %s\n"
               "usage: quillmoor_stress [--seed N] [--steps N] [--instances N] [--seconds N]\n"
               "  --seed N       the run's seed (default: from the clock; printed either way)\n"
               "  --steps N      steps of the random storm (default 10000)\n"
               "  --instances N  instances alive at once in the many-instances phase "
               "(default 300)\n"
               "  --seconds N    time budget; the storm stops early when it runs out "
               "(default 50)\n",
               problem);
  std::exit(2);
}

Settings Parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") Usage("the hostile-host stress run");
    if (i + 1 >= argc) Usage(("missing value for " + arg).c_str());
    const std::string value = argv[++i];
    char* end = nullptr;
    errno = 0;
    const double number = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || *end != '\0' || errno != 0 || !(number >= 0)) {
      Usage(("bad value for " + arg + ": " + value).c_str());
    }
    if (arg == "--seed") {
      settings.seed = std::strtoull(value.c_str(), nullptr, 10);
      settings.seed_given = true;
    } else if (arg == "--steps") {
      settings.steps = static_cast<int64_t>(number);
    } else if (arg == "--instances") {
      settings.instances = static_cast<int32_t>(std::min(number, 100000.0));
    } else if (arg == "--seconds") {
      settings.seconds = number;
    } else {
      Usage(("unknown option " + arg).c_str());
    }
  }
  if (!settings.seed_given) {
    settings.seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) % 1000000007u;
  }
  return settings;
}

}  // namespace
}  // namespace quillmoor::hostile

int main(int argc, char** argv) {
  using namespace quillmoor;
  const hostile::Settings settings = hostile::Parse(argc, argv);
  std::printf("stress: seed %llu (repeat with --seed %llu)\n",
              static_cast<unsigned long long>(settings.seed),
              static_cast<unsigned long long>(settings.seed));
  std::fflush(stdout);
  const std::vector<std::string> missing = hostile::MissingSanitizerSettings();
  for (const std::string& setting : missing) {
    std::printf("FAULT: the run lacks the sanitizer setting %s\n", setting.c_str());
  }
  if (!missing.empty()) return 1;
  std::string error;
  auto library = host::ModuleLibrary::Load(host::DefaultModulePath(), &error);
  if (!library) {
    std::fprintf(stderr, "quillmoor_stress: %s\n", error.c_str());
    return 2;
  }
  hostile::QuietStderr quiet;
  hostile::Run run(settings, library->Exports(), quiet);
  return run.Go();
}
