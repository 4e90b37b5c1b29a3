// The CLAP plugin in the project's own CLAP host: a table of settings (every routing and
// playback, the BPM mode with a note and the host's tempo, overdrive, a dry level, changes inside
// blocks) at several block sizes gives the bits of `quillmoor render` (with --at for the
// changes; where the command is not built, the module through the renderer it uses); and what
// CLAP asks of a plugin: the factory, the parameters and their texts, calls from the threads
// CLAP names, flush without processing, state into a second instance, reset, and activation at
// other rates and block sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/parameters.h"
#include "tests/clap_fixture.h"
#include "tests/clap_host.h"
#include "tests/same_bits.h"

#if defined(QUILLMOOR_CLI)
#include "tests/tool_support.h"
#else
#include "effect/exports.h"
#include "host/dry_mix.h"
#include "host/renderer.h"
#endif

namespace {

namespace clap = quillmoor::test::clap;
namespace plugin = quillmoor::plugin;
using plugin::kParameters;
using quillmoor::test::ExpectSameSamples;

constexpr double kRate = clap::kTestRate;
constexpr const char* kId = clap::kPluginId;
// The command's block size for the references: every change below lands on a block start.
constexpr int32_t kRenderBlock = 64;

// A setting by the command's name for it, and its text.
struct Setting {
  const char* key;
  const char* text;
};
struct TimedSetting {
  // Frames, not seconds; Reference for the command divides by the rate to get the time that --at
  // takes.
  int64_t frame;
  Setting setting;
};
struct Case {
  const char* name;
  std::vector<Setting> settings;
  // In rising order of frame and on multiples of kRenderBlock. The renderer-based Reference walks
  // the dry levels once, in list order, and holds one level for a whole block, so a change
  // elsewhere would not line up with the plugin's.
  std::vector<TimedSetting> changes;
  double tempo = 120.0;
};

// Built on the first call and shared after that. In the last case several changes share a frame,
// and frames that are block starts for the reference fall inside the plugin's blocks: with blocks
// of 333, frame 9600 is offset 276 of the block that starts at 9324.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"mono, normal", {{"time", "0.05"}, {"feedback", "7"}}, {}},
      {"mono, reverse", {{"delay-type", "reverse"}, {"time", "0.08"}, {"feedback", "6"}}, {}},
      {"ping-pong, normal", {{"delay-mode", "ping-pong"}, {"time", "0.03"}, {"feedback", "8"}}, {}},
      {"ping-pong, reverse",
       {{"delay-mode", "ping-pong"}, {"delay-type", "reverse"}, {"time", "0.045"}},
       {}},
      {"panner, normal", {{"delay-mode", "panner"}, {"time", "0.04"}, {"feedback", "7.5"}}, {}},
      {"panner, reverse",
       {{"delay-mode", "panner"}, {"delay-type", "reverse"}, {"time", "0.06"}},
       {}},
      {"BPM, a dotted sixteenth at 97.5 BPM",
       {{"time-mode", "bpm"}, {"note", "1/16-dotted"}, {"feedback", "6"}},
       {},
       97.5},
      {"BPM, D.Time's note at 140 BPM", {{"time-mode", "bpm"}, {"time", "2.5"}}, {}, 140.0},
      {"resonant overdrive",
       {{"time", "0.02"},
        {"feedback", "8"},
        {"cutoff", "3"},
        {"resonance", "6"},
        {"overdrive", "4"}},
       {}},
      {"dry 0.3", {{"time", "0.05"}, {"dry", "0.3"}}, {}},
      {"changes inside blocks",
       {{"time", "0.05"}, {"time-mode", "bpm"}},
       {{9600, {"feedback", "9"}},
        {9600, {"delay-mode", "ping-pong"}},
        {9600, {"note", "1/32"}},
        {19200, {"note", "from-d.time"}},
        {19200, {"time", "0.6"}},
        {19200, {"time-mode", "seconds"}},
        {28800, {"dry", "0.5"}},
        {28800, {"cutoff", "2.5"}},
        {38400, {"delay-mode", "panner"}}}},
  };
  return cases;
}

