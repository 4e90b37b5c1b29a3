// The VST3 bundle through the project's own small host (tests/vst3_host.h), as a DAW uses it:
// the factory and its classes, the parameters and their texts, the buses, the presets, state
// saved from one instance into another, and the audio of a table of settings, block sizes and a
// change inside a block, with the bits of `quillmoor render` (where the command is built) and of
// the table's digest (on every build, the Windows one under Wine too).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "effect/presets.h"
#include "tests/vst3_host.h"

#if defined(QUILLMOOR_CLI)
#include "tests/tool_support.h"
#endif

namespace {

using namespace quillmoor::test::vst3host;

// The rate goes evenly into the lengths used below: 0.1 s is 4800 frames, 250 ms is 12000, and the
// 3/16 s burst in Phrase is 9000. Expected frame numbers in the tests rest on it.
constexpr double kRate = 48000.0;

const Library& Plugin() {
  return BundleUnderTest();
}

// An EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a value.
// A failed creation therefore reports the host's error and still returns null, which RunPlugin
// tests for before it goes on.
std::unique_ptr<Instance> NewInstance() {
  std::string error;
  auto instance = Instance::Create(Plugin(), &error);
  EXPECT_NE(instance, nullptr) << error;
  return instance;
}

// The command's option names and the parameters' titles.
const std::map<std::string, std::string> kTitles = {
    {"time", "D.Time"},
    {"feedback", "F.Back"},
    {"cutoff", "Cutoff"},
    {"resonance", "Resonance"},
    {"volume", "Volume"},
    {"overdrive", "Overdrive"},
    {"delay-type", "Delay Type"},
    {"delay-mode", "Delay Mode"},
    {"time-mode", "Time Mode"},
    {"note", "Note"},
    {"dry", "Dry"},
};

// NAME=VALUE as the command takes it, as the normalised value of a parameter: the plugin's
// own reading of the text.
struct Setting {
  // Valid only for the instance that Read asked, since the id is looked up by title there.
  v3_param_id id;
  // The value in the form the parameter queue takes; it stays -1 if the controller wrote nothing.
  double normalized;
};
// Only converts: the controller is asked what the text means, but neither it nor the processor is
// set. The caller has to queue the result. An option name that is not in kTitles makes at() throw,
// which fails the test.
Setting Read(Instance& instance, const std::string& name, const std::string& text) {
  const v3_param_id id = instance.IdOf(kTitles.at(name));
  EXPECT_NE(id, UINT32_MAX) << name;
  // Each char is widened by itself, which is right for ASCII text only. The interface takes a
  // zero-terminated UTF-16 string, hence the extra element.
  std::vector<int16_t> utf16(text.begin(), text.end());
  utf16.push_back(0);
  double normalized = -1.0;
  EXPECT_EQ(
      Call(instance.Controller())
          ->get_parameter_value_for_string(instance.Controller(), id, utf16.data(), &normalized),
      V3_OK)
      << name << "=" << text;
  return {id, normalized};
}

// A mono phrase made without the mathematical library, so that it has the same bits on every
// build: bursts of decaying noise of rising brightness, a click, then silence.
std::vector<float> Phrase(size_t frames) {
  // Frames that the loop below does not reach stay at exact zero, which makes the silence at the
  // end.
  std::vector<float> samples(frames, 0.0f);
  uint32_t noise = 12345;
  // 48000 * 3 / 16 = 9000 frames for a burst. Five of them fill 45000 frames, so an input of 96000
  // has 51000 silent frames for the echoes and one of 48000 has 3000.
  const size_t note = static_cast<size_t>(kRate) * 3 / 16;
  for (size_t i = 0; i < 5 * note && i < frames; ++i) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same with every
    // compiler.
    noise = noise * 1664525u + 1013904223u;
    // The shift leaves 24 bits, 0 to 2^24 - 1, and taking off 2^23 centres them. Such integers fit
    // a float's 24-bit significand exactly and the divisor is a power of two, so nothing is
    // rounded; the result lies from -1 to just under 1.
    const float white = static_cast<float>(static_cast<int32_t>(noise >> 8) - (1 << 23)) /
                        static_cast<float>(1 << 23);
    // Falls linearly from 1 at the start of each burst and is squared below: halfway, at frame
    // 4500, the decay is 0.5 and the noise is scaled by 0.6 * 0.25 = 0.15.
    const float decay = 1.0f - static_cast<float>(i % note) / static_cast<float>(note);
    samples[i] = 0.6f * white * decay * decay;
  }
  // The click replaces the noise at frame 4500 instead of adding to it, so its level is exactly
  // 0.9f. The test keeps a short phrase from being written past its end.
  if (note / 2 < frames) samples[note / 2] = 0.9f;
  return samples;
}

struct Change {
  // Counted from the start of the input, not of a block; RunPlugin turns it into a block and an
  // offset.
  int64_t frame;
  std::string name, text;
};

struct Render {
  std::vector<float> left, right;
};

