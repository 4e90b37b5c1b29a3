#include "cli/render_job.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "cli/plot.h"
#include "host/renderer.h"

namespace quillmoor::cli {

namespace {

// Progress on standard error for renders longer than this many seconds of audio.
constexpr double kProgressAfterSeconds = 2.0;

std::string SecondsText(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

// The filter's settings over the render and the marks of the timed changes, each at the start
// of the block where it takes effect.
void DescribeTimeline(const RenderJob& job, const host::Renderer& renderer, Plot& plot) {
  const float rate = renderer.GetSetup().sample_rate;
  const int64_t block = renderer.GetSetup().block_size;
  const int32_t cutoff_pin = renderer.FindPin(FindPinOption("cutoff")->pin_label);
  const int32_t resonance_pin = renderer.FindPin(FindPinOption("resonance")->pin_label);
  float cutoff = cutoff_pin >= 0 ? renderer.Value(cutoff_pin) : 1.0f;
  float resonance = resonance_pin >= 0 ? renderer.Value(resonance_pin) : 0.0f;
  plot.filters.push_back({0.0, cutoff, resonance});

  std::vector<TimedChange> changes = job.settings.changes;
  std::stable_sort(changes.begin(), changes.end(), [](const TimedChange& a, const TimedChange& b) {
    return a.seconds < b.seconds;
  });
  for (const TimedChange& change : changes) {
    const int64_t frame = FrameAt(change.seconds, rate);
    const int64_t start = (frame + block - 1) / block * block;
    const double at = static_cast<double>(start) / rate;
    const std::string label = change.name + "=" + change.value;
    if (!plot.markers.empty() && plot.markers.back().seconds == at) {
      plot.markers.back().label += ", " + label;
    } else {
      plot.markers.push_back({at, label});
    }
    if (change.name != "cutoff" && change.name != "resonance") continue;
    const float value = ResolveValue(renderer, *FindPinOption(change.name), change.value, "--at");
    (change.name == "cutoff" ? cutoff : resonance) = value;
    if (plot.filters.back().from_seconds == at) {
      plot.filters.back() = {at, cutoff, resonance};
    } else {
      plot.filters.push_back({at, cutoff, resonance});
    }
  }
}

}  // namespace

host::ModuleLibrary LoadModule(const std::string& path) {
  std::string error;
  auto library = host::ModuleLibrary::Load(path, &error);
  if (!library) throw UsageError{error};
  return std::move(*library);
}

RenderResult RunRender(const host::ModuleExports& module, const RenderJob& job,
                       InputSource& input) {
  host::Renderer::Setup setup;
  setup.sample_rate = input.sample_rate;
  setup.block_size = job.settings.block_size;
  setup.tempo = kDefaultTempo;
  std::string error;
  auto renderer = host::Renderer::Create(module, setup, &error);
  if (!renderer) throw UsageError{error};
  ApplySettings(job.settings, *renderer);

  RenderResult result;
  result.values = DescribeValues(*renderer);
  const auto tail = static_cast<int64_t>(std::llround(job.tail_seconds * input.sample_rate));
  const int64_t total = input.frames + tail;
  result.frames = total;

  WavWriter writer(job.output_path, static_cast<int>(input.sample_rate), job.format);
  std::optional<Plot> plot;
  if (!job.plot_path.empty()) {
    plot.emplace(total, input.sample_rate);
    plot->title = job.title;
    std::ostringstream subtitle;
    subtitle << result.values << "  tempo=" << renderer->Tempo() << " BPM, " << input.sample_rate
             << " Hz, block " << setup.block_size;
    plot->subtitle = subtitle.str();
    DescribeTimeline(job, *renderer, *plot);
  }

  const bool progress = job.progress && total > kProgressAfterSeconds * input.sample_rate;
  const auto block = static_cast<size_t>(setup.block_size);
  std::vector<float> in(block), left(block), right(block);
  bool input_done = false;
  int last_percent = -1;
  for (int64_t done = 0; done < total;) {
    const auto count = static_cast<int32_t>(std::min<int64_t>(setup.block_size, total - done));
    int64_t got = 0;
    // Read the whole block, or until the input ends; silence after it.
    while (!input_done && got < count) {
      const int64_t n = input.read(in.data() + got, count - got);
      if (n <= 0) input_done = true;
      got += std::max<int64_t>(n, 0);
    }
    std::fill(in.begin() + got, in.begin() + count, 0.0f);
    renderer->RenderBlock(in.data(), count, left.data(), right.data());
    writer.Write(left.data(), right.data(), count);
    if (plot) plot->Add(in.data(), left.data(), right.data(), count);
    done += count;
    if (progress) {
      const auto percent = static_cast<int>(100 * done / total);
      if (percent != last_percent) {
        std::fprintf(stderr, "\rrendering %s: %3d %%", job.output_path.c_str(), percent);
        std::fflush(stderr);
        last_percent = percent;
      }
    }
  }
  if (progress) std::fprintf(stderr, "\n");
  const int64_t at_end = renderer->Position();
  for (const TimedChange& change : job.settings.changes) {
    if (FrameAt(change.seconds, input.sample_rate) >= at_end) {
      std::fprintf(stderr, "quillmoor: warning: --at %s %s=%s comes after the end (%s s)\n",
                   SecondsText(change.seconds).c_str(), change.name.c_str(), change.value.c_str(),
                   SecondsText(static_cast<double>(at_end) / input.sample_rate).c_str());
    }
  }

  std::unique_ptr<TempFile> picture;
  if (plot) picture = plot->Draw(job.plot_path);
  writer.Commit();
  if (picture) picture->Commit();
  result.clipped = writer.Clipped();
  result.peak = writer.Peak();
  return result;
}

}  // namespace quillmoor::cli
