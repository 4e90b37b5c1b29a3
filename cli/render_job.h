// One render from an input to stereo audio files (and optionally a picture), shared by the
// render and demo commands.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/audio_file.h"
#include "cli/controls.h"
#include "host/host.h"

namespace quillmoor::cli {

// Loads a module library; throws host::Error with the loader's one-line reason.
host::ModuleLibrary LoadModule(const std::string& path);

struct InputSource {
  std::string name;  // for messages: the file name
  int sample_rate = 44100;
  int64_t frames = -1;  // -1: not known before the end (a stream)
  // Fills up to `count` samples; returns how many (0 at the end).
  std::function<int64_t(float* samples, int64_t count)> read;
};

// One file written from the render: the module's outputs with `dry` times the input added to
// each (0: the outputs alone).
struct RenderOutput {
  std::string path;
  float dry = 0.0f;
};

struct RenderJob {
  RenderSettings settings;
  double tail_seconds = 0.0;
  std::string format;                 // --format; empty: the best the container holds
  std::string container;              // --type; empty: from the output's name
  std::vector<RenderOutput> outputs;  // at least one
  std::string plot_path;              // empty: no picture
  std::string title;                  // the picture's title
  bool progress = false;              // show progress on standard error
  bool allow_nonfinite = false;       // render an input that holds NaN or infinite samples
};

struct RenderResult {
  int64_t frames = 0;        // of each output
  int64_t input_frames = 0;  // read from the input
  std::string values;        // the starting settings, "time=1 feedback=5 ..."
  std::string format;        // "WAV, 32-bit float"
  // What a user should know about a render that succeeded, one line each.
  std::vector<std::string> warnings;
};

// Renders the whole input (until it ends, whatever its header said) plus the tail; the outputs
// (and picture) appear only when complete. Throws UsageError, leaving no file.
RenderResult RunRender(const host::ModuleExports& module, const RenderJob& job, InputSource& input);

}  // namespace quillmoor::cli
