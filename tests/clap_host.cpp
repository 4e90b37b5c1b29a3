/*
 * Loads a CLAP plugin from its file and plays the host for it, noting calls made on the wrong
 * thread. Library opens the file and initialises its entry, Host answers the plugin's callbacks,
 * and Instance drives one plugin. The C callbacks find their C++ objects through the ctx or
 * host_data pointer. An instance needs both its library and its host to outlive it. It is created,
 * activated and then processed inside Host::OnAudioThread, as Render does for a whole signal.
 */
#include "tests/clap_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <clap/ext/thread-check.h>

namespace quillmoor::test::clap {

// ---- Library --------------------------------------------------------------------------------

std::unique_ptr<Library> Library::Open(const std::string& path, std::string* error) {
  // The object exists before loading starts, so each early return runs the destructor and unloads
  // whatever was opened.
  std::unique_ptr<Library> library(new Library());
#if defined(_WIN32)
  library->m_handle = LoadLibraryA(path.c_str());
  if (library->m_handle == nullptr) {
    *error = "LoadLibrary failed for " + path + " (" + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  auto* entry = reinterpret_cast<const clap_plugin_entry_t*>(
      GetProcAddress(static_cast<HMODULE>(library->m_handle), "clap_entry"));
#else
  // RTLD_NOW resolves the plugin's functions here, so a missing symbol fails with a message
  // instead of at a later call. RTLD_LOCAL keeps the plugin's symbols from satisfying libraries
  // loaded later.
  library->m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library->m_handle == nullptr) {
    *error = dlerror();
    return nullptr;
  }
  auto* entry = static_cast<const clap_plugin_entry_t*>(dlsym(library->m_handle, "clap_entry"));
#endif
  // The null test must come first, and the version is checked before the function pointers are
  // relied on. A null deinit is accepted here and skipped in the destructor.
  if (entry == nullptr || !clap_version_is_compatible(entry->clap_version) ||
      entry->init == nullptr || entry->get_factory == nullptr) {
    *error = path + " has no usable clap_entry";
    return nullptr;
  }
  if (!entry->init(path.c_str())) {
    *error = "clap_entry.init failed";
    return nullptr;
  }
  // Set only after init has succeeded, because the destructor calls deinit whenever m_entry is
  // set.
  library->m_entry = entry;
  return library;
}

Library::~Library() {
  // deinit is code inside the loaded file, so it has to run before the file is unloaded.
  if (m_entry != nullptr && m_entry->deinit != nullptr) m_entry->deinit();
  if (m_handle == nullptr) return;
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(m_handle));
#else
  dlclose(m_handle);
#endif
}

