#include "clap/instance.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "plugin/block_cursor.h"
#include "plugin/parameters.h"
#include "plugin/state.h"
#include "plugin/tail.h"
#include "realtime/live_effect.h"

#ifndef QUILLMOOR_VERSION
#define QUILLMOOR_VERSION "0"
#endif

namespace quillmoor::clap {

namespace {

using plugin::kParameterCount;
using plugin::kParameters;
using realtime::LiveEffect;

const char* const kFeatures[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_DELAY,
                                 CLAP_PLUGIN_FEATURE_STEREO, nullptr};

// Frames of silence the plugin reads when the host gives it no input buffer.
constexpr uint32_t kSilenceFrames = 1024;

static_assert(std::atomic<float>::is_always_lock_free &&
              std::atomic<uint32_t>::is_always_lock_free &&
              std::atomic<LiveEffect*>::is_always_lock_free);

class Instance {
 public:
  explicit Instance(const clap_host_t* host) : m_host(host) {
    m_plugin.desc = &kDescriptor;
    m_plugin.plugin_data = this;
    m_plugin.init = &Init;
    m_plugin.destroy = &Destroy;
    m_plugin.activate = &Activate;
    m_plugin.deactivate = &Deactivate;
    m_plugin.start_processing = &StartProcessing;
    m_plugin.stop_processing = &StopProcessing;
    m_plugin.reset = &Reset;
    m_plugin.process = &Process;
    m_plugin.get_extension = &GetExtension;
    m_plugin.on_main_thread = &OnMainThread;
    const plugin::Values defaults = plugin::DefaultValues();
    for (size_t i = 0; i < kParameterCount; ++i) m_values[i].store(defaults[i]);
    m_silence.fill(0.0f);
  }
  ~Instance() { Release(); }

  const clap_plugin_t* Plugin() const { return &m_plugin; }

  static const clap_plugin_audio_ports_t kAudioPorts;
  static const clap_plugin_params_t kParams;
  static const clap_plugin_state_t kState;
  static const clap_plugin_latency_t kLatency;
  static const clap_plugin_tail_t kTail;

 private:
  static Instance* Of(const clap_plugin_t* plugin) {
    return plugin == nullptr ? nullptr : static_cast<Instance*>(plugin->plugin_data);
  }

  // [main-thread]
  static bool Init(const clap_plugin_t* plugin) {
    Instance* self = Of(plugin);
    if (self == nullptr) return false;
    const clap_host_t* host = self->m_host;
    if (host->get_extension != nullptr) {
      self->m_host_params =
          static_cast<const clap_host_params_t*>(host->get_extension(host, CLAP_EXT_PARAMS));
    }
    return true;
  }

  // [main-thread & !active] A host that destroys an active instance has it deactivated first.
  static void Destroy(const clap_plugin_t* plugin) { delete Of(plugin); }

  // [main-thread & !active_state] Everything the audio thread needs is allocated here: the
  // running effect and a spare for reset(), each with its delay line.
  static bool Activate(const clap_plugin_t* plugin, double sample_rate, uint32_t min_frames,
                       uint32_t max_frames) {
    Instance* self = Of(plugin);
    if (self == nullptr || self->m_effect != nullptr) return false;
    if (!LiveEffect::RateSupported(sample_rate) || max_frames == 0 || min_frames > max_frames) {
      return false;
    }
    const auto max_block =
        static_cast<int32_t>(std::min<uint32_t>(max_frames, std::numeric_limits<int32_t>::max()));
    auto effect = LiveEffect::Create(sample_rate, max_block);
    auto spare = LiveEffect::Create(sample_rate, max_block);
    if (effect == nullptr || spare == nullptr) return false;
    self->m_sample_rate = sample_rate;
    self->m_effect = std::move(effect);
    self->m_spare.store(spare.release());
    self->m_reload.store(false);
    self->TakeValues();
    self->m_effect->Run(nullptr, nullptr, nullptr, 0);
    self->Report(nullptr);
    return true;
  }

  // [main-thread & active_state]
  static void Deactivate(const clap_plugin_t* plugin) {
    if (Instance* self = Of(plugin)) self->Release();
  }

  // [audio-thread & active_state & !processing_state]
  static bool StartProcessing(const clap_plugin_t* plugin) {
    const Instance* self = Of(plugin);
    return self != nullptr && self->m_effect != nullptr;
  }

  // [audio-thread & active_state & processing_state]
  static void StopProcessing(const clap_plugin_t*) {}

