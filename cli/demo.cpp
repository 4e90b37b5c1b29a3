// quillmoor demo [DIR]: a synthesised phrase rendered through the demo's settings, as WAVs and
// pictures.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "cli/commands.h"
#include "cli/controls.h"
#include "cli/help.h"
#include "cli/render_job.h"
#include "frontend_facts/phrase.h"
#include "frontend_facts/preset_settings.h"
#include "host/renderer.h"

namespace quillmoor::cli {

namespace {

constexpr int kDemoSampleRate = kPhraseSampleRate;
constexpr double kDemoTail = 4.5;

// One instance is shared by the option parser, which fills it in, and the command's callback,
// which reads it after parsing. An empty module stands for the default library path.
struct DemoArguments {
  std::string dir = "quillmoor-demo";
  std::string module;
  bool list_settings = false;
};

// Both the listing and the rendering build their job here, so the values printed by
// --list-settings come from the same settings that are rendered.
RenderJob JobOf(const PresetSettings& demo) {
  RenderJob job;
  job.settings = PresetSettingsOf(demo);
  job.tail_seconds = kDemoTail;
  return job;
}

// The source borrows the samples: its reader holds a reference to the vector, which must outlive
// the source and stay unchanged while it is read. The read position lives in a shared_ptr, so
// copies of the reader advance together instead of each starting at the beginning.
InputSource FromMemory(const std::vector<float>& samples, int sample_rate) {
  InputSource source;
  source.sample_rate = sample_rate;
  source.name = "the phrase";
  source.frames = static_cast<int64_t>(samples.size());
  auto position = std::make_shared<size_t>(0);
  source.read = [&samples, position](float* out, int64_t count) {
    // Caps each read at what is left, so a phrase of 1000 samples asked for in blocks of 512 gives
    // 512, then 488, then 0 on every later call. The count must not be negative, since it is cast
    // to an unsigned type.
    const size_t n = std::min(samples.size() - *position, static_cast<size_t>(count));
    std::copy_n(samples.begin() + static_cast<ptrdiff_t>(*position), n, out);
    *position += n;
    return static_cast<int64_t>(n);
  };
  return source;
}

// Every demo setting with each option resolved, tab-separated, a header line first.
void ListSettings(const host::ModuleExports& module) {
  // The column names come from a renderer's current values, so the header can only be printed once
  // the first listed setting has its renderer.
  bool header = false;
  for (const PresetSettings& demo : kPresetSettings) {
    if (!demo.InDemo()) continue;
    // A fresh renderer for each row starts from the defaults, so nothing one row changes can leak
    // into the next.
    auto renderer = host::Renderer::Create(module, {.sample_rate = kDemoSampleRate});
    for (const Setting& setting : JobOf(demo).settings) Apply(setting, *renderer);
    const auto values = CurrentValues(*renderer);
    if (!header) {
      std::printf("name\ttitle");
      for (const auto& [name, text] : values) std::printf("\t%s", name.c_str());
      std::printf("\ttempo\n");
      header = true;
    }
    std::printf("%s\t%s", demo.Name(), demo.Title());
    for (const auto& [name, text] : values) std::printf("\t%s", text.c_str());
    // The tempo is no pin option and so is missing from the current values; it gets its own last
    // column, here and in the header.
    std::printf("\t%g\n", renderer->Tempo());
  }
}

}  // namespace

Command AddDemoCommand(CLI::App& app) {
  // The parser writes through references to these fields after this function has returned, and the
  // callback reads them later still, so they live on the heap with the callback as an owner.
  auto args = std::make_shared<DemoArguments>();
  CLI::App* demo = app.add_subcommand(
      "demo",
      "Synthesise a short plucked phrase and render it through a handful of settings that show "
      "what the effect does, as WAV files with a picture of each");
  demo->formatter(HelpLayout("quillmoor demo [DIR] [OPTIONS]"));
  // An empty footer replaces the one a subcommand inherits from its parent app, and the help
  // layout leaves an empty footer out.
  demo->footer("");
  CLI::Option* dir_option = demo->add_option(
      "DIR", args->dir, "Folder to write into, created if needed (default: " + args->dir + ")");
  CLI::Option* module_option =
      demo->add_option("--module", args->module,
                       "Module library to load (default: " + host::DefaultModulePath() + ")");
  demo->add_flag("--list-settings", args->list_settings,
                 "Print the demo's settings (every option resolved, tab-separated) and exit");

  // The option pointers belong to the app, which must still exist when the callback runs.
  return [args, dir_option, module_option]() {
    // Without this check an empty name would turn the output prefix into "/", the root folder.
    if (dir_option->count() > 0 && args->dir.empty()) {
      throw UsageError{"DIR: an empty name names no folder"};
    }
    // An empty module name is also the unset state, so only the option's count tells a typed empty
    // name from an absent option; unchecked, it would quietly load the default library.
    if (module_option->count() > 0 && args->module.empty()) {
      throw UsageError{"--module: an empty name names no file"};
    }
    // The library stays in this local for the whole callback because its exports are used by each
    // render below.
    const host::ModuleLibrary library =
        LoadModule(args->module.empty() ? host::DefaultModulePath() : args->module);
    // Listing returns before the folder is created, so it writes no files.
    if (args->list_settings) {
      ListSettings(library.Exports());
      return 0;
    }
    std::error_code error;
    // The error_code form reports failure without throwing, so it can become a usage error naming
    // the folder. A folder that already exists is no error.
    std::filesystem::create_directories(args->dir, error);
    if (error) throw UsageError{"cannot create '" + args->dir + "': " + error.message()};

    const std::vector<float> phrase = SynthesisePhrase(kDemoSampleRate);
    const std::string dir = args->dir + "/";
    {
      // The dry phrase itself, for comparison: rendered with the module silenced it would be
      // empty, so it is written directly.
      AudioWriter dry(dir + "phrase.wav", static_cast<int>(kDemoSampleRate),
                      ChooseOutputFormat("phrase.wav", "float", static_cast<int>(kDemoSampleRate)));
      // The phrase is mono: the same buffer serves as both channels.
      dry.Write(phrase.data(), phrase.data(), static_cast<int64_t>(phrase.size()));
      dry.Commit();
    }
    std::printf("Wrote into %s:\n", args->dir.c_str());
    std::printf("  phrase.wav: the dry input, plucked notes and a knock (%.2f s)\n",
                kPhraseSeconds);
    for (const PresetSettings& preset : kPresetSettings) {
      if (!preset.InDemo()) continue;
      const Preset& setting = *preset.preset;
      RenderTarget target;
      // One render feeds both files; the number beside each path is its dry level, 0 for the
      // echoes alone and 1 for the echoes with the phrase mixed in.
      target.outputs = {{dir + setting.name + ".wav", 0.0f},
                        {dir + setting.name + "-mix.wav", 1.0f}};
      target.plot_path = dir + setting.name + ".png";
      target.title = std::string(setting.title) + "  (" + setting.name + ".wav)";
      // A new source for each render, because a reader's position only moves forward and a used
      // one would give no samples.
      InputSource source = FromMemory(phrase, kDemoSampleRate);
      const RenderResult result = RunRender(library.Exports(), JobOf(preset), target, source);
      std::printf("  %s.wav, %s.png: %s (%s-mix.wav: with the dry phrase)\n", setting.name,
                  setting.name, setting.title, setting.name);
      std::printf("      %s tempo=%g\n", result.values.c_str(), result.tempo);
    }
    // The two file names are written out in this text, so renaming either setting means changing
    // it here as well.
    std::printf(
        "\nListen with any audio player, for example:\n"
        "  aplay %smono-echoes.wav\n"
        "  ffplay -nodisp -autoexit %sping-pong-dotted-eighth.wav\n"
        "Headphones show the Ping-Pong and Panner routings best. The .png beside each file shows "
        "the input, both outputs and the feedback filter's response.\n",
        dir.c_str(), dir.c_str());
    return 0;
  };
}

}  // namespace quillmoor::cli