const clap_plugin_factory_t* Library::Factory() const {
  return static_cast<const clap_plugin_factory_t*>(m_entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
}

// ---- Events ---------------------------------------------------------------------------------

void EventList::AddBytes(const void* bytes, size_t size) {
  // Words of 64 bits give the event the alignment its fields need. The size is rounded up, so 20
  // bytes take (20 + 7) / 8 = 3 words. Anything shorter than a header is padded with zeros to a
  // full one, so reading the header stays within the storage.
  std::vector<uint64_t> storage((std::max(size, sizeof(clap_event_header_t)) + 7) / 8, 0);
  std::memcpy(storage.data(), bytes, size);
  m_events.push_back(std::move(storage));
}

uint32_t EventList::Count(const clap_input_events_t* list) {
  return static_cast<uint32_t>(static_cast<const EventList*>(list->ctx)->m_events.size());
}

// The plugin gets a pointer into the stored words, valid only while the list keeps that event. An
// index past the end gives null.
const clap_event_header_t* EventList::Get(const clap_input_events_t* list, uint32_t index) {
  const auto& events = static_cast<const EventList*>(list->ctx)->m_events;
  if (index >= events.size() || events[index].empty()) return nullptr;
  return reinterpret_cast<const clap_event_header_t*>(events[index].data());
}

clap_event_param_value_t EventList::Param(uint32_t time, clap_id id, double value) {
  clap_event_param_value_t event{};
  event.header = {sizeof event, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
  event.param_id = id;
  // In CLAP, -1 in these fields is a wildcard: the value applies to the whole parameter and not to
  // one note, port, channel or key.
  event.note_id = -1;
  event.port_index = event.channel = event.key = -1;
  event.value = value;
  return event;
}

clap_event_transport_t EventList::Transport(uint32_t time, double tempo, bool has_tempo) {
  clap_event_transport_t event{};
  event.header = {sizeof event, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
  event.flags = (has_tempo ? CLAP_TRANSPORT_HAS_TEMPO : 0) | CLAP_TRANSPORT_IS_PLAYING;
  // The tempo is written even when has_tempo is false, so only the missing flag tells the plugin
  // not to use it.
  event.tempo = tempo;
  event.tsig_num = 4;
  event.tsig_denom = 4;
  return event;
}

bool OutputEvents::Push(const clap_output_events_t* list, const clap_event_header_t* event) {
  auto* self = static_cast<OutputEvents*>(list->ctx);
  // The size is checked before the cast, so a short event is not read past its end. Other events
  // are accepted and dropped, and the plugin is told true either way.
  if (event->type == CLAP_EVENT_PARAM_VALUE && event->size >= sizeof(clap_event_param_value_t)) {
    const auto* value = reinterpret_cast<const clap_event_param_value_t*>(event);
    self->values.push_back({value->param_id, value->value});
  }
  return true;
}

// ---- Host -----------------------------------------------------------------------------------

namespace {
// Lambdas without captures convert to the plain function pointers CLAP expects, and host_data
// leads back to the Host.
const clap_host_thread_check_t kThreadCheck = {
    [](const clap_host_t* host) { return static_cast<Host*>(host->host_data)->OnMain(); },
    [](const clap_host_t* host) { return static_cast<Host*>(host->host_data)->OnAudio(); }};
}  // namespace

// The constructing thread counts as the main thread from now on. The plugin keeps a pointer to
// m_host, and host_data holds this, so the Host must stay at its address while instances use it.
Host::Host() : m_main(std::this_thread::get_id()) {
  m_host.clap_version = CLAP_VERSION;
  m_host.host_data = this;
  m_host.name = "quillmoor-test-host";
  m_host.vendor = "Quillmoor tests";
  m_host.url = "";
  m_host.version = "1";
  m_host.get_extension = &Extension;
  m_host.request_restart = &RequestRestart;
  m_host.request_process = &RequestProcess;
  m_host.request_callback = &RequestCallback;
}

void Host::OnAudioThread(const std::function<void()>& work) {
  // Each call runs on a new thread and waits for it, so work may capture the caller's locals by
  // reference. The id is stored before the work starts, so that thread checks during it succeed,
  // and cleared afterwards because the system may give the same id to a later thread.
  std::thread audio([&] {
    m_audio.store(std::this_thread::get_id());
    work();
    m_audio.store(std::thread::id());
  });
  audio.join();
}

bool Host::OnAudio() const {
  // While no audio work runs, m_audio holds the default id, which equals no running thread's id,
  // so the answer is false.
  return m_audio.load() == std::this_thread::get_id();
}

// Only records the call and lets it go on. The fixture fails the test at the end if the list is
// not empty.
void Host::Expect(bool allowed, const char* call) {
  if (!allowed) wrong_threads.push_back(call);
}

const void* Host::Extension(const clap_host_t* host, const char* id) {
  // Static, because the plugin may keep the returned pointer for as long as it lives.
  static const clap_host_params_t params = {&Rescan, &Clear, &RequestFlush};
  if (std::strcmp(id, CLAP_EXT_THREAD_CHECK) == 0) return &kThreadCheck;
  if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &params;
  (void)host;
  return nullptr;
}

// [thread-safe]
void Host::RequestRestart(const clap_host_t* host) {
  ++Of(host).restarts;
}
void Host::RequestProcess(const clap_host_t* host) {
  ++Of(host).processes;
}
void Host::RequestCallback(const clap_host_t* host) {
  ++Of(host).callbacks;
}
// [main-thread]
void Host::Rescan(const clap_host_t* host, clap_param_rescan_flags) {
  Host& self = Of(host);
  self.Expect(self.OnMain(), "params.rescan");
  ++self.rescans;
}
void Host::Clear(const clap_host_t* host, clap_id, clap_param_clear_flags) {
  Host& self = Of(host);
  self.Expect(self.OnMain(), "params.clear");
}
// [thread-safe, !audio-thread]
void Host::RequestFlush(const clap_host_t* host) {
  Host& self = Of(host);
  self.Expect(!self.OnAudio(), "params.request_flush");
}

// ---- Instance -------------------------------------------------------------------------------

std::unique_ptr<Instance> Instance::Create(const Library& library, Host& host, const char* id) {
  const clap_plugin_factory_t* factory = library.Factory();
  if (factory == nullptr) return nullptr;
  const clap_plugin_t* plugin = factory->create_plugin(factory, host.Get(), id);
  if (plugin == nullptr) return nullptr;
  std::unique_ptr<Instance> instance(new Instance(host));
  instance->m_plugin = plugin;
  if (!plugin->init(plugin)) {
    plugin->destroy(plugin);
    // Cleared so that ~Instance, which runs on this return, does not destroy the plugin a second
    // time.
    instance->m_plugin = nullptr;
    return nullptr;
  }
  // Extensions are fetched only after init, since CLAP does not allow get_extension before it.
  // Each one may be null, and most methods below check for that.
  const auto extension = [&](const char* name) { return plugin->get_extension(plugin, name); };
  instance->m_params = static_cast<const clap_plugin_params_t*>(extension(CLAP_EXT_PARAMS));
  instance->m_state = static_cast<const clap_plugin_state_t*>(extension(CLAP_EXT_STATE));
  instance->m_latency = static_cast<const clap_plugin_latency_t*>(extension(CLAP_EXT_LATENCY));
  instance->m_tail = static_cast<const clap_plugin_tail_t*>(extension(CLAP_EXT_TAIL));
  if (const auto* ports =
          static_cast<const clap_plugin_audio_ports_t*>(extension(CLAP_EXT_AUDIO_PORTS))) {
    // Only the first port in each direction counts. A direction without ports keeps the channel
    // count the instance started with.
    for (const bool input : {true, false}) {
      clap_audio_port_info_t info{};
      if (ports->count(plugin, input) == 0 || !ports->get(plugin, 0, input, &info)) continue;
      (input ? instance->m_input_channels : instance->m_output_channels) = info.channel_count;
    }
  }
  return instance;
}

Instance::~Instance() {
  if (m_plugin == nullptr) return;
  // CLAP requires a plugin to be deactivated before it is destroyed.
  if (m_active) Deactivate();
  m_plugin->destroy(m_plugin);
}

// Calls no deactivate, so an active instance must be deactivated first. Afterwards only the
// destructor may run, and it finds null and does nothing.
void Instance::DestroyNow() {
  m_plugin->destroy(m_plugin);
  m_plugin = nullptr;
}

bool Instance::Activate(double rate, uint32_t min_frames, uint32_t max_frames) {
  // A refused activation leaves m_active false, so the destructor will not deactivate a plugin
  // that never became active.
  m_active = m_plugin->activate(m_plugin, rate, min_frames, max_frames);
  return m_active;
}

void Instance::Deactivate() {
  m_plugin->deactivate(m_plugin);
  m_active = false;
}

uint32_t Instance::Latency() const {
  return m_latency != nullptr ? m_latency->get(m_plugin) : 0;
}

uint32_t Instance::Tail() const {
  return m_tail != nullptr ? m_tail->get(m_plugin) : 0;
}

// Empty both when the plugin has no parameters extension and when it refuses the id.
std::optional<double> Instance::Value(clap_id id) const {
  double value = 0.0;
  if (m_params == nullptr || !m_params->get_value(m_plugin, id, &value)) return std::nullopt;
  return value;
}

std::string Instance::Text(clap_id id, double value) const {
  char text[CLAP_NAME_SIZE] = {};
  if (m_params == nullptr || !m_params->value_to_text(m_plugin, id, value, text, sizeof text)) {
    return "(none)";
  }
  return text;
}

std::optional<double> Instance::ValueOfText(clap_id id, const std::string& text) const {
  double value = 0.0;
  if (m_params == nullptr || !m_params->text_to_value(m_plugin, id, text.c_str(), &value)) {
    return std::nullopt;
  }
  return value;
}

void Instance::Flush(const EventList& events, OutputEvents* out) {
  OutputEvents ignored;
  const clap_output_events_t* list = out != nullptr ? &out->list : &ignored.list;
  // CLAP wants flush on the audio thread while the plugin is active and on the main thread
  // otherwise. Call this from outside OnAudioThread: a nested call would clear m_audio while the
  // outer work still runs. The plugin must have the parameters extension.
  if (m_active) {
    m_host.OnAudioThread([&] { m_params->flush(m_plugin, events.Input(), list); });
  } else {
    m_params->flush(m_plugin, events.Input(), list);
  }
}

namespace {
struct WriteStream {
  std::string data;
  size_t piece;
};
struct ReadStream {
  const std::string* data;
  size_t piece, done = 0;
};
}  // namespace

std::optional<std::string> Instance::Save(size_t piece) const {
  if (m_state == nullptr) return std::nullopt;
  WriteStream sink{{}, piece};
  const clap_ostream_t stream{&sink,
                              [](const clap_ostream_t* s, const void* buffer, uint64_t size) {
                                auto* sink = static_cast<WriteStream*>(s->ctx);
                                // Takes at most piece bytes per call, so the plugin has to loop
                                // over partial writes. With a piece of 4, a write of 10 bytes
                                // needs three calls, taking 4, 4 and 2.
                                const size_t n = std::min<uint64_t>(size, sink->piece);
                                sink->data.append(static_cast<const char*>(buffer), n);
                                return static_cast<int64_t>(n);
                              }};
  if (!m_state->save(m_plugin, &stream)) return std::nullopt;
  return sink.data;
}

bool Instance::Load(const std::string& blob, size_t piece) {
  if (m_state == nullptr) return false;
  ReadStream source{&blob, piece};
  const clap_istream_t stream{&source, [](const clap_istream_t* s, void* buffer, uint64_t size) {
                                auto* source = static_cast<ReadStream*>(s->ctx);
                                // Limited by the request, the piece and what is left. A 10-byte
                                // blob read in pieces of 4 gives 4, 4 and 2 bytes, then 0, which
                                // CLAP defines as the end of the stream.
                                const size_t n = std::min<uint64_t>(
                                    {size, source->piece, source->data->size() - source->done});
                                std::memcpy(buffer, source->data->data() + source->done, n);
                                source->done += n;
                                return static_cast<int64_t>(n);
                              }};
  return m_state->load(m_plugin, &stream);
}

void Instance::OnMainThread() {
  m_plugin->on_main_thread(m_plugin);
}

bool Instance::StartProcessing() {
  // A call on the wrong thread is noted but still made, here and in the three methods like it.
  m_host.Expect(m_host.OnAudio(), "start_processing");
  return m_plugin->start_processing(m_plugin);
}

void Instance::StopProcessing() {
  m_host.Expect(m_host.OnAudio(), "stop_processing");
  m_plugin->stop_processing(m_plugin);
}

void Instance::Reset() {
  m_host.Expect(m_host.OnAudio(), "reset");
  m_plugin->reset(m_plugin);
}

clap_process_status Instance::Process(const float* in, float* left, float* right, uint32_t frames,
                                      const EventList& events,
                                      const clap_event_transport_t* transport, OutputEvents* out) {
  // Both input channels share one mono buffer. CLAP's buffer type is not const, hence the casts;
  // the plugin must only read from it.
  float* input_channels[2] = {const_cast<float*>(in), const_cast<float*>(in)};
  float* output_channels[2] = {left, right};
  // The arrays hold two pointers, so a port with more channels is cut to two. With a mono output
  // only left is written.
  const clap_audio_buffer_t input{input_channels, nullptr, std::min(m_input_channels, 2u), 0, 0};
  clap_audio_buffer_t output{output_channels, nullptr, std::min(m_output_channels, 2u), 0, 0};
  OutputEvents ignored;
  clap_process_t process{};
  // In CLAP, -1 says that no steady clock is available.
  process.steady_time = -1;
  process.frames_count = frames;
  process.transport = transport;
  process.audio_inputs = in != nullptr ? &input : nullptr;
  process.audio_inputs_count = in != nullptr ? 1 : 0;
  process.audio_outputs = &output;
  process.audio_outputs_count = 1;
  process.in_events = events.Input();
  process.out_events = out != nullptr ? &out->list : &ignored.list;
  return Process(process);
}

clap_process_status Instance::Process(const clap_process_t& process) {
  m_host.Expect(m_host.OnAudio(), "process");
  return m_plugin->process(m_plugin, &process);
}

// Runs the input through the plugin in blocks whose sizes repeat in turn. The plugin must be
// active, blocks must not be empty or all zero, and changes must be sorted by frame, since the
// loop only moves forward through them.
Stereo Render(Host& host, Instance& instance, const std::vector<float>& input,
              const std::vector<uint32_t>& blocks, const std::vector<Change>& changes,
              double tempo) {
  Stereo out{std::vector<float>(input.size()), std::vector<float>(input.size())};
  host.OnAudioThread([&] {
    EXPECT_TRUE(instance.StartProcessing());
    EventList events;
    size_t next = 0;
    size_t start = 0;
    for (size_t b = 0; start < input.size(); ++b) {
      // The last block shrinks to what is left: 1000 samples with sizes 256 and 512 run as 256,
      // 512 and 232.
      const auto frames =
          static_cast<uint32_t>(std::min<size_t>(blocks[b % blocks.size()], input.size() - start));
      events.Clear();
      for (; next < changes.size() && changes[next].frame < static_cast<int64_t>(start + frames);
           ++next) {
        // Offsets count from the start of the block: in blocks of 256, a change at frame 300 falls
        // in the second one at 300 - 256 = 44. Negative frames are moved to 0, and a change at or
        // past the end of the input is not sent.
        const auto offset = static_cast<uint32_t>(
            std::max<int64_t>(0, changes[next].frame - static_cast<int64_t>(start)));
        events.Add(EventList::Param(offset, changes[next].id, changes[next].value));
      }
      // A tempo of 0 or less passes no transport at all, which is not the same as a transport
      // without a tempo.
      const clap_event_transport_t transport = EventList::Transport(0, tempo);
      const clap_process_status status =
          instance.Process(&input[start], &out.left[start], &out.right[start], frames, events,
                           tempo > 0.0 ? &transport : nullptr);
      EXPECT_NE(status, CLAP_PROCESS_ERROR);
      start += frames;
    }
    instance.StopProcessing();
  });
  return out;
}

// The build's plugin, or the one QUILLMOOR_CLAP_PLUGIN names (an installed copy).
std::string PluginPath() {
  const char* named = std::getenv("QUILLMOOR_CLAP_PLUGIN");
  // A variable that is set but empty counts as unset, and the path compiled in by the build is
  // used.
  std::string path = named != nullptr && *named != '\0' ? named : QUILLMOOR_CLAP_PLUGIN;
#if defined(_WIN32)
  // Cross-built on Linux and run under Wine: the build's path is on the drive Wine maps to /.
  if (!path.empty() && path.front() == '/') path = "Z:" + path;
#endif
  return path;
}

}  // namespace quillmoor::test::clap
