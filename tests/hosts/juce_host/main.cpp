// A console plugin host on JUCE's plugin hosting, for the tests:
//
//   juce_host FORMAT PLUGIN params
//   juce_host FORMAT PLUGIN render IN.wav OUT.wav [OPTION...]
//   juce_host FORMAT PLUGIN time [OPTION...]
//
// FORMAT is vst3 (PLUGIN: the bundle's path) or lv2 (PLUGIN: the plugin's URI, looked up in the
// folders of --lv2-path). `params` lists the parameters, one a line, after the --set ones: index,
// name, the value as the plugin shows it, the normalised value and the number of steps. `render`
// runs IN through the plugin and writes its outputs as 32-bit float WAV at IN's rate. `time` runs
// seconds of a test signal through it several times and prints the least time per frame.
//
// Options:
//   --block N            frames a block (256); the last block is what is left
//   --set NAME=TEXT      before the first block, a parameter by its name to the value the plugin
//                        reads TEXT as (JUCE's getValueForText: the plugin's own parsing)
//   --at FRAME NAME=TEXT the same at FRAME. JUCE hands a plugin its parameter changes at the
//                        start of a process call only, so the block that FRAME falls in is cut
//                        there into two process calls
//   --tempo BPM          a play head whose transport rolls at BPM in 4/4 (without it the play
//                        head rolls with no tempo)
//   --load-state FILE    the plugin's state from FILE, before any --set
//   --save-state FILE    the plugin's state into FILE after the render
//   --lv2-path DIRS      folders searched for LV2 bundles (colon-separated)
//   --seconds S, --runs R  for `time`: S seconds a run (10), R runs (5)
// Exit status 0 on success, 1 on a failure (named on standard error), 2 on a usage error.
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Failure {
  std::string message;
  int status = 1;
};

[[noreturn]] void Fail(const std::string& message, int status = 1) {
  throw Failure{message, status};
}

struct Change {
  int64_t frame = 0;
  std::string name;
  std::string text;
};

struct Options {
  std::string format, plugin, command;
  std::vector<std::string> files;
  int block = 256;
  std::vector<Change> changes;
  std::optional<double> tempo;
  std::string load_state, save_state, lv2_path;
  double seconds = 10.0;
  int runs = 5;
};

Change ParseSetting(const std::string& setting, int64_t frame) {
  const auto equals = setting.find('=');
  if (equals == std::string::npos || equals == 0) Fail("not NAME=TEXT: " + setting, 2);
  return {frame, setting.substr(0, equals), setting.substr(equals + 1)};
}

Options Parse(int argc, char** argv) {
  if (argc < 4) Fail("usage: juce_host vst3|lv2 PLUGIN params|render|time [OPTION...]", 2);
  Options o;
  o.format = argv[1];
  o.plugin = argv[2];
  o.command = argv[3];
  const auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) Fail(std::string(argv[i]) + " needs a value", 2);
    return argv[++i];
  };
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--block") {
      o.block = std::atoi(value(i).c_str());
      if (o.block < 1) Fail("--block must be at least 1", 2);
    } else if (arg == "--set") {
      o.changes.push_back(ParseSetting(value(i), 0));
    } else if (arg == "--at") {
      const int64_t frame = std::atoll(value(i).c_str());
      o.changes.push_back(ParseSetting(value(i), frame));
    } else if (arg == "--tempo") {
      o.tempo = std::atof(value(i).c_str());
    } else if (arg == "--load-state") {
      o.load_state = value(i);
    } else if (arg == "--save-state") {
      o.save_state = value(i);
    } else if (arg == "--lv2-path") {
      o.lv2_path = value(i);
    } else if (arg == "--seconds") {
      o.seconds = std::atof(value(i).c_str());
    } else if (arg == "--runs") {
      o.runs = std::max(1, std::atoi(value(i).c_str()));
    } else if (arg.rfind("--", 0) == 0) {
      Fail("unknown option " + arg, 2);
    } else {
      o.files.push_back(arg);
    }
  }
  std::stable_sort(o.changes.begin(), o.changes.end(),
                   [](const Change& a, const Change& b) { return a.frame < b.frame; });
  return o;
}

// A transport that rolls from frame 0, with or without a tempo.
class PlayHead : public juce::AudioPlayHead {
 public:
  PlayHead(double rate, std::optional<double> tempo) : m_rate(rate), m_tempo(tempo) {}
  void SetFrame(int64_t frame) { m_frame = frame; }

