// The delay as a live front end runs it (the LV2 plugin, the browser's audio node): one module
// instance hosted through the stand-in, with the guards a live signal path needs and the module
// itself does not have.
//
// - A non-finite input sample enters the module as 0 (and reaches the dry mix as 0).
// - Every control is held to its front-end range before it reaches the module; a NaN gives the
//   control's default; a value inside the range reaches the module unchanged, bit for bit.
// - Runaway recovery: after each block, if the module's output or the history its loop carries
//   is non-finite or beyond kCeiling, the line and the filter's history are cleared, the
//   block's delayed signal is replaced by silence, and the count of recoveries goes up.
//
// For finite input and values inside the ranges the outputs are the module's own bits.
//
// Threads, as LV2 names them: Create, Reset and the destructor run in the instantiation class;
// the setters and Run in the audio class. Nothing in the audio class allocates, releases, locks
// or waits. No exception leaves any member.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "effect/pin_table.h"
#include "frontend_facts/sample_rates.h"
#include "host/host.h"
#include "host/renderer.h"

namespace quillmoor {
class Module;
}

namespace quillmoor::realtime {

// The live front ends' "Dry": the command's level, defaulting to unity. A live delay usually
// sits on a track's insert, where a Dry of 0 would silence the track's own signal; a send takes
// 0 (the LV2 preset "Wet only (for a send)"). The command's --dry keeps 0, the module's own
// output.
constexpr ControlInfo LiveDry() {
  ControlInfo row = kDryLevel;
  row.default_text = "1";
  return row;
}
inline constexpr ControlInfo kLiveDry = LiveDry();
static_assert(pin_table_checks::Consistent(kLiveDry));

// The readouts a live front end reports: LiveEffect::DelaySeconds and LiveEffect::Recoveries.
inline constexpr ControlInfo kLiveDelay = {
    .kind = ControlKind::kControlOut,
    .label = "Delay",
    .symbol = "delay",
    .maximum = 10.0,
    .unit = "s",
    .default_text = "0",
    .description =
        "The delay in use, in seconds: D.Time as the module bounds it, or the note "
        "value at the host's tempo; updated once per run"};
inline constexpr ControlInfo kLiveRecoveries = {
    .kind = ControlKind::kControlOut,
    .label = "Recoveries",
    .symbol = "recoveries",
    .maximum = 1000000.0,
    .default_text = "0",
    .description =
        "How often the echoes ran away (grew beyond any audible level, or to "
        "infinity) and the plugin silenced them to carry on",
    .integer = true};
static_assert(pin_table_checks::Consistent(kLiveDelay) &&
              pin_table_checks::Consistent(kLiveRecoveries));

// Whether the module's pins, as listed through opcode 6, are the pin table's.
bool PinsMatchTable(const std::vector<host::PinInfo>& pins);

class LiveEffect {
 public:
  // Rates the live front ends accept (frontend_facts/sample_rates.h).
  static constexpr double kMinSampleRate = kLiveMinSampleRate;
  static constexpr double kMaxSampleRate = kLiveMaxSampleRate;
  static bool RateSupported(double rate) noexcept;

  // The level beyond which an output sample, or a value of the loop's history, counts as a
  // runaway: 2^20, about +120 dB above full scale. Music in a floating-point mix stays within a
  // few tens of dB of full scale, and echoes that die away never exceed their input by more than
  // the loop's gain allows; a loop whose gain exceeds 1 grows exponentially, so it passes this
  // level within moments of leaving the musical range, long before the float range runs out.
  // A power of two, so the comparison is exact.
  static constexpr float kCeiling = 0x1p20f;

  // The status delivered on a list pin whose value changed, before the block, as the modular
  // host (and the command) does when a user switches a list. On "Delay Mode" it
  // re-synchronises the routing.
  static constexpr int32_t kListChangedStatus = host::kSettingChangedStatus;

