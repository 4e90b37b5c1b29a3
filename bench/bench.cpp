// The block routine's speed, driven through the host stand-in as a host calls it, at 44100
// samples per second, next to the two references measured in the same run: the recurrence
// limit and the literal loop. After the runs a summary prints each case's ratio to the limit
// and its speed-up over the literal loop, the block-size spread, the overdrive against one
// tanh per sample, the decaying tail against a live signal and each instance's heap use.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench/references.h"
#include "effect/overdrive.h"
#include "effect/pins.h"
#include "host/host.h"
#include "se_sdk2/protocol.h"
#include "tests/alloc_counter.h"
#include "tests/literal_loop.h"

namespace {

using quillmoor::host::Instance;
using quillmoor::host::ModuleExports;
using quillmoor::host::ModuleLibrary;
namespace ref = quillmoor::reference;

constexpr float kRate = 44100.0f;
constexpr int32_t kBlocks[] = {32, 256, 4096};
constexpr const char* kTypes[] = {"Normal", "Reverse"};
constexpr const char* kModes[] = {"Mono", "Ping-Pong", "Panner"};
constexpr float kOverdrives[] = {0.0f, 0.5f};

using enum quillmoor::Pin;

// Two delay lengths: 4 samples (a note value of a very fast tempo) and half a second.
struct Length {
  const char* name;
  int32_t samples;
  int16_t time_mode;
  float delay_time;
  double tempo;
};
// BPM: k = trunc(18 x 0.7) = 12, divisor 96: 60 x 44100 / 27000 x 4 / 96 = 4.08 samples.
constexpr Length kLengths[] = {{"4 samples", 4, 1, 0.7f, 27000.0},
                               {"0.5 s", 22050, 0, 0.05f, 120.0}};

struct Settings {
  int16_t type = 0, mode = 0;
  float overdrive = 0.0f;
  int32_t length = 1;  // index into kLengths
  int32_t block = 256;
  float volume = 0.9f, feedback = 0.9f;
};

std::vector<float> Noise(size_t n, float level) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-level, level);
  std::vector<float> v(n);
  for (float& s : v) s = u(rng);
  return v;
}

const ModuleExports& Exports() {
  static const ModuleLibrary library = [] {
    try {
      return ModuleLibrary::Load(quillmoor::host::DefaultModulePath());
    } catch (const quillmoor::host::Error& error) {
      std::fprintf(stderr, "quillmoor_bench: %s\n", error.what());
      std::exit(1);
    }
  }();
  return library.Exports();
}

// One module instance set up as a host would, with every control buffer filled.
struct Host {
  explicit Host(const Settings& s) : instance(Exports()), block(s.block) {
    instance.SetSampleRate(kRate);
    instance.SetBlockSize(s.block);
    instance.PreparePins(s.block);
    instance.Open();
    const Length& length = kLengths[s.length];
    Fill(kDelayTime, length.delay_time);
    Fill(kCutoff, 0.5f);
    Fill(kResonance, 0.5f);
    Fill(kOverdrive, s.overdrive);
    SetGain(s.volume, s.feedback);
    instance.SetList(kDelayType, s.type);
    instance.SetList(kDelayMode, s.mode);
    instance.SetList(kTimeMode, length.time_mode);
    instance.SetTempo(length.tempo);
    const auto noise = Noise(static_cast<size_t>(s.block), 0.5f);
    std::copy(noise.begin(), noise.end(), instance.Buffer(kInput));
  }
  void Fill(int32_t pin, float v) { std::fill_n(instance.Buffer(pin), block, v); }
  void SetGain(float volume, float feedback) {
    Fill(kVolume, volume);
    Fill(kFeedback, feedback);
  }
  void Run(int64_t samples) {
    for (int64_t done = 0; done < samples; done += block) Block();
  }
  void Block() {
    instance.ClearRequests();
    instance.Process(0, block);
  }
  Instance instance;
  int32_t block;
};

void RunModule(benchmark::State& state, Settings s) {
  Host host(s);
  host.Run(2 * kLengths[s.length].samples + 8192);  // a live line
  for (auto _ : state) {
    host.Block();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * s.block);
}

// The per-block work alone: a block of 0 samples still asks for the time and computes the block
// parameters, and the host still writes every pin variable.
void RunEmptyBlock(benchmark::State& state, Settings s) {
  Host host(s);
  host.Run(8192);
  for (auto _ : state) {
    host.instance.ClearRequests();
    host.instance.Process(0, 0);
    benchmark::ClobberMemory();
  }
}