// A phrase of plucks, every sample different, then silence for the echoes.
std::vector<float> Phrase(size_t frames) {
  std::vector<float> v(frames, 0.0f);
  // Two thirds of the length sound: of 48000 frames the first 32000, which is five whole plucks
  // and 2000 frames of a sixth.
  for (size_t i = 0; i < frames * 2 / 3; ++i) {
    const double t = static_cast<double>(i % 6000);
    // The division i / 6000 is a whole-number one and counts the plucks, so each is higher than
    // the last: 0.02 radians a frame in the first, 0.024 in frames 6000 to 11999. `t` starts again
    // with each pluck, so every one opens at zero.
    v[i] =
        static_cast<float>(0.6 * std::sin(t * (0.02 + 0.004 * (i / 6000))) * std::exp(-t / 900.0));
  }
  return v;
}

clap_id IdOf(const char* key) {
  const size_t index = plugin::IndexOfKey(key);
  EXPECT_LT(index, plugin::kParameterCount) << key;
  return kParameters[index].id;
}

// A setting's value as the plugin reads its text.
double ValueOf(const clap::Instance& instance, const Setting& setting) {
  const auto value = instance.ValueOfText(IdOf(setting.key), setting.text);
  EXPECT_TRUE(value) << setting.key << "=" << setting.text;
  // The failure is already recorded above; the 0.0 only lets the rest of the case go on.
  return value.value_or(0.0);
}

// The plugin's changes for a case: its settings at frame 0 over Dry 0 (the command's), then its
// timed changes.
std::vector<clap::Change> ChangesOf(const clap::Instance& instance, const Case& c) {
  // First in the list, so that a case with its own dry level overrides it: for "dry 0.3" both
  // changes fall on frame 0 and the later one holds.
  std::vector<clap::Change> changes = {{0, plugin::kDryId, 0.0}};
  // The texts are all turned into values before the render sends any of them, so each is read
  // under the settings the instance has now. This matters for D.Time, whose text depends on the
  // time mode.
  for (const Setting& s : c.settings) changes.push_back({0, IdOf(s.key), ValueOf(instance, s)});
  for (const TimedSetting& t : c.changes) {
    changes.push_back({t.frame, IdOf(t.setting.key), ValueOf(instance, t.setting)});
  }
  return changes;
}

