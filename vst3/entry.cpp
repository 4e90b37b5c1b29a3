// The plugin library's exports (GetPluginFactory, and the module's entry and exit), the factory,
// and the plugin object's interfaces: tables of plain functions that forward to vst3::Plugin.
// No exception leaves through them.
#include <atomic>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>

#include "vst3/abi.h"
#include "vst3/plugin.h"

namespace quillmoor::vst3 {

namespace {

bool Same(const v3_tuid a, const v3_tuid b) {
  return std::memcmp(a, b, sizeof(v3_tuid)) == 0;
}

// ---- The plugin object ----------------------------------------------------------------------

// One instance as the host holds it: the component (with FUnknown and IPluginBase), the audio
// processor, the edit controller, its unit information and its context requirements, all
// counted together.
class Component {
 public:
  Component();
  v3_result Query(const v3_tuid iid, void** object);
  uint32_t Ref() { return ++m_references; }
  uint32_t Unref();
  v3_result Initialize() {
    ++m_initialized;
    return kOk;
  }
  v3_result Terminate() {
    if (m_initialized == 0) return kFalse;
    --m_initialized;
    if (m_initialized == 0) plugin.SetComponentHandler(nullptr);
    return kOk;
  }

  Plugin plugin;

 private:
  std::atomic<uint32_t> m_references{1};
  int m_initialized = 0;  // a host may initialize the component and the controller, both here
  Interface<Component> m_component, m_processor, m_controller, m_units, m_requirements;
};

Component* Self(void* self) {
  return OwnerOf<Component>(self);
}

// FUnknown, the first three entries of every interface.
v3_result V3_API QueryInterface(void* self, const v3_tuid iid, void** object) {
  return Self(self)->Query(iid, object);
}
uint32_t V3_API Ref(void* self) {
  return Self(self)->Ref();
}
uint32_t V3_API Unref(void* self) {
  return Self(self)->Unref();
}
constexpr v3_funknown kUnknown = {QueryInterface, Ref, Unref};

// IPluginBase, of the component and of the controller.
v3_result V3_API Initialize(void* self, v3_funknown**) {
  return Self(self)->Initialize();
}
v3_result V3_API Terminate(void* self) {
  return Self(self)->Terminate();
}
constexpr v3_plugin_base kBase = {Initialize, Terminate};

// IComponent (main thread).
struct ComponentEntries {
  v3_funknown unknown;
  v3_plugin_base base;
  v3_component component;
};
constexpr ComponentEntries kComponentEntries = {
    kUnknown,
    kBase,
    {
        // The controller is this object: there is no other class to make.
        [](void*, v3_tuid) -> v3_result { return kNotImplemented; },
        [](void*, int32_t) -> v3_result { return kNotImplemented; },
        [](void* self, int32_t type, int32_t direction) {
          return Self(self)->plugin.BusCount(type, direction);
        },
        [](void* self, int32_t type, int32_t direction, int32_t index, v3_bus_info* info) {
          return Self(self)->plugin.BusInfo(type, direction, index, info);
        },
        [](void*, v3_routing_info*, v3_routing_info*) -> v3_result { return kNotImplemented; },
        [](void* self, int32_t type, int32_t direction, int32_t index, v3_bool state) {
          return Self(self)->plugin.ActivateBus(type, direction, index, state != 0);
        },
        [](void* self, v3_bool state) { return Self(self)->plugin.SetActive(state != 0); },
        [](void* self, v3_bstream** stream) { return Self(self)->plugin.SetState(stream); },
        [](void* self, v3_bstream** stream) { return Self(self)->plugin.GetState(stream); },
    },
};

// IAudioProcessor (main thread; process on the audio thread).
struct ProcessorEntries {
  v3_funknown unknown;
  v3_audio_processor processor;
};
constexpr ProcessorEntries kProcessorEntries = {
    kUnknown,
    {
        [](void* self, v3_speaker_arrangement* inputs, int32_t input_count,
           v3_speaker_arrangement* outputs, int32_t output_count) {
          return Self(self)->plugin.SetBusArrangements(inputs, input_count, outputs, output_count);
        },
        [](void* self, int32_t direction, int32_t index, v3_speaker_arrangement* arrangement) {
          return Self(self)->plugin.BusArrangement(direction, index, arrangement);
        },
        [](void*, int32_t size) -> v3_result { return size == V3_SAMPLE_32 ? kOk : kFalse; },
        [](void*) -> uint32_t { return 0; },  // no latency
        [](void* self, v3_process_setup* setup) {
          return Self(self)->plugin.SetupProcessing(setup);
        },
        [](void*, v3_bool) -> v3_result { return kOk; },
        [](void* self, v3_process_data* data) { return Self(self)->plugin.Process(data); },
        [](void* self) {
          try {
            return Self(self)->plugin.TailSamples();
          } catch (...) {
            return UINT32_MAX;
          }
        },
    },
};

// IEditController (main thread).
struct ControllerEntries {
  v3_funknown unknown;
  v3_plugin_base base;
  v3_edit_controller controller;
};
constexpr ControllerEntries kControllerEntries = {
    kUnknown,
    kBase,
    {
        [](void* self, v3_bstream** stream) {
          return Self(self)->plugin.SetComponentState(stream);
        },
        // The controller keeps no state of its own.
        [](void*, v3_bstream**) -> v3_result { return kOk; },
        [](void*, v3_bstream**) -> v3_result { return kOk; },
        [](void*) { return kParameterCount; },
        [](void* self, int32_t index, v3_param_info* info) {
          return Self(self)->plugin.ParameterInfo(index, info);
        },
        [](void* self, v3_param_id id, double normalized, v3_str_128 text) {
          return Self(self)->plugin.ValueText(id, normalized, text);
        },
        [](void* self, v3_param_id id, int16_t* text, double* normalized) {
          return Self(self)->plugin.TextValue(id, text, normalized);
        },
        [](void* self, v3_param_id id, double normalized) {
          return Self(self)->plugin.ToPlain(id, normalized);
        },
        [](void* self, v3_param_id id, double plain) {
          return Self(self)->plugin.ToNormalized(id, plain);
        },
        [](void* self, v3_param_id id) { return Self(self)->plugin.Normalized(id); },
        [](void* self, v3_param_id id, double normalized) {
          return Self(self)->plugin.SetNormalized(id, normalized);
        },
        [](void* self, v3_component_handler** handler) -> v3_result {
          Self(self)->plugin.SetComponentHandler(handler);
          return kOk;
        },
        // No editor: hosts show the parameters in their own.
        [](void*, const char*) -> v3_plugin_view** { return nullptr; },
    },
};

// IUnitInfo: the root unit, whose program list is the presets.
constexpr int32_t kPresetCount = static_cast<int32_t>(std::size(kPresets));
struct UnitEntries {
  v3_funknown unknown;
  v3_unit_information units;
};
constexpr UnitEntries kUnitEntries = {
    kUnknown,
    {
        [](void*) -> int32_t { return 1; },
        [](void*, int32_t index, v3_unit_info* info) -> v3_result {
          if (index != 0 || info == nullptr) return kInvalidArgument;
          *info = {};
          info->id = 0;
          info->parent_unit_id = -1;
          CopyUtf16(info->name, kPluginName);
          info->program_list_id = kProgramListId;
          return kOk;
        },
        [](void*) -> int32_t { return 1; },
        [](void*, int32_t index, v3_program_list_info* info) -> v3_result {
          if (index != 0 || info == nullptr) return kInvalidArgument;
          *info = {};
          info->id = kProgramListId;
          CopyUtf16(info->name, "Presets");
          info->programCount = kPresetCount;
          return kOk;
        },
        [](void*, int32_t list, int32_t program, v3_str_128 name) -> v3_result {
          if (list != kProgramListId || program < 0 || program >= kPresetCount || name == nullptr) {
            return kInvalidArgument;
          }
          CopyUtf16(name, 128, kPresets[program].title);
          return kOk;
        },
        [](void*, int32_t, int32_t, const char*, v3_str_128) -> v3_result { return kFalse; },
        [](void*, int32_t, int32_t) -> v3_result { return kFalse; },
        [](void*, int32_t, int32_t, int16_t, v3_str_128) -> v3_result { return kFalse; },
        [](void*) -> int32_t { return 0; },
        [](void*, int32_t unit) -> v3_result { return unit == 0 ? kOk : kInvalidArgument; },
        [](void*, int32_t, int32_t, int32_t, int32_t, int32_t* unit) -> v3_result {
          if (unit == nullptr) return kInvalidArgument;
          *unit = 0;
          return kOk;
        },
        [](void*, int32_t, int32_t, v3_bstream**) -> v3_result { return kNotImplemented; },
    },
};

// IProcessContextRequirements: the tempo is all the plugin reads of the context.
struct RequirementsEntries {
  v3_funknown unknown;
  v3_process_context_requirements requirements;
};
constexpr RequirementsEntries kRequirementsEntries = {
    kUnknown,
    {[](void*) -> uint32_t { return V3_PROCESS_CTX_NEED_TEMPO; }},
};

Component::Component()
    : m_component{&kComponentEntries, this},
      m_processor{&kProcessorEntries, this},
      m_controller{&kControllerEntries, this},
      m_units{&kUnitEntries, this},
      m_requirements{&kRequirementsEntries, this} {}

v3_result Component::Query(const v3_tuid iid, void** object) {
  if (object == nullptr) return kInvalidArgument;
  Interface<Component>* found = nullptr;
  if (Same(iid, v3_funknown_iid) || Same(iid, v3_plugin_base_iid) || Same(iid, v3_component_iid)) {
    found = &m_component;
  } else if (Same(iid, v3_audio_processor_iid)) {
    found = &m_processor;
  } else if (Same(iid, v3_edit_controller_iid)) {
    found = &m_controller;
  } else if (Same(iid, v3_unit_information_iid)) {
    found = &m_units;
  } else if (Same(iid, v3_process_context_requirements_iid)) {
    found = &m_requirements;
  }
  *object = found;
  if (found == nullptr) return kNoInterface;
  Ref();
  return kOk;
}

uint32_t Component::Unref() {
  const uint32_t left = --m_references;
  if (left == 0) delete this;
  return left;
}

// ---- The factory ----------------------------------------------------------------------------

// Discovery: one class, instances made on the main thread.
v3_result V3_API FactoryQuery(void* self, const v3_tuid iid, void** object);
uint32_t V3_API FactoryRef(void*) {
  return 1;
}
uint32_t V3_API FactoryUnref(void*) {
  return 1;
}

v3_result V3_API FactoryInfo(void*, v3_factory_info* info) {
  if (info == nullptr) return kInvalidArgument;
  *info = {};
  CopyText(info->vendor, kVendor);
  CopyText(info->url, kUrl);
  CopyText(info->email, kEmail);
  info->flags = 0x10;  // texts of the third factory are UTF-16
  return kOk;
}

int32_t V3_API ClassCount(void*) {
  return 1;
}

// A text field of a class's description: bytes in the first two versions, UTF-16 in the third.
template <size_t N>
void Field(char (&out)[N], std::string_view text) {
  CopyText(out, text);
}
template <size_t N>
void Field(int16_t (&out)[N], std::string_view text) {
  CopyUtf16(out, text);
}

// The one class, in any of the three versions of its description; false past it.
template <class Info>
bool Describe(int32_t index, Info* info) {
  if (index != 0 || info == nullptr) return false;
  *info = {};
  std::memcpy(info->class_id, kClassId, sizeof(v3_tuid));
  info->cardinality = 0x7FFFFFFF;  // any number of instances
  CopyText(info->category, kCategory);
  Field(info->name, kPluginName);
  if constexpr (!std::is_same_v<Info, v3_class_info>) {
    CopyText(info->sub_categories, kSubCategories);
    Field(info->vendor, kVendor);
    Field(info->version, QUILLMOOR_VERSION);
    Field(info->sdk_version, kSdkVersion);
  }
  return true;
}

v3_result V3_API ClassInfo(void*, int32_t index, v3_class_info* info) {
  return Describe(index, info) ? kOk : kInvalidArgument;
}

v3_result V3_API CreateInstance(void*, const v3_tuid class_id, const v3_tuid iid, void** instance) {
  if (instance == nullptr) return kInvalidArgument;
  *instance = nullptr;
  if (class_id == nullptr || iid == nullptr || !Same(class_id, kClassId)) {
    return kNoInterface;
  }
  Component* component = nullptr;
  try {
    component = new Component();
  } catch (...) {
    return kOutOfMemory;
  }
  const v3_result result = component->Query(iid, instance);
  component->Unref();  // the host's reference, if it took one, is the only one
  return result;
}

v3_result V3_API ClassInfo2(void*, int32_t index, v3_class_info_2* info) {
  return Describe(index, info) ? kOk : kInvalidArgument;
}

v3_result V3_API ClassInfo3(void*, int32_t index, v3_class_info_3* info) {
  return Describe(index, info) ? kOk : kInvalidArgument;
}

struct FactoryEntries {
  v3_funknown unknown;
  v3_plugin_factory v1;
  v3_plugin_factory_2 v2;
  v3_plugin_factory_3 v3;
};
constexpr FactoryEntries kFactoryEntries = {
    {FactoryQuery, FactoryRef, FactoryUnref},
    {FactoryInfo, ClassCount, ClassInfo, CreateInstance},
    {ClassInfo2},
    {ClassInfo3, [](void*, v3_funknown**) -> v3_result { return kOk; }},
};
// The factory lives as long as the library: its references are not counted.
struct Factory {
  const FactoryEntries* entries;
} factory = {&kFactoryEntries};

v3_result V3_API FactoryQuery(void* self, const v3_tuid iid, void** object) {
  if (object == nullptr) return kInvalidArgument;
  if (Same(iid, v3_funknown_iid) || Same(iid, v3_plugin_factory_iid) ||
      Same(iid, v3_plugin_factory_2_iid) || Same(iid, v3_plugin_factory_3_iid)) {
    *object = self;
    return kOk;
  }
  *object = nullptr;
  return kNoInterface;
}

}  // namespace

}  // namespace quillmoor::vst3

#if defined(_WIN32)
#define QUILLMOOR_VST3_EXPORT extern "C" __declspec(dllexport)
#else
#define QUILLMOOR_VST3_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Discovery.
QUILLMOOR_VST3_EXPORT void* V3_API GetPluginFactory() {
  return &quillmoor::vst3::factory;
}

// The module's entry and exit, called once each around every use of the library: nothing to
// set up or tear down.
#if defined(_WIN32)
QUILLMOOR_VST3_EXPORT bool InitDll() {
  return true;
}
QUILLMOOR_VST3_EXPORT bool ExitDll() {
  return true;
}
#else
QUILLMOOR_VST3_EXPORT bool ModuleEntry(void*) {
  return true;
}
QUILLMOOR_VST3_EXPORT bool ModuleExit() {
  return true;
}
#endif
