// One LV2 plugin instance: a Quillmoor module instance hosted through the host stand-in and fed
// from the LV2 ports.
//
// Threads, as LV2 names them: Create, Activate and the destructor run in the instantiation
// class; Connect and Run in the audio class. Run allocates, releases, locks and waits for
// nothing.
#pragma once

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/host.h"
#include "host/renderer.h"
#include "lv2/ports.h"

namespace quillmoor::lv2 {

class Plugin {
 public:
  // The status the plugin delivers on a list pin whose port changed, before the block, as the
  // modular host (and the command-line tool) does when a user switches a list. On "Delay Mode"
  // it re-synchronises the routing.
  static constexpr int32_t kListChangedStatus = host::kSettingChangedStatus;

  // Creates the module instance at `sample_rate` and opens it, which allocates its delay line.
  // Returns null when the module cannot be created or does not describe the pins the port
  // layout expects. Allocation failures throw std::bad_alloc.
  static std::unique_ptr<Plugin> Create(double sample_rate, const LV2_Feature* const* features);

  void Connect(uint32_t port, void* data) noexcept;
  // Starts the effect from silence again if it has run since it was opened.
  void Activate() noexcept;
  void Run(uint32_t sample_count) noexcept;

  // The hosted instance, for inspection.
  const host::Instance& Module() const { return *m_instance; }

 private:
  struct Uris {
    LV2_URID atom_blank = 0, atom_object = 0, atom_float = 0, atom_double = 0, atom_int = 0,
             atom_long = 0, time_position = 0, time_bpm = 0;
  };

  explicit Plugin(double sample_rate) : m_sample_rate(sample_rate) {}
  std::unique_ptr<host::Instance> OpenModule() const;
  void ReadFeatures(const LV2_Feature* const* features);
  void PrepareBlock(bool first) noexcept;
  void ProcessSegment(uint32_t from, uint32_t to) noexcept;
  void RunModule(float* in, float* left, float* right, uint32_t count) noexcept;
  bool TempoOf(const LV2_Atom* atom, double* bpm) const noexcept;

  // The copy of the input that an in-place run with a dry level needs.
  static constexpr size_t kScratchFrames = 1024;
  std::vector<float> m_scratch;

  double m_sample_rate;
  int32_t m_block_size = 1024;  // the module's own default unless the host names its maximum
  host::ModuleLibrary m_library = host::ModuleLibrary::Bind({});
  std::unique_ptr<host::Instance> m_instance;
  bool m_has_run = false;

  std::array<void*, kPortCount> m_ports{};
  // Item counts of the list pins (0 for the others), read from their list texts.
  std::array<int16_t, kModulePortCount> m_items{};
  // The list values the module's last block ran with.
  std::array<int16_t, kModulePortCount> m_items_seen{};
  double m_tempo = 0.0;  // without a time:Position the module sees a tempo of 0

  bool m_has_map = false;
  Uris m_uris;
};

}  // namespace quillmoor::lv2