// `input` through a new instance in blocks of `block` frames: the settings as parameter changes
// at the first block's offset 0, each change at its frame's block and offset.
Render RunPlugin(const std::vector<std::pair<std::string, std::string>>& settings,
                 const std::vector<Change>& changes, double tempo, int32_t block,
                 const std::vector<float>& input) {
  // Both channels end up with exactly input.size() frames, unless the plugin did not start: then
  // they are empty and the failure is already recorded.
  Render out;
  auto instance = NewInstance();
  if (instance == nullptr || !instance->Start(kRate, block)) {
    ADD_FAILURE() << "the plugin does not start";
    return out;
  }
  ParameterChanges queue;
  // These go into the queue before the loop, so the first Process call gets them along with any
  // change that falls in the first block.
  for (const auto& [name, text] : settings) {
    const Setting s = Read(*instance, name, text);
    queue.Add(s.id, 0, s.normalized);
  }
  std::vector<float> left(static_cast<size_t>(block)), right(static_cast<size_t>(block));
  for (size_t done = 0; done < input.size(); done += static_cast<size_t>(block)) {
    // The last block may be short: 96000 frames in blocks of 333 give 288 whole ones and one of
    // 96. Only n frames are passed and copied, so what an earlier block left in the buffers does
    // not reach the result.
    const auto n = static_cast<int32_t>(std::min<size_t>(block, input.size() - done));
    for (const Change& c : changes) {
      // The range is half open, so a change on a block's border belongs to the later block, at
      // offset 0. With blocks of 512, frame 12100 falls in the block that starts at 11776 and gets
      // the offset 324.
      if (c.frame >= static_cast<int64_t>(done) && c.frame < static_cast<int64_t>(done) + n) {
        const Setting s = Read(*instance, c.name, c.text);
        queue.Add(s.id, static_cast<int32_t>(c.frame - static_cast<int64_t>(done)), s.normalized);
      }
    }
    EXPECT_EQ(instance->Process(input.data() + done, left.data(), right.data(), n, &queue, tempo),
              V3_OK);
    // Without this the next block would repeat these changes at the same offsets.
    queue.Clear();
    out.left.insert(out.left.end(), left.begin(), left.begin() + n);
    out.right.insert(out.right.end(), right.begin(), right.begin() + n);
  }
  return out;
}

// FNV-1a over the bits of every sample.
uint64_t Digest(const Render& render, uint64_t digest = 0xcbf29ce484222325ull) {
  for (const auto* channel : {&render.left, &render.right}) {
    for (float sample : *channel) {
      uint32_t bits;
      // Copying the bytes is the defined way to see a float's bits; a pointer cast would break the
      // aliasing rules.
      std::memcpy(&bits, &sample, sizeof bits);
      for (int i = 0; i < 4; ++i) {
        // Shifting takes the lowest byte first whatever the machine's byte order, so the digest
        // does not depend on it.
        digest ^= (bits >> (8 * i)) & 0xFF;
        digest *= 0x100000001b3ull;
      }
    }
  }
  return digest;
}

// Stricter than ==: 0.0 and -0.0 differ here, while two NaNs with equal bits are the same. `where`
// is written only on a difference, so in a chain of two calls with && it tells of the first
// channel that differs.
bool SameBits(const std::vector<float>& a, const std::vector<float>& b, std::string* where) {
  if (a.size() != b.size()) {
    *where = "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    // The message prints six decimals, so two values that differ only in their last bits can look
    // alike in it.
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
      *where = "frame " + std::to_string(i) + ": " + std::to_string(a[i]) + " vs " +
               std::to_string(b[i]);
      return false;
    }
  }
  return true;
}

// ---- The factory ----------------------------------------------------------------------------

TEST(Factory, OneAudioClassAndNothingPastIt) {
  v3_plugin_factory** factory = Plugin().Factory();
  ASSERT_EQ(Call(factory)->num_classes(factory), 1);
  v3_class_info info{};
  ASSERT_EQ(Call(factory)->get_class_info(factory, 0, &info), V3_OK);
  EXPECT_STREQ(info.category, "Audio Module Class");
  EXPECT_STREQ(info.name, "Quillmoor");
  // The first index past the end, a negative one and one far out: each must be refused, not just
  // the nearest.
  for (int32_t index : {1, -1, 1000}) {
    EXPECT_NE(Call(factory)->get_class_info(factory, index, &info), V3_OK) << index;
  }
  v3_plugin_factory_3** third = Plugin().Factory3();
  ASSERT_NE(third, nullptr);
  v3_class_info_2 info2{};
  // A VST3 interface's function table begins with that of the interface it extends, so the pointer
  // to the third factory also serves as one to the second.
  auto* second = reinterpret_cast<v3_plugin_factory_2**>(third);
  ASSERT_EQ(Call(second)->get_class_info_2(second, 0, &info2), V3_OK);
  EXPECT_STREQ(info2.sub_categories, "Fx|Delay");
  EXPECT_NE(Call(second)->get_class_info_2(second, 1, &info2), V3_OK);
  v3_class_info_3 info3{};
  EXPECT_EQ(Call(third)->get_class_info_utf16(third, 0, &info3), V3_OK);
  EXPECT_EQ(FromUtf16(info3.name), "Quillmoor");
  EXPECT_NE(Call(third)->get_class_info_utf16(third, 1, &info3), V3_OK);
  // Gives back the reference that came with Factory3(). `second` is the same pointer under another
  // type and must not be released as well.
  v3_cpp_obj_unref(third);
}

