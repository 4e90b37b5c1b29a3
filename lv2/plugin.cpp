#include "lv2/plugin.h"

#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/time/time.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effect/exports.h"
#include "effect/module.h"
#include "host/dry_mix.h"

namespace quillmoor::lv2 {

namespace {

// A list port's value as an item index. Hosts send the integer values of the port's scale
// points; anything else is rounded to the nearest item and held to the list, so the module
// always meets a listed value (an unlisted "Delay Mode" would leave the outputs unwritten).
int16_t ItemIndex(float value, int16_t items) {
  if (!(value > 0.0f)) return 0;  // NaN too
  if (value >= static_cast<float>(items - 1)) return static_cast<int16_t>(items - 1);
  return static_cast<int16_t>(std::lround(value));
}

// The module object behind a stand-in instance of the effect linked into the plugin (whose
// exports the plugin binds), for what it reports to front ends.
const Module& EffectOf(const host::Instance& instance) {
  return *static_cast<const Module*>(static_cast<SEModule_base*>(instance.Record()->object));
}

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
  std::unique_ptr<Plugin> plugin(new Plugin(sample_rate, log));
  plugin->m_scratch.assign(kScratchFrames, 0.0f);
  plugin->m_library = host::ModuleLibrary::Bind({&getModuleProperties, &makeModule});
  plugin->ReadFeatures(features);
  plugin->m_instance = plugin->OpenModule();
  if (plugin->m_instance == nullptr) return nullptr;
  const auto& pins = plugin->m_instance->Pins();
  for (uint32_t i = 0; i < kModulePortCount; ++i) {
    if (kPinTable[i].kind == ControlKind::kList) {
      plugin->m_items[i] = static_cast<int16_t>(pins[i].Items().size());
    }
  }
  return plugin;
}

// Instantiation class.
void Plugin::ReadFeatures(const LV2_Feature* const* features) {
  const LV2_URID_Map* map = nullptr;
  const LV2_Options_Option* options = nullptr;
  for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
    if (std::strcmp(features[i]->URI, LV2_URID__map) == 0) {
      map = static_cast<const LV2_URID_Map*>(features[i]->data);
    } else if (std::strcmp(features[i]->URI, LV2_OPTIONS__options) == 0) {
      options = static_cast<const LV2_Options_Option*>(features[i]->data);
    }
  }
  // Without a URID map no atom can be understood: the events port is then ignored and the
  // module sees a tempo of 0.
  if (map == nullptr) return;
  auto id = [map](const char* uri) { return map->map(map->handle, uri); };
  m_uris.atom_blank = id(LV2_ATOM__Blank);
  m_uris.atom_object = id(LV2_ATOM__Object);
  m_uris.atom_float = id(LV2_ATOM__Float);
  m_uris.atom_double = id(LV2_ATOM__Double);
  m_uris.atom_int = id(LV2_ATOM__Int);
  m_uris.atom_long = id(LV2_ATOM__Long);
  m_uris.time_position = id(LV2_TIME__Position);
  m_uris.time_bpm = id(LV2_TIME__beatsPerMinute);
  m_has_map = true;

  // The host's largest block, if it names one, is the block size the module is told.
  const LV2_URID max_block = id(LV2_BUF_SIZE__maxBlockLength);
  for (; options != nullptr && options->key != 0; ++options) {
    if (options->key == max_block && options->type == m_uris.atom_int &&
        options->size == sizeof(int32_t)) {
      m_block_size = *static_cast<const int32_t*>(options->value);
    }
  }
}

// Instantiation class: everything the instance needs is allocated here, the delay line by the
// module's open.
std::unique_ptr<host::Instance> Plugin::OpenModule() const {
  auto instance = std::make_unique<host::Instance>(m_library.Exports(), 0, 1, true, m_log);
  if (!instance->Valid()) return nullptr;
  instance->SetSampleRate(static_cast<float>(m_sample_rate));
  instance->SetBlockSize(m_block_size);
  // One-sample buffers: the audio pins are pointed at the host's buffers, and a control pin's
  // value is the first sample of its buffer.
  instance->PreparePins(1);
  if (!PinsFitPorts(instance->Pins())) return nullptr;
  instance->Open();
  instance->SetTempo(m_tempo);
  return instance;
}

