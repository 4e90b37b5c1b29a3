// quillmoor render IN OUT: an audio file through the module into a stereo file.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/audio_file.h"
#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/controls.h"
#include "cli/help.h"
#include "cli/render_job.h"
#include "cli/temp_file.h"
#include "frontend_facts/tail.h"
#include "frontend_facts/text.h"
#include "host/host.h"

namespace quillmoor::cli {

namespace {

// The options as typed; numbers are read (and refused) by the command's own readers, which
// name the option and its range as the help writes it.
struct RenderArguments {
  // With --out-dir every entry is an input and none is an output. RunRenderCommand tells the two
  // uses apart and checks the count, since the parser accepts any number of names.
  std::vector<std::string> files;  // IN and OUT
  // Each option that takes a value, by name without the dashes: every value it was given.
  std::map<std::string, std::vector<std::string>> texts;
  bool force = false;
  bool allow_nonfinite = false;
  // SECONDS and NAME=VALUE of each --at, in the order typed; ReadJob turns them into changes.
  std::vector<std::pair<std::string, std::string>> at;

  // The one value of an option, or nothing when it is not given.
  std::optional<std::string> Text(const std::string& name) const {
    // The parser accepts repeats, so a doubled option is refused only here, when its value is
    // asked for. An option that no code reads through Text would take repeats without a word.
    const auto found = texts.find(name);
    if (found == texts.end() || found->second.empty()) return std::nullopt;
    if (found->second.size() > 1) {
      throw UsageError{"--" + name + " is given " + std::to_string(found->second.size()) +
                       " times; give it once (--at changes a setting during the render)"};
    }
    return found->second.front();
  }
};

// These limits feed both the help texts and the readers in ReadJob, so the range a user is told
// and the range that is enforced stay the same.
constexpr int kMaxChannel = 1 << 16;
constexpr int kMaxBlockSize = 8192;
constexpr double kMaxTail = kMaxTailSeconds;
constexpr double kDefaultTail = kDefaultTailSeconds;

// An option that takes one value, kept as text until the job is read. Given twice, it is
// refused then, in the command's words.
CLI::Option* AddText(CLI::App& render, const std::shared_ptr<RenderArguments>& args,
                     const std::string& name, const std::string& help, const std::string& type) {
  // Each occurrence takes exactly one word: in "--time 2 in.wav" the name after the 2 must stay a
  // file and not become a second value. TakeAll passes every occurrence on, which lets Text count
  // them and word the refusal itself. The callback holds its own share of `args`, so the storage
  // outlives this call.
  return render
      .add_option_function<std::vector<std::string>>(
          "--" + name,
          [args, name](const std::vector<std::string>& values) {
            // Looking the name up creates its list on first use. An option that was never typed
            // therefore has no entry at all, which Text reports as nothing.
            auto& all = args->texts[name];
            all.insert(all.end(), values.begin(), values.end());
          },
          help)
      ->type_name(type)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// FILES, --force and --allow-nonfinite are bound straight to members of `args`, so that object has
// to stay alive until the command line has been parsed. The options added through AddText go into
// its map of texts instead.
void AddFileOptions(CLI::App& render, const std::shared_ptr<RenderArguments>& args) {
  render.add_option("FILES", args->files,
                    "IN OUT, or IN... with --out-dir. IN: an audio file (any format libsndfile "
                    "reads), or - for standard input (a pipe or a FIFO takes every format a file "
                    "does), read until it ends whatever its header says. OUT: the output file, "
                    "replaced only once complete (a symbolic link is followed); its extension, "
                    "or --type, picks the container, one that libsndfile writes: .wav (RF64 past "
                    "4 GiB), .flac, .aiff, .ogg, .mp3, .w64, .rf64 and more; or - for standard "
                    "output, written as a stream (WAV unless --type names FLAC, Ogg, MP3 or AU), "
                    "as a FIFO is. Put -- before a name that starts with a dash");
  AddText(render, args, "out-dir",
          "Render every input given into this folder (created if needed), each into a file "
          "named after it (--out-name), all with the same settings and in parallel (-j). A "
          "file that fails leaves no output and stops no other",
          "DIR");
  AddText(render, args, "out-name",
          "With --out-dir: the name of each output, {name} standing for the input's file name "
          "and {stem} for that name without its extension; the extension picks the container "
          "as for OUT (default: {name}; --out-name {stem}.flac writes FLAC)",
          "PATTERN");
  // Written out because AddText builds only a "--name" and this option has a short form too. Its
  // values go under "jobs" in the same map, so Text("jobs") treats it like the rest, refusal of
  // repeats included.
  render
      .add_option_function<std::vector<std::string>>(
          "-j,--jobs",
          [args](const std::vector<std::string>& values) {
            auto& all = args->texts["jobs"];
            all.insert(all.end(), values.begin(), values.end());
          },
          "With --out-dir: files rendered at once, 1 to " + std::to_string(kMaxJobs) +
              " (default: the number of processors)")
      ->type_name("N")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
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
  // The pin table drives both this loop and the one in ReadJob, so a pin option added to the table
  // is offered and read without a change here. A list pin shows ITEM in the help, any other VALUE.
  for (const PinOption& option : PinOptions()) {
    AddText(render, args, option.name, option.help, option.list ? "ITEM" : "VALUE");
  }
  AddText(render, args, kDryLevel.option,
          std::string(kDryLevel.description) + ", " +
              RangeText(MinimumOf(kDryLevel), MaximumOf(kDryLevel)) + " (default: " +
              kDryLevel.default_text + "); the same sum, bit for bit, as the LV2 plugin's Dry port",
          "LEVEL");
  std::string notes;
  // Starts at item 1 because item 0 is the default, which the help names separately after the
  // list. The separator goes before every name but the first, giving "a|b|c".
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
              " (default: " + NumberText(kTempoDefault) +
              "); used by --time-mode bpm. 0 is none, as from a host without a transport: bpm "
              "then falls back to seconds",
          "BPM");
  AddText(render, args, "block-size",
          "Samples per block, " + RangeText(1, kMaxBlockSize) + " (default: " +
              std::to_string(host::kDefaultBlockSize) + "); controls change between blocks",
          "SAMPLES");
  AddText(render, args, "tail",
          "Seconds of silence rendered after the input so the echoes ring out, " +
              RangeText(0, kMaxTail, "s") + " (default: " + NumberText(kDefaultTail) +
              "); 0 keeps the input's length",
          "SECONDS");
  // Each occurrence fills one pair from two words, so "--at 2 cutoff=3" becomes {"2", "cutoff=3"}.
  // Neither word is checked until ReadChange sees them in ReadJob.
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
  // Settings are stored with the pin options first, in table order, then note, tempo and dry,
  // whatever order they were typed in. OpenRenderer applies them in this stored order.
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
  // Without the option the job keeps the block size that RenderJob starts with. Since changes land
  // on block starts, this value also decides when an --at takes effect: with blocks of 512, a
  // change due at frame 1000 lands at frame 1024.
  if (const auto text = args.Text("block-size")) {
    job.block_size = ReadWhole(*text, "--block-size", 1, kMaxBlockSize);
  }
  // The order typed matters for equal times: TimelineOf sorts by frame but keeps ties in place. Of
  // "--at 2 dry=0.5 --at 2 dry=1" the second therefore wins. The timeline also points into this
  // list, so a job must not be altered or moved while it renders.
  for (const auto& [seconds, assignment] : args.at) {
    job.changes.push_back(ReadChange(seconds, assignment));
  }
  // The tail stays in seconds because the sample rate is unknown until an input is open. RunRender
  // rounds it to whole frames: 0.5 s at 44100 Hz gives 22050.
  job.tail_seconds = kDefaultTail;
  if (const auto text = args.Text("tail")) {
    job.tail_seconds = ReadNumber(*text, "--tail", 0.0, kMaxTail, "s");
  }
  if (const auto text = args.Text("channel")) {
    job.channel = ReadWhole(*text, "--channel", 1, kMaxChannel);
  }
  // Only the spelling is checked here. The container is settled later by ChooseOutputFormat, which
  // gets this name together with the output's path and rate.
  if (const auto text = args.Text("format")) {
    if (*text != "float" && *text != "pcm16" && *text != "pcm24") {
      throw UsageError{"--format: unknown sample format '" + *text +
                       "' (one of float, pcm16, pcm24)"};
    }
    job.format = *text;
  }
  // An empty string stands for "not given" where PlanBatch passes the type on, so an empty name
  // typed by the user has to be refused before it can pass for that.
  if (const auto text = args.Text("type")) {
    if (text->empty()) throw UsageError{"--type: an empty name names no container"};
    job.container = *text;
  }
  job.allow_nonfinite = args.allow_nonfinite;
  return job;
}

// Only the table of note values is computed; the rest is fixed text, so the option names and
// figures in it have to be kept in step with the options by hand.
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
         "  quillmoor render in.wav out.wav --time 0.375 --feedback 6 \\\n"
         "      --delay-mode ping-pong\n"
         "  quillmoor render in.flac out.flac --time-mode bpm --time 8.6 \\\n"
         "      --tempo 96 --plot out.png\n"
         "  quillmoor render in.wav out.wav --dry 1 --at 2 cutoff=3 \\\n"
         "      --at 4 delay-mode=panner\n"
         "  sox in.mp3 -t wav - | quillmoor render - out.wav\n"
         "  quillmoor render takes/*.wav --out-dir echoed --time 0.4 -j 4\n";
}

// Words on the command line that no option took: CLI11 lists them in reverse, and "--foo 3"
// is an unknown option, not an unexpected 3.
void RefuseExtras(const CLI::App& render) {
  // Needed because the subcommand allows extras, which makes CLI11 collect unknown words instead
  // of failing on them.
  std::vector<std::string> extras = render.remaining();
  // The "--" that ends the options is no word of its own (CLI11 keeps it among the extras).
  std::erase(extras, "--");
  if (extras.empty()) return;
  // The whole list is searched for a dashed word before any plain word is blamed, so "--foo 3" is
  // reported as the unknown option --foo. A lone "-" is no option, as it names a standard stream.
  // Anything from "=" on is cut: "--foo=3" is reported as "--foo", and without "=" the whole word
  // is kept.
  for (const std::string& word : extras) {
    if (word.size() > 1 && word[0] == '-') {
      throw UsageError{"unknown option " + word.substr(0, word.find('=')) +
                       " (quillmoor render --help lists them; put -- before a file name that "
                       "starts with a dash)"};
    }
  }
  throw UsageError{"unexpected argument '" + extras.front() + "' (IN and OUT are already given)"};
}

// Checks the paths, renders one file and reports on it. Failures leave as exceptions, and
// RenderFile returns only after its outputs are committed, so the "wrote" lines below never
// announce a file that was not finished.
int RenderOne(const RenderArguments& args, const RenderJob& job, const host::ModuleExports& module,
              const std::string& input_path, const std::string& output_path) {
  RenderTarget target;
  // No dry level of its own for this output, so Outputs::Write falls back to the job's level,
  // including its timed changes.
  target.outputs = {{output_path, std::nullopt}};
  target.plot_path = args.Text("plot").value_or("");
  // Has to come before RenderFile, which opens the input and creates the output's writer. An empty
  // plot path means that no picture was asked for.
  RefuseUnsafeOutputs(input_path, output_path, target.plot_path, args.force);
  // The progress line rewrites itself with carriage returns, which suits a terminal but would fill
  // a redirected log.
  target.progress = isatty(STDERR_FILENO) != 0;
  const RenderResult result = RenderFile(module, job, input_path, target);
  // Standard output carries the audio: the report goes to standard error then.
  std::FILE* report = output_path == "-" ? stderr : stdout;
  std::fprintf(report, "wrote %s: stereo, %d Hz, %.3f s, %s\n",
               output_path == "-" ? "standard output" : output_path.c_str(), result.sample_rate,
               static_cast<double>(result.frames) / result.sample_rate, result.format.c_str());
  if (!target.plot_path.empty()) std::fprintf(report, "wrote %s\n", target.plot_path.c_str());
  // Warnings go to standard error whichever stream carries the report, and they leave the exit
  // status at 0.
  for (const std::string& warning : result.warnings) {
    std::fprintf(stderr, "quillmoor render: warning: %s\n", warning.c_str());
  }
  return 0;
}

// The inputs of a batch and the output of each, refused as a whole when two inputs would write
// one output or an output would replace an input.
std::vector<BatchFile> PlanBatch(const RenderArguments& args, const std::string& folder) {
  // This check also guarantees that the list built below has a first entry, which the container
  // check at the end relies on.
  if (args.files.empty()) throw UsageError{"--out-dir " + folder + ": no input given"};
  if (args.Text("plot")) {
    throw UsageError{"--plot draws the picture of one render; render that file alone to draw it"};
  }
  const std::string pattern = args.Text("out-name").value_or("{name}");
  std::vector<BatchFile> files;
  for (const std::string& input : args.files) {
    if (input == "-") {
      throw UsageError{
          "--out-dir: the standard input (-) has no name to name an output after; "
          "render it alone, with IN OUT"};
    }
    files.push_back({input, OutputNameFor(input, folder, pattern)});
  }
  // A failed emplace leaves the stored entry alone, so `first` still points to the earlier writer
  // of that name. With the default pattern, a/x.wav (index 0) and b/x.wav (index 1) both map to
  // x.wav in the folder: the second emplace fails, and the message names a/x.wav and then b/x.wav.
  std::map<std::string, size_t> writers;  // output -> the first input that writes it
  for (size_t i = 0; i < files.size(); ++i) {
    const auto [first, added] = writers.emplace(files[i].output, i);
    if (!added) {
      throw UsageError{"'" + files[first->second].input + "' and '" + files[i].input +
                       "' would both write '" + files[i].output +
                       "' (--out-name {stem}.wav and {name} name outputs after their inputs' "
                       "file names)"};
    }
    // Tested ahead of RefuseUnsafeOutputs so that the message can point to --out-dir and
    // --out-name. It is what a user meets when the folder is the inputs' own and the pattern keeps
    // their names.
    if (!args.force && SameFile(files[i].input, files[i].output)) {
      throw UsageError{"'" + files[i].output +
                       "' is the input itself; writing it would replace the input (give another "
                       "--out-dir or --out-name, or --force)"};
    }
    RefuseUnsafeOutputs(files[i].input, files[i].output, "", args.force);
  }
  // A container the output's name cannot give fails every file alike: say it once.
  ChooseOutputFormat(files.front().output, args.Text("format").value_or(""),
                     host::kDefaultSampleRate, args.Text("type").value_or(""));
  return files;
}

// Runs from cheap checks to costly work: option values, then names, then the plan of a batch, and
// the module library only after those. A mistyped command is thus refused before a library is
// loaded or a folder created.
int RunRenderCommand(const RenderArguments& args) {
  const RenderJob job = ReadJob(args);
  // Further on an empty plot path means "no picture", so without this check --plot "" would render
  // and quietly draw nothing.
  if (const auto plot = args.Text("plot"); plot && plot->empty()) {
    throw UsageError{"--plot: an empty name names no file"};
  }
  const std::string module_path = args.Text("module").value_or(host::DefaultModulePath());
  if (module_path.empty()) throw UsageError{"--module: an empty name names no file"};
  for (const std::string& file : args.files) {
    if (file.empty()) throw UsageError{"an empty name names no file"};
  }
  // Read before the two uses part, so a bad --jobs is refused for a single render too, although
  // only RenderBatch uses the number.
  const int jobs = args.Text("jobs") ? ReadWhole(*args.Text("jobs"), "--jobs", 1, kMaxJobs)
                                     : AvailableProcessors();
  if (const auto folder = args.Text("out-dir")) {
    if (folder->empty()) throw UsageError{"--out-dir: an empty name names no folder"};
    // The plan comes before the folder is created, so a batch refused for its names leaves no new
    // folder behind.
    const std::vector<BatchFile> files = PlanBatch(args, *folder);
    std::error_code error;
    // A folder that already exists is no error. The overload with an error code is used so that a
    // failure reaches the user as a UsageError naming the folder, not as a filesystem exception.
    std::filesystem::create_directories(*folder, error);
    if (error) throw UsageError{"--out-dir: cannot create '" + *folder + "': " + error.message()};
    // Loaded once for the whole batch and held in this local until RenderBatch has returned,
    // because every render works through its exports.
    const host::ModuleLibrary library = LoadModule(module_path);
    return RenderBatch(library.Exports(), job, files, jobs, isatty(STDERR_FILENO) != 0, *folder);
  }
  // Reached only without --out-dir, where the pattern would have no effect; refusing it tells the
  // user, where ignoring it would not.
  if (args.Text("out-name")) throw UsageError{"--out-name names the outputs of --out-dir"};
  if (args.files.size() < 2) {
    throw UsageError{args.files.empty() ? "IN and OUT are required (or IN... --out-dir DIR)"
                                        : "OUT is required (or --out-dir DIR)"};
  }
  // files[2] is the first name beyond IN and OUT, so the message points at the first word that is
  // too many.
  if (args.files.size() > 2) {
    throw UsageError{"unexpected argument '" + args.files[2] +
                     "' (IN and OUT are already given; --out-dir DIR renders several inputs)"};
  }
  const host::ModuleLibrary library = LoadModule(module_path);
  return RenderOne(args, job, library.Exports(), args.files[0], args.files[1]);
}

}  // namespace

