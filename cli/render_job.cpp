#include "cli/render_job.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "cli/plot.h"
#include "host/dry_mix.h"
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

std::string ChangeText(const TimedChange& change) {
  return "--at " + SecondsText(change.seconds) + " " + change.name + "=" + change.value;
}

// The first block start at or after `frame`: where a change scheduled for `frame` lands.
int64_t BlockStartAt(int64_t frame, int64_t block) {
  return (frame + block - 1) / block * block;
}

// The filter's settings over the render and the marks of the timed changes, each at the start
// of the block where it takes effect.
void DescribeTimeline(const RenderJob& job, const host::Renderer& renderer, Plot& plot) {
  const double rate = renderer.GetSetup().sample_rate;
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
    const int64_t start = BlockStartAt(FrameAt(change.seconds, rate), block);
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

// Counts the NaN and infinite samples of the input and where the first one is.
struct NonFiniteInput {
  int64_t count = 0;
  int64_t first = -1;
  void Scan(const float* samples, int64_t n, int64_t position) {
    for (int64_t i = 0; i < n; ++i) {
      if (std::isfinite(samples[i])) continue;
      if (first < 0) first = position + i;
      ++count;
    }
  }
};

std::string Decibels(double peak) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f dBFS", 20.0 * std::log10(peak));
  return text;
}

// What a finished file's samples need a user to know.
void DescribeSamples(const AudioWriter& writer, const OutputFormat& format, const std::string& path,
                     std::vector<std::string>& warnings) {
  const bool pcm = format.samples == SampleFormat::kPcm16 || format.samples == SampleFormat::kPcm24;
  const std::string count = std::to_string(writer.OverFullScale());
  if (writer.OverFullScale() > 0 && pcm) {
    warnings.push_back(path + ": " + count + " samples clipped at full scale (peak " +
                       Decibels(writer.Peak()) + ")");
  } else if (writer.OverFullScale() > 0) {
    warnings.push_back(path + ": " + count + " samples above full scale (peak " +
                       Decibels(writer.Peak()) +
                       "); the file keeps them, but a player or a conversion to PCM clips them");
  }
  if (writer.NonFinite() > 0) {
    warnings.push_back(path + ": " + std::to_string(writer.NonFinite()) +
                       " samples are NaN or infinite" + (pcm ? " (written as 0)" : ""));
  }
}

}  // namespace

host::ModuleLibrary LoadModule(const std::string& path) {
  return host::ModuleLibrary::Load(path);
}

