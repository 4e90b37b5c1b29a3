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
#include "effect/sample_rates.h"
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

// The module opens without its delay line when memory runs out, and then renders silence; it
// reports its outputs' status at open only when the line is there.
void RefuseMissingLine(host::Renderer& renderer, int sample_rate) {
  if (renderer.GetInstance().pin_statuses_received > 0) return;
  const double rate = std::min<double>(sample_rate, kModuleMaxSampleRate);
  char text[200];
  std::snprintf(text, sizeof text,
                "out of memory: the module could not allocate its delay line, ten seconds at "
                "%d Hz (%.1f MB), and would render silence",
                sample_rate, (10.0 * rate + 1.0) * sizeof(float) / 1e6);
  throw UsageError{text};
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

// The input a block at a time: the whole block, or what is left before the input ends, then
// silence for the tail. Counts the input's NaN and infinite samples and where the first is.
class BlockReader {
 public:
  BlockReader(InputSource& input, int64_t block, int64_t tail)
      : m_input(input), m_block(block), m_tail(tail), m_samples(static_cast<size_t>(block)) {}

  // Reads the next block; returns its length, 0 once the tail is done too.
  int64_t Next() {
    int64_t got = 0;
    while (!m_ended && got < m_block) {
      const int64_t n = m_input.read(m_samples.data() + got, m_block - got);
      if (n <= 0) m_ended = true;
      got += std::max<int64_t>(n, 0);
    }
    for (int64_t i = 0; i < got; ++i) {
      if (std::isfinite(m_samples[static_cast<size_t>(i)])) continue;
      if (m_first_nonfinite < 0) m_first_nonfinite = m_input_frames + i;
      ++m_nonfinite;
    }
    m_input_frames += got;
    const int64_t count = std::min(m_block, m_ended ? m_input_frames + m_tail - m_done : m_block);
    if (count <= 0) return 0;
    std::fill(m_samples.begin() + got, m_samples.begin() + count, 0.0f);
    m_done += count;
    return count;
  }
  const float* Samples() const { return m_samples.data(); }
  int64_t InputFrames() const { return m_input_frames; }
  int64_t Done() const { return m_done; }

  // Refuses an input that held NaN or infinite samples.
  void RefuseNonFinite() const {
    if (m_nonfinite == 0) return;
    char at[64];
    std::snprintf(at, sizeof at, "%.6g s (frame %lld)",
                  static_cast<double>(m_first_nonfinite) / m_input.sample_rate,
                  static_cast<long long>(m_first_nonfinite));
    throw UsageError{m_input.name + " holds " + std::to_string(m_nonfinite) +
                     " NaN or infinite sample" + (m_nonfinite == 1 ? "" : "s") + ", the first at " +
                     at +
                     "; the delay line would repeat it for ever (--allow-nonfinite renders "
                     "it anyway)"};
  }
  bool HeldNonFinite() const { return m_nonfinite > 0; }

 private:
  InputSource& m_input;
  int64_t m_block, m_tail;
  std::vector<float> m_samples;
  bool m_ended = false;
  int64_t m_input_frames = 0, m_done = 0;
  int64_t m_nonfinite = 0, m_first_nonfinite = -1;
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

// The target's files, each given the module's outputs with its dry level mixed in.
class Outputs {
 public:
  Outputs(const RenderTarget& target, const OutputFormat& format, int sample_rate, size_t block)
      : m_target(target), m_format(format), m_left(block), m_right(block) {
    for (const RenderOutput& output : target.outputs) {
      m_writers.push_back(std::make_unique<AudioWriter>(output.path, sample_rate, format));
    }
  }

  // One block: `job_dry` is the job's dry level for it.
  void Write(float job_dry, const float* in, const float* left, const float* right, int64_t count) {
    for (size_t k = 0; k < m_writers.size(); ++k) {
      const float dry = m_target.outputs[k].dry.value_or(job_dry);
      if (dry == 0.0f) {
        m_writers[k]->Write(left, right, count);
        continue;
      }
      std::copy_n(left, count, m_left.begin());
      std::copy_n(right, count, m_right.begin());
      host::MixDry(dry, in, m_left.data(), m_right.data(), static_cast<size_t>(count));
      m_writers[k]->Write(m_left.data(), m_right.data(), count);
    }
  }

  // Puts every file in place; what their samples need a user to know goes to `warnings`.
  void Commit(std::vector<std::string>& warnings) {
    for (size_t k = 0; k < m_writers.size(); ++k) {
      m_writers[k]->Commit();
      DescribeSamples(*m_writers[k], m_format, m_target.outputs[k].path, warnings);
    }
  }

 private:
  const RenderTarget& m_target;
  OutputFormat m_format;
  std::vector<std::unique_ptr<AudioWriter>> m_writers;
  std::vector<float> m_left, m_right;  // a block with the dry signal mixed in
};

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
  std::stable_sort(
      timeline.entries.begin(), timeline.entries.end(),
      [](const Timeline::Entry& a, const Timeline::Entry& b) { return a.frame < b.frame; });
  return timeline;
}

RenderResult RunRender(const host::ModuleExports& module, const RenderJob& job,
                       const RenderTarget& target, InputSource& input) {
  const Timeline timeline = TimelineOf(job, input.sample_rate);
  auto renderer = OpenRenderer(module, job, timeline, input.sample_rate);
  RefuseMissingLine(*renderer, static_cast<int>(input.sample_rate));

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
  Outputs outputs(target, format, rate, static_cast<size_t>(job.block_size));

  Progress progress(target.progress && (expected < 0 || expected > kProgressAfterSeconds * rate),
                    target.outputs[0].path, expected, input.sample_rate);
  DryLevel job_dry(job, timeline);
  BlockReader reader(input, job.block_size, tail);
  std::vector<float> left(static_cast<size_t>(job.block_size));
  std::vector<float> right(left.size());
  for (int64_t count; (count = reader.Next()) > 0;) {
    const int64_t start = reader.Done() - count;
    // Once the input shows a sample it will be refused for, the rest is only read and counted.
    if (reader.HeldNonFinite() && !job.allow_nonfinite) continue;

    renderer->RenderBlock(reader.Samples(), static_cast<int32_t>(count), left.data(), right.data());
    if (!job.allow_nonfinite) {
      const int64_t runaway = FirstNonFinite(left.data(), right.data(), count);
      if (runaway >= 0) RefuseRunaway(*renderer, start + runaway);
    }
    outputs.Write(job_dry.At(start), reader.Samples(), left.data(), right.data(), count);
    if (plot) plot->Add(reader.Samples(), left.data(), right.data(), count);
    progress.Show(reader.Done());
    if (target.advanced) target.advanced(static_cast<double>(count) / input.sample_rate);
  }
  if (!job.allow_nonfinite) reader.RefuseNonFinite();
  result.frames = reader.Done();
  result.input_frames = reader.InputFrames();
  result.sample_rate = rate;
  NameUnappliedChanges(job, result.frames, input.sample_rate, result.warnings);

  std::unique_ptr<TempFile> picture;
  if (plot) picture = plot->Draw(target.plot_path);
  outputs.Commit(result.warnings);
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
  const double held = static_cast<double>(result.input_frames) / reader.SampleRate();
  if (reader.CutShort()) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "%s ends early: its last Ogg page is missing or cut short, the file holds %.3f s",
                  source.name.c_str(), held);
    result.warnings.insert(result.warnings.begin(), text);
  }
  if (const int64_t size = reader.UnsizedData(); size >= 0) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "%s: its header gives its audio a size of %lld bytes, less than a frame; read "
                  "to the end of the file instead: %.3f s",
                  source.name.c_str(), static_cast<long long>(size), held);
    result.warnings.insert(result.warnings.begin(), text);
  }
  return result;
}

}  // namespace quillmoor::cli