TEST(Factory, RefusesAnUnknownClassAndAnUnknownInterface) {
  v3_plugin_factory** factory = Plugin().Factory();
  const v3_tuid unknown = V3_ID(0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10);
  // Any non-null value will do, here the variable's own address: the check for null below then
  // shows that the refused call cleared the pointer, not that it was null before.
  void* object = &object;
  EXPECT_NE(Call(factory)->create_instance(factory, unknown, v3_component_iid, &object), V3_OK);
  EXPECT_EQ(object, nullptr);
  const auto id = Plugin().AudioClass();
  // The id is dereferenced below, so a factory without an audio class has to stop the test here.
  ASSERT_TRUE(id);
  // Set to non-null again, as the first refusal has cleared it. This time the class exists and
  // only the interface is unknown.
  object = &object;
  EXPECT_NE(Call(factory)->create_instance(factory, id->data(), unknown, &object), V3_OK);
  EXPECT_EQ(object, nullptr);
}

// ---- Buses, parameters, presets -------------------------------------------------------------

TEST(Buses, MonoInStereoOutAndNothingElse) {
  auto instance = NewInstance();
  v3_component** component = instance->Component();
  ASSERT_EQ(Call(component)->get_bus_count(component, V3_AUDIO, V3_INPUT), 1);
  ASSERT_EQ(Call(component)->get_bus_count(component, V3_AUDIO, V3_OUTPUT), 1);
  EXPECT_EQ(Call(component)->get_bus_count(component, V3_EVENT, V3_INPUT), 0);
  v3_bus_info bus{};
  ASSERT_EQ(Call(component)->get_bus_info(component, V3_AUDIO, V3_INPUT, 0, &bus), V3_OK);
  EXPECT_EQ(bus.channel_count, 1);
  ASSERT_EQ(Call(component)->get_bus_info(component, V3_AUDIO, V3_OUTPUT, 0, &bus), V3_OK);
  EXPECT_EQ(bus.channel_count, 2);
  EXPECT_NE(Call(component)->get_bus_info(component, V3_AUDIO, V3_OUTPUT, 1, &bus), V3_OK);
  EXPECT_NE(Call(component)->get_bus_info(component, V3_AUDIO, V3_INPUT, -1, &bus), V3_OK);
  EXPECT_NE(Call(component)->get_bus_info(component, V3_EVENT, V3_INPUT, 0, &bus), V3_OK);

  v3_audio_processor** processor = instance->Processor();
  // An arrangement is a mask with one bit for each speaker, so `surround` is stereo with three
  // more bits, five channels in all.
  const v3_speaker_arrangement mono = V3_SPEAKER_M, stereo = V3_SPEAKER_L | V3_SPEAKER_R,
                               surround = stereo | V3_SPEAKER_C | V3_SPEAKER_LS | V3_SPEAKER_RS;
  struct Proposal {
    v3_speaker_arrangement in, out;
    int32_t ins, outs;
    // Only mono in and stereo out with one bus each way is taken. The other rows each change one
    // thing: the input's width, the output's width, or the number of inputs.
    bool accepted;
  };
  for (const Proposal& p : {Proposal{mono, stereo, 1, 1, true},
                            {stereo, stereo, 1, 1, false},
                            {mono, mono, 1, 1, false},
                            {mono, surround, 1, 1, false},
                            {mono, stereo, 2, 1, false},
                            {mono, stereo, 0, 1, false}}) {
    // Two entries, as one row proposes two inputs and the plugin may read as many as it is told
    // of.
    v3_speaker_arrangement ins[2] = {p.in, p.in}, outs[1] = {p.out};
    EXPECT_EQ(Call(processor)->set_bus_arrangements(processor, ins, p.ins, outs, p.outs) == V3_OK,
              p.accepted)
        << p.in << " -> " << p.out << " (" << p.ins << " inputs)";
  }
  // Asked after the refusals, so it also shows that a refused proposal leaves the stereo output as
  // it was.
  v3_speaker_arrangement arrangement = 0;
  ASSERT_EQ(Call(processor)->get_bus_arrangement(processor, V3_OUTPUT, 0, &arrangement), V3_OK);
  EXPECT_EQ(arrangement, stereo);
  EXPECT_EQ(Call(processor)->can_process_sample_size(processor, V3_SAMPLE_64), V3_FALSE);
  EXPECT_EQ(Call(processor)->get_latency_samples(processor), 0u);
}

