// One render from an input to stereo audio files (and optionally a picture), shared by the
// render and demo commands. A render is described first, as a typed job in which every option
// is already read and checked; rendering it can then fail only on the files and the module.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/audio_file.h"
#include "cli/controls.h"
#include "host/host.h"

namespace quillmoor::cli {

// Loads a module library; throws host::Error with the loader's one-line reason.
host::ModuleLibrary LoadModule(const std::string& path);

// What to render, the same for every file of a batch: the settings from the first block on,
// the timed changes, and how the render runs.
struct RenderJob {
  std::vector<Setting> settings;      // in order; a later one of the same name wins
  std::vector<TimedSetting> changes;  // in the order given
  int32_t block_size = host::kDefaultBlockSize;
  double tail_seconds = 0.0;
  int channel = 0;               // the input channel, 1 = the first; 0: the mean of all
  std::string format;            // --format; empty: the best the container holds
  std::string container;         // --type; empty: from the output's name
  bool allow_nonfinite = false;  // render NaN or infinite samples, in or out
};

// The job's changes at one sample rate: each at the block start where it takes effect, in the
// order the renderer applies them (by frame; changes at one frame in the order given).
struct Timeline {
  struct Entry {
    int64_t frame;        // the frame at the change's time
    int64_t block_start;  // the first block start at or after it: where it lands
    const TimedSetting* change;
  };
  std::vector<Entry> entries;
};
Timeline TimelineOf(const RenderJob& job, double sample_rate);

// Where one input is read from.
struct InputSource {
  std::string name;  // for messages: the file name
  int sample_rate = host::kDefaultSampleRate;
  int64_t frames = -1;  // -1: not known before the end (a stream)
  // Fills up to `count` samples; returns how many (0 at the end).
  std::function<int64_t(float* samples, int64_t count)> read;
};

// One file written from the render: the module's outputs with the dry level times the input
// added to each.
struct RenderOutput {
  std::string path;
  // The level: this one throughout, or, when empty, the job's (its "dry" settings and changes;
  // 0 when it names none).
  std::optional<float> dry;
};

// Where one render goes.
struct RenderTarget {
  std::vector<RenderOutput> outputs;  // at least one
  std::string plot_path;              // empty: no picture
  std::string title;                  // the picture's title
  bool progress = false;              // show this render's progress on standard error
  // Called after each block with its length in seconds (a batch's progress); may be empty.
  std::function<void(double seconds)> advanced;
};

struct RenderResult {
  int64_t frames = 0;        // of each output
  int64_t input_frames = 0;  // read from the input
  int sample_rate = 0;       // of the input and the outputs
  std::string values;        // the starting settings, "time=1 feedback=5 ..."
  double tempo = 0.0;        // the starting tempo
  std::string format;        // "WAV, 32-bit float"
  // What a user should know about a render that succeeded, one line each.
  std::vector<std::string> warnings;
};

// Renders the whole input (until it ends, whatever its header said) plus the tail; the outputs
// (and picture) appear only when complete. Throws UsageError, leaving no file.
RenderResult RunRender(const host::ModuleExports& module, const RenderJob& job,
                       const RenderTarget& target, InputSource& input);

// Renders the audio file at `path` ("-": standard input) as RunRender does, with a warning when
// the file holds less than its header promised. An empty title names the file.
RenderResult RenderFile(const host::ModuleExports& module, const RenderJob& job,
                        const std::string& path, RenderTarget target);

// How the messages name an input: "'in.wav'", or "the standard input".
std::string InputName(const std::string& path);

}  // namespace quillmoor::cli
