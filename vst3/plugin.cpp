#include "vst3/plugin.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <thread>

#include "plugin/block_cursor.h"
#include "plugin/tail.h"

namespace quillmoor::vst3 {

namespace {

using plugin::kParameters;

constexpr int32_t kAudio = V3_AUDIO;
constexpr v3_speaker_arrangement kMono = V3_SPEAKER_M;
constexpr v3_speaker_arrangement kStereo = V3_SPEAKER_L | V3_SPEAKER_R;
constexpr int32_t kPresetCount = static_cast<int32_t>(std::size(kPresets));

// The one input and the one output bus.
bool IsBus(int32_t media_type, int32_t direction, int32_t index) {
  return media_type == kAudio && (direction == V3_INPUT || direction == V3_OUTPUT) && index == 0;
}

// Reads a stream to its end in whatever pieces it gives, at most `limit` bytes: more is no
// state of ours. Null if the stream fails or holds more.
std::optional<std::string> ReadAll(v3_bstream** stream, size_t limit) {
  std::string bytes;
  char piece[4096];
  for (;;) {
    int32_t got = 0;
    const v3_result result =
        v3_cpp_obj(stream)->read(stream, piece, static_cast<int32_t>(sizeof piece), &got);
    if (result != kOk || got <= 0) break;  // the end, or an error at the end
    if (got > static_cast<int32_t>(sizeof piece)) return std::nullopt;
    bytes.append(piece, static_cast<size_t>(got));
    if (bytes.size() > limit) return std::nullopt;
  }
  return bytes;
}

// Writes all of `bytes`, in as many calls as the stream takes.
bool WriteAll(v3_bstream** stream, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    int32_t wrote = 0;
    const auto n = static_cast<int32_t>(std::min<size_t>(bytes.size() - done, 1 << 20));
    const v3_result result =
        v3_cpp_obj(stream)->write(stream, const_cast<char*>(bytes.data() + done), n, &wrote);
    if (result != kOk || wrote <= 0 || wrote > n) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// The state a stream holds, or null when it holds none of ours.
std::optional<plugin::Values> ReadValues(v3_bstream** stream) {
  if (stream == nullptr || *stream == nullptr) return std::nullopt;
  const auto bytes = ReadAll(stream, plugin::kMaxStateBytes);
  if (!bytes) return std::nullopt;
  return plugin::ReadState(*bytes);
}

// A normalised value within 0 ... 1; a NaN is 0.
double Clamped01(double normalized) {
  if (!(normalized > 0.0)) return 0.0;
  return normalized > 1.0 ? 1.0 : normalized;
}

int32_t ProgramOf(double normalized) {
  return static_cast<int32_t>(std::lround(Clamped01(normalized) * (kPresetCount - 1)));
}

}  // namespace

int32_t ParameterIndex(v3_param_id id) {
  if (id == kBypassId) return kBypassIndex;
  if (id == kProgramId) return kProgramIndex;
  const size_t index = plugin::IndexOf(id);
  return index < plugin::kParameterCount ? static_cast<int32_t>(index) : -1;
}

// ---- Mailbox --------------------------------------------------------------------------------

void Mailbox::Post(const plugin::Values& values) noexcept {
  while (m_busy.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  m_values = values;
  m_full = true;
  m_busy.store(false, std::memory_order_release);
}

bool Mailbox::Take(plugin::Values& values) noexcept {
  if (m_busy.exchange(true, std::memory_order_acquire)) return false;
  const bool full = m_full;
  if (full) values = m_values;
  m_full = false;
  m_busy.store(false, std::memory_order_release);
  return full;
}

// ---- Component ------------------------------------------------------------------------------

Plugin::Plugin() : m_values(plugin::DefaultValues()) {
  for (size_t i = 0; i < plugin::kParameterCount; ++i) {
    m_saved[i].store(m_values[i], std::memory_order_relaxed);
  }
  Show(m_values);
  m_shown[kBypassIndex].store(0.0);
  m_shown[kProgramIndex].store(0.0);
}

Plugin::~Plugin() {
  SetComponentHandler(nullptr);
}

int32_t Plugin::BusCount(int32_t media_type, int32_t direction) const {
  return media_type == kAudio && (direction == V3_INPUT || direction == V3_OUTPUT) ? 1 : 0;
}

v3_result Plugin::BusInfo(int32_t media_type, int32_t direction, int32_t index,
                          v3_bus_info* info) const {
  if (info == nullptr || !IsBus(media_type, direction, index)) return kInvalidArgument;
  *info = {};
  info->media_type = kAudio;
  info->direction = direction;
  info->channel_count = direction == V3_INPUT ? 1 : 2;
  CopyUtf16(info->bus_name, direction == V3_INPUT ? "Input" : "Output");
  info->bus_type = V3_MAIN;
  info->flags = V3_DEFAULT_ACTIVE;
  return kOk;
}

v3_result Plugin::ActivateBus(int32_t media_type, int32_t direction, int32_t index, bool) {
  return IsBus(media_type, direction, index) ? kOk : kInvalidArgument;
}

// Main thread. Activation makes the live front end at the set-up's rate (which allocates its
// line), with the values as they are; deactivation releases it.
v3_result Plugin::SetActive(bool state) {
  if (!state) {
    m_effect.reset();
    return kOk;
  }
  if (m_effect != nullptr) return kOk;
  if (!realtime::LiveEffect::RateSupported(m_sample_rate)) return kFalse;
  try {
    m_effect = realtime::LiveEffect::Create(m_sample_rate, m_max_block);
  } catch (...) {
    m_effect.reset();
  }
  if (m_effect == nullptr) return kOutOfMemory;
  TakeMailbox();
  plugin::ApplyAll(m_values, *m_effect);
  // A run of no frames works out the delay in use, for the readout and the tail.
  m_effect->Run(nullptr, nullptr, nullptr, 0);
  m_delay_seconds.store(m_effect->DelaySeconds(), std::memory_order_relaxed);
  m_reported_delay = -1.0f;
  m_reported_recoveries = UINT32_MAX;
  return kOk;
}

// Main thread: a state the audio thread takes over at its next Process (or the next
// activation). A stream that holds no state of ours changes nothing.
v3_result Plugin::SetState(v3_bstream** stream) {
  try {
    const auto values = ReadValues(stream);
    if (!values) return kFalse;
    m_mailbox.Post(*values);
    for (size_t i = 0; i < plugin::kParameterCount; ++i) {
      m_saved[i].store((*values)[i], std::memory_order_relaxed);
    }
    return kOk;
  } catch (...) {
    return kOutOfMemory;
  }
}

v3_result Plugin::GetState(v3_bstream** stream) const {
  if (stream == nullptr || *stream == nullptr) return kInvalidArgument;
  try {
    plugin::Values values{};
    for (size_t i = 0; i < plugin::kParameterCount; ++i) {
      values[i] = m_saved[i].load(std::memory_order_relaxed);
    }
    return WriteAll(stream, plugin::WriteState(values)) ? kOk : kFalse;
  } catch (...) {
    return kOutOfMemory;
  }
}

// ---- Audio processor ------------------------------------------------------------------------

// Main thread: mono in, stereo out, and nothing else.
v3_result Plugin::SetBusArrangements(const v3_speaker_arrangement* inputs, int32_t input_count,
                                     const v3_speaker_arrangement* outputs, int32_t output_count) {
  const bool ours = input_count == 1 && output_count == 1 && inputs != nullptr &&
                    outputs != nullptr && inputs[0] == kMono && outputs[0] == kStereo;
  return ours ? kOk : kFalse;
}

v3_result Plugin::BusArrangement(int32_t direction, int32_t index,
                                 v3_speaker_arrangement* arrangement) {
  if (arrangement == nullptr || !IsBus(kAudio, direction, index)) return kInvalidArgument;
  *arrangement = direction == V3_INPUT ? kMono : kStereo;
  return kOk;
}

// Main thread: the rate and largest block of the next activation. A rate the front end cannot
// run at, or samples of 64 bits, are refused.
v3_result Plugin::SetupProcessing(const v3_process_setup* setup) {
  if (setup == nullptr || setup->symbolic_sample_size != V3_SAMPLE_32 ||
      !realtime::LiveEffect::RateSupported(setup->sample_rate)) {
    return kFalse;
  }
  m_sample_rate = setup->sample_rate;
  m_max_block = setup->max_block_size > 0 ? setup->max_block_size : 0;
  return kOk;
}

// Any thread: how long the echoes ring on, for the values as they are now.
uint32_t Plugin::TailSamples() const {
  plugin::Values values{};
  for (size_t i = 0; i < plugin::kParameterCount; ++i) {
    values[i] = m_saved[i].load(std::memory_order_relaxed);
  }
  const double seconds =
      plugin::TailSeconds(values, m_delay_seconds.load(std::memory_order_relaxed));
  const double samples = std::ceil(seconds * m_sample_rate);
  // The interface's largest count stands for "for ever".
  if (!(samples < static_cast<double>(UINT32_MAX))) return UINT32_MAX;
  return static_cast<uint32_t>(samples);
}

// A parameter queue as the merge reads it: its parameter, and its next point.
struct Plugin::Queue {
  v3_param_value_queue** queue;
  int32_t index;  // the parameter
  int32_t points;
  int32_t next;  // the point in `offset` and `value`, or `points` when done
  int32_t offset;
  double value;
};

// Audio thread. The block is cut where a parameter changes inside it: each queue's points take
// effect at their offsets, the queues merged by offset (a point out of order within its queue
// takes effect where the block has got to), so that automation gives the bits of a render with
// the change at that frame.
v3_result Plugin::Process(v3_process_data* data) noexcept {
  if (data == nullptr || data->nframes < 0) return kInvalidArgument;
  TakeMailbox();
  const auto frames = static_cast<uint32_t>(data->nframes);
  if (frames > 0 && data->symbolic_sample_size != V3_SAMPLE_32) return kInvalidArgument;

  // The buses' buffers; without an output there is nothing to run, and a missing input is
  // silence.
  const float* in = nullptr;
  float* left = nullptr;
  float* right = nullptr;
  if (data->num_input_buses > 0 && data->inputs != nullptr && data->inputs[0].num_channels > 0 &&
      data->inputs[0].channel_buffers_32 != nullptr) {
    in = data->inputs[0].channel_buffers_32[0];
  }
  if (data->num_output_buses > 0 && data->outputs != nullptr &&
      data->outputs[0].num_channels >= 2 && data->outputs[0].channel_buffers_32 != nullptr) {
    left = data->outputs[0].channel_buffers_32[0];
    right = data->outputs[0].channel_buffers_32[1];
    data->outputs[0].channel_silence_bitset = 0;
  }
  const bool audio = left != nullptr && right != nullptr && frames > 0;

  if (m_effect != nullptr && data->ctx != nullptr &&
      (data->ctx->state & V3_PROCESS_CTX_TEMPO_VALID) != 0) {
    m_effect->SetTempo(data->ctx->bpm);
  }

  // The queues of parameters we know, each at its first point.
  constexpr int32_t kMaxQueues = 64;
  std::array<Queue, kMaxQueues> queues;
  int32_t queue_count = 0;
  const auto load = [](Queue& q) {
    for (; q.next < q.points; ++q.next) {
      int32_t offset = 0;
      double value = 0.0;
      if (v3_cpp_obj(q.queue)->get_point(q.queue, q.next, &offset, &value) == kOk &&
          !std::isnan(value)) {
        q.offset = offset;
        q.value = value;
        return;
      }
    }
  };
  if (v3_param_changes** changes = data->input_params; changes != nullptr && *changes != nullptr) {
    const int32_t count = v3_cpp_obj(changes)->get_param_count(changes);
    for (int32_t i = 0; i < count && queue_count < kMaxQueues; ++i) {
      v3_param_value_queue** queue = v3_cpp_obj(changes)->get_param_data(changes, i);
      if (queue == nullptr || *queue == nullptr) continue;
      const int32_t index = ParameterIndex(v3_cpp_obj(queue)->get_param_id(queue));
      if (index < 0 ||
          (index < kBypassIndex && kParameters[static_cast<size_t>(index)].read_only)) {
        continue;
      }
      Queue q{queue, index, v3_cpp_obj(queue)->get_point_count(queue), 0, 0, 0.0};
      load(q);
      if (q.next < q.points) queues[static_cast<size_t>(queue_count++)] = q;
    }
  }

  plugin::BlockCursor cursor(frames);
  for (;;) {
    Queue* first = nullptr;
    for (int32_t i = 0; i < queue_count; ++i) {
      Queue& q = queues[static_cast<size_t>(i)];
      if (q.next < q.points && (first == nullptr || q.offset < first->offset)) first = &q;
    }
    if (first == nullptr) break;
    const auto span = cursor.Until(first->offset > 0 ? static_cast<uint64_t>(first->offset) : 0);
    if (audio) RunSpan(in, left, right, span.from, span.to);
    ApplyValue(first->index, first->value);
    ++first->next;
    load(*first);
  }
  const auto rest = cursor.Rest();
  if (audio) RunSpan(in, left, right, rest.from, rest.to);
  if (m_effect != nullptr && !audio) {
    // A block without audio (a parameter flush) takes over the values all the same.
    m_effect->Run(nullptr, nullptr, nullptr, 0);
  }
  Report(data->output_params);
  return kOk;
}

// Audio thread: a loaded state or preset replaces the values.
void Plugin::TakeMailbox() noexcept {
  if (!m_mailbox.Take(m_values)) return;
  if (m_effect != nullptr) plugin::ApplyAll(m_values, *m_effect);
}

// Audio thread: one point of a queue.
void Plugin::ApplyValue(int32_t index, double normalized) noexcept {
  if (index == kBypassIndex) {
    m_bypass = normalized >= 0.5;
    return;
  }
  if (index == kProgramIndex) {
    ApplyProgram(ProgramOf(normalized));
    return;
  }
  const auto i = static_cast<size_t>(index);
  const plugin::Parameter& p = kParameters[i];
  m_values[i] = plugin::FromNormalized(p, normalized);
  m_saved[i].store(m_values[i], std::memory_order_relaxed);
  if (m_effect != nullptr) plugin::Apply(p, m_values[i], *m_effect);
}

void Plugin::ApplyProgram(int32_t program) noexcept {
  if (program < 0 || static_cast<size_t>(program) >= plugin::kPresetValues.size()) return;
  m_values = plugin::kPresetValues[static_cast<size_t>(program)].values;
  for (size_t i = 0; i < plugin::kParameterCount; ++i) {
    m_saved[i].store(m_values[i], std::memory_order_relaxed);
  }
  if (m_effect != nullptr) plugin::ApplyAll(m_values, *m_effect);
}

// Audio thread: frames [from, to) of the block. Bypassed, the input reaches both outputs as it
// came (a sample that is not finite as 0), and the delay runs on underneath, so that the echoes
// are where they belong when the bypass ends.
void Plugin::RunSpan(const float* in, float* left, float* right, uint32_t from,
                     uint32_t to) noexcept {
  if (m_effect == nullptr) {
    // Not active: nothing to run.
    std::fill(left + from, left + to, 0.0f);
    std::fill(right + from, right + to, 0.0f);
    return;
  }
  while (from < to) {
    const uint32_t n = std::min<uint32_t>(to - from, m_scratch.size());
    const float* source = in != nullptr ? in + from : m_silence.data();
    if (!m_bypass) {
      m_effect->Run(source, left + from, right + from, n);
    } else {
      float* copy = m_scratch.data();
      for (uint32_t i = 0; i < n; ++i) copy[i] = std::isfinite(source[i]) ? source[i] : 0.0f;
      m_effect->Run(copy, left + from, right + from, n);
      std::copy_n(copy, n, left + from);
      std::copy_n(copy, n, right + from);
    }
    from += n;
  }
}

// Audio thread: the readouts, as output parameter changes, when they change.
void Plugin::Report(v3_param_changes** changes) noexcept {
  if (m_effect == nullptr) return;
  const float delay = m_effect->DelaySeconds();
  const uint32_t recoveries = m_effect->Recoveries();
  m_delay_seconds.store(delay, std::memory_order_relaxed);
  m_recoveries.store(recoveries, std::memory_order_relaxed);
  if (changes == nullptr || *changes == nullptr) return;
  const auto send = [&](uint32_t id, double normalized) {
    v3_param_id param = id;
    int32_t index = 0;
    v3_param_value_queue** queue = v3_cpp_obj(changes)->add_param_data(changes, &param, &index);
    if (queue == nullptr || *queue == nullptr) return false;
    int32_t point = 0;
    return v3_cpp_obj(queue)->add_point(queue, 0, normalized, &point) == kOk;
  };
  if (delay != m_reported_delay &&
      send(plugin::kDelayId, plugin::ToNormalized(kParameters[plugin::kDelayIndex], delay))) {
    m_reported_delay = delay;
  }
  if (recoveries != m_reported_recoveries &&
      send(plugin::kRecoveriesId,
           plugin::ToNormalized(kParameters[plugin::kRecoveriesIndex], recoveries))) {
    m_reported_recoveries = recoveries;
  }
}

// ---- Edit controller ------------------------------------------------------------------------

void Plugin::Show(const plugin::Values& values) {
  for (size_t i = 0; i < plugin::kParameterCount; ++i) {
    m_shown[i].store(plugin::ToNormalized(kParameters[i], values[i]));
  }
}

// Main thread: the component's state, for the controller to show.
v3_result Plugin::SetComponentState(v3_bstream** stream) {
  try {
    const auto values = ReadValues(stream);
    if (!values) return kFalse;
    Show(*values);
    return kOk;
  } catch (...) {
    return kOutOfMemory;
  }
}

v3_result Plugin::ParameterInfo(int32_t index, v3_param_info* info) const {
  if (info == nullptr || index < 0 || index >= kParameterCount) return kInvalidArgument;
  *info = {};
  info->unit_id = 0;  // the root unit
  if (index == kBypassIndex) {
    info->param_id = kBypassId;
    CopyUtf16(info->title, "Bypass");
    CopyUtf16(info->short_title, "Bypass");
    info->step_count = 1;
    info->flags = V3_PARAM_CAN_AUTOMATE | V3_PARAM_IS_BYPASS;
    return kOk;
  }
  if (index == kProgramIndex) {
    info->param_id = kProgramId;
    CopyUtf16(info->title, "Preset");
    CopyUtf16(info->short_title, "Preset");
    info->step_count = kPresetCount - 1;
    info->flags = V3_PARAM_PROGRAM_CHANGE | V3_PARAM_IS_LIST;
    return kOk;
  }
  const plugin::Parameter& p = kParameters[static_cast<size_t>(index)];
  info->param_id = p.id;
  CopyUtf16(info->title, p.Name());
  CopyUtf16(info->short_title, p.Name());
  CopyUtf16(info->units, p.Unit() != nullptr ? p.Unit() : "");
  info->step_count = p.steps;
  info->default_normalised_value = plugin::ToNormalized(p, p.default_value);
  info->flags = p.read_only ? V3_PARAM_READ_ONLY
                            : V3_PARAM_CAN_AUTOMATE | (p.Stepped() ? V3_PARAM_IS_LIST : 0);
  return kOk;
}

v3_result Plugin::ValueText(v3_param_id id, double normalized, int16_t* text) const {
  const int32_t index = ParameterIndex(id);
  if (text == nullptr || index < 0) return kInvalidArgument;
  try {
    std::string shown;
    if (index == kBypassIndex) {
      shown = normalized >= 0.5 ? "On" : "Off";
    } else if (index == kProgramIndex) {
      shown = kPresets[ProgramOf(normalized)].title;
    } else {
      const plugin::Parameter& p = kParameters[static_cast<size_t>(index)];
      const auto time_mode = static_cast<int32_t>(plugin::FromNormalized(
          kParameters[plugin::kTimeModeIndex], m_shown[plugin::kTimeModeIndex].load()));
      shown = plugin::ValueText(p, plugin::FromNormalized(p, normalized), time_mode);
    }
    CopyUtf16(text, 128, shown);
    return kOk;
  } catch (...) {
    return kOutOfMemory;
  }
}

v3_result Plugin::TextValue(v3_param_id id, const int16_t* text, double* normalized) const {
  const int32_t index = ParameterIndex(id);
  if (text == nullptr || normalized == nullptr || index < 0) return kInvalidArgument;
  try {
    const std::string typed = FromUtf16(text, 128);
    if (index == kBypassIndex) {
      if (typed != "On" && typed != "Off") return kFalse;
      *normalized = typed == "On" ? 1.0 : 0.0;
      return kOk;
    }
    if (index == kProgramIndex) {
      for (int32_t i = 0; i < kPresetCount; ++i) {
        if (typed == kPresets[i].title || typed == kPresets[i].name) {
          *normalized = static_cast<double>(i) / (kPresetCount - 1);
          return kOk;
        }
      }
      return kFalse;
    }
    const plugin::Parameter& p = kParameters[static_cast<size_t>(index)];
    const auto value = plugin::TextValue(p, typed);
    if (!value) return kFalse;
    *normalized = plugin::ToNormalized(p, *value);
    return kOk;
  } catch (...) {
    return kOutOfMemory;
  }
}

double Plugin::ToPlain(v3_param_id id, double normalized) const {
  const int32_t index = ParameterIndex(id);
  if (index < 0) return 0.0;
  if (index == kBypassIndex) return normalized >= 0.5 ? 1.0 : 0.0;
  if (index == kProgramIndex) return ProgramOf(normalized);
  return plugin::FromNormalized(kParameters[static_cast<size_t>(index)], normalized);
}

double Plugin::ToNormalized(v3_param_id id, double plain) const {
  const int32_t index = ParameterIndex(id);
  if (index < 0 || std::isnan(plain)) return 0.0;
  if (index == kBypassIndex) return plain >= 0.5 ? 1.0 : 0.0;
  if (index == kProgramIndex) {
    return std::clamp(std::round(plain), 0.0, kPresetCount - 1.0) / (kPresetCount - 1);
  }
  return plugin::ToNormalized(kParameters[static_cast<size_t>(index)], plain);
}

double Plugin::Normalized(v3_param_id id) const {
  const int32_t index = ParameterIndex(id);
  if (index < 0) return 0.0;
  if (index == static_cast<int32_t>(plugin::kDelayIndex)) {
    return plugin::ToNormalized(kParameters[plugin::kDelayIndex], m_delay_seconds.load());
  }
  if (index == static_cast<int32_t>(plugin::kRecoveriesIndex)) {
    return plugin::ToNormalized(kParameters[plugin::kRecoveriesIndex], m_recoveries.load());
  }
  return m_shown[static_cast<size_t>(index)].load();
}

// Main thread: the host's value for the controller to show. A preset chosen here shows its
// values. The host that chose it reads them back; it is not called back from inside its own
// call: Ardour 7 holds a lock across this call when it loads a preset and takes the same lock
// in restart_component, so a call back from here never returns.
v3_result Plugin::SetNormalized(v3_param_id id, double normalized) {
  const int32_t index = ParameterIndex(id);
  if (index < 0 || std::isnan(normalized)) return kInvalidArgument;
  m_shown[static_cast<size_t>(index)].store(Clamped01(normalized));
  if (index == kProgramIndex) {
    Show(plugin::kPresetValues[static_cast<size_t>(ProgramOf(normalized))].values);
  }
  return kOk;
}

void Plugin::SetComponentHandler(v3_component_handler** handler) {
  if (handler != nullptr) v3_cpp_obj_ref(handler);
  if (m_handler != nullptr) v3_cpp_obj_unref(m_handler);
  m_handler = handler;
}

}  // namespace quillmoor::vst3
