// A small VST3 host for the tests, on the same C descriptions of the interfaces as the plugin:
// it loads a bundle's library, reads its factory, makes instances and drives their component,
// audio processor and edit controller. Its own objects (streams, parameter changes) allocate
// nothing while a plugin processes, so a count of heap operations around process sees only the
// plugin's.
#pragma once

#include <travesty/audio_processor.h>
#include <travesty/base.h>
#include <travesty/bstream.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/factory.h>
#include <travesty/unit.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmoor::test::vst3host {

// Results as the entries return them (on Windows COM's codes, written above INT32_MAX).
inline constexpr v3_result kInvalidArgument = static_cast<v3_result>(V3_INVALID_ARG);
inline constexpr v3_result kNoInterface = static_cast<v3_result>(V3_NO_INTERFACE);

// The library inside a bundle: Contents/x86_64-linux/NAME.so or Contents/x86_64-win/NAME.vst3.
std::string LibraryInBundle(const std::string& bundle);

// A loaded plugin library, its module entry called; the exit and the unloading on destruction.
class Library {
 public:
  // Null, with `error` set, if it cannot be loaded or has no factory.
  static std::unique_ptr<Library> Load(const std::string& path, std::string* error);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  v3_plugin_factory** Factory() const { return m_factory; }
  // The factory's third version, or null.
  v3_plugin_factory_3** Factory3() const;
  // The id of the first class of the audio module category, if any.
  std::optional<std::array<uint8_t, 16>> AudioClass() const;

 private:
  Library() = default;
  void* m_handle = nullptr;
  v3_plugin_factory** m_factory = nullptr;
};

// The build's bundle, or the one the environment's QUILLMOOR_VST3_BUNDLE names (an installed
// copy), loaded once; a bundle that cannot be loaded ends the program with a message.
const Library& BundleUnderTest();

// A stream over bytes, as hosts give a plugin to save to or load from. A read hands over at
// most `piece` bytes at a time (0: all that is left).
class Stream {
 public:
  explicit Stream(std::string bytes = {}, int32_t piece = 0);
  // Reads and writes fail once `bytes` have passed (a broken file or pipe).
  void FailAfter(size_t bytes) { m_fail_after = bytes; }
  Stream(const Stream&) = delete;
  v3_bstream** Get() { return reinterpret_cast<v3_bstream**>(&m_self); }
  const std::string& Bytes() const { return m_bytes; }
  int Reads() const { return m_reads; }

 private:
  static Stream* Of(void* self);
  static v3_result V3_API Query(void* self, const v3_tuid iid, void** object);
  static uint32_t V3_API Ref(void*) { return 1; }
  static uint32_t V3_API Unref(void*) { return 1; }
  static v3_result V3_API Read(void* self, void* buffer, int32_t bytes, int32_t* read);
  static v3_result V3_API Write(void* self, void* buffer, int32_t bytes, int32_t* written);
  static v3_result V3_API Seek(void* self, int64_t position, int32_t mode, int64_t* result);
  static v3_result V3_API Tell(void* self, int64_t* position);
  struct Entries {
    v3_funknown unknown;
    v3_bstream stream;
  };
  static const Entries kEntries;
  struct Self {
    const Entries* entries;
    Stream* owner;
  } m_self;  // the interface pointer: the address of this member
  std::string m_bytes;
  int m_reads = 0;
  size_t m_fail_after = SIZE_MAX;
  int32_t m_piece;
  size_t m_position = 0;
};

// Parameter changes for one block, in queues of points, as a host's automation delivers them;
// also the list a plugin writes its output parameters into. Room for kQueues queues of kPoints
// points, reserved up front.
class ParameterChanges {
 public:
  static constexpr int32_t kQueues = 64;
  static constexpr int32_t kPoints = 256;
  ParameterChanges();
  ParameterChanges(const ParameterChanges&) = delete;
  v3_param_changes** Get() { return reinterpret_cast<v3_param_changes**>(&m_self); }
  void Clear() {
    m_used = 0;
    m_extra_queues = 0;
  }
  // A point in the queue of `id` (made if needed), appended as given: no sorting.
  void Add(v3_param_id id, int32_t offset, double value);
  // A queue of its own for `id`, even if one exists (a malformed list).
  void AddQueue(v3_param_id id);
  // Malformed lists: a count of queues `extra` above those there are (their data null), or a
  // count of points `extra` above those of the last queue (their points refused).
  void ClaimExtraQueues(int32_t extra) { m_extra_queues = extra; }
  void ClaimExtraPoints(int32_t extra);
  // The last point's value of `id`'s queue, if it has one.
  std::optional<double> Last(v3_param_id id) const;
  int32_t QueueCount() const { return m_used; }

 private:
  struct Queue {
    const void* entries;
    ParameterChanges* owner;
    v3_param_id id;
    int32_t count;
    int32_t extra;
    std::array<int32_t, kPoints> offsets;
    std::array<double, kPoints> values;
  };
  Queue* Find(v3_param_id id);
  static const void* const kChangesEntries;
  static const void* const kQueueEntries;
  friend struct Entries;
  struct Self {
    const void* entries;
    ParameterChanges* owner;
  } m_self;
  std::vector<Queue> m_queues;
  int32_t m_used = 0;
  int32_t m_extra_queues = 0;
};

// One instance of a plugin class, initialised, with its interfaces.
class Instance {
 public:
  // Null, with `error` set, if the factory makes none or it lacks a component or processor.
  static std::unique_ptr<Instance> Create(const Library& library, std::string* error);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  v3_component** Component() const { return m_component; }
  v3_audio_processor** Processor() const { return m_processor; }
  v3_edit_controller** Controller() const { return m_controller; }
  v3_unit_information** Units() const { return m_units; }

  // setupProcessing then setActive(true); false if either refuses.
  bool Start(double rate, int32_t max_block, int32_t sample_size = V3_SAMPLE_32);
  void Stop();

  // One block: `in` (null: no input bus) into `left` and `right` (null: no output bus), with
  // the parameter changes and the context's tempo (0: no valid tempo). The output parameters the
  // plugin writes land in `output`.
  v3_result Process(const float* in, float* left, float* right, int32_t frames,
                    ParameterChanges* changes, double tempo = 0.0);
  ParameterChanges output;

  // The parameter id with this title, or UINT32_MAX.
  v3_param_id IdOf(const std::string& title) const;
  // The controller's normalised value for a plain one.
  double Normalized(v3_param_id id, double plain) const;
  std::string ValueText(v3_param_id id, double normalized) const;

  std::string SaveState() const;
  // The component's setState with a stream that hands over `piece` bytes a read.
  v3_result LoadState(const std::string& bytes, int32_t piece = 0);
  // The component's setState alone, with the host's stream.
  v3_result LoadState(Stream& stream);

 private:
  Instance() = default;
  v3_component** m_component = nullptr;
  v3_audio_processor** m_processor = nullptr;
  v3_edit_controller** m_controller = nullptr;
  v3_unit_information** m_units = nullptr;
  bool m_separate_controller = false;
  bool m_active = false;
  std::vector<float> m_silence;
};

// Interface calls, through the table every interface pointer leads to.
template <class T>
T* Call(T** object) {
  return v3_cpp_obj(object);
}

std::string FromUtf16(const int16_t* text);

}  // namespace quillmoor::test::vst3host
