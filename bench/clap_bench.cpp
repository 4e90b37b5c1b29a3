// The CLAP plugin's cost per frame at host block sizes from 32 to 4096 frames, hosted through
// the tests' CLAP host as a CLAP host runs it (white noise in, every parameter at its default),
// with the same signal, blocks and frames per iteration as quillmoor_lv2_bench gives the LV2
// plugin, so the two figures compare; next to Debian's ZamDelay.clap where it is installed.
//
// Usage: quillmoor_clap_bench [benchmark options].
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/clap_host.h"

namespace {

namespace clap = quillmoor::test::clap;

constexpr double kRate = 48000.0;
constexpr uint32_t kMaxBlock = 4096;
constexpr int64_t kBlocks[] = {32, 64, 128, 256, 1024, 4096};

// Frames per iteration: the same 4096 at every block size, as in the LV2 benchmark.
void RunPlugin(benchmark::State& state, const clap::Library* library, std::string id) {
  const auto block = static_cast<uint32_t>(state.range(0));
  clap::Host host;
  auto instance = clap::Instance::Create(*library, host, id.c_str());
  if (instance == nullptr || !instance->Activate(kRate, 1, kMaxBlock)) {
    state.SkipWithError("the plugin does not activate");
    return;
  }
  std::vector<float> in(kMaxBlock), left(kMaxBlock), right(kMaxBlock);
  std::mt19937 random(1);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  for (float& sample : in) sample = noise(random);
  const clap::EventList events;
  const clap_plugin_t* plugin = instance->Plugin();
  plugin->start_processing(plugin);
  const auto run = [&](uint32_t at) {
    float* ins[1] = {&in[at]};
    float* outs[2] = {&left[at], &right[at]};
    const clap_audio_buffer_t input{ins, nullptr, 1, 0, 0};
    clap_audio_buffer_t output{outs, nullptr, 2, 0, 0};
    clap::OutputEvents out;
    clap_process_t process{};
    process.steady_time = -1;
    process.frames_count = block;
    process.audio_inputs = &input;
    process.audio_inputs_count = 1;
    process.audio_outputs = &output;
    process.audio_outputs_count = 1;
    process.in_events = events.Input();
    process.out_events = &out.list;
    plugin->process(plugin, &process);
  };
  for (int i = 0; i < 64; ++i) run(0);  // warm up
  for (auto _ : state) {
    for (uint32_t done = 0; done < kMaxBlock; done += block) run(done);
  }
  plugin->stop_processing(plugin);
  state.counters["ns/frame"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kMaxBlock),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
  struct Plugin {
    std::string path, id, name;
  };
  const Plugin plugins[] = {
      {clap::PluginPath(), "org.example.quillmoor", "Quillmoor"},
      {"/usr/lib/clap/ZamDelay.clap", "com.zamaudio.ZamDelay", "ZamDelay [zam-plugins]"},
  };
  std::vector<std::unique_ptr<clap::Library>> libraries;
  for (const Plugin& p : plugins) {
    std::string error;
    auto library = clap::Library::Open(p.path, &error);
    if (library == nullptr) {
      std::fprintf(stderr, "quillmoor_clap_bench: %s left out: %s\n", p.name.c_str(),
                   error.c_str());
      continue;
    }
    auto* bench = benchmark::RegisterBenchmark(p.name.c_str(), RunPlugin, library.get(), p.id);
    for (int64_t block : kBlocks) bench->Arg(block);
    bench->Unit(benchmark::kNanosecond);
    libraries.push_back(std::move(library));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