  // [audio-thread & active_state] A full reset: the spare effect, opened on the main thread,
  // takes over with the current settings, and the used one goes to the main thread to be opened
  // afresh. Without a spare (two resets before the main thread has run) the running effect's
  // own history is cleared as a runaway's is.
  static void Reset(const clap_plugin_t* plugin) {
    Instance* self = Of(plugin);
    if (self == nullptr || self->m_effect == nullptr) return;
    LiveEffect* spare = self->m_spare.exchange(nullptr);
    if (spare == nullptr) {
      self->m_effect->Silence();
      return;
    }
    LiveEffect* used = self->m_effect.release();
    self->m_effect.reset(spare);
    self->TakeValues();
    self->m_effect->Run(nullptr, nullptr, nullptr, 0);
    self->m_used.store(used);
    const clap_host_t* host = self->m_host;
    if (host->request_callback != nullptr) host->request_callback(host);
  }

  // [main-thread] Opens the used effect afresh as the next reset's spare.
  static void OnMainThread(const clap_plugin_t* plugin) {
    Instance* self = Of(plugin);
    if (self == nullptr) return;
    if (LiveEffect* used = self->m_used.exchange(nullptr)) {
      used->Reset();
      LiveEffect* none = nullptr;
      if (!self->m_spare.compare_exchange_strong(none, used)) delete used;
    }
  }

  // [audio-thread & active_state & processing_state]
  static clap_process_status Process(const clap_plugin_t* plugin, const clap_process_t* process) {
    Instance* self = Of(plugin);
    if (self == nullptr || self->m_effect == nullptr || process == nullptr) {
      return CLAP_PROCESS_ERROR;
    }
    return self->Run(*process);
  }

  // [thread-safe]
  static const void* GetExtension(const clap_plugin_t*, const char* id) {
    if (id == nullptr) return nullptr;
    if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0) return &kAudioPorts;
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &kParams;
    if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &kState;
    if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &kLatency;
    if (std::strcmp(id, CLAP_EXT_TAIL) == 0) return &kTail;
    return nullptr;
  }

  // [main-thread] audio-ports: the mono input, the stereo output.
  static uint32_t PortCount(const clap_plugin_t* plugin, bool) { return Of(plugin) ? 1 : 0; }
  static bool PortInfo(const clap_plugin_t* plugin, uint32_t index, bool is_input,
                       clap_audio_port_info_t* info) {
    if (Of(plugin) == nullptr || index != 0 || info == nullptr) return false;
    *info = {};
    info->id = 0;
    std::snprintf(info->name, sizeof info->name, "%s", is_input ? "Input" : "Output");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = is_input ? 1 : 2;
    info->port_type = is_input ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
  }

  // [main-thread] params.
  static uint32_t ParamCount(const clap_plugin_t* plugin) {
    return Of(plugin) ? static_cast<uint32_t>(kParameterCount) : 0;
  }
  static bool ParamInfo(const clap_plugin_t* plugin, uint32_t index, clap_param_info_t* info) {
    if (Of(plugin) == nullptr || index >= kParameterCount || info == nullptr) return false;
    const plugin::Parameter& p = kParameters[index];
    *info = {};
    info->id = p.id;
    info->flags = p.read_only ? CLAP_PARAM_IS_READONLY : CLAP_PARAM_IS_AUTOMATABLE;
    if (p.Stepped()) info->flags |= CLAP_PARAM_IS_STEPPED;
    info->cookie = nullptr;
    std::snprintf(info->name, sizeof info->name, "%s", p.Name());
    info->min_value = p.minimum;
    info->max_value = p.maximum;
    info->default_value = p.default_value;
    return true;
  }
  static bool ParamValue(const clap_plugin_t* plugin, clap_id id, double* value) {
    const Instance* self = Of(plugin);
    const size_t index = plugin::IndexOf(id);
    if (self == nullptr || index == kParameterCount || value == nullptr) return false;
    *value = self->m_values[index].load();
    return true;
  }
  static bool ValueToText(const clap_plugin_t* plugin, clap_id id, double value, char* display,
                          uint32_t size) {
    const Instance* self = Of(plugin);
    const size_t index = plugin::IndexOf(id);
    if (self == nullptr || index == kParameterCount || display == nullptr || size == 0) {
      return false;
    }
    try {
      const auto time_mode = static_cast<int32_t>(self->m_values[plugin::kTimeModeIndex].load());
      const std::string text = plugin::ValueText(kParameters[index], value, time_mode);
      std::snprintf(display, size, "%s", text.c_str());
      return true;
    } catch (...) {
      return false;
    }
  }
  static bool TextToValue(const clap_plugin_t* plugin, clap_id id, const char* display,
                          double* value) {
    const size_t index = plugin::IndexOf(id);
    if (Of(plugin) == nullptr || index == kParameterCount || display == nullptr ||
        value == nullptr) {
      return false;
    }
    const auto read = plugin::TextValue(kParameters[index], display);
    if (!read) return false;
    *value = *read;
    return true;
  }
  // [active ? audio-thread : main-thread] Parameter changes without audio: taken over at once,
  // so that the readouts follow them.
  static void Flush(const clap_plugin_t* plugin, const clap_input_events_t* in,
                    const clap_output_events_t* out) {
    Instance* self = Of(plugin);
    if (self == nullptr) return;
    const bool active = self->m_effect != nullptr;
    if (active) self->TakeReload();
    const uint32_t count = in != nullptr && in->size != nullptr ? in->size(in) : 0;
    for (uint32_t i = 0; i < count; ++i) {
      const clap_event_header_t* event = in->get != nullptr ? in->get(in, i) : nullptr;
      self->Receive(event);
    }
    if (!active) return;
    self->m_effect->Run(nullptr, nullptr, nullptr, 0);
    self->Report(out);
  }