TEST(Parameters, NamesUnitsStepsAndFlags) {
  auto instance = NewInstance();
  v3_edit_controller** controller = instance->Controller();
  const int32_t count = Call(controller)->get_parameter_count(controller);
  // Keyed by title because the checks name parameters that way. Reading a missing title with []
  // adds a zeroed entry, so a lost parameter shows up as a failed flag or value check instead of a
  // crash.
  std::map<std::string, v3_param_info> by_title;
  for (int32_t i = 0; i < count; ++i) {
    v3_param_info info{};
    ASSERT_EQ(Call(controller)->get_parameter_info(controller, i, &info), V3_OK);
    by_title[FromUtf16(info.title)] = info;
  }
  v3_param_info past{};
  EXPECT_NE(Call(controller)->get_parameter_info(controller, count, &past), V3_OK);
  EXPECT_NE(Call(controller)->get_parameter_info(controller, -1, &past), V3_OK);
  // A map holds a key once at most, so this tests that the title exists, not that it is unique.
  for (const auto& [option, title] : kTitles) EXPECT_EQ(by_title.count(title), 1u) << title;
  EXPECT_EQ(FromUtf16(by_title["D.Time"].units), "s");
  // A step count is one less than the number of items: 2 means three modes, at 0, 0.5 and 1, and
  // 19 means twenty notes. Zero, as for F.Back, means a continuous value.
  EXPECT_EQ(by_title["Delay Mode"].step_count, 2);
  EXPECT_EQ(by_title["Note"].step_count, 19);
  EXPECT_EQ(by_title["F.Back"].step_count, 0);
  EXPECT_TRUE(by_title["Delay Mode"].flags & V3_PARAM_IS_LIST);
  EXPECT_TRUE(by_title["Bypass"].flags & V3_PARAM_IS_BYPASS);
  EXPECT_TRUE(by_title["Preset"].flags & V3_PARAM_PROGRAM_CHANGE);
  for (const char* readout : {"Delay", "Recoveries"}) {
    EXPECT_TRUE(by_title[readout].flags & V3_PARAM_READ_ONLY) << readout;
    EXPECT_FALSE(by_title[readout].flags & V3_PARAM_CAN_AUTOMATE) << readout;
  }
  // Defaults as the pin table has them: F.Back 5 of 10, Cutoff 10 of 10, Dry 1.
  EXPECT_EQ(by_title["F.Back"].default_normalised_value, 0.5);
  EXPECT_EQ(by_title["Cutoff"].default_normalised_value, 1.0);
  EXPECT_EQ(by_title["Dry"].default_normalised_value, 1.0);
}

TEST(Parameters, ValuesReadAsTheirItemsAndDTimeAsANoteInTheBpmMode) {
  auto instance = NewInstance();
  const v3_param_id time = instance->IdOf("D.Time"), mode = instance->IdOf("Delay Mode"),
                    note = instance->IdOf("Note"), time_mode = instance->IdOf("Time Mode");
  // Checked before Time Mode changes: the same parameter reads as seconds here and as a note once
  // the controller is in the BPM mode.
  EXPECT_EQ(instance->ValueText(time, 0.025), "0.25 s");
  EXPECT_EQ(instance->ValueText(mode, 0.5), "Ping-Pong");
  EXPECT_EQ(instance->ValueText(note, instance->Normalized(note, 16)), "1/8 dotted");
  v3_edit_controller** controller = instance->Controller();
  // This sets the controller, whose texts depend on it. The mode stays on for the rest of the
  // test, so the reading of "2.5" further down also shows that a plain number is still taken as
  // D.Time in the BPM mode.
  ASSERT_EQ(Call(controller)->set_parameter_normalised(controller, time_mode, 1.0), V3_OK);
  EXPECT_EQ(instance->ValueText(time, 1.0), "1/64 dotted");
  EXPECT_EQ(instance->ValueText(time, 0.0), "1/1");
  // Text into values, and round trips of a plain value through its normalised one.
  EXPECT_EQ(Read(*instance, "delay-mode", "panner").normalized, 1.0);
  EXPECT_EQ(Read(*instance, "time", "2.5").normalized, instance->Normalized(time, 2.5));
  for (float plain : {0.25f, 0.1f, 3.0f, 7.7f, 9.999f}) {
    const double normalized = instance->Normalized(time, plain);
    // The way back is computed in double and may be off in its last digits. Rounded to float it
    // has to give the very value that went in, so the comparison is exact.
    EXPECT_EQ(static_cast<float>(
                  Call(controller)->normalised_parameter_to_plain(controller, time, normalized)),
              plain);
  }
}

