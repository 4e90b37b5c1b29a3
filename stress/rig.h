// One module instance on a suspicious host: guarded buffers, and checks around every call.
//
// Each audio pin's buffer sits between guard zones, and the host keeps a copy of what every
// buffer should hold. After each block the rig checks that the module wrote only the output
// samples of [start, start + count), changed no input sample but the clamped "D.Time" sample at
// the block's start, made exactly one host request (time information), allocated and released
// nothing, printed nothing, and, while everything since the last open has been finite and the
// loop gain below the bound of loop_gain.h, produced only finite output. Calls that report
// protocol errors are checked against the number of reports they must produce.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "effect/pins.h"
#include "host/host.h"
#include "stress/quiet_stderr.h"

namespace quillmoor::hostile {

// Counters and faults of one run, shared by its rigs.
struct Tally {
  int64_t instances = 0, alive = 0, peak_alive = 0;
  int64_t blocks = 0, samples = 0, bad_values = 0, events = 0, dispatches = 0;
  int64_t protocol_reports = 0, clean_blocks = 0, faults = 0;
  int64_t subnormal_outputs = 0;  // written output samples that are subnormal (not a fault)
  double loop_gain_bound = 0;     // |V x F| below this keeps output finite
  std::function<void(const std::string&)> on_fault;  // told about every fault
  QuietStderr* quiet = nullptr;                      // null: standard error is not watched
  int64_t (*heap_operations)() = nullptr;            // null: allocations are not counted

  void Fault(const std::string& what);
};

struct RigOptions {
  int32_t length = 4096;         // samples of each buffer that the module may use
  bool callback = true;          // false: makeModule gets no host callback
  int32_t pin_count = -1;        // the host's answer to the pin-count request; -1: the pins listed
  float sample_rate = 44100.0f;  // sent with opcode 2 right after creation
};

class Rig {
 public:
  // Guard samples on each side of every buffer.
  static constexpr int32_t kGuard = 32;
  // Inputs louder than this do not count as finite for the finiteness check: with the loop
  // gain below the bound they could still grow the line past the float range.
  static constexpr float kLoudest = 1e6f;

  Rig(const host::ModuleExports& exports, const RigOptions& options, Tally& tally);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  bool Alive() const { return m_alive; }
  bool Opened() const { return m_opened; }
  bool Clean() const { return m_clean; }
  bool LineMissing() const { return m_line_missing; }
  int32_t Length() const { return m_options.length; }
  const RigOptions& Options() const { return m_options; }
  float HostSampleRate() const { return m_host_rate; }
  float OpenSampleRate() const { return m_open_rate; }  // the host's rate at the last open
  host::Instance& Host() { return m_instance; }
  Tally& Counts() { return m_tally; }

  // Dispatcher calls. Dispatch checks the number of protocol reports the call makes; opcode 1
  // goes through Close only.
  int32_t Dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt,
                   int64_t expected_reports);
  void SetSampleRate(float rate);
  void Open();  // opcode 0, the first or a further one
  int32_t Close();

  // An event through the event entry; the rig works out which protocol reports it must make.
  void Event(int32_t type, int32_t time_stamp, int32_t int_value, int16_t short_value,
             intptr_t ptr_value);
  int32_t ClockSeenByModule() const;

  // Values for the next block: controls are placed at the block's first sample, the rest of
  // each control buffer holds NaN, which the module must not read.
  void SetControl(int32_t pin, float value) { m_controls[static_cast<size_t>(pin)] = value; }
  float Control(int32_t pin) const { return m_controls[static_cast<size_t>(pin)]; }
  void SetList(int32_t pin, int16_t value) { m_instance.SetList(pin, value); }
  int16_t List(int32_t pin) const { return m_instance.List(pin); }
  // The input samples the module sees; write [start, start + count) before RunBlock.
  float* Input() { return Buffer(kInput); }
  // The output samples of the last block, its first sample first (the host buffers themselves
  // are refilled with the guard pattern after every block).
  const float* LastOutput(int32_t pin) const {
    return m_last_output[pin == kOutLeft ? 0 : 1].data();
  }

  // Runs one block through the host and checks it.
  void RunBlock(int32_t start, int32_t count);
  // Calls the process entry before open, with any start and count: nothing may change.
  void PokeUnopened(int32_t start, int32_t count);

  // Prefix for fault messages: which instance, at which rate.
  std::string Describe() const;

 private:
  float* Buffer(int32_t pin);
  float* Expected(int32_t pin);
  void ExpectQuiet(int64_t expected_reports, const char* what);
  void CompareInputs(const char* what);
  void CompareOutputs(const char* what);
  // Reports the first sample of a pin's buffer, guards included, that differs from what it
  // must hold, then restores it.
  void ComparePin(int32_t pin, const std::string& fault, const char* where);

  const RigOptions m_options;
  Tally& m_tally;
  host::Instance m_instance;
  int64_t m_serial;
  bool m_alive = false, m_opened = false, m_clean = false, m_line_missing = false;
  float m_host_rate = 44100.0f, m_open_rate = 44100.0f;
  std::vector<float> m_controls;
  int32_t m_stride;             // guard + length + guard
  std::vector<float> m_arena;   // every audio pin's buffer, guards included
  std::vector<float> m_expect;  // what the arena must hold
  std::vector<float> m_last_output[2];
};

// The first sample of the block that is not finite, or -1.
int32_t FirstNonFinite(const float* samples, int32_t count);

}  // namespace quillmoor::hostile
