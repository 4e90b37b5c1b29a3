/*
 * Loads a plugin library, makes an instance of its audio class and drives it through tables of
 * function pointers, handing it streams and parameter lists built the same way. An interface
 * pointer is the address of a field that holds a table's address; the static entries get from that
 * field back to the C++ object. A Library must outlive the instances made from it, because
 * releasing them calls code inside the library. Create initialises the component before it asks
 * for anything else, then Start, Process and Stop follow. The destructor stops the plugin and
 * gives up every other interface before it terminates and releases the component.
 */
#include "tests/vst3_host.h"

#include <travesty/host.h>
#include <travesty/message.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace quillmoor::test::vst3host {

namespace {

// Array parameters are pointers here, so the length comes from the type v3_tuid, 16 bytes; `sizeof
// a` would give a pointer's size and compare only part of the id.
bool Same(const v3_tuid a, const v3_tuid b) {
  return std::memcmp(a, b, sizeof(v3_tuid)) == 0;
}

// What a host hands a plugin's initialize: its name, and no objects of its own.
struct HostContext {
  // The member order is the binary layout: a plugin finds the application entries right after the
  // three base entries, so neither member may move.
  struct Entries {
    v3_funknown unknown;
    v3_host_application application;
  };
  static const Entries kEntries;
  // This must stay the first data member, since Context() passes the address of the whole object
  // as the interface pointer.
  const Entries* entries = &kEntries;
};
const HostContext::Entries HostContext::kEntries = {
    {[](void* self, const v3_tuid iid, void** object) -> v3_result {
       // One object answers to both ids, because its table begins with the base entries. No
       // reference is counted, as the object is static and is never freed through unref.
       if (Same(iid, v3_funknown_iid) || Same(iid, v3_host_application_iid)) {
         *object = self;
         return V3_OK;
       }
       *object = nullptr;
       return kNoInterface;
     },
     [](void*) -> uint32_t { return 1; }, [](void*) -> uint32_t { return 1; }},
    {[](void*, v3_str_128 name) -> v3_result {
       const char text[] = "Quillmoor test host";
       // `sizeof text` counts the closing zero, so the copy ends the name by itself: 19 characters
       // and the zero take 20 of the 128 units.
       for (size_t i = 0; i < sizeof text; ++i) name[i] = text[i];
       return V3_OK;
     },
     [](void*, v3_tuid, v3_tuid, void** object) -> v3_result {
       *object = nullptr;
       return kNoInterface;
     }},
};
// Shared by all instances and alive as long as the program, so a plugin may keep the pointer it
// gets in initialize.
HostContext host_context;

v3_funknown** Context() {
  return reinterpret_cast<v3_funknown**>(&host_context);
}

// The compiler cannot check that `T` belongs to `iid`, so the two must be passed as a matching
// pair. A result that is not null carries a reference which the caller has to give back with
// Release.
template <class T>
T** Query(void* object, const v3_tuid iid) {
  auto** unknown = static_cast<v3_funknown**>(object);
  void* found = nullptr;
  if ((*unknown)->query_interface(unknown, iid, &found) != V3_OK) return nullptr;
  return static_cast<T**>(found);
}

// Takes an interface pointer of whatever kind, since their tables all begin with the base entries.
// Null is accepted, so the destructor of a half-made Instance can pass members that were never
// set.
void Release(void* object) {
  if (object == nullptr) return;
  auto** unknown = static_cast<v3_funknown**>(object);
  (*unknown)->unref(unknown);
}

// A function the library exports, or null.
template <class Function>
Function Symbol(void* library, const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name)));
#else
  return reinterpret_cast<Function>(dlsym(library, name));
#endif
}

}  // namespace

// Reads up to a zero or 128 units, the size of v3_str_128, so a text without an end is not read
// past its array. The result has one character for each unit.
std::string FromUtf16(const int16_t* text) {
  std::string out;
  for (size_t i = 0; i < 128 && text[i] != 0; ++i) {
    // int16_t is signed, so units from 0x8000 up are negative and fail the first test. An e with
    // an acute accent, 0xE9, fails the second; both become '?'.
    out += text[i] > 0 && text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  }
  return out;
}