TEST(Presets, TheProgramListNamesEveryPreset) {
  auto instance = NewInstance();
  v3_unit_information** units = instance->Units();
  ASSERT_NE(units, nullptr);
  ASSERT_EQ(Call(units)->get_program_list_count(units), 1);
  v3_program_list_info list{};
  ASSERT_EQ(Call(units)->get_program_list_info(units, 0, &list), V3_OK);
  // The list is compared with the table the plugin is built from, so a preset added there needs no
  // change here.
  ASSERT_EQ(list.programCount, static_cast<int32_t>(std::size(quillmoor::kPresets)));
  v3_unit_info unit{};
  ASSERT_EQ(Call(units)->get_unit_info(units, 0, &unit), V3_OK);
  // The unit has to point at the list by its id; this link is how a host finds the programs that
  // belong to it.
  EXPECT_EQ(unit.program_list_id, list.id);
  for (int32_t i = 0; i < list.programCount; ++i) {
    v3_str_128 name{};
    ASSERT_EQ(Call(units)->get_program_name(units, list.id, i, name), V3_OK);
    EXPECT_EQ(FromUtf16(name), quillmoor::kPresets[i].title);
  }
  // An index equal to the count is the first one past the end.
  v3_str_128 name{};
  EXPECT_NE(Call(units)->get_program_name(units, list.id, list.programCount, name), V3_OK);
}

// ---- Audio ----------------------------------------------------------------------------------

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> settings;
  double tempo = 120.0;
  // Must not be empty: the first size makes the reference render, and the others are compared with
  // it.
  std::vector<int32_t> blocks = {256};
  // Listed by rising frame, so the points of one block enter the queue in the order of their
  // offsets.
  std::vector<Change> changes = {};
};

// Every routing and playback, BPM with a note and a host tempo, overdrive, a dry level, several
// block sizes, and changes inside a block.
const std::vector<Case>& Table() {
  // The order of the cases, their settings and each first block size feed kTableDigest, so
  // changing any of them can change the digest. An added block size after the first does not, as
  // it is only compared. Frames of changes are multiples of 4, which the command's render needs:
  // 12100, 24100 and 36004.
  static const std::vector<Case> table = {
      {"defaults", {}, 120.0, {1, 64, 256, 1000, 4096}},
      {"mono reverse", {{"delay-type", "reverse"}, {"time", "0.3"}}},
      {"ping-pong",
       {{"delay-mode", "ping-pong"}, {"time", "0.2"}, {"feedback", "6"}},
       120.0,
       {256, 333}},
      {"ping-pong reverse", {{"delay-mode", "ping-pong"}, {"delay-type", "reverse"}}},
      {"panner",
       {{"delay-mode", "panner"}, {"time", "0.6"}, {"feedback", "7"}},
       120.0,
       {128, 4096}},
      {"panner reverse", {{"delay-mode", "panner"}, {"delay-type", "reverse"}, {"time", "0.1"}}},
      {"bpm note", {{"time-mode", "bpm"}, {"note", "1/8-dotted"}, {"feedback", "6"}}, 96.0},
      {"bpm d.time", {{"time-mode", "bpm"}, {"time", "3.3"}}, 140.0, {512}},
      {"overdrive", {{"overdrive", "3"}, {"cutoff", "2"}, {"resonance", "9"}, {"time", "0.25"}}},
      {"dry 0.3", {{"dry", "0.3"}, {"time", "0.15"}}, 120.0, {64}},
      {"changes inside blocks",
       {{"time", "0.2"}},
       120.0,
       {512},
       {{12100, "feedback", "8"},
        {24000 + 100, "delay-mode", "ping-pong"},
        {24000 + 100, "cutoff", "3"},
        {36004, "time", "0.35"}}},
  };
  return table;
}

constexpr size_t kFrames = 96000;  // the phrase, then its echoes
// The bits of the whole table's outputs, on every build.
constexpr uint64_t kTableDigest = 0x8cf61185e66edae2;

TEST(Audio, TheTableGivesTheSameBitsOnEveryBuild) {
  const std::vector<float> input = Phrase(kFrames);
  // The same start value as Digest's default, so the result is one running digest over all cases.
  uint64_t digest = 0xcbf29ce484222325ull;
  for (const Case& c : Table()) {
    const Render first = RunPlugin(c.settings, c.changes, c.tempo, c.blocks[0], input);
    // Only the first block size enters the digest; the others have to equal it bit for bit and
    // would add nothing.
    digest = Digest(first, digest);
    // Every block size gives the first one's bits.
    for (size_t b = 1; b < c.blocks.size(); ++b) {
      const Render other = RunPlugin(c.settings, c.changes, c.tempo, c.blocks[b], input);
      std::string where;
      EXPECT_TRUE(SameBits(other.left, first.left, &where) &&
                  SameBits(other.right, first.right, &where))
          << c.name << ", blocks of " << c.blocks[b] << ": " << where;
    }
  }
  // Printed whether or not it matches, so each build's log shows the value it got.
  std::printf("figure: table digest %016llx\n", static_cast<unsigned long long>(digest));
  EXPECT_EQ(digest, kTableDigest);
}

