// The live front end's cost per frame in every mode, as a browser's audio thread runs it: one
// instance at 48000 Hz, quanta of 128 frames, a noise input, each case the best of several
// runs. The same source is built natively (the native preset's quillmoor_live_timing) and as
// wasm (the web preset's, run under node), so that the two figures come from one driver;
// bench/web_vs_native prints both side by side.
//
// Usage: quillmoor_live_timing [SECONDS_PER_RUN [RUNS [CASE]]]   (default 4 s of audio, 7 runs)
// Prints one line per case: type, mode, overdrive, ns per frame; with CASE (0 ... 11, in the
// order printed) only that case's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "effect/pins.h"
#include "realtime/live_effect.h"

namespace {

using quillmoor::realtime::LiveEffect;

constexpr double kRate = 48000.0;
constexpr uint32_t kQuantum = 128;

double NanosecondsPerFrame(int type, int mode, float overdrive, double seconds, int runs) {
  auto effect = LiveEffect::Create(kRate, kQuantum);
  if (effect == nullptr) {
    std::fprintf(stderr, "quillmoor_live_timing: no instance at %g Hz\n", kRate);
    std::exit(1);
  }
  effect->SetControl(quillmoor::kDelayType, static_cast<float>(type));
  effect->SetControl(quillmoor::kDelayMode, static_cast<float>(mode));
  effect->SetControl(quillmoor::kOverdrive, overdrive);
  effect->SetControl(quillmoor::kDelayTime, 0.5f);
  effect->SetControl(quillmoor::kFeedback, 4.0f);
  effect->SetDry(0.0f);
  std::vector<float> input(kQuantum * 64), left(kQuantum), right(kQuantum);
  uint32_t noise = 12345;
  for (float& x : input) {
    noise = noise * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<int32_t>(noise >> 8) - (1 << 23)) / (1 << 24);
  }
  const auto quanta = static_cast<int64_t>(seconds * kRate / kQuantum);
  double best = 1e30;
  float sink = 0.0f;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (int64_t q = 0; q < quanta; ++q) {
      effect->Run(input.data() + (q % 64) * kQuantum, left.data(), right.data(), kQuantum);
      sink += left[q % kQuantum];
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / static_cast<double>(quanta * kQuantum));
  }
  if (sink == 12345.678f) std::printf("\n");  // keeps the work observable
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  const int only = argc > 3 ? std::atoi(argv[3]) : -1;
  if (!(seconds > 0.0) || runs < 1 || only < -1 || only > 11) {
    std::fprintf(stderr, "usage: quillmoor_live_timing [SECONDS_PER_RUN [RUNS [CASE]]]\n");
    return 2;
  }
  const char* types[] = {"Normal", "Reverse"};
  const char* modes[] = {"Mono", "Ping-Pong", "Panner"};
  const float overdrives[] = {0.0f, 5.0f};
  // Untimed runs of every case first (or of the one case): a wasm engine compiles hot code
  // again, optimised, while it runs.
  for (int pass = 0; pass < 2; ++pass) {
    for (int c = 0; c < 12; ++c) {
      if (only >= 0 && c != only) continue;
      const int type = c / 6, mode = c / 2 % 3;
      const float overdrive = overdrives[c % 2];
      if (pass == 0) {
        // At least half a second of it: a wasm engine optimises code that has run a while.
        const auto start = std::chrono::steady_clock::now();
        do {
          NanosecondsPerFrame(type, mode, overdrive, seconds, 1);
        } while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500));
        continue;
      }
      std::printf("%s\t%s\t%g\t%.3f\n", types[type], modes[mode], overdrive,
                  NanosecondsPerFrame(type, mode, overdrive, seconds, runs));
      std::fflush(stdout);
    }
  }
  return 0;
}
