#include "se_sdk2/semodule_base.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Protocol errors are reported with the lines of the host protocol's reference source, which
// hosts and their users look up.
constexpr int kLineOpcode7 = 86;
constexpr int kLineOpcode10 = 100;
constexpr int kLinePinsMissing = 118;
constexpr int kLineEventClock = 233;

}  // namespace

void ReportProtocolError(const char* expression, int line) noexcept {
  std::fprintf(stderr, "Assertion failed: %s, file se_sdk2/semodule_base, line %d\n", expression,
               line);
  std::fflush(stderr);
}

SEModule_base::SEModule_base(HostCallback callback, void* host_handle) noexcept
    : m_host_callback(callback),
      m_record(),
      m_host_sample_rate(44100.0f),
      m_host_block_size(1024),
      m_pins(nullptr),
      m_process_function(nullptr),
      m_pin_count(0) {
  std::memset(&m_record, 0, sizeof m_record);
  m_record.magic = kModuleMagic;
  m_process_function = &ProcessEntryFor<SEModule_base, &SEModule_base::DefaultProcess>;
  m_record.process = m_process_function;
  m_record.event = &EventEntry;
  m_record.dispatcher = &DispatchEntry;
  m_record.host_handle = host_handle;
  m_record.object = this;
  m_record.version = 1;
}

SEModule_base::~SEModule_base() {
  delete[] m_pins;
}

void SEModule_base::OnPinStatusChange(SEPin*) noexcept {}

void SEModule_base::HandleEvent(ModuleEvent* e) noexcept {
  if (e->time_stamp != SampleClock()) {
    ReportProtocolError("e->time_stamp == SampleClock()", kLineEventClock);
  }
  switch (e->event_type) {
    case static_cast<int32_t>(ModuleEventType::kPinStatusEvent): {
      // The pin index travels in the pointer field; a value beyond 32 bits names no pin.
      const auto raw = reinterpret_cast<intptr_t>(e->ptr_value);
      const auto index = static_cast<int32_t>(raw);
      if (SEPin* pin = PinAt(raw == index ? index : -1)) pin->ReceiveStatus(e->int_value);
      return;
    }
    case static_cast<int32_t>(ModuleEventType::kEventType2):
      HandleEventType2(e->time_stamp, e->int_value, e->short_value);
      return;
    case static_cast<int32_t>(ModuleEventType::kCallRoutineEvent):
      // A routine is named by a token the module handed out; modules of this library hand out
      // none, so no event of this type names a routine and nothing is called.
      return;
    default:
      return;
  }
}

int32_t SEModule_base::Dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr,
                                float opt) noexcept {
  switch (opcode) {
    case static_cast<int32_t>(ModuleOpcode::kOpen):
      Open();
      return 0;
    case static_cast<int32_t>(ModuleOpcode::kClose):
      Close();
      delete this;
      return 1;
    case static_cast<int32_t>(ModuleOpcode::kSetSampleRate):
      SetSampleRate(opt);
      return 0;
    case static_cast<int32_t>(ModuleOpcode::kSetBlockSize):
      SetBlockSize(value);
      return 0;
    case static_cast<int32_t>(ModuleOpcode::kGetPinProperties):
      if (ptr == nullptr) return 0;  // no record to describe the pin into
      return GetPinProperties(index, static_cast<PinProperties*>(ptr)) ? 1 : 0;
    case static_cast<int32_t>(ModuleOpcode::kForbidden7):
      ReportProtocolError("false", kLineOpcode7);
      return 0;
    case static_cast<int32_t>(ModuleOpcode::kOpcode8):
      HandleOpcode8();
      return 0;
    case static_cast<int32_t>(ModuleOpcode::kForbidden10):
      ReportProtocolError("false", kLineOpcode10);
      return 0;
    case static_cast<int32_t>(ModuleOpcode::kOpcode12):
      HandleOpcode12(index, ptr);
      return 0;
    default:
      return 0;
  }
}