#if defined(QUILLMOOR_CLI)
// The command's render of the same input, settings and changes: the changes at their frames
// (blocks of 4 frames land each on its own), the tempo and the dry level given.
Render RunCommand(const quillmoor::test::ScratchDir& dir, const Case& c,
                  const std::vector<float>& input) {
  using quillmoor::test::ShellQuote;
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  // The same samples as the plugin gets, written as floats, so no conversion to integers can alter
  // their bits.
  quillmoor::test::WriteFloatWav(in, {static_cast<int>(kRate), 1, input});
  // The plugin's render is exactly as long as the input. With a tail the file would be longer, and
  // SameBits would fail on the lengths before looking at a sample.
  std::string command = ShellQuote(QUILLMOOR_CLI) + " render " + ShellQuote(in) + " " +
                        ShellQuote(out) + " --tail 0 --block-size 4 --tempo " +
                        std::to_string(c.tempo);
  // Notes whether the case sets the dry level itself, so that the option is given once and not
  // overridden by the default.
  bool dry = false;
  for (const auto& [name, text] : c.settings) {
    command += " --" + name + " " + ShellQuote(text);
    dry |= name == "dry";
  }
  if (!dry) command += " --dry 1";  // the plugin's default
  for (const Change& change : c.changes) {
    char seconds[64];
    // Seventeen significant digits bring a double back exactly, so the command reads the very time
    // computed here: frame 12100 is about 0.252083 s, and six decimals could miss the frame.
    std::snprintf(seconds, sizeof seconds, "%.17g", static_cast<double>(change.frame) / kRate);
    command += std::string(" --at ") + seconds + " " + change.name + "=" + change.text;
  }
  // The qualified name picks the helper that runs a shell command; unqualified, it would mean this
  // function. Error output is merged in so that a failure shows the command's own message.
  const auto result = quillmoor::test::RunCommand(command + " 2>&1");
  EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
  const quillmoor::test::Audio audio = quillmoor::test::ReadAudio(out);
  Render render;
  for (int64_t i = 0; i < audio.Frames(); ++i) {
    render.left.push_back(audio.At(i, 0));
    render.right.push_back(audio.At(i, 1));
  }
  return render;
}

TEST(Audio, TheTableGivesTheBitsOfTheCommand) {
  const std::vector<float> input = Phrase(kFrames);
  quillmoor::test::ScratchDir dir;
  int same = 0;
  for (const Case& c : Table()) {
    // Only the first block size is rendered here; that the others give the same bits is the digest
    // test's part.
    const Render plugin = RunPlugin(c.settings, c.changes, c.tempo, c.blocks[0], input);
    const Render command = RunCommand(dir, c, input);
    std::string where;
    const bool equal = SameBits(plugin.left, command.left, &where) &&
                       SameBits(plugin.right, command.right, &where);
    EXPECT_TRUE(equal) << c.name << ": " << where;
    // Counted beside the EXPECT so that the figure below is printed even when some cases differ.
    same += equal ? 1 : 0;
  }
  std::printf("figure: %d of %zu settings with the command's bits\n", same, Table().size());
}
#endif

// ---- State ----------------------------------------------------------------------------------

TEST(State, ASavedStateGivesASecondInstanceTheSameOutput) {
  const std::vector<float> input = Phrase(kFrames / 2);
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"delay-mode", "panner"}, {"time", "0.123456"}, {"feedback", "6.5"}, {"time-mode", "bpm"},
      {"note", "1/16-triplet"}, {"dry", "0.25"},      {"overdrive", "1.7"}};
  auto first = NewInstance();
  ASSERT_TRUE(first->Start(kRate, 512));
  ParameterChanges queue;
  for (const auto& [name, text] : settings) {
    const Setting s = Read(*first, name, text);
    queue.Add(s.id, 0, s.normalized);
  }
  std::vector<float> left(512), right(512);
  // A call with no frames only delivers the parameter changes, so the saved state holds the
  // settings while no sound has run through the instance.
  ASSERT_EQ(first->Process(nullptr, left.data(), right.data(), 0, &queue), V3_OK);
  const std::string state = first->SaveState();
  ASSERT_FALSE(state.empty());

  // Into a second instance, the stream handing it over a byte at a time.
  auto second = NewInstance();
  // Loaded before Start, so the values must also survive the start of processing.
  ASSERT_EQ(second->LoadState(state, 1), V3_OK);
  EXPECT_EQ(second->SaveState(), state);
  ASSERT_TRUE(second->Start(kRate, 512));
  auto third = NewInstance();
  ASSERT_TRUE(third->Start(kRate, 512));
  // The third instance gets the same settings as parameter changes in its first block. It is the
  // yardstick: the state counts as complete if it leads to the same bits.
  for (const auto& [name, text] : settings) {
    const Setting s = Read(*third, name, text);
    queue.Add(s.id, 0, s.normalized);
  }
  Render a, b;
  // Blocks of 480 in an instance started for up to 512. The 48000 frames make exactly 100 of them;
  // an input that is no multiple of 480 would be read past its end.
  for (size_t done = 0; done < input.size(); done += 480) {
    ASSERT_EQ(second->Process(input.data() + done, left.data(), right.data(), 480, nullptr, 120),
              V3_OK);
    a.left.insert(a.left.end(), left.begin(), left.begin() + 480);
    a.right.insert(a.right.end(), right.begin(), right.begin() + 480);
    ASSERT_EQ(third->Process(input.data() + done, left.data(), right.data(), 480,
                             done == 0 ? &queue : nullptr, 120),
              V3_OK);
    b.left.insert(b.left.end(), left.begin(), left.begin() + 480);
    b.right.insert(b.right.end(), right.begin(), right.begin() + 480);
  }
  std::string where;
  EXPECT_TRUE(SameBits(a.left, b.left, &where) && SameBits(a.right, b.right, &where)) << where;
  // The controller shows the loaded values.
  v3_edit_controller** controller = second->Controller();
  // 1.0 is the last of the three modes, the panner.
  EXPECT_EQ(Call(controller)->get_parameter_normalised(controller, second->IdOf("Delay Mode")),
            1.0);
}

