// A small module of the tests' own, for the base's behaviour apart from the delay: configurable
// pin descriptions, and a log of what the base asked of it.
#pragma once

#include <string>
#include <vector>

#include "host/host.h"
#include "se_sdk2/semodule_base.h"

struct ProbeConfig {
  int32_t described_pins = 3;
  int32_t data_type = static_cast<int32_t>(PinDataType::kAudio);
  bool repeat_last = false;
  bool variables = true;  // describe each pin with a variable of the module
};

class ProbeModule : public SEModule_base {
 public:
  ProbeModule(HostCallback callback, void* handle, ProbeConfig config);
  ~ProbeModule() override;

  bool GetPinProperties(int32_t index, PinProperties* properties) noexcept override;
  void OnPinStatusChange(SEPin* pin) noexcept override;
  void Close() noexcept override;

  void RoutineA(int32_t start, int32_t count) noexcept;
  void RoutineB(int32_t start, int32_t count) noexcept;

  using SEModule_base::m_pins;

  ProbeConfig config;
  float variables[64] = {};
  std::vector<int32_t> queried;
  std::vector<std::pair<int32_t, int32_t>> status_seen;  // (pin, status inside the hook)
  int32_t last_start = 0, last_count = 0, routine_calls = 0;
};

// Lifecycle log shared by all probes: "close", "~probe".
std::vector<std::string>& ProbeLog();

// Exports that create probes with the given configuration.
quillmoor::host::ModuleExports ProbeExports(ProbeConfig config);

ProbeModule* ProbeOf(ModuleRecord* record);