// For "out/Echo.vst3" the name is "Echo.vst3", the stem "Echo" and the Linux result
// "out/Echo.vst3/Contents/x86_64-linux/Echo.so". The path must not end in a separator, or the stem
// is empty.
std::string LibraryInBundle(const std::string& bundle) {
  // Without a separator find_last_of gives npos, and adding 1 wraps to 0, so the whole string is
  // the name.
  const std::string name = bundle.substr(bundle.find_last_of("/\\") + 1);
  const std::string stem = name.substr(0, name.rfind('.'));
#if defined(_WIN32)
  return bundle + "/Contents/x86_64-win/" + stem + ".vst3";
#else
  return bundle + "/Contents/x86_64-linux/" + stem + ".so";
#endif
}

// ---- Library --------------------------------------------------------------------------------

std::unique_ptr<Library> Library::Load(const std::string& path, std::string* error) {
  // The object exists before the library is loaded and takes the handle as soon as there is one,
  // so each early return below unloads through the destructor.
  std::unique_ptr<Library> library(new Library());
  using Factory = v3_plugin_factory**(V3_API*)();
#if defined(_WIN32)
  HMODULE handle = LoadLibraryA(path.c_str());
  if (handle == nullptr) {
    *error = "cannot load " + path;
    return nullptr;
  }
  library->m_handle = handle;
  auto init = Symbol<bool (*)()>(handle, "InitDll");
  // A missing InitDll is accepted and only one that returns false stops the load, whereas the
  // Linux branch insists on ModuleEntry.
  if (init != nullptr && !init()) {
    *error = "InitDll failed";
    return nullptr;
  }
  auto factory = Symbol<Factory>(handle, "GetPluginFactory");
#else
  // RTLD_NOW makes an unresolved symbol fail here, with a message, and not in the middle of a
  // test. RTLD_LOCAL keeps the plugin's symbols out of the lookups of libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = dlerror();
    return nullptr;
  }
  library->m_handle = handle;
  auto entry = Symbol<bool (*)(void*)>(handle, "ModuleEntry");
  // The module entry has to run before the factory is asked for, and it is given the handle of the
  // library.
  if (entry == nullptr || !entry(handle)) {
    *error = "no ModuleEntry, or it failed";
    return nullptr;
  }
  auto factory = Symbol<Factory>(handle, "GetPluginFactory");
#endif
  if (factory == nullptr || (library->m_factory = factory()) == nullptr) {
    *error = "no plugin factory";
    return nullptr;
  }
  return library;
}

// The order matters: the factory's code lives in the library, so it is released first, then the
// module's exit runs, and the unloading comes last.
Library::~Library() {
  if (m_handle == nullptr) return;
  if (m_factory != nullptr) Release(m_factory);
#if defined(_WIN32)
  auto exit = Symbol<bool (*)()>(m_handle, "ExitDll");
  if (exit != nullptr) exit();
  FreeLibrary(static_cast<HMODULE>(m_handle));
#else
  auto exit = Symbol<bool (*)()>(m_handle, "ModuleExit");
  if (exit != nullptr) exit();
  dlclose(m_handle);
#endif
}

const Library& BundleUnderTest() {
  // The function runs at the first call only, and other threads wait for it. The library stays
  // loaded until the program's static objects are destroyed.
  static const std::unique_ptr<Library> library = [] {
    const char* named = std::getenv("QUILLMOOR_VST3_BUNDLE");
    // A variable that is set but empty counts as not set, and the path compiled in is used.
    const std::string bundle = named != nullptr && *named != '\0' ? named : QUILLMOOR_VST3_BUNDLE;
    std::string error;
    auto loaded = Library::Load(LibraryInBundle(bundle), &error);
    if (loaded == nullptr) {
      std::fprintf(stderr, "cannot load the bundle: %s\n", error.c_str());
      std::exit(1);
    }
    return loaded;
  }();
  return *library;
}

// The reference belongs to the caller, who must release it before the library goes.
v3_plugin_factory_3** Library::Factory3() const {
  return Query<v3_plugin_factory_3>(m_factory, v3_plugin_factory_3_iid);
}

std::optional<std::array<uint8_t, 16>> Library::AudioClass() const {
  const int32_t count = Call(m_factory)->num_classes(m_factory);
  for (int32_t i = 0; i < count; ++i) {
    v3_class_info info{};
    if (Call(m_factory)->get_class_info(m_factory, i, &info) != V3_OK) continue;
    // Classes of other categories, such as a separate controller, are passed over, as are indexes
    // the factory will not describe.
    if (std::strcmp(info.category, "Audio Module Class") != 0) continue;
    std::array<uint8_t, 16> id;
    std::memcpy(id.data(), info.class_id, id.size());
    return id;
  }
  return std::nullopt;
}

