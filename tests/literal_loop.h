// The literal loop: a plain transcription of the delay's block routine (block parameters, then
// the sample loop) on a plain struct of the engine state. It tests the delay type and mode at
// every sample and advances a "Normal" position with the remainder of a division, exactly as
// the behaviour reads. It is the second implementation of the differential test, which holds
// the module's routine to the same bits, and the benchmark's yardstick.
#pragma once

#include <cstdint>
#include <vector>

namespace quillmoor::reference {

inline constexpr int32_t kNoteValues = 19;

// The engine state, as the module keeps it.
struct LiteralState {
  float sample_rate = 0.0f;
  int32_t capacity = 0;     // C: the longest delay length
  std::vector<float> line;  // C + 1 samples; empty when the line could not be had
  float note_divisor[kNoteValues] = {};
  float pan = 0.0f;
  int32_t delay_length = 0;
  int32_t position = 0;
  int32_t pan_counter = 0;
  float wet = 0.0f;
  int32_t direction = 1;
  int32_t pan_step = 1;
  float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float cos = 0, alpha = 0, a0 = 0;
  float cutoff_value = 0, resonance_value = 0;
  float x1 = 0, x2 = 0;
  float y1 = 0, y2 = 0;
  float y0 = 0;
};

// The pin variables of one block, as the host writes them.
struct LiteralPins {
  float* input = nullptr;
  float* delay_time = nullptr;
  float* feedback = nullptr;
  float* cutoff = nullptr;
  float* resonance = nullptr;
  float* volume = nullptr;
  float* overdrive = nullptr;
  int16_t delay_type = 0;
  int16_t delay_mode = 0;
  int16_t time_mode = 0;
  float* out_left = nullptr;
  float* out_right = nullptr;
};

// Open at the host's sample rate: a cleared line of C + 1 samples and the engine reset.
void LiteralOpen(LiteralState& state, float host_sample_rate);
// A status change of the "Delay Mode" pin.
void LiteralModeChange(LiteralState& state);
// One block. `time_info` is the host's answer to the time request (may be null); the tempo is
// the 64-bit float at byte 32.
void LiteralBlock(LiteralState& state, const LiteralPins& pins, const void* time_info,
                  int32_t start, int32_t count);
// The sample loop alone, with the delay length and coefficients already in `state`.
void LiteralSampleLoop(LiteralState& state, const LiteralPins& pins, int32_t start, int32_t count);

}  // namespace quillmoor::reference
