#include "lv2/plugin.h"

#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>

#include <algorithm>
#include <cstring>

namespace quillmoor::lv2 {

namespace {

uint32_t Bits(const void* port) {
  uint32_t bits;
  std::memcpy(&bits, port, sizeof bits);
  return bits;
}

float ValueOf(const void* port) {
  return *static_cast<const float*>(port);
}

}  // namespace

// Instantiation class.
std::unique_ptr<Plugin> Plugin::Create(double sample_rate, const LV2_Feature* const* features,
                                       host::RequestLog log) {
  std::unique_ptr<Plugin> plugin(new Plugin());
  plugin->m_log = log;
  plugin->ReadFeatures(features);
  plugin->m_effect = realtime::LiveEffect::Create(sample_rate, plugin->m_block_size, log);
  if (plugin->m_effect == nullptr) return nullptr;
  return plugin;
}

// Instantiation class.
void Plugin::ReadFeatures(const LV2_Feature* const* features) {
  const LV2_URID_Map* map = nullptr;
  const LV2_Options_Option* options = nullptr;
  for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
    if (features[i]->URI == nullptr) continue;
    if (std::strcmp(features[i]->URI, LV2_URID__map) == 0) {
      map = static_cast<const LV2_URID_Map*>(features[i]->data);
    } else if (std::strcmp(features[i]->URI, LV2_OPTIONS__options) == 0) {
      options = static_cast<const LV2_Options_Option*>(features[i]->data);
    }
  }
  // Without a URID map no atom can be understood: the events port is then ignored and the
  // module sees a tempo of 0.
  if (map == nullptr || map->map == nullptr) return;
  m_uris = MapTempoUris(*map);
  m_has_map = true;

  // The host's largest block, if it names one, is the block size the module is told; the
  // events buffer's size, if it names it, bounds what the plugin reads of a sequence.
  const LV2_URID max_block = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
  const LV2_URID sequence_size = map->map(map->handle, LV2_BUF_SIZE__sequenceSize);
  for (; options != nullptr && options->key != 0; ++options) {
    if (options->type != m_uris.atom_int || options->size != sizeof(int32_t) ||
        options->value == nullptr) {
      continue;
    }
    const int32_t value = *static_cast<const int32_t*>(options->value);
    if (options->key == max_block) m_block_size = value;
    if (options->key == sequence_size && value > 0) {
      m_sequence_capacity = static_cast<uint64_t>(value);
    }
  }
}

// Audio class.
void Plugin::Connect(uint32_t port, void* data) noexcept {
  if (port < kPortCount) m_ports[port] = data;
}

// Instantiation class. A host re-activates a plugin to start it afresh.
void Plugin::Activate() noexcept {
  m_effect->Reset();
}

// Audio class. A run's own work, beyond its samples, is a comparison of the control ports with
// the values the effect runs with; the values are taken over only when one of them changed.
void Plugin::Run(uint32_t sample_count) noexcept {
  realtime::LiveEffect& effect = *m_effect;
  if (m_log == host::RequestLog::kKept) effect.ClearRequests();
  if (!m_taken || PortsChanged()) TakePorts();

  // A tempo change inside the run splits it at the event's frame.
  uint32_t done = 0;
  const auto* events = static_cast<const LV2_Atom_Sequence*>(m_ports[kEventsPort]);
  if (events != nullptr && m_has_map) {
    TempoEvents tempi(m_uris, events, m_sequence_capacity);
    for (TempoEvent event{}; tempi.Next(&event);) {
      if (event.bpm == m_tempo) continue;
      const int64_t frame = std::clamp<int64_t>(event.frame, done, sample_count);
      ProcessSegment(done, static_cast<uint32_t>(frame));
      done = static_cast<uint32_t>(frame);
      m_tempo = event.bpm;
      effect.SetTempo(event.bpm);
    }
  }
  // A run of no frames refreshes the readouts (its tempo is kept for the next run).
  if (sample_count == 0) effect.Run(nullptr, nullptr, nullptr, 0);
  ProcessSegment(done, sample_count);
  Report();
}

// Audio class. An unconnected value port keeps its value.
bool Plugin::PortsChanged() const noexcept {
  for (uint32_t n = 0; n < kValuePortCount; ++n) {
    const void* port = m_ports[kValuePorts[n]];
    if (port != nullptr && Bits(port) != m_values_seen[n]) return true;
  }
  return false;
}

// Audio class: the ports' values into the effect, which holds each to its range and takes them
// over at its next run.
void Plugin::TakePorts() noexcept {
  realtime::LiveEffect& effect = *m_effect;
  for (uint32_t n = 0; n < kValuePortCount; ++n) {
    const uint32_t port = kValuePorts[n];
    if (m_ports[port] == nullptr) continue;
    const float value = ValueOf(m_ports[port]);
    if (port < kModulePortCount) {
      effect.SetControl(static_cast<int32_t>(port), value);
    } else if (port == kDryPort) {
      effect.SetDry(value);
    } else if (port == kNotePort) {
      effect.SetNote(value);
    }
    m_values_seen[n] = Bits(m_ports[port]);
  }
  m_taken = true;
}

// Audio class: frames [from, to) of the run.
void Plugin::ProcessSegment(uint32_t from, uint32_t to) noexcept {
  if (to <= from) return;
  const auto* in = static_cast<const float*>(m_ports[kInputPort]);
  auto* left = static_cast<float*>(m_ports[kOutLeftPort]);
  auto* right = static_cast<float*>(m_ports[kOutRightPort]);
  if (in == nullptr || left == nullptr || right == nullptr) return;  // nothing to run on
  m_effect->Run(in + from, left + from, right + from, to - from);
}

// Audio class: the readouts, once per run.
void Plugin::Report() noexcept {
  if (auto* delay = static_cast<float*>(m_ports[kDelayOutPort])) {
    *delay = m_effect->DelaySeconds();
  }
  if (auto* recoveries = static_cast<float*>(m_ports[kRecoveriesPort])) {
    *recoveries = static_cast<float>(m_effect->Recoveries());
  }
}

}  // namespace quillmoor::lv2