// ---- Presets, bypass and tail at work ------------------------------------------------------

TEST(Presets, APresetChosenInABlockIsItsSettings) {
  // "panner-sweep": delay-mode=panner time=0.6 feedback=7.
  const std::vector<float> input = Phrase(kFrames / 2);
  const int32_t program = 2;
  // The settings typed below are this preset's, so the test stops if the table is reordered and
  // index 2 becomes another one.
  ASSERT_STREQ(quillmoor::kPresets[program].name, "panner-sweep");
  auto instance = NewInstance();
  ASSERT_TRUE(instance->Start(kRate, 480));
  const v3_param_id preset = instance->IdOf("Preset");
  ParameterChanges queue;
  queue.Add(preset, 0, instance->Normalized(preset, program));
  std::vector<float> left(480), right(480);
  Render chosen;
  for (size_t done = 0; done < input.size(); done += 480) {
    ASSERT_EQ(instance->Process(input.data() + done, left.data(), right.data(), 480,
                                done == 0 ? &queue : nullptr, 120.0),
              V3_OK);
    chosen.left.insert(chosen.left.end(), left.begin(), left.end());
    chosen.right.insert(chosen.right.end(), right.begin(), right.end());
  }
  // The same block size and tempo as above, so the only difference is how the settings arrive: one
  // program change against three parameters.
  const Render typed = RunPlugin({{"delay-mode", "panner"}, {"time", "0.6"}, {"feedback", "7"}}, {},
                                 120.0, 480, input);
  std::string where;
  EXPECT_TRUE(SameBits(chosen.left, typed.left, &where) &&
              SameBits(chosen.right, typed.right, &where))
      << where;
  // The controller shows the preset's values once the host chooses it there.
  v3_edit_controller** controller = instance->Controller();
  // The queue above went to the processor. The controller is a separate object that the host
  // informs by this call, and the other parameters it shows have to follow the preset.
  ASSERT_EQ(
      Call(controller)
          ->set_parameter_normalised(controller, preset, instance->Normalized(preset, program)),
      V3_OK);
  EXPECT_EQ(Call(controller)->get_parameter_normalised(controller, instance->IdOf("Delay Mode")),
            1.0);
  EXPECT_EQ(instance->ValueText(preset, instance->Normalized(preset, program)),
            quillmoor::kPresets[program].title);
}

TEST(Bypass, TheInputPassesAndTheEchoesRunOnUnderneath) {
  const std::vector<float> input = Phrase(kFrames / 2);
  // Both get the same input with default settings, and only one is bypassed. Its output must equal
  // the plain one's again as soon as the bypass ends, which works only if its delay line was fed
  // and its feedback ran all the while.
  auto bypassed = NewInstance(), plain = NewInstance();
  ASSERT_TRUE(bypassed->Start(kRate, 480) && plain->Start(kRate, 480));
  const v3_param_id bypass = bypassed->IdOf("Bypass");
  std::vector<float> left(480), right(480), plain_left(480), plain_right(480);
  ParameterChanges queue;
  for (size_t block = 0; block * 480 < input.size(); ++block) {
    const float* in = input.data() + block * 480;
    // The queue is reused for each block, so a bypass change would otherwise be sent again in
    // every later one.
    queue.Clear();
    // Bypassed from frame 100 of block 10 to frame 200 of block 30.
    if (block == 10) queue.Add(bypass, 100, 1.0);
    if (block == 30) queue.Add(bypass, 200, 0.0);
    ASSERT_EQ(bypassed->Process(in, left.data(), right.data(), 480, &queue), V3_OK);
    ASSERT_EQ(plain->Process(in, plain_left.data(), plain_right.data(), 480, nullptr), V3_OK);
    for (size_t i = 0; i < 480; ++i) {
      // Frames 10 * 480 + 100 = 4900 up to but not including 30 * 480 + 200 = 14600. The switch
      // has to be exact to the frame, with no fade at either end.
      const bool through =
          (block > 10 || (block == 10 && i >= 100)) && (block < 30 || (block == 30 && i < 200));
      // While bypassed, both output channels carry the mono input unaltered.
      const float expected_left = through ? in[i] : plain_left[i];
      const float expected_right = through ? in[i] : plain_right[i];
      // An ASSERT, so the test ends at the first wrong frame instead of reporting up to 48000 of
      // them.
      ASSERT_EQ(left[i], expected_left) << "block " << block << ", frame " << i;
      ASSERT_EQ(right[i], expected_right) << "block " << block << ", frame " << i;
    }
  }
}

