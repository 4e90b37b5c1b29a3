// The records and codes shared between a module library and the modular host.
//
// Layout. On 32-bit builds (i386 Linux, PE32 Windows) every record has exactly the byte layout
// the host expects: little-endian, 32-bit integers, 32-bit pointers. The static_asserts at the
// end of this file hold those builds to it.
//
// On 64-bit builds the same declarations take their natural layout, which 64-bit hosts rely on:
//   - every address field is pointer-sized (8 bytes, 8-aligned): `name`, `id`, `about`,
//     `host_handle`, `object`, `dispatcher`, `process`, `event`, `ptr_value`, `value_address`,
//     `label`, `default_text`, `list_text`;
//   - the host callback's result (and so `CallHost`'s) is pointer-sized, since the time-info
//     and pin-storage requests answer with addresses; so is an Audio pin's own storage;
//   - everything else stays 32-bit, including the two untouched words of ModuleProperties.
// Resulting 64-bit offsets:
//   ModuleProperties: name 0, id 8, about 16, untouched words 24 and 28, flags 32 (size 40).
//   ModuleRecord: magic 0, version 4, host_handle 8, object 16, reserved_a 24, dispatcher 32,
//                 process 40, event 48, reserved_b 56 (size 72).
//   ModuleEvent: time_stamp 0, event_type 4, int_value 8, short_value 12, ptr_value 16 (size 24).
//   PinProperties: value_address 0, io_direction 8, data_type 12, label 16, default_text 24,
//                  list_text 32, pin_flags 40, pin_reserved 44 (size 48).
//   TimeInfo: tempo at byte 32 on every build.
//
// Every function that crosses the boundary is a plain C function in the platform's default
// calling convention (cdecl on the 32-bit targets).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define SE_EXPORT extern "C" __declspec(dllexport)
#else
#define SE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

struct ModuleRecord;

// Requests a module makes to its host.
enum class HostOpcode : int32_t {
  kPinStatus = 0,
  kGetSampleClock = 3,
  kGetPinStorage = 7,
  kGetTimeInfo = 9,
  kGetPinCount = 14,
  kProcessFunctionChanged = 22,
};

// The value a module passes with GetTimeInfo.
inline constexpr int32_t kTimeInfoRequestFlags = 0x600;

// The host's side of every request: record, request code, index, value, pointer argument, float.
using HostCallback = intptr_t (*)(ModuleRecord* record, int32_t opcode, int32_t index,
                                  int32_t value, void* ptr, float opt);

// The host's transport state. A module reads only the tempo.
struct TimeInfo {
  double host_fields[4];  // the host's own; never read by a module
  double tempo;           // beats per minute
  double more_host_fields[8];
};

// Identity record filled by getModuleProperties.
struct ModuleProperties {
  const char* name;
  const char* id;
  const char* about;
  int32_t untouched_a;  // never written by a module
  int32_t untouched_b;  // never written by a module
  int32_t flags;
};

// Dispatcher opcodes a host sends.
enum class ModuleOpcode : int32_t {
  kOpen = 0,
  kClose = 1,
  kSetSampleRate = 2,
  kSetBlockSize = 3,
  kGetPinProperties = 6,
  kForbidden7 = 7,  // a host must not send it: reported as a protocol error
  // Opcodes 8 and 12 go to the base's HandleOpcode8 and HandleOpcode12, which do nothing: this
  // module ignores them. They keep their numbers as names, having no role here.
  kOpcode8 = 8,
  kForbidden10 = 10,  // a host must not send it: reported as a protocol error
  kOpcode12 = 12,
};

using DispatcherEntry = int32_t (*)(ModuleRecord* record, int32_t opcode, int32_t index,
                                    int32_t value, void* ptr, float opt);
using ProcessEntry = void (*)(void* object, int32_t start, int32_t count);
struct ModuleEvent;
using EventEntryFunction = int32_t (*)(void* object, ModuleEvent* event);

inline constexpr uint32_t kModuleMagic = 0x5345504C;  // bytes 4C 50 45 53 in memory