void SEModule_base::Open() noexcept {
  intptr_t answer = CallHost(HostOpcode::kGetPinCount);
  // A count that is negative or beyond 32 bits is no array length; it gives no pins.
  const int32_t count = (answer < 0 || answer > INT32_MAX) ? 0 : static_cast<int32_t>(answer);
  SEPin* pins = new (std::nothrow) SEPin[static_cast<size_t>(count)];
  if (pins == nullptr) return;  // m_pins keeps its earlier value
  // A further Open replaces the pins of the earlier one.
  delete[] m_pins;
  m_pins = pins;
  m_pin_count = count;

  PinProperties properties;
  int32_t attached = 0;
  for (int32_t i = 0;; ++i) {
    if (!QueryPinProperties(i, &properties)) break;
    if (i >= count) break;
    m_pins[i].Attach(this, i, properties.data_type, properties.value_address);
    attached = i + 1;
  }
  // The description of the last attached pin decides whether it repeats.
  QueryPinProperties(attached - 1, &properties);
  if ((properties.pin_flags & static_cast<int32_t>(PinFlag::kRepeatLast)) != 0) {
    for (int32_t j = attached; j < count; ++j) {
      m_pins[j].Attach(this, j, properties.data_type, nullptr);
    }
  }
}

void SEModule_base::Close() noexcept {}
void SEModule_base::Reserved1() noexcept {}
void SEModule_base::SetSampleRate(float rate) noexcept {
  m_host_sample_rate = rate;
}
void SEModule_base::SetBlockSize(int32_t size) noexcept {
  m_host_block_size = size;
}
float SEModule_base::SampleRate() noexcept {
  return m_host_sample_rate;
}
int32_t SEModule_base::BlockSize() noexcept {
  return m_host_block_size;
}
bool SEModule_base::GetPinProperties(int32_t, PinProperties*) noexcept {
  return false;
}
int32_t SEModule_base::Reserved2() noexcept {
  return 0;
}
int32_t SEModule_base::Reserved3() noexcept {
  return 0;
}
void SEModule_base::HandleOpcode8() noexcept {}
void SEModule_base::HandleEventType2(int32_t, int32_t, int16_t) noexcept {}
void SEModule_base::HandleOpcode12(int32_t, void*) noexcept {}

intptr_t SEModule_base::CallHost(int32_t opcode, int32_t index, int32_t value, void* ptr,
                                 float opt) noexcept {
  if (m_host_callback == nullptr) return 0;
  return m_host_callback(&m_record, opcode, index, value, ptr, opt);
}

int32_t SEModule_base::SampleClock() noexcept {
  return static_cast<int32_t>(CallHost(HostOpcode::kGetSampleClock));
}

void SEModule_base::SetProcessFunction(ProcessFunction routine) noexcept {
  if (routine == m_process_function) return;
  m_process_function = routine;
  m_record.process = routine;
  // The record holds the new entry before the host hears of it.
  CallHost(HostOpcode::kProcessFunctionChanged);
}

bool SEModule_base::QueryPinProperties(int32_t index, PinProperties* properties) noexcept {
  std::memset(properties, 0, sizeof *properties);
  return GetPinProperties(index, properties);
}

SEPin* SEModule_base::PinAt(int32_t index) noexcept {
  if (m_pins == nullptr) {
    ReportProtocolError("m_pins != 0", kLinePinsMissing);
    return nullptr;
  }
  if (index < 0 || index >= m_pin_count) return nullptr;
  return &m_pins[index];
}

void SEModule_base::DefaultProcess(int32_t, int32_t) noexcept {}

int32_t SEModule_base::DispatchEntry(ModuleRecord* record, int32_t opcode, int32_t index,
                                     int32_t value, void* ptr, float opt) noexcept {
  return static_cast<SEModule_base*>(record->object)->Dispatch(opcode, index, value, ptr, opt);
}

int32_t SEModule_base::EventEntry(void* object, ModuleEvent* event) noexcept {
  static_cast<SEModule_base*>(object)->HandleEvent(event);
  return 0;
}