RenderResult RunRender(const host::ModuleExports& module, const RenderJob& job,
                       InputSource& input) {
  host::Renderer::Setup setup;
  setup.sample_rate = input.sample_rate;
  setup.block_size = job.settings.block_size;
  setup.tempo = kDefaultTempo;
  auto renderer = host::Renderer::Create(module, setup);
  ApplySettings(job.settings, *renderer);

  RenderResult result;
  result.values = DescribeValues(*renderer);
  const auto tail = static_cast<int64_t>(std::llround(job.tail_seconds * input.sample_rate));
  const int64_t expected = input.frames >= 0 ? input.frames + tail : -1;

  // Everything that can refuse does so before the render: the picture's folder too.
  std::optional<Plot> plot;
  if (!job.plot_path.empty()) {
    if (expected < 0) {
      throw UsageError{"--plot: " + input.name +
                       " is a stream, whose length is known only at its end; write it to a file "
                       "and render that"};
    }
    { TempFile probe(job.plot_path); }
    plot.emplace(expected, input.sample_rate);
    plot->title = job.title;
    std::ostringstream subtitle;
    subtitle << result.values << "  tempo=" << renderer->Tempo() << " BPM, " << input.sample_rate
             << " Hz, block " << setup.block_size;
    plot->subtitle = subtitle.str();
    DescribeTimeline(job, *renderer, *plot);
  }
  const int rate = input.sample_rate;
  const OutputFormat format =
      ChooseOutputFormat(job.outputs.at(0).path, job.format, rate, job.container);
  result.format = format.Describe();
  std::vector<std::unique_ptr<AudioWriter>> writers;
  for (const RenderOutput& output : job.outputs) {
    writers.push_back(std::make_unique<AudioWriter>(output.path, rate, format));
  }

  const bool progress = job.progress && (expected < 0 || expected > kProgressAfterSeconds * rate);
  const int64_t block = setup.block_size;
  const auto block_size = static_cast<size_t>(block);
  std::vector<float> in(block_size), left(block_size), right(block_size);
  std::vector<float> mix_left(block_size), mix_right(block_size);
  NonFiniteInput bad;
  bool input_done = false;
  int64_t input_frames = 0;
  int64_t done = 0;
  int last_shown = -1;
  for (;;) {
    // The whole block, or until the input ends; silence after it.
    int64_t got = 0;
    while (!input_done && got < block) {
      const int64_t n = input.read(in.data() + got, block - got);
      if (n <= 0) input_done = true;
      got += std::max<int64_t>(n, 0);
    }
    bad.Scan(in.data(), got, input_frames);
    input_frames += got;
    const int64_t count = std::min(block, input_done ? input_frames + tail - done : block);
    if (count <= 0) break;
    std::fill(in.begin() + got, in.begin() + count, 0.0f);
    done += count;
    // Once the input shows a sample it will be refused for, the rest is only read and counted.
    if (bad.count > 0 && !job.allow_nonfinite) continue;

    renderer->RenderBlock(in.data(), static_cast<int32_t>(count), left.data(), right.data());
    for (size_t k = 0; k < writers.size(); ++k) {
      const float dry = job.outputs[k].dry;
      if (dry == 0.0f) {
        writers[k]->Write(left.data(), right.data(), count);
        continue;
      }
      std::copy_n(left.begin(), count, mix_left.begin());
      std::copy_n(right.begin(), count, mix_right.begin());
      host::MixDry(dry, in.data(), mix_left.data(), mix_right.data(), static_cast<size_t>(count));
      writers[k]->Write(mix_left.data(), mix_right.data(), count);
    }
    if (plot) plot->Add(in.data(), left.data(), right.data(), count);
    if (progress) {
      const int shown =
          expected > 0 ? static_cast<int>(100 * done / expected) : static_cast<int>(done / rate);
      if (shown != last_shown) {
        if (expected > 0) {
          std::fprintf(stderr, "\rrendering %s: %3d %%", job.outputs[0].path.c_str(), shown);
        } else {
          std::fprintf(stderr, "\rrendering %s: %d s", job.outputs[0].path.c_str(), shown);
        }
        std::fflush(stderr);
        last_shown = shown;
      }
    }
  }
  if (progress) std::fprintf(stderr, "\n");
  if (bad.count > 0 && !job.allow_nonfinite) {
    char at[64];
    std::snprintf(at, sizeof at, "%.6g s (frame %lld)",
                  static_cast<double>(bad.first) / input.sample_rate,
                  static_cast<long long>(bad.first));
    throw UsageError{input.name + " holds " + std::to_string(bad.count) +
                     " NaN or infinite sample" + (bad.count == 1 ? "" : "s") + ", the first at " +
                     at +
                     "; the delay line would repeat it for ever (--allow-nonfinite renders "
                     "it anyway)"};
  }
  result.frames = done;
  result.input_frames = input_frames;

  // A change lands at the first block start at or after its time; one whose block would start
  // at or after the end never takes effect.
  for (const TimedChange& change : job.settings.changes) {
    const int64_t start = BlockStartAt(FrameAt(change.seconds, input.sample_rate), block);
    if (start < done) continue;
    const std::string end = SecondsText(static_cast<double>(done) / rate) + " s";
    const std::string why = FrameAt(change.seconds, input.sample_rate) < done
                                ? "the first block at or after it would start at " +
                                      SecondsText(static_cast<double>(start) / rate) +
                                      " s (block size " + std::to_string(block) +
                                      "), and the render ends at " + end
                                : "the render ends at " + end;
    result.warnings.push_back(ChangeText(change) + " never takes effect: " + why);
  }

  std::unique_ptr<TempFile> picture;
  if (plot) picture = plot->Draw(job.plot_path);
  for (size_t k = 0; k < writers.size(); ++k) {
    writers[k]->Commit();
    DescribeSamples(*writers[k], format, job.outputs[k].path, result.warnings);
  }
  if (picture) picture->Commit();
  return result;
}

}  // namespace quillmoor::cli
