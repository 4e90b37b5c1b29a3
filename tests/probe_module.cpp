/*
 * Makes modules whose pin descriptions come from a configuration and which record calls made on
 * them. ProbeExports stores the configuration, MakeProbe copies it into each new probe, and
 * GetPinProperties answers from that copy, so ProbeExports has to be called before the instance is
 * made. Pin and routine calls are kept in the probe's members, while closing and destruction go to
 * the shared ProbeLog, which can still be read once the probe is gone.
 */
#include "tests/probe_module.h"

#include <new>

namespace {

// Shared by all exports: a later ProbeExports call also changes what earlier exports create.
ProbeConfig g_config;

int32_t ProbeProperties(int32_t index, ModuleProperties* properties) {
  properties->flags = 0;
  return index == 0;
}

ModuleRecord* MakeProbe(int32_t index, int32_t kind, HostCallback callback, void* handle) {
  if (index != 0 || kind != 1) return nullptr;
  auto* probe = new (std::nothrow) ProbeModule(callback, handle, g_config);
  return probe ? probe->Record() : nullptr;
}

}  // namespace

std::vector<std::string>& ProbeLog() {
  static std::vector<std::string> log;
  return log;
}

ProbeModule::ProbeModule(HostCallback callback, void* handle, ProbeConfig c)
    : SEModule_base(callback, handle), config(c) {}

ProbeModule::~ProbeModule() {
  ProbeLog().push_back("~probe");
}

bool ProbeModule::GetPinProperties(int32_t index, PinProperties* properties) noexcept {
  queried.push_back(index);
  if (index < 0 || index >= config.described_pins) return false;
  properties->value_address = config.variables ? &variables[index] : nullptr;
  properties->io_direction = static_cast<int32_t>(PinDirection::kIn);
  properties->data_type = config.data_type;
  properties->label = "probe";
  properties->default_text = "0";
  if (config.repeat_last && index == config.described_pins - 1) {
    properties->pin_flags = static_cast<int32_t>(PinFlag::kRepeatLast);
  }
  return true;
}

void ProbeModule::OnPinStatusChange(SEPin* pin) noexcept {
  status_seen.emplace_back(pin->PinIndex(), pin->PinStatus());
}

void ProbeModule::Close() noexcept {
  ProbeLog().push_back("close");
}

void ProbeModule::RoutineA(int32_t start, int32_t count) noexcept {
  last_start = start;
  last_count = count;
  ++routine_calls;
}

void ProbeModule::RoutineB(int32_t start, int32_t count) noexcept {
  RoutineA(start, count);
}

quillmoor::host::ModuleExports ProbeExports(ProbeConfig config) {
  g_config = config;
  return {&ProbeProperties, &MakeProbe};
}

ProbeModule* ProbeOf(ModuleRecord* record) {
  // The void pointer is taken as one to SEModule_base, so it is cast back to that type before the
  // step down to ProbeModule.
  return static_cast<ProbeModule*>(static_cast<SEModule_base*>(record->object));
}