// The literal loop on the same settings, called directly.
void RunLiteral(benchmark::State& state, Settings s) {
  const Length& length = kLengths[s.length];
  ref::LiteralState st;
  ref::LiteralOpen(st, kRate);
  std::vector<std::vector<float>> buffers(12, std::vector<float>(s.block, 0.0f));
  buffers[kInput] = Noise(static_cast<size_t>(s.block), 0.5f);
  auto fill = [&](int32_t pin, float v) { std::fill(buffers[pin].begin(), buffers[pin].end(), v); };
  fill(kDelayTime, length.delay_time);
  fill(kCutoff, 0.5f);
  fill(kResonance, 0.5f);
  fill(kOverdrive, s.overdrive);
  fill(kVolume, s.volume);
  fill(kFeedback, s.feedback);
  ref::LiteralPins pins{buffers[kInput].data(),
                        buffers[kDelayTime].data(),
                        buffers[kFeedback].data(),
                        buffers[kCutoff].data(),
                        buffers[kResonance].data(),
                        buffers[kVolume].data(),
                        buffers[kOverdrive].data(),
                        s.type,
                        s.mode,
                        length.time_mode,
                        buffers[kOutLeft].data(),
                        buffers[kOutRight].data()};
  TimeInfo time_info{};
  time_info.tempo = length.tempo;
  const int64_t warm = 2 * length.samples + 8192;
  for (int64_t done = 0; done < warm; done += s.block) {
    ref::LiteralBlock(st, pins, &time_info, 0, s.block);
  }
  for (auto _ : state) {
    ref::LiteralBlock(st, pins, &time_info, 0, s.block);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * s.block);
}

void RunLimit(benchmark::State& state, int32_t block) {
  const auto input = Noise(static_cast<size_t>(block), 0.5f);
  std::vector<float> output(static_cast<size_t>(block));
  float history[5] = {};
  for (auto _ : state) {
    quillmoor::bench::RecurrenceLimit(input.data(), output.data(), block, history);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * block);
}

void RunTanh(benchmark::State& state, int32_t block) {
  // Arguments as the overdrive sees them at 0.5: the wet sample x 0.5 x 10.
  const auto input = Noise(static_cast<size_t>(block), 0.25f);
  std::vector<float> output(static_cast<size_t>(block));
  for (auto _ : state) {
    quillmoor::bench::TanhPerSample(input.data(), output.data(), block);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * block);
}

// The overdrive's library calls per million samples (not timed): white noise of level 1 as the
// wet sample, through every "Overdrive" from 0.5 to 10 host units in steps of 0.5.
double FallbackPerMillion(int64_t* samples) {
  const auto wet = Noise(size_t{1} << 21, 1.0f);
  int64_t calls = 0;
  *samples = 0;
  for (int step = 1; step <= 20; ++step) {
    const auto drive = quillmoor::drive::MakeDriveConstants(static_cast<float>(step * 0.5 / 10.0));
    float out[quillmoor::kDriveGroup];
    for (size_t i = 0; i + quillmoor::kDriveGroup <= wet.size(); i += quillmoor::kDriveGroup) {
      calls += quillmoor::DriveGroup(drive, wet.data() + i, out, quillmoor::kDriveGroup);
    }
    *samples += static_cast<int64_t>(wet.size());
  }
  return 1e6 * static_cast<double>(calls) / static_cast<double>(*samples);
}

// A decaying tail held in place: the line is brought down into the subnormal range with the
// input silent, then "Volume" 2 and "F.Back" 1 keep it there (each pass writes back half of
// twice the sample, and the filter's tiny output is flushed to 0), so every block runs on
// subnormal line samples.
int64_t g_tail_subnormal = 0, g_tail_samples = 0;
void RunTail(benchmark::State& state, Settings s) {
  Host host(s);
  const int32_t length = kLengths[s.length].samples;
  host.Run(2 * length + 8192);
  std::fill_n(host.instance.Buffer(kInput), s.block, 0.0f);
  auto pass_below = [&](float bound) {
    bool below = true;
    for (int64_t done = 0; done < length; done += s.block) {
      host.Block();
      const float* out = host.instance.Buffer(kOutLeft);
      for (int32_t i = 0; i < s.block; ++i) below = below && std::fabs(out[i]) < bound;
    }
    return below;
  };
  host.SetGain(0.5f, 0.5f);
  while (!pass_below(1e-30f)) {
  }
  host.SetGain(1.0f, 1.0f);  // halves each pass once the filter output flushes
  while (!pass_below(std::numeric_limits<float>::min())) {
  }
  host.SetGain(2.0f, 1.0f);
  for (auto _ : state) {
    host.Block();
    benchmark::ClobberMemory();
  }
  const float* out = host.instance.Buffer(kOutLeft);
  for (int32_t i = 0; i < s.block; ++i) {
    g_tail_subnormal += out[i] != 0.0f && std::fabs(out[i]) < std::numeric_limits<float>::min();
  }
  g_tail_samples += s.block;
  state.SetItemsProcessed(state.iterations() * s.block);
}

