// The stress run: a hostile host for the module, through its exports only.
//
// Phases: lifecycles (closed unopened, opened twice, no callback, odd pin counts, open/close
// cycles); the dispatcher swept over opcodes -1 ... 200; hundreds of instances alive at once
// over every sample rate; the largest lines; small lines in every playback, routing and time
// mode; then a seeded storm of random blocks, controls, list values, tempos, events, opcodes and
// reopenings over a pool of instances (storm.h). The phases are made of the host's moves
// (moves.h). Every call is checked by its Rig (rig.h); every fresh open must bring back exact
// silence and a first echo where and as loud as it belongs (echo_check.h).
//
//   quillmoor_stress [--seed N] [--steps N] [--instances N] [--seconds N]
#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "effect/pin_table.h"
#include "host/host.h"
#include "stress/echo_check.h"
#include "stress/loop_gain.h"
#include "stress/moves.h"
#include "stress/quiet_stderr.h"
#include "stress/random.h"
#include "stress/rig.h"
#include "stress/sanitizer_settings.h"
#include "stress/storm.h"
#include "stress/values.h"
#include "tests/alloc_counter.h"

namespace quillmoor::hostile {
namespace {

using Clock = std::chrono::steady_clock;
using enum quillmoor::Pin;

struct Settings {
  uint64_t seed = 0;
  bool seed_given = false;
  int64_t steps = 10000;
  int32_t instances = 300;
  double seconds = 50;
};

class Run {
 public:
  Run(const Settings& settings, const host::ModuleExports& exports, QuietStderr& quiet)
      : m_settings(settings), m_random(settings.seed), m_moves(exports, m_random, m_tally) {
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
    Phase("storm", [this] { Storm(m_moves, m_random).Run(m_settings.steps, m_deadline); });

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

  void CheckCounterSeesModule() {
    const int64_t before = test::HeapOperations();
    auto rig = m_moves.NewRig(44100);
    rig->Open();
    rig->Close();
    if (test::kCountsModuleAllocations && test::HeapOperations() - before < 4) {
      m_tally.Fault("the allocation counter does not see the module's allocations");
    }
  }

  void Lifecycles() {
    {  // Closed without ever being opened.
      auto rig = m_moves.NewRig(44100);
      rig->Close();
    }
    {  // Calls before open: the process entry must do nothing at all, pin-status events are
       // reported as protocol errors, and the dispatcher answers.
      auto rig = m_moves.NewRig(22050);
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
      auto rig = m_moves.NewRig(48000);
      rig->Open();
      CheckEcho(*rig, "first open");
      m_moves.Blocks(*rig, 8);
      rig->SetSampleRate(8000);
      rig->Open();
      CheckEcho(*rig, "second open at another rate");
      m_moves.Blocks(*rig, 8);
      rig->Open();
      CheckEcho(*rig, "third open");
    }
    {  // No host callback: no requests, no pins, no time information, a clock of 0.
      auto rig = m_moves.NewRig(44100, 4096, false);
      rig->Event(0, 0, 2, 0, 8);
      rig->Open();
      CheckEcho(*rig, "no callback");
      rig->SetList(kTimeMode, 1);
      m_moves.Blocks(*rig, 8);
      rig->Event(0, 0, 2, 0, 8);
      rig->Event(0, 5, 2, 0, 8);
    }
    // Pin counts other than the module's.
    for (int32_t pin_count : {0, 5, kPinCount - 1, kPinCount + 1, 1000}) {
      auto rig = m_moves.NewRig(44100, 4096, true, pin_count);
      rig->Open();
      CheckEcho(*rig, "odd pin count");
      for (int64_t pin :
           {int64_t{-1}, int64_t{kDelayMode}, int64_t{kPinCount}, int64_t{999}, int64_t{1000}}) {
        rig->Event(0, rig->ClockSeenByModule(), 1, 0, static_cast<intptr_t>(pin));
      }
      m_moves.Blocks(*rig, 4);
    }
    for (int cycle = 0; cycle < 100; ++cycle) {  // open/close cycles
      auto rig = m_moves.NewRig(m_random.Pick(kUsualRates), 1024);
      if (m_random.Chance(0.9)) rig->Open();
      m_moves.Blocks(*rig, 2);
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
    auto rig = m_moves.NewRig(44100);
    SweepOpcodes(*rig);  // opcode 0 comes early in the sweep, so most of it runs opened
    m_moves.Blocks(*rig, 8);
    SweepOpcodes(*rig);
    rig->Open();
    CheckEcho(*rig, "open after the sweeps");
    rig->Close();
    auto unopened = m_moves.NewRig(44100);
    for (int32_t opcode : {2, 3, 6, 7, 8, 10, 12, 13, 200, -1}) {
      unopened->Dispatch(opcode, 3, 5, nullptr, 44100.0f, (opcode == 7 || opcode == 10) ? 1 : 0);
    }
  }

  void ManyInstances() {
    const std::vector<float>& rates = kPoolRates;
    std::vector<std::unique_ptr<Rig>> rigs;
    for (int32_t i = 0; i < m_settings.instances; ++i) {
      const bool callback = i % 29 != 7;
      rigs.push_back(m_moves.NewRig(rates[static_cast<size_t>(i) % rates.size()], 2048, callback));
    }
    for (auto& rig : rigs) {
      if (m_random.Chance(0.2)) rig->Event(0, rig->ClockSeenByModule(), 2, 0, 8);
      rig->Open();
    }
    for (auto& rig : rigs) CheckEcho(*rig, "one of many instances");
    for (auto& rig : rigs) {
      m_moves.Blocks(*rig, 2);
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
      auto rig = m_moves.NewRig(rate, 65536);
      rig->Open();
      CheckEcho(*rig, "largest line");
      m_moves.Sane(*rig);
      rig->SetControl(kDelayTime, 1.0f);
      rig->SetList(kDelayType, 1);
      m_moves.FillInput(*rig, 0, 65536, false);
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
      auto rig = m_moves.NewRig(rate);
      rig->Open();
      CheckEcho(*rig, "small line");
      for (int16_t type : {0, 1, 7, -1}) {
        for (int16_t mode : {0, 1, 2, 3}) {
          for (const Time& time : times) {
            for (float delay : {0.0001f, 1.0f, kNaN}) {
              m_moves.Sane(*rig);
              rig->SetList(kDelayType, type);
              rig->SetList(kDelayMode, mode);
              rig->SetList(kTimeMode, time.mode);
              rig->Host().time_info.tempo = time.tempo;
              rig->Host().answer_time_info = time.info;
              rig->SetControl(kDelayTime, delay);
              const int32_t count = 3000;
              const int32_t start = m_random.Between(0, rig->Length() - count);
              m_moves.FillInput(*rig, start, count, false);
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
    auto rig = m_moves.NewRig(100.0f);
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

  const Settings m_settings;
  Random m_random;
  Tally m_tally;
  Moves m_moves;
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
  std::optional<host::ModuleLibrary> library;
  try {
    library = host::ModuleLibrary::Load(host::DefaultModulePath());
  } catch (const host::Error& error) {
    std::fprintf(stderr, "quillmoor_stress: %s\n", error.what());
    return 2;
  }
  hostile::QuietStderr quiet;
  hostile::Run run(settings, library->Exports(), quiet);
  return run.Go();
}