#if defined(QUILLMOOR_CLI)
// `quillmoor render` with the case's settings as options and its changes as --at.
clap::Stereo Reference(const Case& c, const std::vector<float>& input) {
  quillmoor::test::ScratchDir dir;
  quillmoor::test::WriteFloatWav(dir / "in.wav", {static_cast<int>(kRate), 1, input});
  char tempo[32];
  // Seventeen significant digits are enough for the command to read back the same double, so both
  // sides run at one tempo. The times of the changes below are written the same way for the same
  // reason.
  std::snprintf(tempo, sizeof tempo, "%.17g", c.tempo);
  // With no tail the command should write as many frames as it read, which the test asserts before
  // it compares any samples.
  std::string command = std::string(QUILLMOOR_CLI) + " render " +
                        quillmoor::test::ShellQuote(dir / "in.wav") + " " +
                        quillmoor::test::ShellQuote(dir / "out.wav") + " --tail 0 --block-size " +
                        std::to_string(kRenderBlock) + " --tempo " + tempo;
  for (const Setting& s : c.settings) command += std::string(" --") + s.key + " " + s.text;
  for (const TimedSetting& t : c.changes) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.17g", static_cast<double>(t.frame) / kRate);
    command += std::string(" --at ") + seconds + " " + t.setting.key + "=" + t.setting.text;
  }
  const auto result = quillmoor::test::RunCommand(command);
  EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
  const auto audio = quillmoor::test::ReadAudio(dir / "out.wav");
  clap::Stereo out;
  for (int64_t i = 0; i < audio.Frames(); ++i) {
    out.left.push_back(audio.At(i, 0));
    out.right.push_back(audio.At(i, 1));
  }
  return out;
}
#else
// The module through the renderer that the command uses, with the changes scheduled as the
// command schedules them and the dry level mixed block by block as it mixes it.
clap::Stereo Reference(const Case& c, const std::vector<float>& input) {
  quillmoor::host::Renderer::Setup setup;
  setup.sample_rate = static_cast<int32_t>(kRate);
  setup.block_size = kRenderBlock;
  setup.tempo = c.tempo;
  auto r = quillmoor::host::Renderer::Create({&getModuleProperties, &makeModule}, setup);
  // Starts at level 0 from frame 0, so the render loop has a level in force at its first block and
  // a case without a dry setting stays fully wet.
  std::vector<std::pair<int64_t, float>> dry = {{0, 0.0f}};
  std::vector<TimedSetting> all;
  // Settings become changes at frame 0 and stand before the timed ones, which keeps the dry list
  // in order of frame.
  for (const Setting& s : c.settings) all.push_back({0, s});
  all.insert(all.end(), c.changes.begin(), c.changes.end());
  for (const TimedSetting& t : all) {
    const plugin::Parameter& p = kParameters[plugin::IndexOfKey(t.setting.key)];
    const float value = plugin::TextValue(p, t.setting.text).value();
    // The dry level never reaches the renderer: it is kept aside and mixed into the finished block
    // further down. Notes and pins are scheduled on the renderer, each by its own call.
    if (p.target == plugin::Target::kDry) {
      dry.push_back({t.frame, value});
    } else if (p.target == plugin::Target::kNote) {
      r->ScheduleNote(t.frame, static_cast<int32_t>(value));
    } else {
      r->ScheduleSet(t.frame, p.pin,
                     p.Stepped() ? value : quillmoor::host::SampleFromHostValue(value));
    }
  }
  clap::Stereo out{std::vector<float>(input.size()), std::vector<float>(input.size())};
  // The index of the dry level in force. It only moves forward, past every entry that is due, so
  // of several entries on one frame the last wins: {0, 0.0} followed by {0, 0.3} gives 0.3 from
  // the first block.
  size_t level = 0;
  for (size_t start = 0; start < input.size(); start += kRenderBlock) {
    // The last block is cut to what is left of the input, so a length that is no multiple of 64
    // stays inside the buffers.
    const auto frames = static_cast<int32_t>(std::min<size_t>(kRenderBlock, input.size() - start));
    r->RenderBlock(&input[start], frames, &out.left[start], &out.right[start]);
    while (level + 1 < dry.size() && dry[level + 1].first <= static_cast<int64_t>(start)) ++level;
    if (dry[level].second != 0.0f) {
      quillmoor::host::MixDry(dry[level].second, &input[start], &out.left[start], &out.right[start],
                              static_cast<uint32_t>(frames));
    }
  }
  return out;
}
#endif

using ClapPlugin = clap::PluginTest;
using clap::ExpectSame;

TEST_F(ClapPlugin, GivesTheCommandsBitsAtEveryBlockSize) {
  const std::vector<float> input = Phrase(48000);
  // Smaller than the reference's block of 64, odd, much larger, and a cycle that mixes a single
  // frame with long blocks. Eleven cases by four schedules make 44 comparisons.
  const std::vector<std::vector<uint32_t>> schedules = {{32}, {333}, {4096}, {1, 17, 1000}};
  int compared = 0;
  // A digest of every output, to compare the builds for other targets with this one.
  uint64_t digest = 0xcbf29ce484222325ull;
  for (const Case& c : Cases()) {
    const clap::Stereo expected = Reference(c, input);
    ASSERT_EQ(expected.left.size(), input.size()) << c.name;
    for (const auto& blocks : schedules) {
      // A new instance for every schedule, since echoes left over from the render before would
      // spoil the comparison.
      auto instance = Active();
      ASSERT_NE(instance, nullptr);
      const auto out =
          clap::Render(host, *instance, input, blocks, ChangesOf(*instance, c), c.tempo);
      ExpectSame(out, expected,
                 std::string(c.name) + ", blocks of " + std::to_string(blocks[0]) +
                     (blocks.size() > 1 ? "..." : ""));
      ++compared;
      for (const auto* channel : {&out.left, &out.right}) {
        for (const float sample : *channel) {
          uint32_t bits;
          // The bit pattern is used, not the value, so the digest tells -0.0 from 0.0, which
          // compare equal as floats.
          std::memcpy(&bits, &sample, sizeof bits);
          // Each step depends on the one before, so the digest changes with the order of cases,
          // schedules, channels and samples. Adding or moving a case gives a new figure, and
          // figures can be compared only between builds with the same table. It is printed and not
          // checked.
          digest = (digest ^ bits) * 0x100000001b3ull;
        }
      }
    }
  }
  std::printf("figure: %d renders with the reference's bits, digest %016llx\n", compared,
              static_cast<unsigned long long>(digest));
}