// The record through which a host calls one module instance.
struct ModuleRecord {
  uint32_t magic;
  int32_t version;
  void* host_handle;
  void* object;
  uint8_t reserved_a[4];
  DispatcherEntry dispatcher;
  ProcessEntry process;
  EventEntryFunction event;
  uint8_t reserved_b[16];
};

enum class ModuleEventType : int32_t {
  kPinStatusEvent = 0,
  // Goes to the base's HandleEventType2, which does nothing: this module ignores it. It keeps its
  // number as its name, having no role here.
  kEventType2 = 2,
  kCallRoutineEvent = 21,
};

// A time-stamped event; the host owns it and may make it longer.
struct ModuleEvent {
  int32_t time_stamp;
  int32_t event_type;
  int32_t int_value;
  int16_t short_value;
  void* ptr_value;
};

enum class PinDirection : int32_t { kIn = 0, kOut = 1 };

enum class PinDataType : int32_t { kList = 0, kValue8 = 4, kAudio = 5, kValue32 = 6 };

enum class PinFlag : int32_t { kRepeatLast = 8 };

// Description of one pin.
struct PinProperties {
  void* value_address;
  int32_t io_direction;
  int32_t data_type;
  const char* label;
  const char* default_text;
  const char* list_text;
  int32_t pin_flags;
  int32_t pin_reserved;
};

using GetModulePropertiesFunction = int32_t (*)(int32_t index, ModuleProperties* properties);
using MakeModuleFunction = ModuleRecord* (*)(int32_t index, int32_t kind, HostCallback callback,
                                             void* host_handle);

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(TimeInfo, tempo) == 32);
static_assert(sizeof(ModuleProperties) == 24);
static_assert(offsetof(ModuleProperties, name) == 0);
static_assert(offsetof(ModuleProperties, id) == 4);
static_assert(offsetof(ModuleProperties, about) == 8);
static_assert(offsetof(ModuleProperties, untouched_a) == 12);
static_assert(offsetof(ModuleProperties, untouched_b) == 16);
static_assert(offsetof(ModuleProperties, flags) == 20);
static_assert(sizeof(ModuleRecord) == 48);
static_assert(offsetof(ModuleRecord, magic) == 0);
static_assert(offsetof(ModuleRecord, version) == 4);
static_assert(offsetof(ModuleRecord, host_handle) == 8);
static_assert(offsetof(ModuleRecord, object) == 12);
static_assert(offsetof(ModuleRecord, reserved_a) == 16);
static_assert(offsetof(ModuleRecord, dispatcher) == 20);
static_assert(offsetof(ModuleRecord, process) == 24);
static_assert(offsetof(ModuleRecord, event) == 28);
static_assert(offsetof(ModuleRecord, reserved_b) == 32);
static_assert(sizeof(ModuleEvent) == 20);
static_assert(offsetof(ModuleEvent, time_stamp) == 0);
static_assert(offsetof(ModuleEvent, event_type) == 4);
static_assert(offsetof(ModuleEvent, int_value) == 8);
static_assert(offsetof(ModuleEvent, short_value) == 12);
static_assert(offsetof(ModuleEvent, ptr_value) == 16);
static_assert(sizeof(PinProperties) == 32);
static_assert(offsetof(PinProperties, value_address) == 0);
static_assert(offsetof(PinProperties, io_direction) == 4);
static_assert(offsetof(PinProperties, data_type) == 8);
static_assert(offsetof(PinProperties, label) == 12);
static_assert(offsetof(PinProperties, default_text) == 16);
static_assert(offsetof(PinProperties, list_text) == 20);
static_assert(offsetof(PinProperties, pin_flags) == 24);
static_assert(offsetof(PinProperties, pin_reserved) == 28);
#else
static_assert(offsetof(TimeInfo, tempo) == 32);
static_assert(offsetof(ModuleProperties, flags) == 32);
static_assert(sizeof(ModuleRecord) == 72);
static_assert(offsetof(ModuleRecord, process) == 40);
static_assert(offsetof(ModuleEvent, ptr_value) == 16);
static_assert(sizeof(PinProperties) == 48);
static_assert(offsetof(PinProperties, pin_flags) == 40);
#endif
