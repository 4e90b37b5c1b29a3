// quillmoor render IN OUT: an audio file through the module into a stereo file.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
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

// The options as typed; numbers are read (and refused) by the command's own readers, which
// name the option and its range as the help writes it.
struct RenderArguments {
  std::string input, output, module, plot;
  std::string format;  // empty: the best the output's container holds
  std::string type;    // empty: the container named by the output's extension
  bool force = false;
  bool allow_nonfinite = false;
  std::string channel;  // empty: the mix
  std::map<std::string, std::string> values;
  std::string dry = "0";
  std::string tempo;  // empty: the default tempo
  std::string block_size = "256";
  std::string tail = "3";
  std::vector<std::pair<std::string, std::string>> at;
};

constexpr int kMaxChannel = 1 << 16;
constexpr int kMaxBlockSize = 8192;
constexpr double kMaxTail = 3600.0;

void AddFileOptions(CLI::App& render, RenderArguments& args) {
  render
      .add_option("IN", args.input,
                  "Input audio file (any format libsndfile reads), or - for standard input "
                  "(a pipe or a FIFO takes every format a file does), read until it ends "
                  "whatever its header says")
      ->required();
  render
      .add_option("OUT", args.output,
                  "Output file, replaced only once complete (a symbolic link is followed), or - "
                  "for standard output (a FIFO or a device is written as a stream too: WAV, "
                  "FLAC, Ogg, MP3, AU). Its extension (or --type) picks the container, one "
                  "that libsndfile writes: .wav (RF64 past 4 GiB), .flac, .aiff, .ogg, .mp3, "
                  ".w64, .rf64 and more")
      ->required();
  render
      .add_option("--channel", args.channel,
                  "Input channel to use, 1 = the first (default: the mean of all channels)")
      ->type_name("N");
  render
      .add_option("--format", args.format,
                  "Output samples, where the container holds them: float (32-bit float), pcm16 "
                  "or pcm24 (rounded to nearest without dither; clipped samples are reported). "
                  "Default: float, else the deepest PCM the container holds (24-bit in FLAC); "
                  "Ogg holds Vorbis")
      ->check(CLI::IsMember({"float", "pcm16", "pcm24"}))
      ->type_name("FORMAT");
  render
      .add_option("--type", args.type,
                  "Container of OUT by its extension (wav, flac, ogg, mp3, au, ...), whatever "
                  "OUT's name says; for OUT - the default is wav")
      ->type_name("TYPE");
  render.add_flag("--force", args.force,
                  "Replace an output that is the input file itself, write-protected or another "
                  "user's (a replaced file keeps its mode)");
  render.add_flag("--allow-nonfinite", args.allow_nonfinite,
                  "Render an input that holds NaN or infinite samples (refused otherwise: the "
                  "delay line repeats them for ever)");
  render.add_option("--module", args.module,
                    "Module library to load (default: " + host::DefaultModulePath() + ")");
  render
      .add_option("--plot", args.plot,
                  "Also draw a PNG: input and outputs over time, and the feedback filter's "
                  "magnitude response")
      ->type_name("FILE.png");
}

