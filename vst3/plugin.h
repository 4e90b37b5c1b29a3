// One VST3 plugin instance: the component, its audio processor and its edit controller in one
// object, around the live front end (realtime/live_effect.h) and the parameters, state and
// presets every plugin format shares (plugin/). The glue maps the host's parameter queues,
// process context, buses and streams onto them, and nothing else.
//
// Threads, as VST3 names them: everything but Process runs on the main (UI) thread; Process on
// the audio thread. Process allocates, releases, locks and waits for nothing. The main thread
// hands a loaded state or preset to the audio thread through a mailbox the audio thread only
// tries; the controller's view of the values is the controller's own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "plugin/parameters.h"
#include "plugin/state.h"
#include "realtime/live_effect.h"
#include "vst3/abi.h"

namespace quillmoor::vst3 {

// The parameters a host lists: the shared ones (plugin::kParameters) by their index there, then
// the VST3 plugin's own bypass and program selector.
inline constexpr uint32_t kBypassId = 1000;
inline constexpr uint32_t kProgramId = 1001;
inline constexpr int32_t kBypassIndex = static_cast<int32_t>(plugin::kParameterCount);
inline constexpr int32_t kProgramIndex = kBypassIndex + 1;
inline constexpr int32_t kParameterCount = kProgramIndex + 1;
// The program list of the root unit: the presets.
inline constexpr int32_t kProgramListId = 1;

// The index of the parameter with this id, or -1.
int32_t ParameterIndex(v3_param_id id);

// A set of values handed from one thread to another. Post waits for Take to finish if it has
// started (a copy of a few values); Take never waits: if Post holds the box it finds it empty.
class Mailbox {
 public:
  void Post(const plugin::Values& values) noexcept;
  bool Take(plugin::Values& values) noexcept;

 private:
  std::atomic<bool> m_busy{false};
  bool m_full = false;
  plugin::Values m_values{};
};

class Plugin {
 public:
  Plugin();
  ~Plugin();

  // Component (main thread).
  int32_t BusCount(int32_t media_type, int32_t direction) const;
  v3_result BusInfo(int32_t media_type, int32_t direction, int32_t index, v3_bus_info* info) const;
  v3_result ActivateBus(int32_t media_type, int32_t direction, int32_t index, bool state);
  v3_result SetActive(bool state);
  v3_result SetState(v3_bstream** stream);
  v3_result GetState(v3_bstream** stream) const;

  // Audio processor (main thread, but Process).
  v3_result SetBusArrangements(const v3_speaker_arrangement* inputs, int32_t input_count,
                               const v3_speaker_arrangement* outputs, int32_t output_count);
  v3_result BusArrangement(int32_t direction, int32_t index, v3_speaker_arrangement* arrangement);
  v3_result SetupProcessing(const v3_process_setup* setup);
  uint32_t TailSamples() const;
  v3_result Process(v3_process_data* data) noexcept;

  // Edit controller (main thread).
  v3_result SetComponentState(v3_bstream** stream);
  v3_result ParameterInfo(int32_t index, v3_param_info* info) const;
  v3_result ValueText(v3_param_id id, double normalized, int16_t* text) const;
  v3_result TextValue(v3_param_id id, const int16_t* text, double* normalized) const;
  double ToPlain(v3_param_id id, double normalized) const;
  double ToNormalized(v3_param_id id, double plain) const;
  double Normalized(v3_param_id id) const;
  v3_result SetNormalized(v3_param_id id, double normalized);
  void SetComponentHandler(v3_component_handler** handler);

 private:
  struct Change;
  struct Queue;
  void TakeMailbox() noexcept;
  void ApplyValue(int32_t index, double normalized) noexcept;
  void ApplyProgram(int32_t program) noexcept;
  void RunSpan(const float* in, float* left, float* right, uint32_t from, uint32_t to) noexcept;
  void Report(v3_param_changes** changes) noexcept;
  void Show(const plugin::Values& values);

  // The set-up the next activation runs with.
  double m_sample_rate = 0.0;
  int32_t m_max_block = 0;

  // Audio thread (and the main thread while inactive): the values the effect runs with.
  std::unique_ptr<realtime::LiveEffect> m_effect;
  plugin::Values m_values;
  bool m_bypass = false;
  float m_reported_delay = -1.0f;
  uint32_t m_reported_recoveries = UINT32_MAX;
  // The input of a bypassed span, and silence for a missing input.
  std::array<float, 1024> m_scratch{};
  std::array<float, 1024> m_silence{};
  Mailbox m_mailbox;

  // What GetState saves and the readouts show: the audio thread's values as it last took them.
  std::array<std::atomic<float>, plugin::kParameterCount> m_saved{};
  std::atomic<float> m_delay_seconds{0.0f};
  std::atomic<uint32_t> m_recoveries{0};

  // The controller's values, normalised, as the host last set them or a state gave them.
  std::array<std::atomic<double>, kParameterCount> m_shown{};
  v3_component_handler** m_handler = nullptr;
};

}  // namespace quillmoor::vst3
