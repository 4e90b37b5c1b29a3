// The LV2 plugin's cost per frame at host block sizes from 32 to 4096 frames, hosted through
// lilv as an LV2 host runs it (white noise in, every control at its default), next to the
// delays of Debian's LV2 packages that have a filter in their feedback loop, hosted the same
// way in the same run. The summary gives each plugin's nanoseconds per frame by block size, our
// plugin's cost at block 32 against block 4096 (target: at most 1.5 times) and whether it is
// below every peer at every block size.
//
// Usage: quillmoor_lv2_bench [benchmark options]. LV2_PATH is set to the build tree's bundle and
// the system folders unless it is set already; a peer that is not installed is left out.
#include <benchmark/benchmark.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lv2/ports.h"
#include "tests/lv2_support.h"

namespace {

using quillmoor::test::FindPlugin;
using quillmoor::test::World;

constexpr double kRate = 48000.0;
constexpr int32_t kMaxBlock = 4096;
constexpr int32_t kBlocks[] = {32, 64, 128, 256, 1024, 4096};

struct Peer {
  const char* uri;
  const char* name;
  const char* package;  // Debian's
};
// Delays with a filter in the loop that feeds the line back.
constexpr Peer kPeers[] = {
    {"urn:ardour:a-delay", "ACE Delay (low-pass in the feedback)", "ardour"},
    {"http://drobilla.net/plugins/mda/DubDelay", "mda DubDelay (feedback tone filter)", "mda-lv2"},
    {"http://drobilla.net/plugins/mda/Delay", "mda Delay (feedback tone filter)", "mda-lv2"},
    {"http://invadarecords.com/plugins/lv2/delay/mono", "Invada Delay Munge (low-pass in the loop)",
     "invada-studio-plugins-lv2"},
    {"urn:zamaudio:ZamDelay", "ZamDelay (low-pass)", "zam-plugins"},
};

// The features LV2 hosts commonly give: URID map and unmap, options with the block lengths,
// bounded block lengths.
class Features {
 public:
  Features() {
    m_block = kMaxBlock;
    m_min_block = 1;
    const LV2_URID int_type = Id(LV2_ATOM__Int);
    m_rate_value = static_cast<float>(kRate);
    m_options = {
        {LV2_OPTIONS_INSTANCE, 0, Id(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), int_type,
         &m_block},
        {LV2_OPTIONS_INSTANCE, 0, Id(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), int_type,
         &m_min_block},
        {LV2_OPTIONS_INSTANCE, 0, Id("http://lv2plug.in/ns/ext/parameters#sampleRate"),
         sizeof(float), Id(LV2_ATOM__Float), &m_rate_value},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    m_features = {{LV2_OPTIONS__options, m_options.data()},
                  {LV2_BUF_SIZE__boundedBlockLength, nullptr}};
    m_list = {m_urids.MapFeature(), m_urids.UnmapFeature()};
    for (auto& f : m_features) m_list.push_back(&f);
    m_list.push_back(nullptr);
  }
  const LV2_Feature* const* List() const { return m_list.data(); }
  LV2_URID Id(const char* uri) { return m_urids.Id(uri); }

 private:
  quillmoor::test::UridMap m_urids;
  int32_t m_block, m_min_block;
  float m_rate_value;
  std::vector<LV2_Options_Option> m_options;
  std::vector<LV2_Feature> m_features;
  std::vector<const LV2_Feature*> m_list;
};

// One instance with every port connected: audio inputs to white noise, outputs to scratch,
// controls at their defaults, atom inputs to an empty sequence.
class Hosted {
 public:
  explicit Hosted(const LilvPlugin* plugin) {
    m_instance = lilv_plugin_instantiate(plugin, kRate, m_features.List());
    if (m_instance == nullptr) return;
    const uint32_t ports = lilv_plugin_get_num_ports(plugin);
    std::vector<float> minimum(ports), maximum(ports), defaults(ports);
    lilv_plugin_get_port_ranges_float(plugin, minimum.data(), maximum.data(), defaults.data());
    m_controls.assign(ports, 0.0f);
    LilvNode* audio = lilv_new_uri(World(), LV2_CORE__AudioPort);
    LilvNode* control = lilv_new_uri(World(), LV2_CORE__ControlPort);
    LilvNode* atom = lilv_new_uri(World(), LV2_ATOM__AtomPort);
    LilvNode* input = lilv_new_uri(World(), LV2_CORE__InputPort);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (uint32_t i = 0; i < ports; ++i) {
      const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
      const bool is_input = lilv_port_is_a(plugin, port, input);
      if (lilv_port_is_a(plugin, port, audio)) {
        m_audio.emplace_back(kMaxBlock);
        if (is_input) {
          for (float& s : m_audio.back()) s = noise(rng);
        }
        lilv_instance_connect_port(m_instance, i, m_audio.back().data());
      } else if (lilv_port_is_a(plugin, port, control)) {
        m_controls[i] = std::isnan(defaults[i]) ? 0.0f : defaults[i];
        lilv_instance_connect_port(m_instance, i, &m_controls[i]);
      } else if (lilv_port_is_a(plugin, port, atom)) {
        m_atoms.emplace_back(1024);
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(m_atoms.back().data());
        sequence->atom.type = m_features.Id(LV2_ATOM__Sequence);
        sequence->atom.size = is_input ? sizeof(LV2_Atom_Sequence_Body)
                                       : static_cast<uint32_t>(1024 * 8 - sizeof(LV2_Atom));
        m_inputs.push_back(is_input ? sequence : nullptr);
        lilv_instance_connect_port(m_instance, i, sequence);
      } else {
        lilv_instance_connect_port(m_instance, i, nullptr);
      }
    }
    for (LilvNode* n : {audio, control, atom, input}) lilv_node_free(n);
    lilv_instance_activate(m_instance);
  }
  ~Hosted() {
    if (m_instance == nullptr) return;
    lilv_instance_deactivate(m_instance);
    lilv_instance_free(m_instance);
  }
  bool Valid() const { return m_instance != nullptr; }
  void Run(uint32_t frames) {
    lilv_instance_run(m_instance, frames);
    // An output atom port is filled by a run; it gets its capacity back for the next.
    for (size_t a = 0; a < m_atoms.size(); ++a) {
      auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(m_atoms[a].data());
      sequence->atom.size = m_inputs[a] != nullptr
                                ? sizeof(LV2_Atom_Sequence_Body)
                                : static_cast<uint32_t>(1024 * 8 - sizeof(LV2_Atom));
    }
  }