// One option per pin of the pin table that has one, then the command's own settings.
void AddSettingOptions(CLI::App& render, const std::shared_ptr<RenderArguments>& args) {
  for (const PinOption& option : PinOptions()) {
    render
        .add_option_function<std::string>(
            std::string("--") + option.name,
            [args, name = std::string(option.name)](const std::string& v) {
              args->values[name] = v;
            },
            option.help)
        ->type_name(option.list ? "ITEM" : "VALUE");
  }
  render
      .add_option("--dry", args->dry,
                  std::string(kDryLevel.description) +
                      ", 0 to 1 (default: 0); the same sum, "
                      "bit for bit, as the LV2 plugin's Dry port")
      ->type_name("LEVEL");
  std::string notes;
  for (int32_t i = 1; i < ItemCount(kNoteValue); ++i) {
    notes += (i > 1 ? "|" : "") + ItemOptionName(Item(kNoteValue, i));
  }
  render
      .add_option_function<std::string>(
          std::string("--") + kNoteValue.option,
          [args](const std::string& v) { args->values[kNoteValue.option] = v; },
          std::string(kNoteValue.description) + ": " + notes +
              " (default: from-d.time); the same D.Time, bit for bit, as the LV2 plugin's "
              "Note port")
      ->type_name("NOTE");
  render
      .add_option(
          "--tempo", args->tempo,
          "The host's tempo in BPM, 0 to 1000 (default: 120); used by --time-mode bpm. 0 is "
          "none, as from a host without a transport: bpm then falls back to seconds")
      ->type_name("BPM");
  render
      .add_option("--block-size", args->block_size,
                  "Samples per block, 1 to 8192 (default: 256); controls change between "
                  "blocks")
      ->type_name("SAMPLES");
  render
      .add_option("--tail", args->tail,
                  "Seconds of silence rendered after the input so the echoes ring out, 0 to "
                  "3600 (default: 3); 0 keeps the input's length")
      ->type_name("SECONDS");
  render
      .add_option("--at", args->at,
                  "Change a setting from the first block that starts at or after SECONDS "
                  "(repeatable). NAME: an option name above without the dashes, or tempo; "
                  "VALUE as for that option. A change that would land after the end is named "
                  "in a warning")
      ->type_name("SECONDS NAME=VALUE");
}

std::string RenderFooter() {
  return "Controls take host units, the pin's sample value times 10 (--time 2.5 is 2.5 s), read "
         "as a host holds them, into a 32-bit float, so a typed value gives the same bits here, "
         "in an LV2 host and in a preset. "
         "F.Back and Volume both scale every repeat, the first one included: either at 0 "
         "silences the outputs. Delay lengths truncate to whole samples, so some decimal times "
         "come out one sample short (--time 0.1 is 4409 samples at 44100 Hz); that is the "
         "module's arithmetic. "
         "When --at changes a list setting, the module gets the new item and then a pin-status "
         "event (status 1) for that pin, as a host sends on a setting change.\n\n" +
         NoteValueHelp() +
         "\nExamples:\n"
         "  quillmoor render in.wav out.wav --time 0.375 --feedback 6 --delay-mode ping-pong\n"
         "  quillmoor render in.flac out.flac --time-mode bpm --time 8.6 --tempo 96 --plot "
         "out.png\n"
         "  quillmoor render in.wav out.wav --dry 1 --at 2 cutoff=3 --at 4 delay-mode=panner\n"
         "  sox in.mp3 -t wav - | quillmoor render - out.wav\n";
}

// Words on the command line that no option took: CLI11 lists them in reverse, and "--foo 3"
// is an unknown option, not an unexpected 3.
void RefuseExtras(const CLI::App& render) {
  const std::vector<std::string> extras = render.remaining();
  if (extras.empty()) return;
  for (const std::string& word : extras) {
    if (word.size() > 1 && word[0] == '-') {
      throw UsageError{"unknown option " + word.substr(0, word.find('=')) +
                       " (quillmoor render --help lists them)"};
    }
  }
  throw UsageError{"unexpected argument '" + extras.front() + "' (IN and OUT are already given)"};
}

RenderJob JobFrom(const RenderArguments& args) {
  RenderJob job;
  job.settings.values = args.values;
  if (!args.tempo.empty()) job.settings.tempo = ResolveTempo(args.tempo, "--tempo");
  job.settings.block_size = ReadWhole(args.block_size, "--block-size", 1, kMaxBlockSize);
  for (const auto& [seconds, assignment] : args.at) {
    job.settings.changes.push_back(ParseChange(seconds, assignment));
  }
  job.tail_seconds = ReadNumber(args.tail, "--tail", 0.0, kMaxTail, "s");
  job.format = args.format;
  job.container = args.type;
  job.outputs = {{args.output, ReadControl(kDryLevel, args.dry, "--dry")}};
  job.plot_path = args.plot;
  job.progress = isatty(STDERR_FILENO) != 0;
  job.allow_nonfinite = args.allow_nonfinite;
  return job;
}

