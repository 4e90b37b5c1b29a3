#include "cli/render_job.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "cli/filter_response.h"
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

// The first block start at or after `frame`: where a change scheduled for `frame` lands.
int64_t BlockStartAt(int64_t frame, int64_t block) {
  return (frame + block - 1) / block * block;
}

// A renderer with the job's settings from the first block on and its changes scheduled.
std::unique_ptr<host::Renderer> OpenRenderer(const host::ModuleExports& module,
                                             const RenderJob& job, const Timeline& timeline,
                                             int sample_rate) {
  host::Renderer::Setup setup;
  setup.sample_rate = sample_rate;
  setup.block_size = job.block_size;
  auto renderer = host::Renderer::Create(module, setup);
  for (const Setting& setting : job.settings) Apply(setting, *renderer);
  for (const Timeline::Entry& entry : timeline.entries) {
    Schedule(entry.change->setting, entry.frame, *renderer);
  }
  return renderer;
}

// The job's dry level block by block: its setting, then each change from its block start on.
class DryLevel {
 public:
  DryLevel(const RenderJob& job, const Timeline& timeline) {
    for (const Setting& setting : job.settings) {
      if (setting.kind == SettingKind::kDry) m_level = static_cast<float>(setting.value);
    }
    for (const Timeline::Entry& entry : timeline.entries) {
      if (entry.change->setting.kind == SettingKind::kDry) {
        m_changes.push_back({entry.block_start, static_cast<float>(entry.change->setting.value)});
      }
    }
  }
  // The level of the block that starts at `frame`; blocks come in order.
  float At(int64_t frame) {
    while (m_next < m_changes.size() && m_changes[m_next].first <= frame) {
      m_level = m_changes[m_next++].second;
    }
    return m_level;
  }

 private:
  float m_level = 0.0f;
  std::vector<std::pair<int64_t, float>> m_changes;  // block start, level
  size_t m_next = 0;
};

// The picture's subtitle, the filter's settings over the render and the marks of the timed
// changes, each at the start of the block where it takes effect.
void DescribeTimeline(const Timeline& timeline, const host::Renderer& renderer, Plot& plot) {
  const double rate = renderer.GetSetup().sample_rate;
  const int32_t cutoff_pin = renderer.FindPin(FindPinOption("cutoff")->pin_label);
  const int32_t resonance_pin = renderer.FindPin(FindPinOption("resonance")->pin_label);
  float cutoff = cutoff_pin >= 0 ? renderer.Value(cutoff_pin) : 1.0f;
  float resonance = resonance_pin >= 0 ? renderer.Value(resonance_pin) : 0.0f;
  plot.filters.push_back({0.0, cutoff, resonance});

  for (const Timeline::Entry& entry : timeline.entries) {
    const Setting& setting = entry.change->setting;
    const double at = static_cast<double>(entry.block_start) / rate;
    const std::string label = setting.Assignment();
    if (!plot.markers.empty() && plot.markers.back().seconds == at) {
      plot.markers.back().label += ", " + label;
    } else {
      plot.markers.push_back({at, label});
    }
    if (setting.kind != SettingKind::kPin) continue;
    const int32_t pin = setting.option->control->pin;
    if (pin != kCutoff && pin != kResonance) continue;
    (pin == kCutoff ? cutoff : resonance) = static_cast<float>(setting.value);
    if (plot.filters.back().from_seconds == at) {
      plot.filters.back() = {at, cutoff, resonance};
    } else {
      plot.filters.push_back({at, cutoff, resonance});
    }
  }
}

// The picture of a render of `frames` frames, its folder checked before anything is rendered.
std::optional<Plot> PlanPicture(const RenderTarget& target, const Timeline& timeline,
                                const host::Renderer& renderer, const InputSource& input,
                                int64_t frames, const std::string& values) {
  if (target.plot_path.empty()) return std::nullopt;
  if (frames < 0) {
    throw UsageError{"--plot: " + input.name +
                     " is a stream, whose length is known only at its end; write it to a file "
                     "and render that"};
  }
  { TempFile probe(target.plot_path); }
  std::optional<Plot> plot;
  plot.emplace(frames, input.sample_rate);
  plot->title = target.title;
  std::ostringstream subtitle;
  subtitle << values << "  tempo=" << renderer.Tempo() << " BPM, " << input.sample_rate
           << " Hz, block " << renderer.GetSetup().block_size;
  plot->subtitle = subtitle.str();
  DescribeTimeline(timeline, renderer, *plot);
  return plot;
}