TEST_F(ClapPlugin, FactoryMakesOnlyItsPlugin) {
  const clap_plugin_factory_t* factory = library->Factory();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(library->Entry().get_factory("clap.no-such-factory"), nullptr);
  EXPECT_EQ(factory->get_plugin_count(factory), 1u);
  const clap_plugin_descriptor_t* descriptor = factory->get_plugin_descriptor(factory, 0);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_STREQ(descriptor->id, kId);
  EXPECT_STREQ(descriptor->name, "Quillmoor");
  EXPECT_EQ(factory->get_plugin_descriptor(factory, 1), nullptr);
  // The last two catch a comparison that stops early: one ends a letter before "quillmoor" does,
  // the other goes on for a letter after it.
  for (const char* id :
       {"org.example.other", "", "org.example.quillmoo", "org.example.quillmoorx"}) {
    EXPECT_EQ(factory->create_plugin(factory, host.Get(), id), nullptr) << id;
  }
  // A null id and a null host must each be answered with null and not read through.
  EXPECT_EQ(factory->create_plugin(factory, host.Get(), nullptr), nullptr);
  EXPECT_EQ(factory->create_plugin(factory, nullptr, kId), nullptr);

  auto instance = clap::Instance::Create(*library, host, kId);
  ASSERT_NE(instance, nullptr);
  const clap_plugin_t* p = instance->Plugin();
  EXPECT_EQ(p->get_extension(p, "clap.no-such-extension"), nullptr);
  const auto* ports =
      static_cast<const clap_plugin_audio_ports_t*>(p->get_extension(p, CLAP_EXT_AUDIO_PORTS));
  ASSERT_NE(ports, nullptr);
  clap_audio_port_info_t info{};
  // One main port each way, mono in and stereo out. Index 1 is the first past the end, and both
  // directions must refuse it.
  for (bool input : {true, false}) {
    EXPECT_EQ(ports->count(p, input), 1u);
    ASSERT_TRUE(ports->get(p, 0, input, &info));
    EXPECT_EQ(info.channel_count, input ? 1u : 2u);
    EXPECT_STREQ(info.port_type, input ? CLAP_PORT_MONO : CLAP_PORT_STEREO);
    EXPECT_NE(info.flags & CLAP_AUDIO_PORT_IS_MAIN, 0u);
    EXPECT_FALSE(ports->get(p, 1, input, &info));
  }
  EXPECT_EQ(instance->Latency(), 0u);
}