// Audio class.
void Plugin::Connect(uint32_t port, void* data) noexcept {
  if (port < kPortCount) m_ports[port] = data;
}

// Instantiation class. A host re-activates a plugin to start it afresh; the module starts from
// silence only when it is opened, so a used instance is replaced by a newly opened one.
void Plugin::Activate() noexcept {
  if (!m_has_run) return;
  try {
    if (auto fresh = OpenModule()) {
      m_instance = std::move(fresh);
      m_has_run = false;
      m_applied = false;
    }
  } catch (...) {
    // Out of memory: the running instance carries on with its history.
  }
}

// Audio class. A run's own work, beyond its samples, is a comparison of the control ports with
// the values the module runs with; the values are taken over only when one of them changed.
void Plugin::Run(uint32_t sample_count) noexcept {
  host::Instance& module = *m_instance;
  if (m_log == host::RequestLog::kKept) module.ClearRequests();
  // A run of no frames only brings events: its tempo is kept for the next run.
  if (sample_count > 0) {
    if (!m_applied || PortsChanged()) ApplyPorts();
    m_has_run = true;
  }

  // A tempo change inside the run splits it at the event's frame.
  uint32_t done = 0;
  const auto* events = static_cast<const LV2_Atom_Sequence*>(m_ports[kEventsPort]);
  if (events != nullptr && m_has_map) {
    LV2_ATOM_SEQUENCE_FOREACH(events, event) {
      double bpm = 0.0;
      if (!TempoOf(&event->body, &bpm) || bpm == module.time_info.tempo) continue;
      const int64_t frame = std::clamp<int64_t>(event->time.frames, done, sample_count);
      ProcessSegment(done, static_cast<uint32_t>(frame));
      done = static_cast<uint32_t>(frame);
      m_tempo = bpm;
      module.SetTempo(bpm);
    }
  }
  ProcessSegment(done, sample_count);
  if (sample_count > 0) ReportDelay();
}

// Audio class.
bool Plugin::PortsChanged() const noexcept {
  for (uint32_t n = 0; n < kValuePortCount; ++n) {
    if (Bits(m_ports[kValuePorts[n]]) != m_values_seen[n]) return true;
  }
  return false;
}

// Audio class: the ports' values into the module, before the run's first block. A list whose
// item changed gets its new item and then a pin-status event, as the modular host (and the
// command) does when a user switches a list; the values of the first run after opening are
// where the patch starts, not changes. "D.Time" is the chosen note's in the BPM time mode.
void Plugin::ApplyPorts() noexcept {
  host::Instance& module = *m_instance;
  if (!m_applied) module.WritePinVariables();
  for (uint32_t i = 0; i < kModulePortCount; ++i) {
    if (kPinTable[i].kind != ControlKind::kList) continue;
    const auto pin = static_cast<int32_t>(i);
    const int16_t item = ItemIndex(ValueOf(m_ports[i]), m_items[i]);
    if (item == module.List(pin) && m_applied) continue;
    module.WriteList(pin, item);
    if (m_has_run && m_applied) module.SendPinStatus(pin, kListChangedStatus);
  }
  const int16_t note = ItemIndex(ValueOf(m_ports[kNotePort]), ItemCount(kNoteValue));
  for (uint32_t i = 0; i < kModulePortCount; ++i) {
    if (kPinTable[i].kind != ControlKind::kControl) continue;
    float sample = host::SampleFromHostValue(ValueOf(m_ports[i]));
    if (i == static_cast<uint32_t>(kDelayTime))
      sample = DelayTimeSample(sample, module.List(kTimeMode), note);
    // The module clamps "D.Time" in place, which a later block reads back unchanged.
    module.Buffer(static_cast<int32_t>(i))[0] = sample;
  }
  m_dry = ValueOf(m_ports[kDryPort]);
  for (uint32_t n = 0; n < kValuePortCount; ++n) m_values_seen[n] = Bits(m_ports[kValuePorts[n]]);
  m_applied = true;
}