// A change lands at the first block start at or after its time; one whose block would start
// at or after the end never takes effect.
void NameUnappliedChanges(const RenderJob& job, int64_t frames, double rate,
                          std::vector<std::string>& warnings) {
  const int64_t block = job.block_size;
  for (const TimedSetting& change : job.changes) {
    const int64_t frame = FrameAt(change.seconds, rate);
    const int64_t start = BlockStartAt(frame, block);
    if (start < frames) continue;
    const std::string end = SecondsText(static_cast<double>(frames) / rate) + " s";
    const std::string why = frame < frames ? "the first block at or after it would start at " +
                                                 SecondsText(static_cast<double>(start) / rate) +
                                                 " s (block size " + std::to_string(block) +
                                                 "), and the render ends at " + end
                                           : "the render ends at " + end;
    warnings.push_back(change.Describe() + " never takes effect: " + why);
  }
}

// Progress of one render on standard error: a percentage, or seconds for a stream.
class Progress {
 public:
  Progress(bool shown, const std::string& name, int64_t frames, double rate)
      : m_shown(shown), m_name(name), m_frames(frames), m_rate(rate) {}
  ~Progress() {
    if (m_last >= 0) std::fprintf(stderr, "\n");
  }
  void Show(int64_t done) {
    if (!m_shown) return;
    const int shown = m_frames > 0 ? static_cast<int>(100 * done / m_frames)
                                   : static_cast<int>(static_cast<double>(done) / m_rate);
    if (shown == m_last) return;
    if (m_frames > 0) {
      std::fprintf(stderr, "\rrendering %s: %3d %%", m_name.c_str(), shown);
    } else {
      std::fprintf(stderr, "\rrendering %s: %d s", m_name.c_str(), shown);
    }
    std::fflush(stderr);
    m_last = shown;
  }

 private:
  bool m_shown;
  std::string m_name;
  int64_t m_frames;
  double m_rate;
  int m_last = -1;
};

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

// The first frame of a block at which either output is NaN or infinite, or -1.
int64_t FirstNonFinite(const float* left, const float* right, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    if (!std::isfinite(left[i]) || !std::isfinite(right[i])) return i;
  }
  return -1;
}

// Refuses a render whose outputs turned NaN or infinite from a finite input: the echoes grew
// past what a float holds. Names when, and the settings of the loop then.
[[noreturn]] void RefuseRunaway(const host::Renderer& renderer, int64_t frame) {
  const double rate = renderer.GetSetup().sample_rate;
  const auto value = [&renderer](const char* name) {
    const int32_t pin = renderer.FindPin(FindPinOption(name)->pin_label);
    return pin >= 0 ? renderer.Value(pin) : 0.0f;
  };
  const LoopGain loop =
      PeakLoopGain(value("volume"), value("feedback"), value("cutoff"), value("resonance"), rate);
  char text[320];
  std::snprintf(text, sizeof text,
                "the module's output becomes NaN or infinite at %.6g s (frame %lld): the echoes "
                "grow without bound at %s, a gain of %.3g per pass at %.0f Hz (below 1 they die "
                "away; lower --feedback, --volume or --resonance, or --allow-nonfinite writes "
                "the file anyway)",
                static_cast<double>(frame) / rate, static_cast<long long>(frame),
                DescribeValues(renderer, {"feedback", "volume", "cutoff", "resonance"}).c_str(),
                loop.gain, loop.frequency);
  throw UsageError{text};
}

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

Timeline TimelineOf(const RenderJob& job, double sample_rate) {
  Timeline timeline;
  for (const TimedSetting& change : job.changes) {
    const int64_t frame = FrameAt(change.seconds, sample_rate);
    timeline.entries.push_back({frame, BlockStartAt(frame, job.block_size), &change});
  }
  std::stable_sort(timeline.entries.begin(), timeline.entries.end(),
                   [](const Timeline::Entry& a, const Timeline::Entry& b) {
                     return a.block_start < b.block_start;
                   });
  return timeline;
}