TEST_F(ClapPlugin, ParametersReadAsTheirNamesUnitsAndItems) {
  auto instance = clap::Instance::Create(*library, host, kId);
  ASSERT_NE(instance, nullptr);
  const clap_plugin_params_t* params = instance->Params();
  ASSERT_NE(params, nullptr);
  ASSERT_EQ(params->count(instance->Plugin()), plugin::kParameterCount);
  // One index walks the plugin's list and kParameters together, so the plugin has to report its
  // parameters in the table's order, not merely the same set.
  for (uint32_t i = 0; i < plugin::kParameterCount; ++i) {
    clap_param_info_t info{};
    ASSERT_TRUE(params->get_info(instance->Plugin(), i, &info));
    const plugin::Parameter& p = kParameters[i];
    EXPECT_EQ(info.id, p.id);
    EXPECT_STREQ(info.name, p.Name());
    EXPECT_EQ(info.min_value, p.minimum);
    EXPECT_EQ(info.max_value, p.maximum);
    EXPECT_EQ(info.default_value, p.default_value);
    EXPECT_EQ((info.flags & CLAP_PARAM_IS_STEPPED) != 0, p.Stepped()) << p.key;
    EXPECT_EQ((info.flags & CLAP_PARAM_IS_READONLY) != 0, p.read_only) << p.key;
    EXPECT_EQ((info.flags & CLAP_PARAM_IS_AUTOMATABLE) != 0, !p.read_only) << p.key;
    // Value returns an optional, and an empty one is unequal to any number, so a parameter that
    // cannot be read fails here too.
    EXPECT_EQ(instance->Value(p.id), p.default_value) << p.key;
  }
  clap_param_info_t info{};
  // The count itself is the first index out of range.
  EXPECT_FALSE(params->get_info(instance->Plugin(), plugin::kParameterCount, &info));
  EXPECT_FALSE(instance->Value(12345));

  const clap_id time = IdOf("time"), mode = IdOf("delay-mode");
  EXPECT_EQ(instance->Text(mode, 1), "Ping-Pong");
  EXPECT_EQ(instance->ValueOfText(mode, "Panner"), 2.0);
  EXPECT_EQ(instance->Text(time, 0.25), "0.25 s");
  // An exact comparison is sound here, because 0.25 has an exact binary form and loses nothing as
  // float or double.
  EXPECT_EQ(instance->ValueOfText(time, "0.25 s"), 0.25);
  EXPECT_FALSE(instance->ValueOfText(time, "soon"));
  EXPECT_EQ(instance->Text(IdOf("note"), 16), "1/8 dotted");
  // In the BPM time mode D.Time reads as the note it selects.
  clap::EventList events;
  // The instance is not active, so Flush makes the call on the main thread; the new mode has to
  // affect the texts without any audio being processed.
  events.Add(clap::EventList::Param(0, IdOf("time-mode"), 1));
  instance->Flush(events);
  EXPECT_EQ(instance->Text(time, 1.94), "1/8");
  // Several values show as one note: 1.94 above reads as 1/8. The way back has to settle on a
  // single value, which is the one that the text 1.9444444 gives.
  EXPECT_EQ(instance->ValueOfText(time, "1/8"), instance->ValueOfText(time, "1.9444444"));
}

TEST_F(ClapPlugin, FlushTakesChangesWithoutAudio) {
  auto instance = clap::Instance::Create(*library, host, kId);
  ASSERT_NE(instance, nullptr);
  clap::EventList events;
  events.Add(clap::EventList::Param(0, IdOf("time"), 0.5));
  events.Add(clap::EventList::Param(0, IdOf("delay-mode"), 2));
  instance->Flush(events);  // inactive: on the main thread
  EXPECT_EQ(instance->Value(IdOf("time")), 0.5);
  EXPECT_EQ(instance->Value(IdOf("delay-mode")), 2.0);

  ASSERT_TRUE(instance->Activate(kRate, 1, 512));
  // The time was flushed before there was an activation. The readout shows that it was kept and
  // took effect once the instance became active.
  EXPECT_EQ(instance->Value(plugin::kDelayId), 0.5f);
  events.Clear();
  events.Add(clap::EventList::Param(0, IdOf("time"), 0.25));
  clap::OutputEvents out;
  instance->Flush(events, &out);  // active: on the audio thread
  EXPECT_EQ(instance->Value(plugin::kDelayId), 0.25);
  // One value and no more: the delay readout, which moved because the time did. The change of time
  // itself came from the host and is not sent back to it.
  ASSERT_EQ(out.values.size(), 1u);
  EXPECT_EQ(out.values[0].first, plugin::kDelayId);
  EXPECT_EQ(out.values[0].second, 0.25);
  // A read-only parameter takes no change.
  events.Clear();
  events.Add(clap::EventList::Param(0, plugin::kDelayId, 3.0));
  instance->Flush(events);
  EXPECT_EQ(instance->Value(plugin::kDelayId), 0.25);

  // The flushed settings are the ones a render starts with.
  const std::vector<float> input = Phrase(12000);
  // No changes are passed and this instance has processed no audio yet, so its sound rests on the
  // flushed values alone: the time from the second flush and the delay mode still standing from
  // the first.
  const auto flushed = clap::Render(host, *instance, input, {256}, {}, 0.0);
  auto fresh = Active(kRate, 512);
  const auto evented = clap::Render(host, *fresh, input, {256},
                                    {{0, IdOf("time"), 0.25}, {0, IdOf("delay-mode"), 2}}, 0.0);
  ExpectSame(flushed, evented, "flushed settings");
}