// Audio class: frames [from, to) of the run, in one call of the module's process entry, with
// the dry level mixed in afterwards.
void Plugin::ProcessSegment(uint32_t from, uint32_t to) noexcept {
  if (to <= from) return;
  auto* in = static_cast<float*>(m_ports[kInputPort]) + from;
  auto* left = static_cast<float*>(m_ports[kOutLeftPort]) + from;
  auto* right = static_cast<float*>(m_ports[kOutRightPort]) + from;
  const float dry = m_dry;
  const uint32_t count = to - from;
  // The dry mix reads the input after the module has written the outputs. When the host runs
  // the plugin in place, the input goes through a copy, in steps the copy can hold; with
  // unchanging controls, how a run is cut into blocks does not change the module's output.
  if (dry != 0.0f && (in == left || in == right)) {
    for (uint32_t done = 0; done < count;) {
      const auto step = static_cast<uint32_t>(std::min<size_t>(count - done, m_scratch.size()));
      std::copy_n(in + done, step, m_scratch.data());
      RunModule(m_scratch.data(), left + done, right + done, step);
      host::MixDry(dry, m_scratch.data(), left + done, right + done, step);
      done += step;
    }
    return;
  }
  RunModule(in, left, right, count);
  if (dry != 0.0f) host::MixDry(dry, in, left, right, count);
}

// Audio class: one block of the module, the host's buffers serving as the pin buffers (the
// module only reads its input). Only the three audio pins' variables change between blocks.
void Plugin::RunModule(float* in, float* left, float* right, uint32_t count) noexcept {
  host::Instance& module = *m_instance;
  module.ConnectAudio(kInputPort, in);
  module.ConnectAudio(kOutLeftPort, left);
  module.ConnectAudio(kOutRightPort, right);
  module.ProcessAsWritten(0, static_cast<int32_t>(count));
}

// Audio class: the delay length the module ran with, in seconds, once per run.
void Plugin::ReportDelay() noexcept {
  if (m_ports[kDelayOutPort] == nullptr) return;
  *static_cast<float*>(m_ports[kDelayOutPort]) =
      static_cast<float>(EffectOf(*m_instance).DelayLength() / m_sample_rate);
}

// Audio class: the beats per minute of a time:Position object that carries them.
bool Plugin::TempoOf(const LV2_Atom* atom, double* bpm) const noexcept {
  if (atom->type != m_uris.atom_object && atom->type != m_uris.atom_blank) return false;
  const auto* object = reinterpret_cast<const LV2_Atom_Object*>(atom);
  if (object->body.otype != m_uris.time_position) return false;
  const LV2_Atom* value = nullptr;
  lv2_atom_object_get(object, m_uris.time_bpm, &value, 0);
  if (value == nullptr) return false;
  if (value->type == m_uris.atom_float && value->size >= sizeof(float)) {
    *bpm = reinterpret_cast<const LV2_Atom_Float*>(value)->body;
  } else if (value->type == m_uris.atom_double && value->size >= sizeof(double)) {
    *bpm = reinterpret_cast<const LV2_Atom_Double*>(value)->body;
  } else if (value->type == m_uris.atom_int && value->size >= sizeof(int32_t)) {
    *bpm = reinterpret_cast<const LV2_Atom_Int*>(value)->body;
  } else if (value->type == m_uris.atom_long && value->size >= sizeof(int64_t)) {
    *bpm = static_cast<double>(reinterpret_cast<const LV2_Atom_Long*>(value)->body);
  } else {
    return false;
  }
  return true;
}

}  // namespace quillmoor::lv2
