// The effect as the browser's audio thread drives it: a C interface over one live instance,
// called from JavaScript (the worklet processor) on the wasm memory.
//
// Threads: quillmoor_create and quillmoor_destroy run when a node is made and released; every
// other entry runs on the audio thread, between quanta or for one quantum, and allocates,
// releases and waits for nothing. No C++ exception leaves an entry.
//
// Values are in front-end units, as the pin table gives them: a control in host units (the
// pin's sample value times 10), a list as its item index, the dry level as a gain, the tempo in
// beats per minute.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "effect/exports.h"
#include "effect/module.h"
#include "effect/pin_table.h"
#include "host/dry_mix.h"
#include "host/filter_design.h"
#include "host/host.h"
#include "host/renderer.h"

namespace {

using quillmoor::ControlKind;
using quillmoor::kPinTable;

// One instance of the effect linked into the wasm, hosted through the host stand-in the way
// the LV2 plugin hosts it: settings are taken over at the start of the next run, a list whose
// item changed gets its new item and then a pin-status event.
class WebEffect {
 public:
  static std::unique_ptr<WebEffect> Create(double rate, int32_t max_block) {
    if (!(max_block > 0)) return nullptr;
    std::unique_ptr<WebEffect> effect(new WebEffect(rate, max_block));
    auto& module = *effect->m_instance;
    if (!module.Valid()) return nullptr;
    module.SetSampleRate(static_cast<float>(rate));
    module.SetBlockSize(max_block);
    module.PreparePins(1);
    if (static_cast<int32_t>(module.Pins().size()) != quillmoor::kPinCount) return nullptr;
    module.Open();
    for (int32_t pin = 0; pin < quillmoor::kPinCount; ++pin) {
      effect->m_values[pin] = static_cast<float>(quillmoor::DefaultOf(kPinTable[pin]));
      if (kPinTable[pin].kind == ControlKind::kList) {
        effect->m_items[pin] = static_cast<int16_t>(quillmoor::ItemCount(kPinTable[pin]));
      }
    }
    return effect;
  }

  float* Input() { return m_input.data(); }
  float* Left() { return m_left.data(); }
  float* Right() { return m_right.data(); }

  void SetControl(int32_t pin, float value) noexcept {
    if (pin < 0 || pin >= quillmoor::kPinCount) return;
    const ControlKind kind = kPinTable[pin].kind;
    if (kind != ControlKind::kControl && kind != ControlKind::kList) return;
    m_values[pin] = value;
    m_pending = true;
  }
  void SetNote(int32_t item) noexcept {
    m_note = item;
    m_pending = true;
  }
  void SetDry(float dry) noexcept { m_dry = dry; }
  void SetTempo(double bpm) noexcept { m_instance->SetTempo(bpm); }

  void Run(int32_t count) noexcept {
    if (count <= 0 || count > m_max_block) return;
    auto& module = *m_instance;
    if (m_pending || !m_applied) Apply();
    module.ConnectAudio(quillmoor::kInput, m_input.data());
    module.ConnectAudio(quillmoor::kOutLeft, m_left.data());
    module.ConnectAudio(quillmoor::kOutRight, m_right.data());
    module.ProcessAsWritten(0, count);
    m_has_run = true;
    if (m_dry != 0.0f) {
      quillmoor::host::MixDry(m_dry, m_input.data(), m_left.data(), m_right.data(),
                              static_cast<size_t>(count));
    }
  }

  double DelaySeconds() const noexcept {
    const auto* effect = static_cast<const quillmoor::Module*>(
        static_cast<SEModule_base*>(m_instance->Record()->object));
    return effect->DelayLength() / m_rate;
  }
  int32_t Recoveries() const noexcept { return 0; }

  // Starts from silence: the module is opened again, which clears its line.
  void Reset() noexcept {
    m_instance->Open();
    m_has_run = false;
    m_applied = false;
  }

 private:
  WebEffect(double rate, int32_t max_block)
      : m_library(quillmoor::host::ModuleLibrary::Bind({&getModuleProperties, &makeModule})),
        m_instance(std::make_unique<quillmoor::host::Instance>(m_library.Exports(), 0, 1, true,
                                                               quillmoor::host::RequestLog::kOff)),
        m_rate(rate),
        m_max_block(max_block),
        m_input(static_cast<size_t>(max_block)),
        m_left(static_cast<size_t>(max_block)),
        m_right(static_cast<size_t>(max_block)) {}

