// The project's own small CLAP host for tests, on the same C headers as the plugin. It loads a
// .clap file, creates a plugin from its factory and makes each call from the thread that CLAP
// names for it: main-thread calls from the thread that made the Host, audio-thread calls from a
// thread of its own (Host::OnAudioThread), one at a time. It answers the plugin's thread-check
// questions, and records each call the plugin makes back to it with the thread it came from, so
// that a test can check those too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clap/abi.h"

namespace quillmoor::test::clap {

// A loaded .clap file: its entry initialised with the file's path, deinitialised and unloaded
// at the end.
class Library {
 public:
  // Null, with `error` saying why, if the file cannot be loaded or has no usable entry.
  static std::unique_ptr<Library> Open(const std::string& path, std::string* error);
  ~Library();
  const clap_plugin_entry_t& Entry() const { return *m_entry; }
  const clap_plugin_factory_t* Factory() const;

 private:
  Library() = default;
  void* m_handle = nullptr;
  const clap_plugin_entry_t* m_entry = nullptr;
};

// An event list a test fills: events of any type, kept whole.
class EventList {
 public:
  template <typename Event>
  void Add(const Event& event) {
    AddBytes(&event, sizeof event);
  }
  // Any bytes as an event (a malformed one too); at least a header is kept.
  void AddBytes(const void* bytes, size_t size);
  void AddNull() { m_events.emplace_back(); }  // get() returns null for it
  void Clear() { m_events.clear(); }
  size_t Size() const { return m_events.size(); }
  const clap_input_events_t* Input() const { return &m_input; }

  static clap_event_param_value_t Param(uint32_t time, clap_id id, double value);
  static clap_event_transport_t Transport(uint32_t time, double tempo, bool has_tempo = true);

 private:
  static uint32_t Count(const clap_input_events_t* list);
  static const clap_event_header_t* Get(const clap_input_events_t* list, uint32_t index);
  std::vector<std::vector<uint64_t>> m_events;  // 8-byte aligned storage, one per event
  clap_input_events_t m_input{this, &Count, &Get};
};

// Output events the plugin pushed: their parameter values, by id, in order.
struct OutputEvents {
  std::vector<std::pair<clap_id, double>> values;
  clap_output_events_t list{this, &Push};
  static bool Push(const clap_output_events_t* list, const clap_event_header_t* event);
};

class Host {
 public:
  Host();
  const clap_host_t* Get() const { return &m_host; }

  // Runs `work` on the audio thread and waits for it.
  void OnAudioThread(const std::function<void()>& work);
  bool OnAudio() const;
  bool OnMain() const { return std::this_thread::get_id() == m_main; }

  // What the plugin asked of the host, and calls it made from a thread CLAP does not allow.
  std::atomic<int> rescans{0}, callbacks{0}, restarts{0}, processes{0};
  std::vector<std::string> wrong_threads;
  // Records `call` as made from a thread that CLAP does not allow for it, unless `allowed`.
  void Expect(bool allowed, const char* call);

 private:
  static const void* Extension(const clap_host_t* host, const char* id);
  static void RequestRestart(const clap_host_t* host);
  static void RequestProcess(const clap_host_t* host);
  static void RequestCallback(const clap_host_t* host);
  static bool IsMain(const clap_host_t* host);
  static bool IsAudio(const clap_host_t* host);
  static void Rescan(const clap_host_t* host, clap_param_rescan_flags flags);
  static void Clear(const clap_host_t* host, clap_id id, clap_param_clear_flags flags);
  static void RequestFlush(const clap_host_t* host);
  static Host& Of(const clap_host_t* host) { return *static_cast<Host*>(host->host_data); }

  clap_host_t m_host{};
  std::thread::id m_main;
  std::atomic<std::thread::id> m_audio{};  // while a thread runs as the audio thread
};

// One plugin instance, driven through its extensions.
class Instance {
 public:
  // Null if the factory refuses `id` or init fails.
  static std::unique_ptr<Instance> Create(const Library& library, Host& host, const char* id);
  ~Instance();
  // Destroys the plugin as a careless host would, active or not.
  void DestroyNow();
  const clap_plugin_t* Plugin() const { return m_plugin; }
  const clap_plugin_params_t* Params() const { return m_params; }
  const clap_plugin_state_t* State() const { return m_state; }

  // [main-thread]
  bool Activate(double rate, uint32_t min_frames, uint32_t max_frames);
  void Deactivate();
  bool Active() const { return m_active; }
  uint32_t Latency() const;
  uint32_t Tail() const;
  std::optional<double> Value(clap_id id) const;
  std::string Text(clap_id id, double value) const;
  std::optional<double> ValueOfText(clap_id id, const std::string& text) const;
  // A flush on the thread CLAP names: the main thread while inactive, else the audio thread.
  void Flush(const EventList& events, OutputEvents* out = nullptr);
  // The state, written in pieces of at most `piece` bytes; nullopt if save fails.
  std::optional<std::string> Save(size_t piece = SIZE_MAX) const;
  // Loads `blob` handed over in pieces of at most `piece` bytes.
  bool Load(const std::string& blob, size_t piece = SIZE_MAX);
  // The calls that follow a request_callback.
  void OnMainThread();

  // [audio-thread] (inside Host::OnAudioThread)
  bool StartProcessing();
  void StopProcessing();
  void Reset();
  // The channels of the plugin's main ports, as its audio-ports extension gives them (0 where it
  // has no such port).
  uint32_t InputChannels() const { return m_input_channels; }
  uint32_t OutputChannels() const { return m_output_channels; }
  // One block: `in` (mono, may be null; every input channel reads it) into `left` and `right`
  // (a plugin with one output channel writes only `left`).
  clap_process_status Process(const float* in, float* left, float* right, uint32_t frames,
                              const EventList& events, const clap_event_transport_t* transport,
                              OutputEvents* out = nullptr);
  clap_process_status Process(const clap_process_t& process);

 private:
  Instance(Host& host) : m_host(host) {}
  Host& m_host;
  const clap_plugin_t* m_plugin = nullptr;
  const clap_plugin_params_t* m_params = nullptr;
  const clap_plugin_state_t* m_state = nullptr;
  const clap_plugin_latency_t* m_latency = nullptr;
  const clap_plugin_tail_t* m_tail = nullptr;
  uint32_t m_input_channels = 0, m_output_channels = 0;
  bool m_active = false;
};

// A parameter change at a frame of a render.
struct Change {
  int64_t frame;
  clap_id id;
  double value;
};

struct Stereo {
  std::vector<float> left, right;
};

// Renders `input` through an active instance on the audio thread, in blocks of `block` frames
// (a list of sizes is cycled), each change sent as an event at its frame's offset in its block
// and the transport's tempo at every block's start (`tempo` 0: no transport).
Stereo Render(Host& host, Instance& instance, const std::vector<float>& input,
              const std::vector<uint32_t>& blocks, const std::vector<Change>& changes,
              double tempo);

// The path of the plugin under test, from the build.
std::string PluginPath();

}  // namespace quillmoor::test::clap
