// One LV2 plugin instance: the LV2 glue around the live front end (realtime/live_effect.h),
// which hosts the module and guards its input, controls and loop. The glue maps ports onto it,
// reads the host's features and tempo, and writes the readouts.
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

#include "host/host.h"
#include "lv2/ports.h"
#include "lv2/tempo_reader.h"
#include "realtime/live_effect.h"

namespace quillmoor::lv2 {

class Plugin {
 public:
  static constexpr int32_t kListChangedStatus = realtime::LiveEffect::kListChangedStatus;

  // Creates the live front end at `sample_rate` and opens the module, which allocates its delay
  // line. Returns null for a rate the front end does not accept, or when the module cannot be
  // created, does not describe the pins the port layout expects, or memory runs out. The
  // stand-in's log of the module's requests is kept only for tests that read it.
  static std::unique_ptr<Plugin> Create(double sample_rate, const LV2_Feature* const* features,
                                        host::RequestLog log = host::RequestLog::kOff);

  void Connect(uint32_t port, void* data) noexcept;
  // Starts the effect from silence again if it has run since it was opened.
  void Activate() noexcept;
  void Run(uint32_t sample_count) noexcept;

  // The live front end and its hosted instance, for inspection.
  const realtime::LiveEffect& Effect() const { return *m_effect; }
  const host::Instance& Module() const { return m_effect->Module(); }

 private:
  Plugin() = default;
  void ReadFeatures(const LV2_Feature* const* features);
  bool PortsChanged() const noexcept;
  void TakePorts() noexcept;
  void ProcessSegment(uint32_t from, uint32_t to) noexcept;
  void Report() noexcept;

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

  host::RequestLog m_log = host::RequestLog::kOff;
  int32_t m_block_size = 1024;       // the module's own default unless the host names its maximum
  uint64_t m_sequence_capacity = 0;  // the events buffer's bytes, if the host names them
  std::unique_ptr<realtime::LiveEffect> m_effect;
  // False until a run has taken over the ports' values.
  bool m_taken = false;

  std::array<void*, kPortCount> m_ports{};
  // The values of kValuePorts as the host last sent them, bit for bit.
  std::array<uint32_t, kValuePortCount> m_values_seen{};
  double m_tempo = 0.0;  // the last tempo the host sent; without one the module sees 0

  bool m_has_map = false;
  TempoUris m_uris;
};

}  // namespace quillmoor::lv2