RenderResult RunRender(const host::ModuleExports& module, const RenderJob& job,
                       const RenderTarget& target, InputSource& input) {
  const Timeline timeline = TimelineOf(job, input.sample_rate);
  auto renderer = OpenRenderer(module, job, timeline, input.sample_rate);

  RenderResult result;
  result.values = DescribeValues(*renderer);
  result.tempo = renderer->Tempo();
  const auto tail = static_cast<int64_t>(std::llround(job.tail_seconds * input.sample_rate));
  const int64_t expected = input.frames >= 0 ? input.frames + tail : -1;

  // Everything that can refuse does so before the render: the picture's folder too.
  std::optional<Plot> plot =
      PlanPicture(target, timeline, *renderer, input, expected, result.values);
  const int rate = input.sample_rate;
  const OutputFormat format =
      ChooseOutputFormat(target.outputs.at(0).path, job.format, rate, job.container);
  result.format = format.Describe();
  std::vector<std::unique_ptr<AudioWriter>> writers;
  for (const RenderOutput& output : target.outputs) {
    writers.push_back(std::make_unique<AudioWriter>(output.path, rate, format));
  }

  Progress progress(target.progress && (expected < 0 || expected > kProgressAfterSeconds * rate),
                    target.outputs[0].path, expected, input.sample_rate);
  DryLevel job_dry(job, timeline);
  const int64_t block = job.block_size;
  const auto block_size = static_cast<size_t>(block);
  std::vector<float> in(block_size), left(block_size), right(block_size);
  std::vector<float> mix_left(block_size), mix_right(block_size);
  NonFiniteInput bad;
  bool input_done = false;
  int64_t input_frames = 0;
  int64_t done = 0;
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
    const int64_t start = done;
    done += count;
    // Once the input shows a sample it will be refused for, the rest is only read and counted.
    if (bad.count > 0 && !job.allow_nonfinite) continue;

    renderer->RenderBlock(in.data(), static_cast<int32_t>(count), left.data(), right.data());
    if (!job.allow_nonfinite) {
      const int64_t runaway = FirstNonFinite(left.data(), right.data(), count);
      if (runaway >= 0) RefuseRunaway(*renderer, start + runaway);
    }
    const float level = job_dry.At(start);
    for (size_t k = 0; k < writers.size(); ++k) {
      const float dry = target.outputs[k].dry.value_or(level);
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
    progress.Show(done);
    if (target.advanced) target.advanced(static_cast<double>(count) / input.sample_rate);
  }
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
  result.sample_rate = rate;
  NameUnappliedChanges(job, done, input.sample_rate, result.warnings);

  std::unique_ptr<TempFile> picture;
  if (plot) picture = plot->Draw(target.plot_path);
  for (size_t k = 0; k < writers.size(); ++k) {
    writers[k]->Commit();
    DescribeSamples(*writers[k], format, target.outputs[k].path, result.warnings);
  }
  if (picture) picture->Commit();
  return result;
}

std::string InputName(const std::string& path) {
  return path == "-" ? "the standard input" : "'" + path + "'";
}

RenderResult RenderFile(const host::ModuleExports& module, const RenderJob& job,
                        const std::string& path, RenderTarget target) {
  AudioReader reader(path, job.channel);
  if (target.title.empty()) {
    const auto slash = path.find_last_of('/');
    target.title = "quillmoor render " + (path == "-" ? std::string("standard input")
                                          : slash == std::string::npos ? path
                                                                       : path.substr(slash + 1));
  }
  InputSource source;
  source.name = InputName(path);
  source.sample_rate = reader.SampleRate();
  source.frames = reader.Frames();
  source.read = [&reader](float* samples, int64_t count) { return reader.Read(samples, count); };
  RenderResult result = RunRender(module, job, target, source);
  if (const int64_t promised = reader.TruncatedFrom(); promised >= 0) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "%s ends early: its header promises %.3f s, the file holds %.3f s",
                  source.name.c_str(), static_cast<double>(promised) / reader.SampleRate(),
                  static_cast<double>(result.input_frames) / reader.SampleRate());
    result.warnings.insert(result.warnings.begin(), text);
  }
  return result;
}

}  // namespace quillmoor::cli
