// One CLAP plugin instance: the CLAP glue around the live front end (realtime/live_effect.h),
// with the parameters, state, tail and block cutting that every plugin format shares (plugin/).
//
// Ports: one main input of one channel (mono), one main output of two (stereo), 32-bit samples.
// Extensions: audio-ports, params (with flush, read-only readouts and texts both ways), state,
// latency (0) and tail. The host's tempo comes from its transport, at the block's start and from
// transport events inside it; parameter changes and tempo changes inside a block cut it at their
// frames.
//
// Threads, as CLAP names them, are written on every call. The parameter values are atomics that
// either thread may read: the audio thread writes those it receives as events and the readouts;
// the main thread writes them when it loads a state (while active it then flags them for the
// audio thread to take over) or receives a flush while inactive. Nothing on the audio thread
// allocates, releases, locks or waits; no exception leaves any call.
#pragma once

#include "clap/abi.h"

namespace quillmoor::clap {

// The plugin's description for the factory.
extern const clap_plugin_descriptor_t kDescriptor;

// [main-thread] A new instance for `host` (not null), or null when memory runs out.
const clap_plugin_t* CreateInstance(const clap_host_t* host);

}  // namespace quillmoor::clap