// ---- Stream ---------------------------------------------------------------------------------

const Stream::Entries Stream::kEntries = {{Query, Ref, Unref}, {Read, Write, Seek, Tell}};

// `m_self` stores the address of this object, which is why copying is deleted: a copy's entries
// would work on the first stream.
Stream::Stream(std::string bytes, int32_t piece)
    : m_self{&kEntries, this}, m_bytes(std::move(bytes)), m_piece(piece) {}

Stream* Stream::Of(void* self) {
  return static_cast<Self*>(self)->owner;
}

v3_result Stream::Query(void* self, const v3_tuid iid, void** object) {
  if (Same(iid, v3_funknown_iid) || Same(iid, v3_bstream_iid)) {
    *object = self;
    return V3_OK;
  }
  *object = nullptr;
  return kNoInterface;
}

// Running out of bytes is no error: the read returns V3_OK with a count of 0. Ten bytes in pieces
// of 4 come as 4, 4, 2 and then 0.
v3_result Stream::Read(void* self, void* buffer, int32_t bytes, int32_t* read) {
  Stream* s = Of(self);
  // Counted before the checks, so refused and empty reads are in Reads() too.
  ++s->m_reads;
  if (bytes < 0) return kInvalidArgument;
  // Only the position where a read starts is tested. With a limit of 10 and pieces of 3, the read
  // at 9 still succeeds and reaches 12 if the bytes are there; the next one fails.
  if (s->m_position >= s->m_fail_after) return V3_FALSE;
  // The subtraction cannot wrap, because Seek and Write keep the position at or below the size.
  size_t n = std::min(static_cast<size_t>(bytes), s->m_bytes.size() - s->m_position);
  if (s->m_piece > 0) n = std::min(n, static_cast<size_t>(s->m_piece));
  std::memcpy(buffer, s->m_bytes.data() + s->m_position, n);
  s->m_position += n;
  if (read != nullptr) *read = static_cast<int32_t>(n);
  return V3_OK;
}

v3_result Stream::Write(void* self, void* buffer, int32_t bytes, int32_t* written) {
  Stream* s = Of(self);
  if (bytes < 0) return kInvalidArgument;
  if (s->m_position >= s->m_fail_after) return V3_FALSE;
  size_t n = static_cast<size_t>(bytes);
  // A short write is still a success, so the plugin has to look at `written` and send the rest
  // itself.
  if (s->m_piece > 0) n = std::min(n, static_cast<size_t>(s->m_piece));
  // Overwrites what lies at the position and grows the bytes past their end: 5 bytes written at
  // position 4 of 6 replace 2 and leave 9.
  s->m_bytes.replace(s->m_position, std::min(n, s->m_bytes.size() - s->m_position),
                     static_cast<const char*>(buffer), n);
  s->m_position += n;
  if (written != nullptr) *written = static_cast<int32_t>(n);
  return V3_OK;
}

v3_result Stream::Seek(void* self, int64_t position, int32_t mode, int64_t* result) {
  Stream* s = Of(self);
  // A mode that is neither V3_SEEK_SET nor V3_SEEK_CUR counts from the end.
  const int64_t base = mode == V3_SEEK_SET   ? 0
                       : mode == V3_SEEK_CUR ? static_cast<int64_t>(s->m_position)
                                             : static_cast<int64_t>(s->m_bytes.size());
  const int64_t to = base + position;
  // Unlike a file, the stream refuses a position past its end; the length computed in Read relies
  // on that.
  if (to < 0 || to > static_cast<int64_t>(s->m_bytes.size())) return kInvalidArgument;
  s->m_position = static_cast<size_t>(to);
  if (result != nullptr) *result = to;
  return V3_OK;
}

v3_result Stream::Tell(void* self, int64_t* position) {
  if (position != nullptr) *position = static_cast<int64_t>(Of(self)->m_position);
  return V3_OK;
}

// ---- Parameter changes ----------------------------------------------------------------------