TEST_F(ClapPlugin, StateRestoredInASecondInstanceGivesTheSameOutput) {
  const std::vector<float> input = Phrase(24000);
  auto first = Active();
  ASSERT_NE(first, nullptr);
  // Values such as 0.0731 and 7.77 have no exact binary form, so the state must store them with
  // enough digits to come back as the very same numbers.
  const std::vector<clap::Change> settings = {
      {0, IdOf("time"), 0.0731}, {0, IdOf("feedback"), 7.77}, {0, IdOf("delay-mode"), 1},
      {0, IdOf("cutoff"), 3.3},  {0, IdOf("dry"), 0.3},       {0, IdOf("note"), 4}};
  const auto played = clap::Render(host, *first, input, {128}, settings, 120.0);
  // Saved in pieces of 7 bytes, loaded in pieces of 3.
  const auto state = first->Save(7);
  ASSERT_TRUE(state);
  // Loading is tried on both sides of the activation: into an idle instance that is activated
  // afterwards, and into one that is already active.
  for (const bool active : {false, true}) {
    auto second = clap::Instance::Create(*library, host, kId);
    ASSERT_NE(second, nullptr);
    if (active) {
      ASSERT_TRUE(second->Activate(kRate, 1, 4096));
    }
    // The count is taken afresh because both rounds share one host. Each load must ask for exactly
    // one rescan, the host's cue to read the parameter values again.
    const int rescans = host.rescans;
    ASSERT_TRUE(second->Load(*state, 3));
    EXPECT_EQ(host.rescans, rescans + 1);
    for (const plugin::Parameter& p : kParameters) {
      // Readouts are left out: they are no settings, and `first` has rendered audio while `second`
      // has not.
      if (!p.read_only) {
        EXPECT_EQ(second->Value(p.id), first->Value(p.id)) << p.key;
      }
    }
    if (!active) {
      ASSERT_TRUE(second->Activate(kRate, 1, 4096));
    }
    auto reference = Active();
    // Rendered without changes, so every setting must come from the state; the reference gets the
    // same settings as events at frame 0.
    const auto replayed = clap::Render(host, *second, input, {500}, {}, 120.0);
    const auto again = clap::Render(host, *reference, input, {500}, settings, 120.0);
    ExpectSame(replayed, again, active ? "state loaded while active" : "state loaded inactive");
  }
  // Two silent renders would match as well, so this makes sure that the settings produce sound.
  EXPECT_NE(played.left, std::vector<float>(input.size(), 0.0f));
}

TEST_F(ClapPlugin, ResetStartsFromSilenceAsAFreshInstance) {
  const std::vector<float> input = Phrase(20000);
  const std::vector<clap::Change> settings = {{0, IdOf("time"), 0.05}, {0, IdOf("delay-mode"), 2}};
  auto instance = Active();
  auto fresh = Active();
  ASSERT_NE(instance, nullptr);
  // Fills the delay with echoes, which the first reset then has to remove.
  clap::Render(host, *instance, input, {256}, settings, 0.0);
  for (int round = 0; round < 3; ++round) {
    // Each reset must ask for exactly one callback; that request is what leads the host to call
    // OnMainThread. Repeating the round shows that a reset works again after the main thread has
    // done its part.
    const int callbacks = host.callbacks;
    host.OnAudioThread([&] { instance->Reset(); });
    EXPECT_EQ(host.callbacks, callbacks + 1);
    instance->OnMainThread();  // the spare is opened again for the next reset
    // Sent without changes: the reset must drop the echoes but keep the settings, so the output
    // has to match a fresh instance that is given those settings as events.
    const auto after = clap::Render(host, *instance, input, {256}, {}, 0.0);
    auto reference = Active();
    const auto expected = clap::Render(host, *reference, input, {256}, settings, 0.0);
    ExpectSame(after, expected, "after reset " + std::to_string(round));
  }
  // Two resets before the main thread runs: the second silences the echoes.
  host.OnAudioThread([&] {
    instance->Reset();
    instance->Reset();
  });
  // The round before left echoes in the instance. With silence going in, whatever is heard now can
  // only be an echo that outlived the two resets.
  std::vector<float> silence(4000, 0.0f);
  const auto quiet = clap::Render(host, *instance, silence, {256}, {}, 0.0);
  for (size_t i = 0; i < silence.size(); ++i) ASSERT_EQ(quiet.left[i], 0.0f) << i;
}