TEST(Tail, TheEchoesRingAsLongAsTheLoopGainSays) {
  auto instance = NewInstance();
  ASSERT_TRUE(instance->Start(kRate, 256));
  v3_audio_processor** processor = instance->Processor();
  // All calls use one instance and its values stay, so each adds its settings to those of the
  // calls before. The empty call must come first to see the defaults.
  const auto tail_with = [&](std::vector<std::pair<std::string, std::string>> settings) {
    ParameterChanges queue;
    for (const auto& [name, text] : settings) {
      const Setting s = Read(*instance, name, text);
      queue.Add(s.id, 0, s.normalized);
    }
    // No frames are processed, so null buffers will do; the changes alone must update the tail
    // that is asked for next.
    EXPECT_EQ(instance->Process(nullptr, nullptr, nullptr, 0, &queue), V3_OK);
    return Call(processor)->get_tail_samples(processor);
  };
  const uint32_t defaults = tail_with({});
  // 48000 * 0.1 = 4800 frames, the length of a single echo, so the tail has to be longer than one
  // repeat.
  EXPECT_GT(defaults, static_cast<uint32_t>(kRate * 0.1));  // several echoes of 0.1 s
  EXPECT_LT(defaults, UINT32_MAX);
  EXPECT_GT(tail_with({{"feedback", "8"}}), defaults);
  EXPECT_EQ(tail_with({{"feedback", "0"}}), 0u);
  // The largest value is how VST3 reports an endless tail, here for a loop that does not die away.
  EXPECT_EQ(tail_with({{"feedback", "10"}, {"cutoff", "10"}, {"resonance", "10"}}), UINT32_MAX);
}

// ---- The host itself, on a peer -------------------------------------------------------------

#if !defined(_WIN32)
// ZamDelay, from Debian's zam-plugins, through the same host: a parameter set through its
// controller's conversion reaches it, its output parameter reports the delay, and the echo
// comes at that delay.
TEST(Peer, ZamDelayEchoesAtTheDelayItReports) {
  const char* bundle = "/usr/lib/vst3/ZamDelay.vst3";
  std::string error;
  // Declared before the instances and so destroyed after them: the code of the library has to stay
  // loaded while they are released.
  auto library = Library::Load(LibraryInBundle(bundle), &error);
  if (library == nullptr) GTEST_SKIP() << "no ZamDelay (zam-plugins): " << error;
  auto instance = Instance::Create(*library, &error);
  ASSERT_NE(instance, nullptr) << error;
  ASSERT_TRUE(instance->Start(kRate, 512));
  v3_edit_controller** controller = instance->Controller();
  const v3_param_id time = instance->IdOf("Time"), wet = instance->IdOf("Dry/Wet"),
                    reported = instance->IdOf("Delaytime");
  ASSERT_NE(time, UINT32_MAX);
  ASSERT_NE(reported, UINT32_MAX);
  ParameterChanges queue;
  // 250 is a plain value and has to be converted. The two below are given as normalised values,
  // where 1.0 is the top of the range whatever the unit.
  queue.Add(time, 0, instance->Normalized(time, 250.0));  // milliseconds
  queue.Add(wet, 0, 1.0);
  queue.Add(instance->IdOf("LPF"), 0, 1.0);
  std::vector<float> in(512), left(512), right(512);
  // A single impulse at frame 0, cleared after the first block, so the output's first loud frame
  // past the start is the echo.
  in[0] = 1.0f;
  // Stays -1 if no echo is found, which the comparison at the end then reports.
  int64_t first = -1;
  // 50 * 512 = 25600 frames, well past the echo expected at 12000, which is offset 224 of block
  // 23.
  for (int block = 0; block < 50; ++block) {
    ASSERT_EQ(instance->Process(in.data(), left.data(), right.data(), 512,
                                block == 0 ? &queue : nullptr, 120.0),
              V3_OK);
    if (block == 0) {
      // Output parameters are reported as normalised values too, so the controller converts this
      // one back to milliseconds before the comparison.
      const auto delay = instance->output.Last(reported);
      ASSERT_TRUE(delay);
      EXPECT_NEAR(Call(controller)->normalised_parameter_to_plain(controller, reported, *delay),
                  250.0, 1e-3);
    }
    // After the first 100 frames: its mix moves towards the wet level over the first ones.
    for (int i = block == 0 ? 100 : 0; i < 512 && first < 0; ++i) {
      if (std::fabs(left[i]) > 0.1f) first = block * 512 + i;
    }
    in[0] = 0.0f;
  }
  // 48000 * 0.25 = 12000, to the exact frame.
  EXPECT_EQ(first, static_cast<int64_t>(kRate * 0.25));
  // Its state, saved and loaded in one piece, comes back the same.
  auto second = Instance::Create(*library, &error);
  const std::string state = instance->SaveState();
  ASSERT_FALSE(state.empty());
  EXPECT_EQ(second->LoadState(state), V3_OK);
  EXPECT_EQ(second->SaveState(), state);
}
#endif

}  // namespace
