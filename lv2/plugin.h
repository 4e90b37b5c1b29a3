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
  // layout expects. Allocation failures throw std::bad_alloc. The stand-in's log of the
  // module's requests is kept only for tests that read it.
  static std::unique_ptr<Plugin> Create(double sample_rate, const LV2_Feature* const* features,
                                        host::RequestLog log = host::RequestLog::kOff);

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

  explicit Plugin(double sample_rate, host::RequestLog log)
      : m_sample_rate(sample_rate), m_log(log) {}
  std::unique_ptr<host::Instance> OpenModule() const;
  void ReadFeatures(const LV2_Feature* const* features);
  bool PortsChanged() const noexcept;
  void ApplyPorts() noexcept;
  void ProcessSegment(uint32_t from, uint32_t to) noexcept;
  void RunModule(float* in, float* left, float* right, uint32_t count) noexcept;
  void ReportDelay() noexcept;
  bool TempoOf(const LV2_Atom* atom, double* bpm) const noexcept;

  // The control and list input ports, whose values a run takes over only when one changed.
  static constexpr uint32_t kValuePortCount = [] {
    uint32_t count = 0;
    for (uint32_t i = 0; i < kPortCount; ++i) {
      const ControlKind kind = PortInfo(i).kind;
      count += kind == ControlKind::kControl || kind == ControlKind::kList ? 1 : 0;
    }
    return count;
  }();
  static constexpr std::array<uint32_t, kValuePortCount> kValuePorts = [] {
    std::array<uint32_t, kValuePortCount> ports{};
    uint32_t n = 0;
    for (uint32_t i = 0; i < kPortCount; ++i) {
      const ControlKind kind = PortInfo(i).kind;
      if (kind == ControlKind::kControl || kind == ControlKind::kList) ports[n++] = i;
    }
    return ports;
  }();

  // The copy of the input that an in-place run with a dry level needs.
  static constexpr size_t kScratchFrames = 1024;
  std::vector<float> m_scratch;

  double m_sample_rate;
  host::RequestLog m_log;
  int32_t m_block_size = 1024;  // the module's own default unless the host names its maximum
  host::ModuleLibrary m_library = host::ModuleLibrary::Bind({});
  std::unique_ptr<host::Instance> m_instance;
  bool m_has_run = false;
  // False until a run has written every pin variable and taken over the ports' values, after
  // instantiation and after each activation.
  bool m_applied = false;

  std::array<void*, kPortCount> m_ports{};
  // The values of kValuePorts the module runs with, bit for bit as the host last sent them.
  std::array<uint32_t, kValuePortCount> m_values_seen{};
  float m_dry = 0.0f;
  // Item counts of the list pins (0 for the others), read from their list texts.
  std::array<int16_t, kModulePortCount> m_items{};
  double m_tempo = 0.0;  // without a time:Position the module sees a tempo of 0

  bool m_has_map = false;
  Uris m_uris;
};

}  // namespace quillmoor::lv2
