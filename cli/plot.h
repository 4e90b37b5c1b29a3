// Pictures of a render: the input and both outputs over time, one above the other, and the
// magnitude response of the feedback low-pass for the settings used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/temp_file.h"

typedef struct _cairo cairo_t;

namespace quillmoor::cli {

class Plot {
 public:
  // `frames`: the length of the render, known before it starts.
  Plot(int64_t frames, float sample_rate);

  // Adds the next `count` frames of the three signals (summarised per picture column).
  void Add(const float* input, const float* left, const float* right, int64_t count);

  std::string title;
  std::string subtitle;
  // The filter's settings (sample values), each from a time on.
  struct FilterSetting {
    double from_seconds;
    float cutoff;
    float resonance;
  };
  std::vector<FilterSetting> filters;
  // Setting changes marked on the time axes.
  struct Marker {
    double seconds;
    std::string label;
  };
  std::vector<Marker> markers;

  // Draws the picture as PNG into a temporary file beside `path`; the caller commits it.
  std::unique_ptr<TempFile> Draw(const std::string& path) const;  // throws UsageError

  static constexpr int kColumns = 1100;

 private:
  struct Trace {
    std::vector<float> low, high;
    double peak = 0.0;
  };
  // The three waveform panels, one above the other, and the filter's panel below them.
  void DrawWaveforms(cairo_t* cr) const;
  void DrawResponse(cairo_t* cr) const;

  int64_t m_frames;
  float m_sample_rate;
  int64_t m_added = 0;
  Trace m_traces[3];
};

}  // namespace quillmoor::cli