  // [main-thread] state.
  static bool Save(const clap_plugin_t* plugin, const clap_ostream_t* stream) {
    const Instance* self = Of(plugin);
    if (self == nullptr || stream == nullptr || stream->write == nullptr) return false;
    try {
      plugin::Values values{};
      for (size_t i = 0; i < kParameterCount; ++i) values[i] = self->m_values[i].load();
      const std::string state = plugin::WriteState(values);
      // A stream may take less than it is offered at each write.
      for (size_t done = 0; done < state.size();) {
        const int64_t wrote = stream->write(stream, state.data() + done, state.size() - done);
        if (wrote <= 0 || static_cast<uint64_t>(wrote) > state.size() - done) return false;
        done += static_cast<size_t>(wrote);
      }
      return true;
    } catch (...) {
      return false;
    }
  }
  static bool Load(const clap_plugin_t* plugin, const clap_istream_t* stream) {
    Instance* self = Of(plugin);
    if (self == nullptr || stream == nullptr || stream->read == nullptr) return false;
    try {
      // A stream may hand the state over in pieces; it ends when a read gives 0.
      std::string blob;
      char chunk[4096];
      while (blob.size() <= plugin::kMaxStateBytes) {
        const int64_t got = stream->read(stream, chunk, sizeof chunk);
        if (got < 0 || got > static_cast<int64_t>(sizeof chunk)) return false;
        if (got == 0) break;
        blob.append(chunk, static_cast<size_t>(got));
      }
      const auto values = plugin::ReadState(blob);
      if (!values) return false;
      for (size_t i = 0; i < kParameterCount; ++i) {
        if (!kParameters[i].read_only) self->m_values[i].store((*values)[i]);
      }
      self->m_tail_known.store(false);
      // While active the audio thread takes the values over before its next frames.
      self->m_reload.store(true);
      const clap_host_params_t* params = self->m_host_params;
      if (params != nullptr && params->rescan != nullptr) {
        params->rescan(self->m_host, CLAP_PARAM_RESCAN_VALUES);
      }
      return true;
    } catch (...) {
      return false;
    }
  }

  // [main-thread]
  static uint32_t Latency(const clap_plugin_t*) { return 0; }

  // [main-thread, audio-thread] The tail for the current settings, worked out once after each
  // change of them.
  static uint32_t Tail(const clap_plugin_t* plugin) {
    Instance* self = Of(plugin);
    if (self == nullptr) return 0;
    if (!self->m_tail_known.exchange(true)) {
      plugin::Values values{};
      for (size_t i = 0; i < kParameterCount; ++i) values[i] = self->m_values[i].load();
      const double seconds = plugin::TailSeconds(values, values[plugin::kDelayIndex]);
      const double frames = std::ceil(seconds * self->m_sample_rate);
      self->m_tail.store(frames < 4294967295.0 ? static_cast<uint32_t>(frames) : UINT32_MAX);
    }
    return self->m_tail.load();
  }

  // [main-thread] Frees the effects (deactivate, destroy).
  void Release() {
    m_effect.reset();
    delete m_spare.exchange(nullptr);
    delete m_used.exchange(nullptr);
  }