TEST_F(ClapPlugin, ActivatesAgainAtOtherRatesAndBlockSizes) {
  auto instance = Active(48000.0, 4096);
  ASSERT_NE(instance, nullptr);
  const std::vector<float> input = Phrase(16000);
  const std::vector<clap::Change> settings = {{0, IdOf("time"), 0.1}, {0, IdOf("feedback"), 8}};
  // The settings are sent this once. Every later activation has to carry them over by itself,
  // while its reference receives them as events.
  clap::Render(host, *instance, input, {4096}, settings, 0.0);
  struct Activation {
    double rate;
    uint32_t max_block;
  };
  // Changes of rate up and down, with largest blocks from a single frame to 65536, which takes the
  // whole input of 16000 frames in one call.
  for (const Activation a : {Activation{44100.0, 17}, Activation{96000.0, 1},
                             Activation{8000.0, 65536}, Activation{48000.0, 333}}) {
    instance->Deactivate();
    ASSERT_TRUE(instance->Activate(a.rate, 1, a.max_block)) << a.rate;
    // The delay readout in the new rate's whole samples.
    EXPECT_NEAR(instance->Value(plugin::kDelayId).value(), 0.1, 1.5 / a.rate) << a.rate;
    const auto out = clap::Render(host, *instance, input, {a.max_block}, {}, 0.0);
    // Made anew for each rate, so that sound kept from an earlier activation would show up as a
    // difference.
    auto fresh = Active(a.rate, a.max_block);
    const auto expected = clap::Render(host, *fresh, input, {a.max_block}, settings, 0.0);
    ExpectSame(out, expected, "activated at " + std::to_string(a.rate));
  }
}

TEST_F(ClapPlugin, TailFollowsTheSettings) {
  auto instance = Active();
  ASSERT_NE(instance, nullptr);
  clap::EventList events;
  events.Add(clap::EventList::Param(0, IdOf("time"), 0.5));
  instance->Flush(events);
  const uint32_t tail = instance->Tail();
  EXPECT_GT(tail, 0u);
  EXPECT_LT(tail, UINT32_MAX);
  // A time of 0.5 s is 24000 frames at 48 kHz, so the tail must end on a repeat and not between
  // two.
  EXPECT_EQ(tail % 24000, 0u) << "a whole number of repeats";
  events.Clear();
  events.Add(clap::EventList::Param(0, IdOf("feedback"), 10));
  instance->Flush(events);
  // At this feedback the echoes do not die away, and the largest value stands for a tail without
  // end; the check above keeps an ordinary tail below it.
  EXPECT_EQ(instance->Tail(), UINT32_MAX);
  events.Clear();
  events.Add(clap::EventList::Param(0, IdOf("volume"), 0));
  instance->Flush(events);
  // The feedback is still 10 from the flush before, so silence at the output has to win over
  // endless echoes.
  EXPECT_EQ(instance->Tail(), 0u);
}

}  // namespace