std::string Key(const Settings& s) {
  char text[128];
  std::snprintf(text, sizeof text, "%s/%s/od%.1f/%s/b%d", kTypes[s.type], kModes[s.mode],
                s.overdrive, kLengths[s.length].name, s.block);
  return text;
}

// Collects each run's samples per second for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The best of the repetitions: other work on the machine only ever slows a run down.
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) {
        const double t = run.GetAdjustedCPUTime();  // in the default unit, nanoseconds
        auto [at, fresh] = ns.emplace(run.run_name.str(), t);
        if (!fresh) at->second = std::min(at->second, t);
        continue;
      }
      double& best = rate[run.run_name.str()];
      best = std::max(best, static_cast<double>(it->second.value));
    }
    // With repetitions, the console shows the aggregates only; the summary has the best.
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1) shown.push_back(run);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
  double NsPerSample(const std::string& name) const {
    auto it = rate.find(name);
    return it == rate.end() ? std::nan("") : 1e9 / it->second;
  }
  // Nanoseconds per call of a case that processes no samples.
  double Time(const std::string& name) const {
    auto it = ns.find(name);
    return it == ns.end() ? std::nan("") : it->second;
  }
  double Rate(const std::string& name) const {
    auto it = rate.find(name);
    return it == rate.end() ? std::nan("") : it->second;
  }
  std::map<std::string, double> rate, ns;
};

const char* Verdict(bool met) {
  return met ? "met" : "NOT met";
}