  juce::Optional<PositionInfo> getPosition() const override {
    PositionInfo position;
    position.setIsPlaying(true);
    position.setTimeInSamples(m_frame);
    position.setTimeInSeconds(static_cast<double>(m_frame) / m_rate);
    if (m_tempo) {
      const double beats = static_cast<double>(m_frame) / m_rate * *m_tempo / 60.0;
      position.setBpm(*m_tempo);
      position.setTimeSignature(TimeSignature{4, 4});
      position.setPpqPosition(beats);
      position.setPpqPositionOfLastBarStart(std::floor(beats / 4.0) * 4.0);
    }
    return position;
  }

 private:
  double m_rate;
  std::optional<double> m_tempo;
  int64_t m_frame = 0;
};

std::unique_ptr<juce::AudioPluginInstance> Load(const Options& o, double rate, int block) {
  std::unique_ptr<juce::AudioPluginFormat> format;
  if (o.format == "vst3") {
    format = std::make_unique<juce::VST3PluginFormat>();
  } else if (o.format == "lv2") {
    auto lv2 = std::make_unique<juce::LV2PluginFormat>();
    // Searching the folders loads their bundles into the format's world (by absolute path:
    // lilv takes file URIs).
    juce::FileSearchPath folders;
    for (const auto& folder : juce::StringArray::fromTokens(o.lv2_path, ":", "")) {
      if (folder.isNotEmpty()) {
        folders.add(juce::File::getCurrentWorkingDirectory().getChildFile(folder));
      }
    }
    if (folders.getNumPaths() > 0) lv2->searchPathsForPlugins(folders, true, false);
    format = std::move(lv2);
  } else {
    Fail("no plugin format " + o.format + " (vst3 or lv2)", 2);
  }
  juce::OwnedArray<juce::PluginDescription> types;
  format->findAllTypesForFile(types, o.plugin);
  if (types.isEmpty()) Fail("no " + o.format + " plugin in " + o.plugin);
  juce::String error;
  auto instance = format->createInstanceFromDescription(*types[0], rate, block, error);
  if (instance == nullptr) Fail("cannot instantiate " + o.plugin + ": " + error.toStdString());
  return instance;
}

juce::AudioProcessorParameter& ParameterNamed(juce::AudioPluginInstance& plugin,
                                              const std::string& name) {
  for (auto* parameter : plugin.getParameters()) {
    if (parameter->getName(1024).toStdString() == name) return *parameter;
  }
  Fail("no parameter named " + name);
}

void Apply(juce::AudioPluginInstance& plugin, const Change& change) {
  auto& parameter = ParameterNamed(plugin, change.name);
  parameter.setValue(parameter.getValueForText(change.text));
}

void PrintParameters(juce::AudioPluginInstance& plugin) {
  for (auto* p : plugin.getParameters()) {
    std::printf("%d\t%s\t%s\t%.9g\t%d%s\n", p->getParameterIndex(), p->getName(1024).toRawUTF8(),
                p->getCurrentValueAsText().toRawUTF8(), static_cast<double>(p->getValue()),
                p->getNumSteps(), p->isAutomatable() ? "" : "\tread-only");
  }
}

struct Signal {
  double rate = 0;
  int channels = 0;
  juce::AudioBuffer<float> audio;
};

Signal ReadWav(const std::string& path) {
  juce::WavAudioFormat wav;
  auto stream = std::make_unique<juce::FileInputStream>(juce::File(path));
  if (!stream->openedOk()) Fail("cannot open " + path);
  std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(stream.release(), true));
  if (reader == nullptr) Fail(path + " is no WAV file");
  Signal s;
  s.rate = reader->sampleRate;
  s.channels = static_cast<int>(reader->numChannels);
  s.audio.setSize(s.channels, static_cast<int>(reader->lengthInSamples));
  if (!reader->read(&s.audio, 0, static_cast<int>(reader->lengthInSamples), 0, true, true)) {
    Fail("cannot read " + path);
  }
  return s;
}

void WriteWav(const std::string& path, const juce::AudioBuffer<float>& audio, double rate) {
  const juce::File file(path);
  file.deleteFile();
  auto stream = std::make_unique<juce::FileOutputStream>(file);
  if (!stream->openedOk()) Fail("cannot write " + path);
  juce::WavAudioFormat wav;
  std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(
      stream.get(), rate, static_cast<unsigned>(audio.getNumChannels()), 32, {}, 0));
  if (writer == nullptr) Fail("cannot write WAV to " + path);
  stream.release();  // the writer owns it now
  if (!writer->writeFromAudioSampleBuffer(audio, 0, audio.getNumSamples())) {
    Fail("cannot write " + path);
  }
}

