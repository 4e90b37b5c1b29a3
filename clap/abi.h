// The CLAP binary interface the plugin is written on: the C headers (1.1), found through the
// include path that clap/CMakeLists.txt sets, and the tail extension, which those headers do not
// carry, declared here as the interface defines it.
//
// The headers are included as <clap/...>; this folder holds no file of the same name as one of
// theirs, so the search finds theirs.
#pragma once

#include <clap/entry.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/latency.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/plugin-factory.h>
#include <clap/plugin.h>

extern "C" {

// How many frames of output the plugin goes on producing after its input falls silent.
static CLAP_CONSTEXPR const char CLAP_EXT_TAIL[] = "clap.tail";

typedef struct clap_plugin_tail {
  // The tail in frames; UINT32_MAX for an infinite one.
  // [main-thread, audio-thread]
  uint32_t(CLAP_ABI* get)(const clap_plugin_t* plugin);
} clap_plugin_tail_t;

}  // extern "C"