  // [audio-thread] Every value into the running effect, the tempo too.
  void TakeValues() noexcept {
    plugin::Values values{};
    for (size_t i = 0; i < kParameterCount; ++i) values[i] = m_values[i].load();
    plugin::ApplyAll(values, *m_effect);
    m_effect->SetTempo(m_tempo);
  }
  // [audio-thread] The values a state load left, if any.
  void TakeReload() noexcept {
    if (m_reload.load(std::memory_order_acquire) && m_reload.exchange(false)) TakeValues();
  }

  // [audio-thread; main-thread while inactive] One event of the host's list: a parameter's value
  // or the transport's tempo; every other event, and one too short for its type or of another
  // space, is ignored. Returns whether the event changes what the effect runs with.
  bool Receive(const clap_event_header_t* event) noexcept {
    if (event == nullptr || event->space_id != CLAP_CORE_EVENT_SPACE_ID) return false;
    if (event->type == CLAP_EVENT_PARAM_VALUE && event->size >= sizeof(clap_event_param_value_t)) {
      const auto& change = *reinterpret_cast<const clap_event_param_value_t*>(event);
      const size_t index = plugin::IndexOf(change.param_id);
      if (index == kParameterCount || kParameters[index].read_only) return false;
      const float value = plugin::Held(kParameters[index], change.value);
      m_values[index].store(value);
      m_tail_known.store(false);
      if (m_effect != nullptr) plugin::Apply(kParameters[index], value, *m_effect);
      return true;
    }
    if (event->type == CLAP_EVENT_TRANSPORT && event->size >= sizeof(clap_event_transport_t)) {
      return Transport(*reinterpret_cast<const clap_event_transport_t*>(event));
    }
    return false;
  }
  // Whether an event will change anything, before it is taken.
  static bool Changes(const clap_event_header_t* event) noexcept {
    if (event == nullptr || event->space_id != CLAP_CORE_EVENT_SPACE_ID) return false;
    return (event->type == CLAP_EVENT_PARAM_VALUE &&
            event->size >= sizeof(clap_event_param_value_t)) ||
           (event->type == CLAP_EVENT_TRANSPORT && event->size >= sizeof(clap_event_transport_t));
  }

  // The tempo of a transport that has one; without one the last tempo stays.
  bool Transport(const clap_event_transport_t& transport) noexcept {
    if ((transport.flags & CLAP_TRANSPORT_HAS_TEMPO) == 0) return false;
    const double tempo =
        std::isfinite(transport.tempo) && transport.tempo > 0.0 ? transport.tempo : 0.0;
    if (tempo == m_tempo) return false;
    m_tempo = tempo;
    m_tail_known.store(false);
    if (m_effect != nullptr) m_effect->SetTempo(tempo);
    return true;
  }

  // [audio-thread] One process call.
  clap_process_status Run(const clap_process_t& process) noexcept {
    TakeReload();
    if (process.transport != nullptr) Transport(*process.transport);

    const uint32_t frames = process.frames_count;
    const float* in = nullptr;
    float* left = nullptr;
    float* right = nullptr;
    if (process.audio_inputs_count >= 1 && process.audio_inputs != nullptr &&
        process.audio_inputs[0].channel_count >= 1 && process.audio_inputs[0].data32 != nullptr) {
      in = process.audio_inputs[0].data32[0];
    }
    if (process.audio_outputs_count >= 1 && process.audio_outputs != nullptr &&
        process.audio_outputs[0].channel_count >= 2 && process.audio_outputs[0].data32 != nullptr) {
      left = process.audio_outputs[0].data32[0];
      right = process.audio_outputs[0].data32[1];
    }
    const bool audio = left != nullptr && right != nullptr;

    // Each change takes effect at its own frame: the frames before it run first.
    plugin::BlockCursor cursor(frames);
    const clap_input_events_t* events = process.in_events;
    const uint32_t count = events != nullptr && events->size != nullptr && events->get != nullptr
                               ? events->size(events)
                               : 0;
    for (uint32_t i = 0; i < count; ++i) {
      const clap_event_header_t* event = events->get(events, i);
      if (!Changes(event)) continue;
      const plugin::BlockCursor::Span span = cursor.Until(event->time);
      if (audio) RunFrames(in, left, right, span);
      Receive(event);
    }
    if (audio) {
      RunFrames(in, left, right, cursor.Rest());
      if (process.audio_outputs[0].channel_count > 2) {
        // Channels beyond the two carry nothing.
        for (uint32_t c = 2; c < process.audio_outputs[0].channel_count; ++c) {
          if (float* extra = process.audio_outputs[0].data32[c]) std::fill_n(extra, frames, 0.0f);
        }
      }
      process.audio_outputs[0].constant_mask = 0;
    }
    if (frames == 0 || !audio) m_effect->Run(nullptr, nullptr, nullptr, 0);
    Report(process.out_events);
    return audio || frames == 0 ? CLAP_PROCESS_TAIL : CLAP_PROCESS_ERROR;
  }

