// Quillmoor: a delay with a resonant low-pass filter in its feedback path, an optional overdrive,
// three output routings, normal or reverse playback and delay times in seconds or note values.
#pragma once

#include <cstdint>

#include "effect/pin_table.h"
#include "se_sdk2/semodule_base.h"

class Module : public SEModule_base {
 public:
  static constexpr int32_t kPinCount = quillmoor::kPinCount;
  static constexpr int32_t kNoteValues = 19;

  // The bounds of the sample rate the line is sized from: the capacity 10 x rate stays at
  // least one sample, and the line's byte size stays within 32 bits.
  static constexpr float kMinSampleRate = 0.1f;
  static constexpr float kMaxSampleRate = 53687088.0f;
  static constexpr float kFallbackSampleRate = 44100.0f;

  Module(HostCallback callback, void* host_handle) noexcept;
  ~Module() override;

  void OnPinStatusChange(SEPin* pin) noexcept override;
  void Open() noexcept override;
  bool GetPinProperties(int32_t index, PinProperties* properties) noexcept override;

  // The block process routine: block parameters, then the sample loop.
  void ProcessBlock(int32_t start, int32_t count) noexcept;

  // Blocks run the fused multiply-add variant of the sample loop where the processor has it,
  // the baseline loop elsewhere; both give the same bits. Tests switch to the baseline with
  // `false` to hold it to that on any machine. Returns whether the fused variant is now used.
  // Process-wide; not for use while a block runs.
  static bool UseFusedLoops(bool wanted) noexcept;

  // The capacity C = trunc(10 x rate) for a stored sample rate, after bounding the rate.
  static float BoundedSampleRate(float host_rate) noexcept;
  static int32_t CapacityFor(float sample_rate) noexcept;

 private:
  friend struct ModuleInspector;  // tests read the engine state

  void ComputeBlockParameters(int32_t start, const TimeInfo* time_info) noexcept;
  void RunSampleLoop(int32_t start, int32_t count) noexcept;
  int32_t BoundedLength(double samples) const noexcept;

  float m_sample_rate;

  // Pin variables, written by the host before each block.
  float* m_input;
  float* m_delay_time;
  float* m_feedback;
  float* m_cutoff;
  float* m_resonance;
  float* m_volume;
  float* m_overdrive;
  int16_t m_delay_type;
  int16_t m_delay_mode;
  int16_t m_time_mode;
  float* m_out_left;
  float* m_out_right;

  // Engine state.
  float m_note_divisor[kNoteValues];
  float m_pan;
  float* m_buffer;
  int32_t m_delay_length;
  int32_t m_position;
  int32_t m_pan_counter;
  float m_wet;
  int32_t m_direction;
  int32_t m_pan_step;
  float m_b0, m_b1, m_b2, m_a1, m_a2;
  float m_cos, m_alpha, m_a0;
  float m_cutoff_value, m_resonance_value;
  float m_x1, m_x2;
  float m_y1, m_y2;
  float m_y0;

  // The line's capacity C, kept apart from m_delay_length so that lengths and positions can be
  // bounded to the line. The line holds C + 1 samples: "Reverse" at L = C turns at position C.
  int32_t m_capacity;
};