// Runs `in` through the plugin in blocks of `block` frames, each --at change cutting its block;
// the outputs, as many channels as the plugin has. Adds the time spent in the plugin's process
// calls to `process_ns`.
juce::AudioBuffer<float> Process(juce::AudioPluginInstance& plugin, const Options& o,
                                 const juce::AudioBuffer<float>& in, double rate,
                                 double& process_ns) {
  const int ins = plugin.getTotalNumInputChannels(), outs = plugin.getTotalNumOutputChannels();
  if (outs < 1) Fail("the plugin has no outputs");
  const int frames = in.getNumSamples();
  juce::AudioBuffer<float> out(outs, frames);
  juce::AudioBuffer<float> work(std::max(ins, outs), o.block);
  juce::MidiBuffer midi;
  PlayHead head(rate, o.tempo);
  plugin.setPlayHead(&head);
  plugin.prepareToPlay(rate, o.block);
  size_t next = 0;
  while (next < o.changes.size() && o.changes[next].frame <= 0) Apply(plugin, o.changes[next++]);
  for (int pos = 0; pos < frames;) {
    int count = std::min(o.block, frames - pos);
    if (next < o.changes.size()) {
      count = static_cast<int>(std::min<int64_t>(count, o.changes[next].frame - pos));
    }
    juce::AudioBuffer<float> block(work.getArrayOfWritePointers(), work.getNumChannels(), count);
    block.clear();
    for (int c = 0; c < ins; ++c) {
      block.copyFrom(c, 0, in, std::min(c, in.getNumChannels() - 1), pos, count);
    }
    head.SetFrame(pos);
    const auto start = std::chrono::steady_clock::now();
    plugin.processBlock(block, midi);
    process_ns +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    for (int c = 0; c < outs; ++c) out.copyFrom(c, pos, block, c, 0, count);
    pos += count;
    while (next < o.changes.size() && o.changes[next].frame <= pos) {
      Apply(plugin, o.changes[next++]);
    }
  }
  plugin.releaseResources();
  plugin.setPlayHead(nullptr);
  return out;
}

void Render(const Options& o) {
  if (o.files.size() != 2) Fail("render needs IN.wav and OUT.wav", 2);
  const Signal in = ReadWav(o.files[0]);
  auto plugin = Load(o, in.rate, o.block);
  if (!o.load_state.empty()) {
    juce::MemoryBlock state;
    if (!juce::File(o.load_state).loadFileAsData(state)) Fail("cannot read " + o.load_state);
    plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
  }
  double process_ns = 0;
  const juce::AudioBuffer<float> out = Process(*plugin, o, in.audio, in.rate, process_ns);
  WriteWav(o.files[1], out, in.rate);
  if (!o.save_state.empty()) {
    juce::MemoryBlock state;
    plugin->getStateInformation(state);
    if (!juce::File(o.save_state).replaceWithData(state.getData(), state.getSize())) {
      Fail("cannot write " + o.save_state);
    }
  }
}

// The least time a frame in the plugin's process calls over the runs: each run a fresh play of
// the same signal (plucks of noise, one every half second) through the one instance, with its
// settings.
void Time(const Options& o) {
  constexpr double kRate = 48000.0;
  const int frames = static_cast<int>(o.seconds * kRate);
  juce::AudioBuffer<float> in(1, frames);
  juce::Random random(1);
  for (int i = 0; i < frames; ++i) {
    const int since = i % 24000;
    in.setSample(
        0, i, since < 2400 ? (random.nextFloat() * 2.0f - 1.0f) * (1.0f - since / 2400.0f) : 0.0f);
  }
  auto plugin = Load(o, kRate, o.block);
  double best = 1e300;
  for (int run = 0; run < o.runs; ++run) {
    double process_ns = 0;
    Process(*plugin, o, in, kRate, process_ns);
    best = std::min(best, process_ns / frames);
  }
  std::printf("%s %s: %.2f ns a frame (block %d, least of %d runs of %g s)\n", o.format.c_str(),
              o.plugin.c_str(), best, o.block, o.runs, o.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  juce::ScopedJuceInitialiser_GUI juce;
  try {
    const Options o = Parse(argc, argv);
    if (o.command == "params") {
      auto plugin = Load(o, 48000.0, o.block);
      for (const Change& change : o.changes) Apply(*plugin, change);
      PrintParameters(*plugin);
    } else if (o.command == "render") {
      Render(o);
    } else if (o.command == "time") {
      Time(o);
    } else {
      Fail("no command " + o.command + " (params, render or time)", 2);
    }
  } catch (const Failure& failure) {
    std::fprintf(stderr, "juce_host: %s\n", failure.message.c_str());
    return failure.status;
  }
  return 0;
}
