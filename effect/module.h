// Quillmoor: a delay with a resonant low-pass filter in its feedback path, an optional overdrive,
// three output routings, normal or reverse playback and delay times in seconds or note values.
#pragma once

#include <cstdint>

#include "effect/pin_table.h"
#include "effect/sample_rates.h"
#include "se_sdk2/semodule_base.h"

// The tests' window on the engine state.
struct ModuleInspector;

namespace quillmoor {

class Module : public SEModule_base {
 public:
  static constexpr int32_t kPinCount = quillmoor::kPinCount;
  static constexpr int32_t kNoteValues = kNoteValueCount;
  // Note-value divisors: a note of divisor d lasts 4 / d beats. The dotted values are the floats
  // nearest the decimals 1.333, 2.666, ... (not 4/3, 8/3, ...), so a dotted note is a little
  // long.
  static constexpr float kNoteDivisors[kNoteValues] = {
      1.0f,  2.0f,  4.0f,  8.0f,   16.0f,  32.0f,  64.0f,   3.0f,    6.0f,    12.0f,
      24.0f, 48.0f, 96.0f, 1.333f, 2.666f, 5.333f, 10.666f, 21.333f, 42.666f,
  };

  // The bounds of the sample rate the line is sized from (effect/sample_rates.h).
  static constexpr float kMinSampleRate = kModuleMinSampleRate;
  static constexpr float kMaxSampleRate = kModuleMaxSampleRate;
  static constexpr float kFallbackSampleRate = kModuleFallbackSampleRate;

  Module(HostCallback callback, void* host_handle) noexcept;
  ~Module() override;

  void OnPinStatusChange(SEPin* pin) noexcept override;
  void Open() noexcept override;
  bool GetPinProperties(int32_t index, PinProperties* properties) noexcept override;

  // The block process routine: block parameters, then the sample loop.
  void ProcessBlock(int32_t start, int32_t count) noexcept;

  // The delay length, in samples, that the last block ran with (front ends linked with the
  // effect report it; the LV2 plugin's "Delay" port does).
  int32_t DelayLength() const noexcept { return m_delay_length; }

  // Whether the last open allocated the line; without it blocks are silent.
  bool HasLine() const noexcept { return m_buffer != nullptr; }

  // Whether every value the sample loop carries from one block to the next (the wet sample and
  // the filter's input and output history) is finite and at most `bound` in magnitude.
  bool HistoryWithin(float bound) const noexcept;

  // Silences the line and the filter's history, keeping the position, the routing and the
  // controls: what recirculates starts again from silence. Front ends call it to recover from
  // a runaway loop. Allocates, releases and waits for nothing; the module never calls it.
  void ClearHistory() noexcept;

  // Blocks run the fused multiply-add variant of the sample loop where the processor has it,
  // the baseline loop elsewhere; both give the same bits. Tests switch to the baseline with
  // `false` to hold it to that on any machine. Returns whether the fused variant is now used.
  // Process-wide; not for use while a block runs.
  static bool UseFusedLoops(bool wanted) noexcept;

  // The capacity C = trunc(10 x rate) for a stored sample rate, after bounding the rate.
  static float BoundedSampleRate(float host_rate) noexcept;
  static int32_t CapacityFor(float sample_rate) noexcept;

 private:
  friend struct ::ModuleInspector;  // tests read the engine state

  void ComputeBlockParameters(int32_t start, const TimeInfo* time_info) noexcept;
  void RunSampleLoop(int32_t start, int32_t count) noexcept;
  int32_t BoundedLength(double samples) const noexcept;
  void ClearFilterHistory() noexcept;  // the filter's input and output history to 0

  // The rate the line was sized from at the last open; the host's default until then.
  float m_sample_rate = kFallbackSampleRate;

  // Pin variables, written by the host before each block.
  float* m_input = nullptr;
  float* m_delay_time = nullptr;
  float* m_feedback = nullptr;
  float* m_cutoff = nullptr;
  float* m_resonance = nullptr;
  float* m_volume = nullptr;
  float* m_overdrive = nullptr;
  int16_t m_delay_type = kNormal;
  int16_t m_delay_mode = kMono;
  int16_t m_time_mode = kSeconds;
  float* m_out_left = nullptr;
  float* m_out_right = nullptr;

  // Engine state, with the values an open gives it (an open sets them again; the wet sample and
  // the coefficients it leaves as they are, since every sample and every block writes them
  // before use).
  float m_pan = 0.0f;
  float* m_buffer = nullptr;
  int32_t m_delay_length = 0;
  int32_t m_position = 0;
  int32_t m_pan_counter = 0;
  float m_wet = 0.0f;
  int32_t m_direction = 1;
  int32_t m_pan_step = 1;
  float m_b0 = 0.0f, m_b1 = 0.0f, m_b2 = 0.0f, m_a1 = 0.0f, m_a2 = 0.0f;
  float m_cos = 0.0f, m_alpha = 0.0f, m_a0 = 0.0f;
  float m_cutoff_value = 0.0f, m_resonance_value = 0.0f;
  float m_x1 = 0.0f, m_x2 = 0.0f;
  float m_y1 = 0.0f, m_y2 = 0.0f;
  float m_y0 = 0.0f;

  // The line's capacity C, kept apart from m_delay_length so that lengths and positions can be
  // bounded to the line. The line holds C + 1 samples: "Reverse" at L = C turns at position C.
  int32_t m_capacity = 0;
};

}  // namespace quillmoor