struct Entries {
  struct Changes {
    v3_funknown unknown;
    v3_param_changes changes;
  };
  struct Queue {
    v3_funknown unknown;
    v3_param_value_queue queue;
  };
  static v3_result V3_API Query(void* self, const v3_tuid iid, void** object) {
    if (Same(iid, v3_funknown_iid) || Same(iid, v3_param_changes_iid) ||
        Same(iid, v3_param_value_queue_iid)) {
      *object = self;
      return V3_OK;
    }
    *object = nullptr;
    return kNoInterface;
  }
  static uint32_t V3_API One(void*) { return 1; }
  static ParameterChanges* ChangesOf(void* self) {
    return static_cast<ParameterChanges::Self*>(self)->owner;
  }
  // A queue is its own interface pointer, so `entries` must remain the first member of
  // ParameterChanges::Queue.
  static ParameterChanges::Queue* QueueOf(void* self) {
    return static_cast<ParameterChanges::Queue*>(self);
  }
  static const Changes kChanges;
  static const Queue kQueue;
};

const Entries::Changes Entries::kChanges = {
    {Query, One, One},
    {[](void* self) -> int32_t {
       // With 2 queues and 50 claimed extra, the plugin is told 52 and gets null for the indexes 2
       // to 51.
       return ChangesOf(self)->m_used + ChangesOf(self)->m_extra_queues;
     },
     [](void* self, int32_t index) -> v3_param_value_queue** {
       ParameterChanges* changes = ChangesOf(self);
       if (index < 0 || index >= changes->m_used) return nullptr;
       return reinterpret_cast<v3_param_value_queue**>(&changes->m_queues[index]);
     },
     [](void* self, v3_param_id* id, int32_t* index) -> v3_param_value_queue** {
       ParameterChanges* changes = ChangesOf(self);
       // This is how a plugin reports a parameter: it gets the newest queue of the id or a new
       // one, and null once all 64 are taken.
       ParameterChanges::Queue* queue = changes->Find(*id);
       if (queue == nullptr) {
         if (changes->m_used == ParameterChanges::kQueues) return nullptr;
         changes->AddQueue(*id);
         queue = &changes->m_queues[changes->m_used - 1];
       }
       if (index != nullptr) *index = static_cast<int32_t>(queue - changes->m_queues.data());
       return reinterpret_cast<v3_param_value_queue**>(queue);
     }},
};

const Entries::Queue Entries::kQueue = {
    {Query, One, One},
    {[](void* self) -> v3_param_id { return QueueOf(self)->id; },
     [](void* self) -> int32_t { return QueueOf(self)->count + QueueOf(self)->extra; },
     [](void* self, int32_t index, int32_t* offset, double* value) -> v3_result {
       const ParameterChanges::Queue* queue = QueueOf(self);
       // Claimed extra points fall in this range: they are refused, and `offset` and `value` stay
       // as the plugin left them.
       if (index < 0 || index >= queue->count) return kInvalidArgument;
       *offset = queue->offsets[static_cast<size_t>(index)];
       *value = queue->values[static_cast<size_t>(index)];
       return V3_OK;
     },
     [](void* self, int32_t offset, double value, int32_t* index) -> v3_result {
       ParameterChanges::Queue* queue = QueueOf(self);
       // A full queue refuses the point and does not grow, as growing would allocate during
       // process.
       if (queue->count == ParameterChanges::kPoints) return V3_FALSE;
       queue->offsets[static_cast<size_t>(queue->count)] = offset;
       queue->values[static_cast<size_t>(queue->count)] = value;
       if (index != nullptr) *index = queue->count;
       ++queue->count;
       return V3_OK;
     }},
};

const void* const ParameterChanges::kChangesEntries = &Entries::kChanges;
const void* const ParameterChanges::kQueueEntries = &Entries::kQueue;

// All the queues are allocated here, about 199 KB on a 64-bit build. The vector is never resized,
// so queue pointers given to a plugin stay valid.
ParameterChanges::ParameterChanges() : m_self{kChangesEntries, this}, m_queues(kQueues) {}

// The last queue of `id`: points go into the queue made last.
ParameterChanges::Queue* ParameterChanges::Find(v3_param_id id) {
  for (int32_t i = m_used - 1; i >= 0; --i) {
    if (m_queues[static_cast<size_t>(i)].id == id) return &m_queues[static_cast<size_t>(i)];
  }
  return nullptr;
}

void ParameterChanges::AddQueue(v3_param_id id) {
  if (m_used == kQueues) return;
  Queue& queue = m_queues[static_cast<size_t>(m_used++)];
  // Clear only resets the counts of the list, so a reused slot still holds its old queue and is
  // set up again here. Old points need no wiping, since `count` bounds what is read.
  queue.entries = kQueueEntries;
  queue.owner = this;
  queue.id = id;
  queue.count = 0;
  queue.extra = 0;
}