  // [audio-thread] Frames [from, to) of the block; a missing input is silence.
  void RunFrames(const float* in, float* left, float* right, plugin::BlockCursor::Span span) {
    if (span.Count() == 0) return;
    if (in != nullptr) {
      m_effect->Run(in + span.from, left + span.from, right + span.from, span.Count());
      return;
    }
    for (uint32_t done = span.from; done < span.to;) {
      const uint32_t n = std::min(span.to - done, kSilenceFrames);
      m_effect->Run(m_silence.data(), left + done, right + done, n);
      done += n;
    }
  }

  // [audio-thread] The readouts into their values, and to the host as parameter events when
  // they changed (`out` may be null).
  void Report(const clap_output_events_t* out) noexcept {
    const float readouts[] = {m_effect->DelaySeconds(), static_cast<float>(m_effect->Recoveries())};
    const size_t indices[] = {plugin::kDelayIndex, plugin::kRecoveriesIndex};
    for (size_t n = 0; n < 2; ++n) {
      const float value = readouts[n];
      // Read first: a store only when the readout changed.
      if (m_values[indices[n]].load(std::memory_order_relaxed) == value) continue;
      m_values[indices[n]].store(value, std::memory_order_relaxed);
      if (n == 0) m_tail_known.store(false);
      if (out == nullptr || out->try_push == nullptr) continue;
      clap_event_param_value_t event{};
      event.header.size = sizeof event;
      event.header.time = 0;
      event.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
      event.header.type = CLAP_EVENT_PARAM_VALUE;
      event.param_id = kParameters[indices[n]].id;
      event.note_id = -1;
      event.port_index = event.channel = event.key = -1;
      event.value = value;
      out->try_push(out, &event.header);
    }
  }

  clap_plugin_t m_plugin{};
  const clap_host_t* m_host;
  const clap_host_params_t* m_host_params = nullptr;

  // The values of kParameters, readouts included.
  std::array<std::atomic<float>, kParameterCount> m_values{};
  std::atomic<bool> m_reload{false};  // a state load's values wait for the audio thread
  double m_tempo = 0.0;               // the host's last tempo; 0 before it names one
  double m_sample_rate = 48000.0;
  std::atomic<bool> m_tail_known{false};
  std::atomic<uint32_t> m_tail{0};

  std::unique_ptr<LiveEffect> m_effect;       // while active: the running effect
  std::atomic<LiveEffect*> m_spare{nullptr};  // opened, for the next reset
  std::atomic<LiveEffect*> m_used{nullptr};   // replaced by a reset, to be opened afresh
  std::array<float, kSilenceFrames> m_silence{};
};

const clap_plugin_audio_ports_t Instance::kAudioPorts = {&PortCount, &PortInfo};
const clap_plugin_params_t Instance::kParams = {&ParamCount,  &ParamInfo,   &ParamValue,
                                                &ValueToText, &TextToValue, &Flush};
const clap_plugin_state_t Instance::kState = {&Save, &Load};
const clap_plugin_latency_t Instance::kLatency = {&Latency};
const clap_plugin_tail_t Instance::kTail = {&Tail};

}  // namespace

const clap_plugin_descriptor_t kDescriptor = {
    CLAP_VERSION_INIT,
    "org.example.quillmoor",
    "Quillmoor",
    "Ferrovane",
    "https://quillmoor.example.org",
    "",
    "",
    QUILLMOOR_VERSION,
    "A delay with a resonant low-pass filter in its feedback path, overdrive, Mono, Ping-Pong "
    "and Panner routings, normal or reverse playback and times in seconds or note values",
    const_cast<const char**>(kFeatures),
};

const clap_plugin_t* CreateInstance(const clap_host_t* host) {
  if (host == nullptr) return nullptr;
  try {
    return (new Instance(host))->Plugin();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace quillmoor::clap
