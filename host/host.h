// The stand-in for the modular host: loads a module library, calls its exports, answers the
// module's requests, owns the pin buffers, writes the pin variables and calls the record's
// entries. Tests, the command-line tool and the LV2 plugin all drive modules through it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "se_sdk2/protocol.h"

namespace quillmoor::host {

// A host-side failure: what() is one line naming the problem. The stand-in, the command and the
// description generator all report their errors this way (the command's bad arguments are the
// kind cli::UsageError).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The two exports of a module library.
struct ModuleExports {
  GetModulePropertiesFunction get_module_properties = nullptr;
  MakeModuleFunction make_module = nullptr;
};

// A module library, loaded by path or bound to exports linked into the program.
class ModuleLibrary {
 public:
  // Loads the library at `path` and looks up both exports. Throws Error naming the problem.
  static ModuleLibrary Load(const std::string& path);
  static ModuleLibrary Bind(ModuleExports exports);

  ModuleLibrary(ModuleLibrary&&) noexcept;
  ModuleLibrary& operator=(ModuleLibrary&&) noexcept;
  ~ModuleLibrary();

  const ModuleExports& Exports() const { return m_exports; }
  const std::string& Path() const { return m_path; }

 private:
  ModuleLibrary() = default;
  void* m_handle = nullptr;
  ModuleExports m_exports;
  std::string m_path;
};

// The default module library: the one built beside the running program.
std::string DefaultModulePath();

// One request the module made, as the host received it.
struct Request {
  int32_t opcode;
  int32_t index;
  int32_t value;
  intptr_t ptr;
  float opt;
};

// A pin as the module described it, with its texts copied.
struct PinInfo {
  int32_t index = 0;
  void* value_address = nullptr;
  int32_t io_direction = 0;
  int32_t data_type = 0;
  std::string label;
  std::string default_text;
  std::optional<std::string> list_text;
  int32_t pin_flags = 0;
  std::vector<std::string> Items() const;  // list item names, item 0 first
};

struct Identity {
  int32_t result = 0;
  std::string name, id, about;
  int32_t flags = 0;
};

Identity ReadIdentity(const ModuleExports& exports, int32_t index = 0);

// Whether an instance keeps a log of the module's requests: tests read it; a front end that
// reads nothing of it (the command, the LV2 plugin) turns it off, and the log takes no memory.
enum class RequestLog : bool { kOff, kKept };

// One module instance and the host's side of it.
class Instance {
 public:
  // Calls makeModule(index, kind, callback, this). Check Valid() afterwards.
  explicit Instance(const ModuleExports& exports, int32_t index = 0, int32_t kind = 1,
                    bool with_callback = true, RequestLog log = RequestLog::kKept);
  ~Instance();  // closes the instance if it is still alive
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool Valid() const { return m_record != nullptr; }
  ModuleRecord* Record() const { return m_record; }

  // Dispatcher calls.
  int32_t Dispatch(int32_t opcode, int32_t index = 0, int32_t value = 0, void* ptr = nullptr,
                   float opt = 0.0f);
  void SetSampleRate(float rate);
  void SetBlockSize(int32_t size);
  void Open();
  int32_t Close();  // opcode 1; the record is gone afterwards
  // Lists the pins through opcode 6, from index 0 until the module declines.
  std::vector<PinInfo> ListPins();

  // Prepares one buffer of `buffer_length` samples for each described Audio pin (zeroed) and
  // a value for each List pin (0). Call after ListPins or let it list them.
  void PreparePins(int32_t buffer_length);
  const std::vector<PinInfo>& Pins() const { return m_pins; }
  float* Buffer(int32_t pin);
  int32_t BufferLength() const { return m_buffer_length; }
  // Points an Audio pin at a buffer the caller owns (no copy), until UseOwnBuffer.
  void UseExternalBuffer(int32_t pin, float* buffer);
  void UseOwnBuffer(int32_t pin);
  void SetList(int32_t pin, int16_t value);
  int16_t List(int32_t pin) const;
  // Writes every pin variable through its value_address: buffer addresses and list values.
  void WritePinVariables();

  // Writes the pin variables, calls the process entry, then advances the clock by `count`
  // (when positive).
  void Process(int32_t start, int32_t count);
  // For a host that changes few pins between blocks: an Audio pin pointed at `buffer`, or a
  // List pin's value, each written into its pin variable at once; then blocks that call the
  // process entry with the pin variables as they stand (and advance the clock). Write every pin
  // variable once first (WritePinVariables).
  void ConnectAudio(int32_t pin, float* buffer);
  void WriteList(int32_t pin, int16_t value);
  void ProcessAsWritten(int32_t start, int32_t count);
  // Calls the process entry as it stands, writing nothing.
  void CallProcessEntry(int32_t start, int32_t count);

  // Events through the event entry; the time stamp defaults to the current sample clock.
  void DeliverEvent(const ModuleEvent& event);
  void SendPinStatus(int32_t pin, int32_t status);

  // The host's answers.
  int32_t sample_clock = 0;
  // Answer to the pin-count request; negative means "as many pins as ListPins found".
  int32_t pin_count_answer = -1;
  TimeInfo time_info{};
  bool answer_time_info = true;  // false: the time-info request answers null
  // Storage the host hands out for request 7, one slot per pin index (grown on demand when not
  // in a block).
  std::vector<float> pin_storage;

  // Every request received, in order, with RequestLog::kKept (empty with kOff). Recording never
  // allocates: beyond the reserved capacity requests are counted but not kept.
  std::vector<Request> requests;
  int64_t requests_dropped = 0;
  void ClearRequests() { requests.clear(); }
  // Pin-status requests received, kept or not: the module reports its outputs' status when it
  // opens with its delay line in place, and none when the line could not be allocated.
  int32_t pin_statuses_received = 0;

  void SetTempo(double bpm) { time_info.tempo = bpm; }

 private:
  static intptr_t Callback(ModuleRecord* record, int32_t opcode, int32_t index, int32_t value,
                           void* ptr, float opt);
  intptr_t Answer(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt);

  ModuleRecord* m_record = nullptr;
  std::vector<PinInfo> m_pins;
  int32_t m_buffer_length = 0;
  std::vector<std::vector<float>> m_own_buffers;
  std::vector<float*> m_buffers;
  std::vector<int16_t> m_lists;
  struct PinWrite {
    void* variable;  // the pin's value_address
    bool audio;      // a buffer address; otherwise a list value
    size_t slot;     // index into m_buffers or m_lists
  };
  std::vector<PinWrite> m_writes;
};

}  // namespace quillmoor::host