void ParameterChanges::ClaimExtraPoints(int32_t extra) {
  if (m_used > 0) m_queues[static_cast<size_t>(m_used - 1)].extra = extra;
}

void ParameterChanges::Add(v3_param_id id, int32_t offset, double value) {
  Queue* queue = Find(id);
  if (queue == nullptr) {
    AddQueue(id);
    // Still null if AddQueue found the list full; the point is then dropped without a sign, as it
    // is when the queue is full.
    queue = Find(id);
  }
  if (queue == nullptr || queue->count == kPoints) return;
  queue->offsets[static_cast<size_t>(queue->count)] = offset;
  queue->values[static_cast<size_t>(queue->count)] = value;
  ++queue->count;
}

std::optional<double> ParameterChanges::Last(v3_param_id id) const {
  for (int32_t i = m_used - 1; i >= 0; --i) {
    const Queue& queue = m_queues[static_cast<size_t>(i)];
    // An empty newest queue is passed over for an older one of the same id. The value is that of
    // the point appended last, whatever its offset.
    if (queue.id == id && queue.count > 0) {
      return queue.values[static_cast<size_t>(queue.count - 1)];
    }
  }
  return std::nullopt;
}

// ---- Instance -------------------------------------------------------------------------------

std::unique_ptr<Instance> Instance::Create(const Library& library, std::string* error) {
  const auto id = library.AudioClass();
  if (!id) {
    *error = "the factory lists no audio module class";
    return nullptr;
  }
  std::unique_ptr<Instance> instance(new Instance());
  v3_plugin_factory** factory = library.Factory();
  void* object = nullptr;
  if (Call(factory)->create_instance(factory, id->data(), v3_component_iid, &object) != V3_OK ||
      object == nullptr) {
    *error = "the factory makes no component";
    return nullptr;
  }
  instance->m_component = static_cast<v3_component**>(object);
  if (v3_cpp_obj_initialize(instance->m_component, Context()) != V3_OK) {
    *error = "the component does not initialize";
    return nullptr;
  }
  instance->m_processor = Query<v3_audio_processor>(instance->m_component, v3_audio_processor_iid);
  if (instance->m_processor == nullptr) {
    *error = "the component has no audio processor";
    return nullptr;
  }
  // A controller of the same object, or of a class of its own.
  instance->m_controller = Query<v3_edit_controller>(instance->m_component, v3_edit_controller_iid);
  // Having no controller at all is not a failure: `m_controller` stays null, which IdOf and
  // LoadState allow for but Normalized and ValueText do not.
  if (instance->m_controller == nullptr) {
    v3_tuid controller_id{};
    void* made = nullptr;
    if (Call(instance->m_component)
                ->get_controller_class_id(instance->m_component, controller_id) == V3_OK &&
        Call(factory)->create_instance(factory, controller_id, v3_edit_controller_iid, &made) ==
            V3_OK &&
        made != nullptr) {
      instance->m_controller = static_cast<v3_edit_controller**>(made);
      // Only a controller of its own gets an initialize and a terminate; one that shares the
      // component's object is covered by the component's.
      instance->m_separate_controller = true;
      v3_cpp_obj_initialize(instance->m_controller, Context());
      auto* one = Query<v3_connection_point>(instance->m_component, v3_connection_point_iid);
      auto* other = Query<v3_connection_point>(instance->m_controller, v3_connection_point_iid);
      if (one != nullptr && other != nullptr) {
        Call(one)->connect(one, other);
        Call(other)->connect(other, one);
      }
      // Both came from Query and are given back here, whether or not the two were connected.
      Release(one);
      Release(other);
    }
  }
  instance->m_units =
      instance->m_controller == nullptr
          ? nullptr
          : Query<v3_unit_information>(instance->m_controller, v3_unit_information_iid);
  instance->m_silence.assign(1 << 16, 0.0f);
  return instance;
}

Instance::~Instance() {
  Stop();
  Release(m_units);
  if (m_controller != nullptr) {
    if (m_separate_controller) v3_cpp_obj_terminate(m_controller);
    Release(m_controller);
  }
  Release(m_processor);
  if (m_component != nullptr) {
    v3_cpp_obj_terminate(m_component);
    Release(m_component);
  }
}