void Summary(const Collector& c, int64_t instance_bytes, int64_t line_bytes) {
  double limit = std::numeric_limits<double>::infinity();
  for (int32_t b : kBlocks) limit = std::min(limit, c.NsPerSample("limit/b" + std::to_string(b)));
  const double tanh_ns = c.NsPerSample("tanh/b4096");
  std::printf(
      "\nReferences: recurrence limit %.3f ns/sample (%.1f M samples/s), one tanh %.3f ns\n", limit,
      1e3 / limit, tanh_ns);

  std::printf("\nBlock 256:\n\n");
  std::printf("| case | M samples/s | ns/sample | x limit | speed-up over literal |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  bool normal_mono_met = true, others_met = true, drive_met = true, blocks_met = true;
  double worst_block_spread = 0.0;
  std::string misses;
  auto miss = [&](const Settings& s, double figure, const char* unit) {
    char text[160];
    std::snprintf(text, sizeof text, "  %s %s, overdrive %.1f, %s: %.3f%s\n", kTypes[s.type],
                  kModes[s.mode], s.overdrive, kLengths[s.length].name, figure, unit);
    misses += text;
  };
  for (int16_t type = 0; type < 2; ++type) {
    for (int16_t mode = 0; mode < 3; ++mode) {
      for (float od : kOverdrives) {
        for (int32_t len = 0; len < 2; ++len) {
          Settings s{type, mode, od, len, 256};
          const std::string key = Key(s);
          const double ns = c.NsPerSample("module/" + key);
          const double lit = c.NsPerSample("literal/" + key);
          std::printf("| %s %s, overdrive %.1f, %s | %.1f | %.3f | %.2f | %.1f |\n", kTypes[type],
                      kModes[mode], od, kLengths[len].name, c.Rate("module/" + key) / 1e6, ns,
                      ns / limit, lit / ns);
          if (od > 0.0f) {
            Settings plain = s;
            plain.overdrive = 0.0f;
            const double extra = ns - c.NsPerSample("module/" + Key(plain));
            if (!(extra <= 5.0)) {
              drive_met = false;
              miss(s, extra, " ns over no overdrive");
            }
          } else if (type == 0 && mode == 0 && len == 1) {
            normal_mono_met = ns <= 0.9 * limit;
          } else if (!(ns <= 1.05 * limit)) {
            others_met = false;
            miss(s, ns / limit, " x limit");
          }
        }
      }
    }
  }

  std::printf("\nBlock sizes, ns/sample:\n\n| case | 32 | 256 | 4096 | 32 / 4096 |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  for (int16_t type = 0; type < 2; ++type) {
    for (int16_t mode = 0; mode < 3; ++mode) {
      for (float od : kOverdrives) {
        for (int32_t len = 0; len < 2; ++len) {
          double ns[3];
          for (int32_t i = 0; i < 3; ++i) {
            ns[i] = c.NsPerSample("module/" + Key(Settings{type, mode, od, len, kBlocks[i]}));
          }
          const double spread = ns[0] / ns[2];
          worst_block_spread = std::max(worst_block_spread, spread);
          std::printf("| %s %s, overdrive %.1f, %s | %.3f | %.3f | %.3f | %.2f |\n", kTypes[type],
                      kModes[mode], od, kLengths[len].name, ns[0], ns[1], ns[2], spread);
        }
      }
    }
  }
  blocks_met = worst_block_spread <= 1.10;

  int64_t driven = 0;
  const double fallback = FallbackPerMillion(&driven);
  std::printf(
      "\nOverdrive: %.2f library calls per million samples (%lld samples of noise at 20 "
      "settings)\n",
      fallback, static_cast<long long>(driven));
  Settings live{0, 0, 0.0f, 1, 256};
  if (c.rate.size() < 3 + 1 + 2 * 72 + 1) {  // limits, tanh, module and literal cases, tail
    std::printf("\nTargets: not evaluated, the run left out cases.\n");
    return;
  }
  const double tail = c.NsPerSample("tail/" + Key(live)) / c.NsPerSample("module/" + Key(live));
  std::printf("\nTargets (block 256 unless said otherwise):\n");
  std::printf("- Normal Mono, no overdrive, 0.5 s: %.2f x limit (at most 0.90): %s\n",
              c.NsPerSample("module/" + Key(live)) / limit, Verdict(normal_mono_met));
  std::printf("- every other combination without overdrive at most 1.05 x limit: %s\n",
              Verdict(others_met));
  std::printf("- overdrive 0.5 at most 5 ns/sample over the same case without it: %s\n",
              Verdict(drive_met));
  if (!misses.empty()) std::printf("  misses:\n%s", misses.c_str());
  std::printf(
      "- block 32 within 10 %% of block 4096: worst %.3f: %s (an empty block costs %.1f ns)\n",
      worst_block_spread, Verdict(blocks_met), c.Time("empty block"));
  std::printf(
      "- decaying tail (%lld of %lld line samples subnormal): %.3f ns/sample, %.2f x the live "
      "signal (at most 1.2): %s\n",
      static_cast<long long>(g_tail_subnormal), static_cast<long long>(g_tail_samples),
      c.NsPerSample("tail/" + Key(live)), tail, Verdict(tail <= 1.2));
  std::printf("\nHeap per instance (makeModule + open at 44100): %lld bytes = line %lld + %lld\n",
              static_cast<long long>(instance_bytes), static_cast<long long>(line_bytes),
              static_cast<long long>(instance_bytes - line_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  // The heap use of one instance: everything makeModule and open allocate, with a host that
  // answers only the pin count.
  int64_t instance_bytes = 0;
  {
    const HostCallback host = [](ModuleRecord*, int32_t opcode, int32_t, int32_t, void*,
                                 float) -> intptr_t {
      return opcode == static_cast<int32_t>(HostOpcode::kGetPinCount) ? 12 : 0;
    };
    const int64_t before = quillmoor::test::HeapBytesAllocated();
    ModuleRecord* record = Exports().make_module(0, 1, host, nullptr);
    if (record != nullptr) {
      record->dispatcher(record, static_cast<int32_t>(ModuleOpcode::kSetSampleRate), 0, 0, nullptr,
                         kRate);
      record->dispatcher(record, static_cast<int32_t>(ModuleOpcode::kOpen), 0, 0, nullptr, 0.0f);
      instance_bytes = quillmoor::test::HeapBytesAllocated() - before;
      record->dispatcher(record, static_cast<int32_t>(ModuleOpcode::kClose), 0, 0, nullptr, 0.0f);
    }
  }
  const int64_t line_bytes = static_cast<int64_t>(sizeof(float)) * (10 * 44100 + 1);

  for (int32_t block : kBlocks) {
    benchmark::RegisterBenchmark(("limit/b" + std::to_string(block)).c_str(), RunLimit, block);
  }
  benchmark::RegisterBenchmark("tanh/b4096", RunTanh, 4096);
  for (int16_t type = 0; type < 2; ++type) {
    for (int16_t mode = 0; mode < 3; ++mode) {
      for (float od : kOverdrives) {
        for (int32_t len = 0; len < 2; ++len) {
          for (int32_t block : kBlocks) {
            Settings s{type, mode, od, len, block};
            benchmark::RegisterBenchmark(("module/" + Key(s)).c_str(), RunModule, s);
            benchmark::RegisterBenchmark(("literal/" + Key(s)).c_str(), RunLiteral, s);
          }
        }
      }
    }
  }
  Settings live{0, 0, 0.0f, 1, 256};
  benchmark::RegisterBenchmark(("tail/" + Key(live)).c_str(), RunTail, live);
  benchmark::RegisterBenchmark("empty block", RunEmptyBlock, live);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  Summary(collector, instance_bytes, line_bytes);
  benchmark::Shutdown();
  return 0;
}