  // Instantiation class: creates the module instance at the rate, tells it the largest block
  // (`max_block`, which only informs it) and opens it, which allocates the line. Null if the
  // rate is not supported, the module cannot be made, its pins are not the pin table's, its
  // line cannot be allocated, or memory runs out. Every control starts at its default; the log
  // of the module's requests is kept only for tests that read it.
  static std::unique_ptr<LiveEffect> Create(double sample_rate, int32_t max_block,
                                            host::RequestLog log = host::RequestLog::kOff);
  ~LiveEffect();
  LiveEffect(const LiveEffect&) = delete;
  LiveEffect& operator=(const LiveEffect&) = delete;

  // Audio class. Values in the front ends' units: a control pin's value in host units within the
  // pin table's range, a list pin's item index, the note by item index of kNoteValue, the dry
  // level (kLiveDry), the tempo in beats per minute. Each is held as described above (lists:
  // the nearest item; the tempo: not finite or not positive means none, and above kTempoMax
  // (frontend_facts/tempo.h) is kTempoMax, as the command's range has it) and takes effect at the
  // next Run. A list whose item changed gets kListChangedStatus before that Run's first block
  // (not before the first Run after Create or Reset, where the settings are where the patch
  // starts). A pin that is not a control or list is ignored.
  void SetControl(int32_t pin, float value) noexcept;
  void SetNote(float item) noexcept;
  void SetDry(float dry) noexcept;
  void SetTempo(double bpm) noexcept;

  // Audio class: `count` frames of `in` into `left` and `right` (the delayed signal plus the
  // input at the dry level). `in` may alias `left` or `right`. A run of 0 frames takes over the
  // settings and updates DelaySeconds, touching no buffer. How a run is cut into runs does not
  // change the output while the settings stay.
  void Run(const float* in, float* left, float* right, uint32_t count) noexcept;

  // Audio class: silences the echoes by clearing the line and the filter's history, as a
  // recovery does (the settings, the line's position and the routing's phase stay).
  void Silence() noexcept;

  // The delay length the module last ran with, in seconds (the "Delay" readout).
  float DelaySeconds() const noexcept;
  // Runaway recoveries since Create.
  uint32_t Recoveries() const noexcept { return m_recoveries; }

  // Instantiation class: starts the effect from silence, with the settings kept, if it has run
  // since it was opened (a newly opened module replaces the used one; if that cannot be made,
  // the running one carries on).
  void Reset() noexcept;

  // For tests: the hosted instance and its request log.
  const host::Instance& Module() const { return *m_instance; }
  void ClearRequests() noexcept { m_instance->ClearRequests(); }

 private:
  // Frames of one block of the module: the guarded copy of the input holds this many.
  static constexpr uint32_t kBlockFrames = 1024;

  LiveEffect(double sample_rate, int32_t max_block, host::RequestLog log);
  std::unique_ptr<host::Instance> OpenModule() const;
  quillmoor::Module& Effect() const;
  void Apply() noexcept;
  void Block(const float* in, float* left, float* right, uint32_t count) noexcept;

  double m_sample_rate;
  int32_t m_max_block;
  host::RequestLog m_log;
  host::ModuleLibrary m_library;
  std::unique_ptr<host::Instance> m_instance;
  std::vector<float> m_input;  // the guarded input of a block

  // The settings, held, in front-end units; taken over by the next Run when m_changed.
  std::array<float, kPinCount> m_values{};
  std::array<int16_t, kPinCount> m_items{};  // item counts of the list pins, 0 for the others
  int16_t m_note = 0;
  float m_dry = 0.0f;
  double m_tempo = 0.0;
  bool m_changed = true;
  // False until a run has written every pin variable and taken over the settings, after
  // Create and after each Reset.
  bool m_applied = false;
  bool m_has_run = false;
  uint32_t m_recoveries = 0;
};

}  // namespace quillmoor::realtime
