// quillmoor render IN OUT: an audio file through the module into a stereo file.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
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
  std::vector<std::string> files;  // IN and OUT
  // Each option that takes a value, by name without the dashes: every value it was given.
  std::map<std::string, std::vector<std::string>> texts;
  bool force = false;
  bool allow_nonfinite = false;
  std::vector<std::pair<std::string, std::string>> at;

  // The one value of an option, or nothing when it is not given.
  std::optional<std::string> Text(const std::string& name) const {
    const auto found = texts.find(name);
    if (found == texts.end() || found->second.empty()) return std::nullopt;
    if (found->second.size() > 1) {
      throw UsageError{"--" + name + " is given " + std::to_string(found->second.size()) +
                       " times; give it once (--at changes a setting during the render)"};
    }
    return found->second.front();
  }
};

constexpr int kMaxChannel = 1 << 16;
constexpr int kMaxBlockSize = 8192;
constexpr double kMaxTail = 3600.0;
constexpr double kDefaultTail = 3.0;

std::string Number(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// An option that takes one value, kept as text until the job is read. Given twice, it is
// refused then, in the command's words.
CLI::Option* AddText(CLI::App& render, const std::shared_ptr<RenderArguments>& args,
                     const std::string& name, const std::string& help, const std::string& type) {
  return render
      .add_option_function<std::vector<std::string>>(
          "--" + name,
          [args, name](const std::vector<std::string>& values) {
            auto& all = args->texts[name];
            all.insert(all.end(), values.begin(), values.end());
          },
          help)
      ->type_name(type)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void AddFileOptions(CLI::App& render, const std::shared_ptr<RenderArguments>& args) {
  render.add_option("IN OUT", args->files,
                    "IN: the input audio file (any format libsndfile reads), or - for standard "
                    "input (a pipe or a FIFO takes every format a file does), read until it "
                    "ends whatever its header says. OUT: the output file, replaced only once "
                    "complete (a symbolic link is followed); its extension, or --type, picks "
                    "the container, one that libsndfile writes: .wav (RF64 past 4 GiB), .flac, "
                    ".aiff, .ogg, .mp3, .w64, .rf64 and more. OUT - is standard output, written "
                    "as a stream (WAV unless --type says otherwise; also FLAC, Ogg, MP3, AU), "
                    "as is a FIFO. Put -- before a name that starts with a dash");
  AddText(render, args, "channel",
          "Input channel to use, 1 to " + std::to_string(kMaxChannel) +
              ", 1 = the first (default: the mean of all channels)",
          "N");
  AddText(render, args, "format",
          "Output samples, where the container holds them: float (32-bit float), pcm16 "
          "or pcm24 (rounded to nearest without dither; clipped samples are reported). "
          "Default: float, else the deepest PCM the container holds (24-bit in FLAC); "
          "Ogg holds Vorbis",
          "FORMAT");
  AddText(render, args, "type",
          "Container of OUT by its extension (wav, flac, ogg, mp3, au, ...), whatever OUT's "
          "name says (default: from OUT's extension; wav for OUT -)",
          "TYPE");
  render.add_flag("--force", args->force,
                  "Replace an output that is the input file itself, write-protected or another "
                  "user's (a replaced file keeps its mode)");
  render.add_flag("--allow-nonfinite", args->allow_nonfinite,
                  "Render an input that holds NaN or infinite samples (refused otherwise: the "
                  "delay line repeats them for ever)");
  AddText(render, args, "module",
          "Module library to load (default: " + host::DefaultModulePath() + ")", "PATH");
  AddText(render, args, "plot",
          "Also draw a PNG: input and outputs over time, and the feedback filter's "
          "magnitude response",
          "FILE.png");
}

// One option per pin of the pin table that has one, then the command's own settings.
void AddSettingOptions(CLI::App& render, const std::shared_ptr<RenderArguments>& args) {
  for (const PinOption& option : PinOptions()) {
    AddText(render, args, option.name, option.help, option.list ? "ITEM" : "VALUE");
  }
  AddText(render, args, kDryLevel.option,
          std::string(kDryLevel.description) + ", " +
              RangeText(MinimumOf(kDryLevel), MaximumOf(kDryLevel)) + " (default: " +
              kDryLevel.default_text + "); the same sum, bit for bit, as the LV2 plugin's Dry port",
          "LEVEL");
  std::string notes;
  for (int32_t i = 1; i < ItemCount(kNoteValue); ++i) {
    notes += (i > 1 ? "|" : "") + ItemOptionName(Item(kNoteValue, i));
  }
  AddText(render, args, kNoteValue.option,
          std::string(kNoteValue.description) + ": " + notes +
              " (default: " + ItemOptionName(Item(kNoteValue, 0)) +
              "); the same D.Time, bit for bit, as the LV2 plugin's Note port",
          "NOTE");
  AddText(render, args, kTempoName,
          "The host's tempo in BPM, " + RangeText(kTempoMin, kTempoMax) +
              " (default: " + Number(host::kDefaultTempo) +
              "); used by --time-mode bpm. 0 is none, as from a host without a transport: bpm "
              "then falls back to seconds",
          "BPM");
  AddText(render, args, "block-size",
          "Samples per block, " + RangeText(1, kMaxBlockSize) + " (default: " +
              std::to_string(host::kDefaultBlockSize) + "); controls change between blocks",
          "SAMPLES");
  AddText(render, args, "tail",
          "Seconds of silence rendered after the input so the echoes ring out, " +
              RangeText(0, kMaxTail, "s") + " (default: " + Number(kDefaultTail) +
              "); 0 keeps the input's length",
          "SECONDS");
  render
      .add_option("--at", args->at,
                  "Change a setting from the first block that starts at or after SECONDS "
                  "(repeatable). NAME: an option above without the dashes that can change "
                  "during a render (a pin's option, note, tempo or dry), VALUE as for that "
                  "option. A change that would land after the end is named in a warning")
      ->type_name("SECONDS NAME=VALUE");
}

// The typed job of the options: every value read and checked, nothing rendered yet.
RenderJob ReadJob(const RenderArguments& args) {
  RenderJob job;
  for (const PinOption& option : PinOptions()) {
    if (const auto text = args.Text(option.name)) {
      job.settings.push_back(ReadSetting(option.name, *text, std::string("--") + option.name));
    }
  }
  for (const char* name : {kNoteValue.option, kTempoName, kDryLevel.option}) {
    if (const auto text = args.Text(name)) {
      job.settings.push_back(ReadSetting(name, *text, std::string("--") + name));
    }
  }
  if (const auto text = args.Text("block-size")) {
    job.block_size = ReadWhole(*text, "--block-size", 1, kMaxBlockSize);
  }
  for (const auto& [seconds, assignment] : args.at) {
    job.changes.push_back(ReadChange(seconds, assignment));
  }
  job.tail_seconds = kDefaultTail;
  if (const auto text = args.Text("tail")) {
    job.tail_seconds = ReadNumber(*text, "--tail", 0.0, kMaxTail, "s");
  }
  if (const auto text = args.Text("channel")) {
    job.channel = ReadWhole(*text, "--channel", 1, kMaxChannel);
  }
  if (const auto text = args.Text("format")) {
    if (*text != "float" && *text != "pcm16" && *text != "pcm24") {
      throw UsageError{"--format: unknown sample format '" + *text +
                       "' (one of float, pcm16, pcm24)"};
    }
    job.format = *text;
  }
  if (const auto text = args.Text("type")) {
    if (text->empty()) throw UsageError{"--type: an empty name names no container"};
    job.container = *text;
  }
  job.allow_nonfinite = args.allow_nonfinite;
  return job;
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
  std::vector<std::string> extras = render.remaining();
  // The "--" that ends the options is no word of its own (CLI11 keeps it among the extras).
  std::erase(extras, "--");
  if (extras.empty()) return;
  for (const std::string& word : extras) {
    if (word.size() > 1 && word[0] == '-') {
      throw UsageError{"unknown option " + word.substr(0, word.find('=')) +
                       " (quillmoor render --help lists them; put -- before a file name that "
                       "starts with a dash)"};
    }
  }
  throw UsageError{"unexpected argument '" + extras.front() + "' (IN and OUT are already given)"};
}

// A name for messages and the picture: the file's name, or the standard input.
std::string InputName(const std::string& path) {
  return path == "-" ? "the standard input" : "'" + path + "'";
}

int RenderOne(const RenderArguments& args, const RenderJob& job, const std::string& module_path,
              const std::string& input_path, const std::string& output_path) {
  RenderTarget target;
  target.outputs = {{output_path, std::nullopt}};
  target.plot_path = args.Text("plot").value_or("");
  RefuseUnsafeOutputs(input_path, output_path, target.plot_path, args.force);
  target.progress = isatty(STDERR_FILENO) != 0;

  AudioReader reader(input_path, job.channel);
  const bool stdin_input = input_path == "-";
  const auto slash = input_path.find_last_of('/');
  target.title =
      "quillmoor render " + (stdin_input                  ? std::string("standard input")
                             : slash == std::string::npos ? input_path
                                                          : input_path.substr(slash + 1));
  InputSource source;
  source.name = InputName(input_path);
  source.sample_rate = reader.SampleRate();
  source.frames = reader.Frames();
  source.read = [&reader](float* samples, int64_t count) { return reader.Read(samples, count); };

  const host::ModuleLibrary library = LoadModule(module_path);
  RenderResult result = RunRender(library.Exports(), job, target, source);
  if (const int64_t promised = reader.TruncatedFrom(); promised >= 0) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "%s ends early: its header promises %.3f s, the file holds %.3f s",
                  source.name.c_str(), static_cast<double>(promised) / reader.SampleRate(),
                  static_cast<double>(result.input_frames) / reader.SampleRate());
    result.warnings.insert(result.warnings.begin(), text);
  }

  // Standard output carries the audio: the report goes to standard error then.
  std::FILE* report = output_path == "-" ? stderr : stdout;
  std::fprintf(report, "wrote %s: stereo, %d Hz, %.3f s, %s\n",
               output_path == "-" ? "standard output" : output_path.c_str(), reader.SampleRate(),
               static_cast<double>(result.frames) / reader.SampleRate(), result.format.c_str());
  if (!target.plot_path.empty()) std::fprintf(report, "wrote %s\n", target.plot_path.c_str());
  for (const std::string& warning : result.warnings) {
    std::fprintf(stderr, "quillmoor render: warning: %s\n", warning.c_str());
  }
  return 0;
}

int RunRenderCommand(const RenderArguments& args) {
  const RenderJob job = ReadJob(args);
  if (const auto plot = args.Text("plot"); plot && plot->empty()) {
    throw UsageError{"--plot: an empty name names no file"};
  }
  const std::string module_path = args.Text("module").value_or(host::DefaultModulePath());
  if (module_path.empty()) throw UsageError{"--module: an empty name names no file"};
  if (args.files.size() < 2) {
    throw UsageError{args.files.empty() ? "IN and OUT are required" : "OUT is required"};
  }
  if (args.files.size() > 2) {
    throw UsageError{"unexpected argument '" + args.files[2] + "' (IN and OUT are already given)"};
  }
  for (const std::string& file : args.files) {
    if (file.empty()) throw UsageError{"an empty name names no file"};
  }
  return RenderOne(args, job, module_path, args.files[0], args.files[1]);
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
  AddFileOptions(*render, args);
  AddSettingOptions(*render, args);
  render->footer(RenderFooter());
  return [args, render]() {
    RefuseExtras(*render);
    return RunRenderCommand(*args);
  };
}

}  // namespace quillmoor::cli
