// Renders audio through one module instance the way a host runs a patch: one audio input, two
// audio outputs, every other audio input a control held at one value per block, list settings,
// the tempo, and setting changes applied between blocks.
//
// Units: control values here are pin sample values. A host shows its controls in its own units,
// the sample value times 10; the pins' default texts are written in those units.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace quillmoor::host {

// The host shows a control's sample value times 10.
inline constexpr double kHostUnitsPerSample = 10.0;
// A control's sample value from its value in host units as a host holds it, a 32-bit float (an
// LV2 port, a preset, a host's control): every front end converts typed values with this.
float SampleFromHostValue(float host_value);
double HostUnitsFromSample(float sample);

// What a render runs at unless told otherwise: a common sample rate, a common block size and a
// common tempo. Every front end's defaults and help texts name these.
inline constexpr int32_t kDefaultSampleRate = 44100;
inline constexpr int32_t kDefaultBlockSize = 256;
inline constexpr double kDefaultTempo = 120.0;

// The status a host sends for a list pin whose setting changed between blocks.
inline constexpr int32_t kSettingChangedStatus = 1;

class Renderer {
 public:
  struct Setup {
    int32_t sample_rate = kDefaultSampleRate;  // the module gets it as a float
    int32_t block_size = kDefaultBlockSize;
    double tempo = kDefaultTempo;
    RequestLog log = RequestLog::kOff;  // kKept for a test that reads the requests
  };

  // Creates and opens one instance (sample rate, block size, pin list, open) with every pin at
  // the value of its default text. Throws Error naming the problem.
  static std::unique_ptr<Renderer> Create(const ModuleExports& exports, const Setup& setup);

  const std::vector<PinInfo>& Pins() const { return m_instance->Pins(); }
  // Index of the pin with this label, or -1.
  int32_t FindPin(std::string_view label) const;
  int32_t InputPin() const { return m_input_pin; }
  int32_t LeftPin() const { return m_left_pin; }
  int32_t RightPin() const { return m_right_pin; }
  const Setup& GetSetup() const { return m_setup; }

  // The value a pin gets from its default text: the sample value for an audio pin, the item
  // index for a list pin.
  float DefaultValue(int32_t pin) const;
  // The value a control or list pin holds now (what the next block gets).
  float Value(int32_t pin) const { return m_values.at(static_cast<size_t>(pin)); }
  double Tempo() const { return m_tempo; }

  // Set a control's sample value or a list's item index from the next block on.
  void Set(int32_t pin, float value);
  void SetTempo(double bpm) { m_tempo = bpm; }
  // The item of the front ends' "Note" (kNoteValue): above 0, in the BPM time mode, the block's
  // "D.Time" is that note value's (DelayTimeSample), whatever "D.Time" is set to.
  void SetNote(int32_t item) { m_note = item; }
  int32_t Note() const { return m_note; }
  // The same, from the first block that starts at or after `frame`.
  void ScheduleSet(int64_t frame, int32_t pin, float value);
  void ScheduleTempo(int64_t frame, double bpm);
  void ScheduleNote(int64_t frame, int32_t item);

  // Renders one block of `count` frames, 0 < count <= block size. `input` may be null
  // (silence). Before the block: due scheduled changes are applied, every control buffer is
  // filled with its value, and each list pin whose item changed since the previous block gets a
  // pin-status event (kSettingChangedStatus) after its new item is written.
  void RenderBlock(const float* input, int32_t count, float* left, float* right);
  // Renders `frames` frames block by block: `input` holds `input_frames` samples (silence after
  // them); `left` and `right` receive `frames` samples each.
  void Render(const float* input, int64_t input_frames, int64_t frames, float* left, float* right);
  // Frames rendered so far.
  int64_t Position() const { return m_position; }

  Instance& GetInstance() { return *m_instance; }

 private:
  struct Change {
    int64_t frame;
    int32_t pin;  // kTempoChange, kNoteChange or a pin
    double value;
  };
  static constexpr int32_t kTempoChange = -1, kNoteChange = -2;
  Renderer() = default;
  void Schedule(const Change& change);
  void ApplyDueChanges();

  Setup m_setup;
  std::unique_ptr<Instance> m_instance;
  int32_t m_input_pin = -1, m_left_pin = -1, m_right_pin = -1;
  std::vector<int32_t> m_controls;  // audio inputs other than the audio input
  std::vector<int32_t> m_lists;
  std::vector<float> m_defaults;
  std::vector<float> m_values;
  std::vector<int16_t> m_lists_seen;  // list items as of the last block the module ran
  double m_tempo = kDefaultTempo;
  int32_t m_note = 0;
  int32_t m_delay_time_pin = -1, m_time_mode_pin = -1;
  std::vector<Change> m_changes;  // sorted by frame, then by order of scheduling
  size_t m_next_change = 0;
  int64_t m_position = 0;
};

}  // namespace quillmoor::host
