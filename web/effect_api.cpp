// The effect as the browser's audio thread drives it: a C interface over one live instance,
// called from JavaScript (the worklet processor) on the wasm memory.
//
// Threads: every entry runs on the audio thread (the processor's constructor, its messages and
// its quanta). quillmoor_create, quillmoor_reset and quillmoor_destroy allocate or release and
// are called only from a processor's construction and its messages, outside any quantum; every
// other entry allocates, releases and waits for nothing. No C++ exception leaves an entry.
//
// Values are in front-end units, as the pin table gives them: a control in host units (the
// pin's sample value times 10), a list as its item index, the dry level as a gain, the tempo in
// beats per minute. The live front end holds each to its range and keeps the module safe from
// non-finite input and runaway feedback.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "host/filter_design.h"
#include "host/renderer.h"
#include "realtime/live_effect.h"

namespace {

namespace host = quillmoor::host;
using quillmoor::realtime::LiveEffect;

// One live instance of the effect and the buffers JavaScript fills and reads: the live front
// end carries the guards (non-finite input, held controls, runaway recovery).
struct WebEffect {
  std::unique_ptr<LiveEffect> effect;
  std::vector<float> input, left, right;
  // The readouts as of the last run, for JavaScript to read from a view of the memory without
  // a call of its own: the delay in use in seconds and the recovery count (exact in a double).
  double readouts[2] = {};

  void Read() noexcept {
    readouts[0] = effect->DelaySeconds();
    readouts[1] = effect->Recoveries();
  }
};

WebEffect* From(void* handle) {
  return static_cast<WebEffect*>(handle);
}

}  // namespace

extern "C" {

// A new instance at `rate` frames per second running quanta of at most `max_block` frames, or
// null when it cannot be made.
EMSCRIPTEN_KEEPALIVE void* quillmoor_create(double rate, int32_t max_block) {
  if (!(max_block > 0)) return nullptr;
  try {
    auto web = std::make_unique<WebEffect>();
    web->effect = LiveEffect::Create(rate, max_block);
    if (web->effect == nullptr) return nullptr;
    const auto frames = static_cast<size_t>(max_block);
    web->input.assign(frames, 0.0f);
    web->left.assign(frames, 0.0f);
    web->right.assign(frames, 0.0f);
    web->Read();
    return web.release();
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
  return From(handle)->input.data();
}
EMSCRIPTEN_KEEPALIVE float* quillmoor_left(void* handle) {
  return From(handle)->left.data();
}
EMSCRIPTEN_KEEPALIVE float* quillmoor_right(void* handle) {
  return From(handle)->right.data();
}

EMSCRIPTEN_KEEPALIVE void quillmoor_set_control(void* handle, int32_t pin, float value) {
  From(handle)->effect->SetControl(pin, value);
}
EMSCRIPTEN_KEEPALIVE void quillmoor_set_note(void* handle, float item) {
  From(handle)->effect->SetNote(item);
}
EMSCRIPTEN_KEEPALIVE void quillmoor_set_dry(void* handle, float dry) {
  From(handle)->effect->SetDry(dry);
}
EMSCRIPTEN_KEEPALIVE void quillmoor_set_tempo(void* handle, double bpm) {
  From(handle)->effect->SetTempo(bpm);
}
// The instance's two readouts (see WebEffect::readouts), updated by every call of
// quillmoor_run.
EMSCRIPTEN_KEEPALIVE double* quillmoor_readouts(void* handle) {
  return From(handle)->readouts;
}
// Runs `count` frames (at most `max_block`) from the input buffer into the output buffers, then
// updates the readouts; a count of 0 (or out of range) only updates them.
EMSCRIPTEN_KEEPALIVE void quillmoor_run(void* handle, int32_t count) {
  WebEffect& web = *From(handle);
  if (count > 0 && static_cast<size_t>(count) <= web.input.size()) {
    web.effect->Run(web.input.data(), web.left.data(), web.right.data(),
                    static_cast<uint32_t>(count));
  }
  web.Read();
}
EMSCRIPTEN_KEEPALIVE void quillmoor_reset(void* handle) {
  From(handle)->effect->Reset();
}

// The feedback low-pass for "Cutoff" and "Resonance" in host units, at `rate`: its gain at
// `hz`, and its corner in hertz.
EMSCRIPTEN_KEEPALIVE double quillmoor_filter_gain(float cutoff, float resonance, double rate,
                                                  double hz) {
  const host::LowPass filter =
      host::DesignLowPass(host::SampleFromHostValue(cutoff), host::SampleFromHostValue(resonance));
  return host::MagnitudeAt(filter, hz, rate);
}
EMSCRIPTEN_KEEPALIVE double quillmoor_filter_corner(float cutoff, double rate) {
  return host::CornerHertz(host::SampleFromHostValue(cutoff), rate);
}

}  // extern "C"