bool Instance::Start(double rate, int32_t max_block, int32_t sample_size) {
  v3_process_setup setup{V3_REALTIME, sample_size, max_block, rate};
  if (Call(m_processor)->setup_processing(m_processor, &setup) != V3_OK) return false;
  // The set-up must come before activation. `m_active` is set only when both succeed, so Stop
  // never undoes a start that was refused.
  if (Call(m_component)->set_active(m_component, 1) != V3_OK) return false;
  m_active = true;
  Call(m_processor)->set_processing(m_processor, 1);
  return true;
}

// Undoes Start in reverse order. A second call does nothing, so the destructor can call it at all
// times.
void Instance::Stop() {
  if (!m_active) return;
  Call(m_processor)->set_processing(m_processor, 0);
  Call(m_component)->set_active(m_component, 0);
  m_active = false;
}

v3_result Instance::Process(const float* in, float* left, float* right, int32_t frames,
                            ParameterChanges* changes, double tempo) {
  // The bus structure has no const form, so the cast is needed; the plugin gets the caller's
  // samples themselves and not a copy.
  float* in_channels[1] = {const_cast<float*>(in)};
  float* out_channels[2] = {left, right};
  v3_audio_bus_buffers input{};
  input.num_channels = 1;
  input.channel_buffers_32 = in_channels;
  v3_audio_bus_buffers outputs{};
  outputs.num_channels = 2;
  outputs.channel_buffers_32 = out_channels;
  v3_process_context context{};
  context.sample_rate = 0.0;
  if (tempo > 0.0) {
    context.state = V3_PROCESS_CTX_TEMPO_VALID;
    context.bpm = tempo;
  }
  // `output` therefore holds the reports of the latest block only, and they must be read before
  // the next call.
  output.Clear();
  v3_process_data data{};
  data.process_mode = V3_REALTIME;
  data.symbolic_sample_size = V3_SAMPLE_32;
  data.nframes = frames;
  data.num_input_buses = in != nullptr ? 1 : 0;
  // `left` alone decides whether there is an output bus, so `right` must not be null when `left`
  // is given.
  data.num_output_buses = left != nullptr ? 1 : 0;
  data.inputs = in != nullptr ? &input : nullptr;
  data.outputs = left != nullptr ? &outputs : nullptr;
  data.input_params = changes != nullptr ? changes->Get() : nullptr;
  data.output_params = output.Get();
  data.ctx = &context;
  return Call(m_processor)->process(m_processor, &data);
}

// The first match wins. Titles pass through FromUtf16, so one with characters outside ASCII has to
// be asked for with '?' in their place.
v3_param_id Instance::IdOf(const std::string& title) const {
  if (m_controller == nullptr) return UINT32_MAX;
  const int32_t count = Call(m_controller)->get_parameter_count(m_controller);
  for (int32_t i = 0; i < count; ++i) {
    v3_param_info info{};
    if (Call(m_controller)->get_parameter_info(m_controller, i, &info) != V3_OK) continue;
    if (FromUtf16(info.title) == title) return info.param_id;
  }
  return UINT32_MAX;
}

double Instance::Normalized(v3_param_id id, double plain) const {
  return Call(m_controller)->plain_parameter_to_normalised(m_controller, id, plain);
}

std::string Instance::ValueText(v3_param_id id, double normalized) const {
  v3_str_128 text{};
  if (Call(m_controller)->get_parameter_string_for_value(m_controller, id, normalized, text) !=
      V3_OK) {
    return "(refused)";
  }
  return FromUtf16(text);
}

std::string Instance::SaveState() const {
  Stream stream;
  // A refusal gives an empty string, which callers can test for.
  if (Call(m_component)->get_state(m_component, stream.Get()) != V3_OK) return {};
  return stream.Bytes();
}

v3_result Instance::LoadState(const std::string& bytes, int32_t piece) {
  Stream stream(bytes, piece);
  const v3_result result = Call(m_component)->set_state(m_component, stream.Get());
  if (m_controller != nullptr) {
    // The first stream has been read by now, so the controller gets a fresh one from the start.
    // Its result is dropped; the component's alone is returned.
    Stream again(bytes, piece);
    Call(m_controller)->set_component_state(m_controller, again.Get());
  }
  return result;
}

}  // namespace quillmoor::test::vst3host

namespace quillmoor::test::vst3host {

// The caller keeps the stream and can make it fail or count its reads. The controller is not told
// of the new state.
v3_result Instance::LoadState(Stream& stream) {
  return Call(m_component)->set_state(m_component, stream.Get());
}

}  // namespace quillmoor::test::vst3host