std::string NoteValueHelp() {
  std::string out =
      "In the bpm time mode --note names a note value of the tempo; without it --time picks one "
      "in 19 steps of 10/18 (the middle of each step, the D.Time that --note sets):\n";
  // Two entries share a line: an odd k ends it, and so does the last k, which would otherwise lack
  // its newline when the count is odd. Item k + 1 belongs to note value k because item 0 is the
  // default.
  for (int32_t k = 0; k < kNoteValueCount; ++k) {
    char line[64];
    // A normal entry takes about 36 characters. One that outgrew the buffer would be cut off at
    // its end and lose its newline, so longer item names need a larger `line`.
    std::snprintf(line, sizeof line, "  --time %-5.2f --note %-13s%s",
                  host::HostUnitsFromSample(NoteDelayTime(k)),
                  ItemOptionName(Item(kNoteValue, k + 1)).c_str(),
                  k % 2 == 1 || k == kNoteValueCount - 1 ? "\n" : "");
    out += line;
  }
  return out;
}

// Registers the options now, but the values arrive only when `app` parses the command line, so the
// returned function must be called after that. It shares ownership of `args`; `render` is a plain
// pointer to a subcommand owned by `app`, which therefore has to outlive the function.
Command AddRenderCommand(CLI::App& app) {
  auto args = std::make_shared<RenderArguments>();
  CLI::App* render = app.add_subcommand(
      "render",
      "Render an audio file through the module: one channel (or the mix) into \"Input\", "
      "\"Out Left\" and \"Out Right\" into a stereo file at the input's sample rate");
  render->formatter(HelpLayout(
      "quillmoor render IN OUT [OPTIONS]\n       quillmoor render IN... --out-dir DIR [OPTIONS]"));
  render->allow_extras();  // refused by RefuseExtras, in plainer words than CLI11's
  AddFileOptions(*render, args);
  AddSettingOptions(*render, args);
  render->footer(RenderFooter());
  return [args, render]() {
    // Comes first so that a misspelt option is named before its consequences: "render in.wav
    // --foo" reports the unknown --foo, not a missing OUT.
    RefuseExtras(*render);
    return RunRenderCommand(*args);
  };
}

}  // namespace quillmoor::cli