 private:
  Features m_features;
  LilvInstance* m_instance = nullptr;
  std::vector<std::vector<float>> m_audio;
  std::vector<float> m_controls;
  std::vector<std::vector<uint64_t>> m_atoms;
  std::vector<LV2_Atom_Sequence*> m_inputs;
};

// Best nanoseconds per frame, by plugin name and block.
std::map<std::string, std::map<int32_t, double>> g_best;

// Frames per iteration: the same 4096 at every block size, so each figure covers as much audio.
void RunPlugin(benchmark::State& state, const LilvPlugin* plugin, std::string name, int32_t block) {
  Hosted hosted(plugin);
  if (!hosted.Valid()) {
    state.SkipWithError("the plugin does not instantiate");
    return;
  }
  for (int i = 0; i < 64; ++i) hosted.Run(static_cast<uint32_t>(block));  // warm up
  for (auto _ : state) {
    for (int32_t done = 0; done < kMaxBlock; done += block) {
      hosted.Run(static_cast<uint32_t>(block));
    }
  }
  state.SetItemsProcessed(state.iterations() * kMaxBlock);
  state.counters["ns/frame"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kMaxBlock),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  (void)name;
}

// Whether a run stopped with an error: Google Benchmark 1.7 (Debian 12) says so in
// error_occurred, 1.8 (Debian 13) in skipped.
template <typename R>
auto Failed(const R& run, int) -> decltype(static_cast<bool>(run.error_occurred)) {
  return run.error_occurred;
}
template <typename R>
bool Failed(const R& run, long) {
  return static_cast<bool>(run.skipped);
}

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || Failed(run, 0)) continue;
      const auto slash = run.benchmark_name().rfind('/');
      const std::string name = run.benchmark_name().substr(0, slash);
      const int32_t block = std::atoi(run.benchmark_name().c_str() + slash + 1);
      const double ns = run.GetAdjustedRealTime() / kMaxBlock;  // the time unit is ns
      auto& best = g_best[name];
      if (!best.count(block) || ns < best[block]) best[block] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void Summary(const std::vector<std::string>& names) {
  std::printf(
      "\nns per frame, best run, by host block size (48000 Hz, white noise, defaults):\n\n");
  std::printf("| plugin |");
  for (int32_t block : kBlocks) std::printf(" %d |", block);
  std::printf("\n|---|");
  for (size_t i = 0; i < std::size(kBlocks); ++i) std::printf("---:|");
  std::printf("\n");
  for (const auto& name : names) {
    std::printf("| %s |", name.c_str());
    for (int32_t block : kBlocks) std::printf(" %.2f |", g_best[name][block]);
    std::printf("\n");
  }
  const auto& ours = g_best[names.front()];
  const double ratio = ours.at(32) / ours.at(4096);
  std::printf(
      "\nQuillmoor at block 32: %.2f times its cost at block 4096 (target: at most 1.5): %s\n",
      ratio, ratio <= 1.5 ? "met" : "MISSED");
  bool below = true;
  for (size_t p = 1; p < names.size(); ++p) {
    for (int32_t block : kBlocks) {
      if (ours.at(block) >= g_best[names[p]][block]) {
        below = false;
        std::printf("not below %s at block %d: %.2f against %.2f ns\n", names[p].c_str(), block,
                    ours.at(block), g_best[names[p]][block]);
      }
    }
  }
  std::printf("Below every peer at every block size: %s (%zu peers)\n", below ? "yes" : "NO",
              names.size() - 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("LV2_PATH") == nullptr) {
    setenv("LV2_PATH", QUILLMOOR_LV2_PATH ":/usr/local/lib/lv2:/usr/lib/lv2", 1);
  }
  std::vector<std::string> names;
  auto add = [&](const char* uri, const std::string& name) {
    const LilvPlugin* plugin = FindPlugin(uri);
    if (plugin == nullptr) {
      std::fprintf(stderr, "quillmoor_lv2_bench: %s is not installed; left out\n", uri);
      return;
    }
    names.push_back(name);
    for (int32_t block : kBlocks) {
      benchmark::RegisterBenchmark((name + "/" + std::to_string(block)).c_str(), RunPlugin, plugin,
                                   name, block)
          ->Unit(benchmark::kNanosecond);
    }
  };
  add(quillmoor::lv2::kPluginUri, "Quillmoor");
  if (names.empty()) {
    std::fprintf(stderr, "quillmoor_lv2_bench: the plugin's bundle is not on LV2_PATH\n");
    return 1;
  }
  for (const Peer& peer : kPeers) add(peer.uri, std::string(peer.name) + " [" + peer.package + "]");
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  Summary(names);
  return 0;
}