namespace {

// The host itself against a peer plugin from the system, when QUILLMOOR_CLAP_PEER names its
// .clap file (run by hand: the peer is no part of the build). It loads, describes its
// parameters, takes a value by flush, and renders an impulse on the audio thread into echoes.
TEST(ClapPeer, TheHostRunsAPeerPlugin) {
  const char* path = std::getenv("QUILLMOOR_CLAP_PEER");
  if (path == nullptr || *path == '\0') GTEST_SKIP() << "QUILLMOOR_CLAP_PEER names no plugin";
  std::string error;
  auto library = clap::Library::Open(path, &error);
  ASSERT_NE(library, nullptr) << error;
  const clap_plugin_factory_t* factory = library->Factory();
  ASSERT_NE(factory, nullptr);
  const clap_plugin_descriptor_t* descriptor = factory->get_plugin_descriptor(factory, 0);
  ASSERT_NE(descriptor, nullptr);
  std::printf("peer: %s (%s) %s\n", descriptor->name, descriptor->id, descriptor->version);
  // Declared after the library and before the instance, because locals are destroyed in reverse:
  // the instance, which holds a reference to the host, goes first, and the library with the
  // plugin's code is unloaded last.
  clap::Host host;
  auto instance = clap::Instance::Create(*library, host, descriptor->id);
  ASSERT_NE(instance, nullptr);
  ASSERT_NE(instance->Params(), nullptr);
  const uint32_t count = instance->Params()->count(instance->Plugin());
  for (uint32_t i = 0; i < count; ++i) {
    clap_param_info_t info{};
    ASSERT_TRUE(instance->Params()->get_info(instance->Plugin(), i, &info));
    // A value that cannot be read is printed as NaN and does not fail the test, as this listing is
    // for a person to look at.
    const double value = instance->Value(info.id).value_or(std::nan(""));
    std::printf("peer parameter %u: %s [%g, %g] default %g, now %g (%s)\n", info.id, info.name,
                info.min_value, info.max_value, info.default_value, value,
                instance->Text(info.id, value).c_str());
  }
  std::printf("peer state extension: %s\n", instance->State() != nullptr ? "yes" : "no");
  // A flush while inactive: halve the first parameter named "Time", if it has one.
  for (uint32_t i = 0; i < count; ++i) {
    clap_param_info_t info{};
    instance->Params()->get_info(instance->Plugin(), i, &info);
    // Names are compared exactly and only the first match is used; a plugin without such a
    // parameter goes on with no flush at all.
    if (std::string(info.name) != "Time") continue;
    clap::EventList events;
    events.Add(clap::EventList::Param(0, info.id, info.default_value / 2));
    instance->Flush(events);
    std::printf("peer %s after a flush of %g: %g\n", info.name, info.default_value / 2,
                instance->Value(info.id).value_or(std::nan("")));
    break;
  }
  ASSERT_TRUE(instance->Activate(kRate, 1, 512));
  std::vector<float> impulse(48000, 0.0f);
  // A single full-scale sample followed by silence, so later peaks in the output come from the
  // plugin and their frames give the delay directly.
  impulse[0] = 1.0f;
  const auto out = clap::Render(host, *instance, impulse, {512}, {}, 120.0);
  // The impulse's echoes, as frames where the output peaks.
  std::vector<size_t> peaks;
  // Starts at frame 1, past the impulse itself, and stops after four peaks. Writing the bound as i
  // + 1 < size keeps the unsigned arithmetic from wrapping on an empty output.
  for (size_t i = 1; i + 1 < out.left.size() && peaks.size() < 4; ++i) {
    const float a = std::fabs(out.left[i]);
    // Of equal neighbours only the last counts, so a flat top gives one peak: in 0.1, 0.5, 0.5,
    // 0.2 it is the second 0.5. Anything up to 0.001 is passed over as too faint.
    if (a > 1e-3f && a >= std::fabs(out.left[i - 1]) && a > std::fabs(out.left[i + 1])) {
      peaks.push_back(i);
    }
  }
  for (size_t frame : peaks) std::printf("peer output peak at frame %zu\n", frame);
  EXPECT_FALSE(peaks.empty());
  // The host noted each call back to it from a thread that CLAP does not allow, from the creation
  // on, so this covers the whole session and not just the render.
  EXPECT_TRUE(host.wrong_threads.empty());
}

}  // namespace
