// The module's side of the host protocol: the ModuleRecord the host holds, the three entries
// through which the host calls in, the dispatcher, event delivery, requests to the host and the
// pins. Every module class derives from SEModule_base.
//
// Threads: each instance expects one caller at a time; every request to the host is made on the
// calling thread before the call in returns. Nothing here locks or allocates in a block.
#pragma once

#include <cstdint>

#include "se_sdk2/protocol.h"
#include "se_sdk2/sepin.h"

// A process routine, named by its own entry: a plain function that takes the record's `object`
// and the block's start offset and sample count. Every routine gets a distinct entry (see
// ProcessEntryFor), so a host sees the record's `process` change when the routine changes.
using ProcessFunction = ProcessEntry;

class SEModule_base {
 public:
  SEModule_base(HostCallback callback, void* host_handle) noexcept;
  SEModule_base(const SEModule_base&) = delete;
  SEModule_base& operator=(const SEModule_base&) = delete;

  // Virtual operations, in slot order. The order is the host's layout: the reserved slots hold
  // places nothing calls, and the last three receive opcodes 8 and 12 and event type 2, which
  // this module ignores (the base's versions do nothing and nothing overrides them).
  virtual ~SEModule_base();
  virtual void OnPinStatusChange(SEPin* pin) noexcept;
  virtual void HandleEvent(ModuleEvent* event) noexcept;
  virtual int32_t Dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr,
                           float opt) noexcept;
  virtual void Open() noexcept;
  virtual void Close() noexcept;
  virtual void Reserved1() noexcept;
  virtual void SetSampleRate(float rate) noexcept;
  virtual void SetBlockSize(int32_t size) noexcept;
  virtual float SampleRate() noexcept;
  virtual int32_t BlockSize() noexcept;
  virtual bool GetPinProperties(int32_t index, PinProperties* properties) noexcept;
  virtual int32_t Reserved2() noexcept;
  virtual int32_t Reserved3() noexcept;
  virtual void HandleOpcode8() noexcept;
  virtual void HandleEventType2(int32_t time_stamp, int32_t value, int16_t short_value) noexcept;
  virtual void HandleOpcode12(int32_t index, void* ptr) noexcept;

  // The only way out to the host. Returns 0 without calling when there is no callback.
  intptr_t CallHost(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) noexcept;
  intptr_t CallHost(HostOpcode opcode, int32_t index = 0, int32_t value = 0, void* ptr = nullptr,
                    float opt = 0.0f) noexcept {
    return CallHost(static_cast<int32_t>(opcode), index, value, ptr, opt);
  }
  int32_t SampleClock() noexcept;
  void SetProcessFunction(ProcessFunction routine) noexcept;
  bool QueryPinProperties(int32_t index, PinProperties* properties) noexcept;
  // The pin with this index, or null (reported) before the pins exist. An index outside the
  // array yields null as well: the base keeps the count, so nothing reads past the array.
  SEPin* PinAt(int32_t index) noexcept;

  ModuleRecord* Record() noexcept { return &m_record; }
  ProcessFunction CurrentProcessFunction() const noexcept { return m_process_function; }
  int32_t PinCount() const noexcept { return m_pin_count; }

  // The entry of a member routine `Routine` of module class `M`.
  template <class M, void (M::*Routine)(int32_t, int32_t)>
  static void ProcessEntryFor(void* object, int32_t start, int32_t count) noexcept {
    auto* module = static_cast<M*>(static_cast<SEModule_base*>(object));
    (module->*Routine)(start, count);
  }

  // The three entries of the ModuleRecord.
  static int32_t DispatchEntry(ModuleRecord* record, int32_t opcode, int32_t index, int32_t value,
                               void* ptr, float opt) noexcept;
  static int32_t EventEntry(void* object, ModuleEvent* event) noexcept;

  void DefaultProcess(int32_t start, int32_t count) noexcept;

 protected:
  HostCallback m_host_callback;
  ModuleRecord m_record;
  float m_host_sample_rate;
  int32_t m_host_block_size;
  SEPin* m_pins;
  ProcessFunction m_process_function;
  // Length of m_pins (the host's pin count at the last successful Open).
  int32_t m_pin_count;
};

// Reports a protocol error of the host on standard error, in the form
// "Assertion failed: <expression>, file se_sdk2/semodule_base, line <line>", and returns.
void ReportProtocolError(const char* expression, int line) noexcept;
