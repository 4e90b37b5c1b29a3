// quillmoor render IN OUT: an audio file through the module into a stereo WAV.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/audio_file.h"
#include "cli/commands.h"
#include "cli/controls.h"
#include "cli/render_job.h"
#include "cli/temp_file.h"
#include "host/host.h"

namespace quillmoor::cli {

namespace {

struct RenderArguments {
  std::string input, output, module, plot;
  int channel = 0;
  std::string format;  // empty: the best the output's container holds
  bool force = false;
  bool allow_nonfinite = false;
  std::map<std::string, std::string> values;
  double tempo = 0.0;
  int block_size = 256;
  double tail = 3.0;
  std::vector<std::pair<std::string, std::string>> at;
};

}  // namespace

std::string NoteValueHelp() {
  static const char* const kNotes[] = {
      "whole",         "half",         "quarter",      "eighth",          "sixteenth",
      "32nd",          "64th",         "half triplet", "quarter triplet", "eighth triplet",
      "16th triplet",  "32nd triplet", "64th triplet", "dotted half",     "dotted quarter",
      "dotted eighth", "dotted 16th",  "dotted 32nd",  "dotted 64th"};
  std::string out =
      "In the bpm time mode --time picks a note value of the tempo in 19 steps of 10/18; the "
      "middle of each step:\n";
  for (int k = 0; k < 19; ++k) {
    char line[64];
    const double middle = k == 18 ? 10.0 : (k + 0.5) * 10.0 / 18.0;
    std::snprintf(line, sizeof line, "  --time %-5.2f %-16s%s", middle, kNotes[k],
                  k % 2 == 1 || k == 18 ? "\n" : "");
    out += line;
  }
  return out;
}

Command AddRenderCommand(CLI::App& app) {
  auto args = std::make_shared<RenderArguments>();
  CLI::App* render = app.add_subcommand(
      "render",
      "Render an audio file through the module: one channel (or the mix) into \"Input\", "
      "\"Out Left\" and \"Out Right\" into a stereo WAV at the input's sample rate");
  render->add_option("IN", args->input, "Input audio file (any format libsndfile reads)")
      ->required();
  render
      ->add_option("OUT", args->output,
                   "Output file, replaced only once complete. Its extension picks the container, "
                   "one that libsndfile writes: .wav (RF64 past 4 GiB), .flac, .aiff, .ogg, "
                   ".w64, .rf64 and more")
      ->required();
  render
      ->add_option("--channel", args->channel,
                   "Input channel to use, 1 = the first (default: the mean of all channels)")
      ->check(CLI::Range(1, 1 << 16));
  render
      ->add_option("--format", args->format,
                   "Output samples, where the container holds them: float (32-bit float), pcm16 "
                   "or pcm24 (rounded to nearest without dither; clipped samples are reported). "
                   "Default: float, else the deepest PCM the container holds (24-bit in FLAC); "
                   "Ogg holds Vorbis")
      ->check(CLI::IsMember({"float", "pcm16", "pcm24"}));

  for (const PinOption& option : PinOptions()) {
    render
        ->add_option_function<std::string>(
            std::string("--") + option.name,
            [args, name = std::string(option.name)](const std::string& v) {
              args->values[name] = v;
            },
            option.help)
        ->type_name(option.list ? "ITEM" : "VALUE");
  }
  render
      ->add_option("--tempo", args->tempo,
                   "The host's tempo in BPM, 1 to 1000 (default: 120); used by --time-mode bpm")
      ->check(CLI::Range(kTempoMin, kTempoMax));
  render
      ->add_option("--block-size", args->block_size,
                   "Samples per block, 1 to 8192 (default: 256); controls change between blocks")
      ->check(CLI::Range(1, 8192));
  render
      ->add_option("--tail", args->tail,
                   "Seconds of silence rendered after the input so the echoes ring out, 0 to "
                   "3600 (default: 3); 0 keeps the input's length")
      ->check(CLI::Range(0.0, 3600.0));
  render->add_option("--module", args->module,
                     "Module library to load (default: " + host::DefaultModulePath() + ")");
  render->add_option("--plot", args->plot,
                     "Also draw a PNG: input and outputs over time, and the feedback filter's "
                     "magnitude response");
  render
      ->add_option("--at", args->at,
                   "Change a setting from the first block that starts at or after SECONDS "
                   "(repeatable). NAME: an option name above without the dashes, or tempo; "
                   "VALUE as for that option")
      ->type_name("SECONDS NAME=VALUE");
  render->footer(
      "Controls take host units, the pin's sample value times 10 (--time 2.5 is 2.5 s). "
      "When --at changes a list setting, the module gets the new item and then a pin-status event "
      "(status 1) for that pin, as a host sends on a setting change.\n\n" +
      NoteValueHelp() +
      "\nExamples:\n"
      "  quillmoor render in.wav out.wav --time 0.375 --feedback 6 --delay-mode ping-pong\n"
      "  quillmoor render in.flac out.wav --time-mode bpm --time 8.6 --tempo 96 --plot out.png\n"
      "  quillmoor render in.wav out.wav --at 2 cutoff=3 --at 4 delay-mode=panner\n");

  render->add_flag("--force", args->force,
                   "Write the output even when it is the input file itself (replacing it)");
  render->add_flag("--allow-nonfinite", args->allow_nonfinite,
                   "Render an input that holds NaN or infinite samples (refused otherwise: the "
                   "delay line repeats them for ever)");

  return [args]() {
    if (!args->force && SameFile(args->input, args->output)) {
      throw UsageError{"'" + args->output +
                       "' is the input itself; writing it would replace the input (give "
                       "another output name, or --force)"};
    }
    RenderJob job;
    job.settings.values = args->values;
    if (args->tempo > 0.0) job.settings.tempo = args->tempo;
    job.settings.block_size = args->block_size;
    for (const auto& [seconds, assignment] : args->at) {
      job.settings.changes.push_back(ParseChange(seconds, assignment));
    }
    job.tail_seconds = args->tail;
    job.format = args->format;
    job.outputs = {{args->output, 0.0f}};
    job.plot_path = args->plot;
    job.progress = isatty(STDERR_FILENO) != 0;
    job.allow_nonfinite = args->allow_nonfinite;

    AudioReader reader(args->input, args->channel);
    const auto slash = args->input.find_last_of('/');
    const std::string name = args->input == "-"           ? "standard input"
                             : slash == std::string::npos ? args->input
                                                          : args->input.substr(slash + 1);
    job.title = "quillmoor render " + name;
    InputSource source;
    source.name = args->input == "-" ? "the standard input" : "'" + args->input + "'";
    source.sample_rate = static_cast<float>(reader.SampleRate());
    source.frames = reader.Frames();
    source.read = [&reader](float* samples, int64_t count) { return reader.Read(samples, count); };

    const host::ModuleLibrary library =
        LoadModule(args->module.empty() ? host::DefaultModulePath() : args->module);
    RenderResult result = RunRender(library.Exports(), job, source);
    if (const int64_t promised = reader.TruncatedFrom(); promised >= 0) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "%s ends early: its header promises %.3f s, the file holds %.3f s",
                    source.name.c_str(), static_cast<double>(promised) / reader.SampleRate(),
                    static_cast<double>(result.input_frames) / reader.SampleRate());
      result.warnings.insert(result.warnings.begin(), text);
    }

    std::printf("wrote %s: stereo, %d Hz, %.3f s, %s\n", args->output.c_str(), reader.SampleRate(),
                static_cast<double>(result.frames) / reader.SampleRate(), result.format.c_str());
    if (!args->plot.empty()) std::printf("wrote %s\n", args->plot.c_str());
    for (const std::string& warning : result.warnings) {
      std::fprintf(stderr, "quillmoor render: warning: %s\n", warning.c_str());
    }
    return 0;
  };
}

}  // namespace quillmoor::cli