  // The settings into the module before a run. The first run after an open starts the patch
  // there; later list changes are changes, announced by a pin-status event.
  void Apply() noexcept {
    auto& module = *m_instance;
    if (!m_applied) module.WritePinVariables();
    for (int32_t pin = 0; pin < quillmoor::kPinCount; ++pin) {
      if (kPinTable[pin].kind != ControlKind::kList) continue;
      const int16_t item = ItemIndex(m_values[pin], m_items[pin]);
      if (item == module.List(pin) && m_applied) continue;
      module.WriteList(pin, item);
      if (m_has_run && m_applied) module.SendPinStatus(pin, quillmoor::host::kSettingChangedStatus);
    }
    const int16_t note =
        ItemIndex(static_cast<float>(m_note), quillmoor::ItemCount(quillmoor::kNoteValue));
    for (int32_t pin = 0; pin < quillmoor::kPinCount; ++pin) {
      if (kPinTable[pin].kind != ControlKind::kControl) continue;
      float sample = quillmoor::host::SampleFromHostValue(m_values[pin]);
      if (pin == quillmoor::kDelayTime) {
        sample = quillmoor::DelayTimeSample(sample, module.List(quillmoor::kTimeMode), note);
      }
      module.Buffer(pin)[0] = sample;
    }
    m_pending = false;
    m_applied = true;
  }

  // A list value as an item index: rounded to the nearest item and held to the list.
  static int16_t ItemIndex(float value, int32_t items) noexcept {
    if (!(value > 0.0f)) return 0;
    if (value >= static_cast<float>(items - 1)) return static_cast<int16_t>(items - 1);
    return static_cast<int16_t>(value + 0.5f);
  }

  quillmoor::host::ModuleLibrary m_library;
  std::unique_ptr<quillmoor::host::Instance> m_instance;
  double m_rate;
  int32_t m_max_block;
  std::vector<float> m_input, m_left, m_right;
  float m_values[quillmoor::kPinCount] = {};
  int16_t m_items[quillmoor::kPinCount] = {};
  int32_t m_note = 0;
  float m_dry = 0.0f;
  bool m_pending = true, m_applied = false, m_has_run = false;
};

WebEffect* From(void* handle) {
  return static_cast<WebEffect*>(handle);
}

}  // namespace

extern "C" {

// A new instance at `rate` frames per second running quanta of at most `max_block` frames, or
// null when it cannot be made.
EMSCRIPTEN_KEEPALIVE void* quillmoor_create(double rate, int32_t max_block) {
  try {
    return WebEffect::Create(rate, max_block).release();
  } catch (...) {
    return nullptr;
  }
}
EMSCRIPTEN_KEEPALIVE void quillmoor_destroy(void* handle) {
  delete From(handle);
}

// The instance's buffers of `max_block` samples: the input to fill before a run, and the two
// outputs a run writes.
EMSCRIPTEN_KEEPALIVE float* quillmoor_input(void* handle) {
  return From(handle)->Input();
}
EMSCRIPTEN_KEEPALIVE float* quillmoor_left(void* handle) {
  return From(handle)->Left();
}
EMSCRIPTEN_KEEPALIVE float* quillmoor_right(void* handle) {
  return From(handle)->Right();
}

EMSCRIPTEN_KEEPALIVE void quillmoor_set_control(void* handle, int32_t pin, float value) {
  From(handle)->SetControl(pin, value);
}
EMSCRIPTEN_KEEPALIVE void quillmoor_set_note(void* handle, int32_t item) {
  From(handle)->SetNote(item);
}
EMSCRIPTEN_KEEPALIVE void quillmoor_set_dry(void* handle, float dry) {
  From(handle)->SetDry(dry);
}
EMSCRIPTEN_KEEPALIVE void quillmoor_set_tempo(void* handle, double bpm) {
  From(handle)->SetTempo(bpm);
}
EMSCRIPTEN_KEEPALIVE void quillmoor_run(void* handle, int32_t count) {
  From(handle)->Run(count);
}
EMSCRIPTEN_KEEPALIVE double quillmoor_delay_seconds(void* handle) {
  return From(handle)->DelaySeconds();
}
EMSCRIPTEN_KEEPALIVE int32_t quillmoor_recoveries(void* handle) {
  return From(handle)->Recoveries();
}
EMSCRIPTEN_KEEPALIVE void quillmoor_reset(void* handle) {
  From(handle)->Reset();
}

// The feedback low-pass for "Cutoff" and "Resonance" in host units, at `rate`: its gain at
// `hz`, and its corner in hertz.
EMSCRIPTEN_KEEPALIVE double quillmoor_filter_gain(float cutoff, float resonance, double rate,
                                                  double hz) {
  namespace host = quillmoor::host;
  const host::LowPass filter =
      host::DesignLowPass(host::SampleFromHostValue(cutoff), host::SampleFromHostValue(resonance));
  return host::Magnitude(filter, 2.0 * 3.141592653589793 * hz / rate);
}
EMSCRIPTEN_KEEPALIVE double quillmoor_filter_corner(float cutoff, double rate) {
  namespace host = quillmoor::host;
  const float held = host::HeldFilterControl(host::SampleFromHostValue(cutoff));
  return quillmoor::CornerAngle(held) * rate / (2.0 * 3.141592653589793);
}

}  // extern "C"
