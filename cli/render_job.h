// One render from an input to a stereo WAV (and optionally its picture), shared by the render
// and demo commands.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cli/audio_file.h"
#include "cli/controls.h"
#include "host/host.h"

namespace quillmoor::cli {

// Loads a module library; throws UsageError with the loader's one-line reason.
host::ModuleLibrary LoadModule(const std::string& path);

struct InputSource {
  float sample_rate = 44100.0f;
  int64_t frames = 0;
  // Fills up to `count` samples; returns how many (0 at the end).
  std::function<int64_t(float* samples, int64_t count)> read;
};

struct RenderJob {
  RenderSettings settings;
  double tail_seconds = 0.0;
  SampleFormat format = SampleFormat::Float;
  std::string output_path;
  std::string plot_path;  // empty: no picture
  std::string title;      // the picture's title
  bool progress = false;  // show progress on standard error
};

struct RenderResult {
  int64_t frames = 0;
  int64_t clipped = 0;
  double peak = 0.0;
  std::string values;  // the starting settings, "time=1 feedback=5 ..."
};

// Renders the whole input plus the tail; the output (and picture) appear only when complete.
// Throws UsageError.
RenderResult RunRender(const host::ModuleExports& module, const RenderJob& job, InputSource& input);

}  // namespace quillmoor::cli