int RunRenderCommand(const RenderArguments& args) {
  const int channel =
      args.channel.empty() ? 0 : ReadWhole(args.channel, "--channel", 1, kMaxChannel);
  RenderJob job = JobFrom(args);
  RefuseUnsafeOutputs(args.input, args.output, args.plot, args.force);

  AudioReader reader(args.input, channel);
  const bool stdin_input = args.input == "-";
  const auto slash = args.input.find_last_of('/');
  job.title = "quillmoor render " + (stdin_input                  ? std::string("standard input")
                                     : slash == std::string::npos ? args.input
                                                                  : args.input.substr(slash + 1));
  InputSource source;
  source.name = stdin_input ? "the standard input" : "'" + args.input + "'";
  source.sample_rate = reader.SampleRate();
  source.frames = reader.Frames();
  source.read = [&reader](float* samples, int64_t count) { return reader.Read(samples, count); };

  const host::ModuleLibrary library =
      LoadModule(args.module.empty() ? host::DefaultModulePath() : args.module);
  RenderResult result = RunRender(library.Exports(), job, source);
  if (const int64_t promised = reader.TruncatedFrom(); promised >= 0) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "%s ends early: its header promises %.3f s, the file holds %.3f s",
                  source.name.c_str(), static_cast<double>(promised) / reader.SampleRate(),
                  static_cast<double>(result.input_frames) / reader.SampleRate());
    result.warnings.insert(result.warnings.begin(), text);
  }

  // Standard output carries the audio: the report goes to standard error then.
  std::FILE* report = args.output == "-" ? stderr : stdout;
  std::fprintf(report, "wrote %s: stereo, %d Hz, %.3f s, %s\n",
               args.output == "-" ? "standard output" : args.output.c_str(), reader.SampleRate(),
               static_cast<double>(result.frames) / reader.SampleRate(), result.format.c_str());
  if (!args.plot.empty()) std::fprintf(report, "wrote %s\n", args.plot.c_str());
  for (const std::string& warning : result.warnings) {
    std::fprintf(stderr, "quillmoor render: warning: %s\n", warning.c_str());
  }
  return 0;
}

}  // namespace

std::string NoteValueHelp() {
  std::string out =
      "In the bpm time mode --note names a note value of the tempo; without it --time picks one "
      "in 19 steps of 10/18 (the middle of each step, the D.Time that --note sets):\n";
  for (int32_t k = 0; k < kNoteValueCount; ++k) {
    char line[64];
    std::snprintf(line, sizeof line, "  --time %-5.2f --note %-13s%s",
                  host::HostUnitsFromSample(NoteDelayTime(k)),
                  ItemOptionName(Item(kNoteValue, k + 1)).c_str(),
                  k % 2 == 1 || k == kNoteValueCount - 1 ? "\n" : "");
    out += line;
  }
  return out;
}

Command AddRenderCommand(CLI::App& app) {
  auto args = std::make_shared<RenderArguments>();
  CLI::App* render = app.add_subcommand(
      "render",
      "Render an audio file through the module: one channel (or the mix) into \"Input\", "
      "\"Out Left\" and \"Out Right\" into a stereo file at the input's sample rate");
  render->allow_extras();  // refused by RefuseExtras, in plainer words than CLI11's
  AddFileOptions(*render, *args);
  AddSettingOptions(*render, args);
  render->footer(RenderFooter());
  return [args, render]() {
    RefuseExtras(*render);
    return RunRenderCommand(*args);
  };
}

}  // namespace quillmoor::cli
