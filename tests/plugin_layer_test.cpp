// What the plugin formats share: parameter ids that stay, values and texts both ways, the state
// format (round trip to the bit, and every malformed blob refused), the presets as settings,
// the tail against a measured decay, and changes inside a block giving the bits of the renderer
// with its changes at block starts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "effect/exports.h"
#include "host/dry_mix.h"
#include "host/renderer.h"
#include "plugin/block_cursor.h"
#include "plugin/parameters.h"
#include "plugin/state.h"
#include "plugin/tail.h"
#include "tests/same_bits.h"

namespace {

namespace plugin = quillmoor::plugin;
using plugin::kParameters;
using plugin::Values;
using quillmoor::realtime::LiveEffect;

constexpr double kRate = 48000.0;

const plugin::Parameter& Named(std::string_view key) {
  const size_t index = plugin::IndexOfKey(key);
  EXPECT_LT(index, plugin::kParameterCount) << key;
  return kParameters[index];
}

// Stricter than ==: 0.0 and -0.0 differ here, and a NaN matches a NaN of the same bits.
bool SameBits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Hosts keep ids in their projects: these may never change.
TEST(Parameters, IdsKeysAndOrderStay) {
  struct Row {
    uint32_t id;
    const char* key;
    const char* name;
    bool read_only;
  };
  const Row rows[] = {
      {1, "time", "D.Time", false},
      {2, "feedback", "F.Back", false},
      {3, "cutoff", "Cutoff", false},
      {4, "resonance", "Resonance", false},
      {5, "volume", "Volume", false},
      {6, "overdrive", "Overdrive", false},
      {7, "delay-type", "Delay Type", false},
      {8, "delay-mode", "Delay Mode", false},
      {9, "time-mode", "Time Mode", false},
      {100, "dry", "Dry", false},
      {101, "note", "Note", false},
      {200, "delay", "Delay", true},
      {201, "recoveries", "Recoveries", true},
  };
  // Fatal, because the loop uses one index for both tables. Comparing by position also pins the
  // order of the rows.
  ASSERT_EQ(std::size(rows), plugin::kParameterCount);
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(kParameters[i].id, rows[i].id) << rows[i].key;
    EXPECT_STREQ(kParameters[i].key, rows[i].key);
    EXPECT_STREQ(kParameters[i].Name(), rows[i].name);
    EXPECT_EQ(kParameters[i].read_only, rows[i].read_only) << rows[i].key;
  }
  // The live front end's defaults: Dry at unity, the Note from D.Time.
  EXPECT_EQ(Named("dry").default_value, 1.0);
  // steps is the highest item number, not the count of items: Delay Mode has items 0 to 2, and
  // Note has item 0 for following D.Time ahead of its kNoteValueCount notes.
  EXPECT_EQ(Named("note").steps, quillmoor::kNoteValueCount);
  EXPECT_EQ(Named("delay-mode").steps, 2);
  EXPECT_STREQ(Named("time").Unit(), "s");
}

TEST(Parameters, EveryItemReadsAsItsNameAndBack) {
  for (const plugin::Parameter& p : kParameters) {
    if (!p.Stepped()) continue;
    for (int32_t item = 0; item <= p.steps; ++item) {
      const std::string text = plugin::ValueText(p, item, quillmoor::kSeconds);
      EXPECT_EQ(text, quillmoor::Item(*p.row, item));
      EXPECT_EQ(plugin::TextValue(p, text), static_cast<float>(item)) << text;
      EXPECT_EQ(plugin::TextValue(p, quillmoor::ItemOptionName(text)), static_cast<float>(item));
      EXPECT_EQ(plugin::FromNormalized(p, plugin::ToNormalized(p, item)), item) << text;
    }
  }
  // A value between items reads as the nearest.
  EXPECT_EQ(plugin::ValueText(Named("delay-mode"), 1.4, 0), "Ping-Pong");
}

TEST(Parameters, DelayTimeReadsAsTheNoteItSelectsInTheBpmMode) {
  const plugin::Parameter& time = Named("time");
  for (int32_t k = 0; k < quillmoor::kNoteValueCount; ++k) {
    // k + 1 skips item 0 of the note list, which follows D.Time and is no note; the cases further
    // down refuse its text for D.Time.
    const std::string note(quillmoor::Item(quillmoor::kNoteValue, k + 1));
    const auto value = plugin::TextValue(time, note);
    ASSERT_TRUE(value) << note;
    EXPECT_EQ(plugin::ValueText(time, *value, quillmoor::kBpm), note);
  }
  EXPECT_EQ(plugin::ValueText(time, 0.0, quillmoor::kBpm), "1/1");
  EXPECT_EQ(plugin::ValueText(time, 10.0, quillmoor::kBpm), "1/64 dotted");
  EXPECT_EQ(plugin::ValueText(time, 0.25, quillmoor::kSeconds), "0.25 s");
}

TEST(Parameters, TextsReadAsNumbersHeldToTheRange) {
  struct Case {
    const char* key;
    const char* text;
    std::optional<float> value;
  };
  // A number beyond the range is held rather than refused: 12 and inf read as 10, -1 as 0, and
  // item 7 of Delay Mode as 2. NaN, an empty text and unknown words give nothing. A unit counts
  // only for the parameter that has it, so Feedback refuses "5 s", and a list takes an item's name
  // or its number.
  const Case cases[] = {
      {"time", "0.25 s", 0.25f},
      {"time", " 0.25s ", 0.25f},
      {"time", "+3", 3.0f},
      {"time", "12", 10.0f},
      {"time", "-1", 0.0f},
      {"time", "inf", 10.0f},
      {"time", "nan", std::nullopt},
      {"time", "", std::nullopt},
      {"time", "fast", std::nullopt},
      {"time", "from D.Time", std::nullopt},
      {"feedback", "5 s", std::nullopt},
      {"dry", "0.3", 0.3f},
      {"delay-mode", "PANNER", 2.0f},
      {"delay-mode", "1", 1.0f},
      {"delay-mode", "7", 2.0f},
      {"delay-mode", "sideways", std::nullopt},
      {"note", "1/8-dotted", 16.0f},
      {"recoveries", "3", 3.0f},
      // The text read into a float, not a double rounded again.
      {"feedback", "7.50000017881393432617187", 7.50000017881393432617187f},
  };
  for (const Case& c : cases) {
    const auto value = plugin::TextValue(Named(c.key), c.text);
    EXPECT_EQ(value.has_value(), c.value.has_value()) << c.key << "=" << c.text;
    if (value && c.value) {
      EXPECT_TRUE(SameBits(*value, *c.value)) << c.key << "=" << c.text;
    }
  }
  EXPECT_EQ(plugin::ValueText(Named("recoveries"), 3.0, 0), "3");
  EXPECT_EQ(plugin::ValueText(Named("delay"), 0.5, 0), "0.5 s");
  // Normalised values of a continuous parameter give back the same float.
  const plugin::Parameter& feedback = Named("feedback");
  for (float v : {0.0f, 0.1f, 3.3f, 7.77f, 10.0f}) {
    EXPECT_TRUE(SameBits(plugin::FromNormalized(feedback, plugin::ToNormalized(feedback, v)), v));
  }
  // NaN gives 5, which is Feedback's default, and 2.0 lies beyond the normalised 0 to 1 and is
  // held to the maximum of 10.
  EXPECT_EQ(plugin::FromNormalized(feedback, std::nan("")), 5.0f);
  EXPECT_EQ(plugin::FromNormalized(feedback, 2.0), 10.0f);
}

// Draws each parameter within its own range and passes it through Held. The readouts go back to 0
// afterwards, because the state has no lines for them and another value would not come back.
Values RandomValues(std::mt19937& random) {
  Values values = plugin::DefaultValues();
  for (size_t i = 0; i < plugin::kParameterCount; ++i) {
    const plugin::Parameter& p = kParameters[i];
    std::uniform_real_distribution<double> in(p.minimum, p.maximum);
    values[i] = plugin::Held(p, in(random));
  }
  values[plugin::kDelayIndex] = values[plugin::kRecoveriesIndex] = 0.0f;
  return values;
}

TEST(State, RestoresEveryValueToTheBit) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    const Values values = RandomValues(random);
    const auto read = plugin::ReadState(plugin::WriteState(values));
    ASSERT_TRUE(read);
    for (size_t i = 0; i < plugin::kParameterCount; ++i) {
      EXPECT_TRUE(SameBits((*read)[i], values[i])) << kParameters[i].key;
    }
  }
  EXPECT_EQ(plugin::WriteState(plugin::DefaultValues()),
            "quillmoor-state 1\ntime=1\nfeedback=5\ncutoff=10\nresonance=0\nvolume=10\n"
            "overdrive=0\ndelay-type=normal\ndelay-mode=mono\ntime-mode=seconds\ndry=1\n"
            "note=from-d.time\nend\n");
}

TEST(State, ReadsLaterVersionsKeyByKey) {
  // A version above the 1 that WriteState writes is still read. Each line stands alone, so a bad
  // value or an unknown key leaves the others in force, and the CRLF after the header is accepted.
  const auto read = plugin::ReadState(
      "quillmoor-state 3\r\n"
      "feedback=12\n"     // held to 10
      "cutoff=-4\n"       // held to 0
      "resonance=loud\n"  // no number: the default
      "delay-mode=Ping-Pong\n"
      "note=1/4\n"
      "shimmer=0.5\n"  // a later release's key
      "\n"
      "time=0.5\ntime=0.75\n"  // the last one wins
      "delay=3\n"              // a readout is no setting
      "end\n");
  ASSERT_TRUE(read);
  Values expected = plugin::DefaultValues();
  expected[plugin::kFeedbackIndex] = 10.0f;
  expected[plugin::kCutoffIndex] = 0.0f;
  expected[plugin::IndexOfKey("delay-mode")] = 1.0f;
  expected[plugin::kNoteIndex] = 3.0f;
  expected[plugin::kDelayTimeIndex] = 0.75f;
  EXPECT_EQ(*read, expected);
}

TEST(State, RefusesEveryMalformedBlob) {
  const std::string good = plugin::WriteState(plugin::DefaultValues());
  // Between them these break the rules of form: the right name and a version of 1 or more, an
  // equals sign with a key before it, no control byte or 0xff in a value, nothing after the end
  // line, and a size within kMaxStateBytes. The zero byte needs an explicit length, as a plain
  // literal would stop there: 18 bytes of header line, 6 for time=1, the zero, a newline and 4 for
  // the end line make 30.
  const std::string refused[] = {
      "",
      "end\n",
      "quillmoor-state\nend\n",
      "quillmoor-state 0\nend\n",
      "quillmoor-state x\nend\n",
      "quillmoor-statefoo 1\nend\n",
      "other-plugin 1\ntime=1\nend\n",
      "quillmoor-state 1\ntime 1\nend\n",
      "quillmoor-state 1\n=1\nend\n",
      "quillmoor-state 1\ntime=1\x01\nend\n",
      std::string("quillmoor-state 1\ntime=1\0\nend\n", 30),
      "quillmoor-state 1\ntime=\xff\nend\n",
      good + "x",
      "quillmoor-state 1\n" + std::string(plugin::kMaxStateBytes, 'x') + "=1\nend\n",
  };
  for (const std::string& blob : refused) EXPECT_FALSE(plugin::ReadState(blob)) << blob;
  // A state cut anywhere is refused.
  for (size_t size = 0; size < good.size(); ++size) {
    // The longest cut drops only the final newline, so an end line without its newline is refused
    // as well.
    EXPECT_FALSE(plugin::ReadState(std::string_view(good).substr(0, size))) << size;
  }
  std::mt19937 random(11);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 200; ++round) {
    std::string garbage(static_cast<size_t>(byte(random)), '\0');
    for (char& c : garbage) c = static_cast<char>(byte(random));
    EXPECT_FALSE(plugin::ReadState(garbage));
  }
}

TEST(Presets, EveryPresetIsItsSettingsOverTheDefaults) {
  const auto& presets = plugin::kPresetValues;
  ASSERT_EQ(presets.size(), std::size(quillmoor::kPresets));
  // Each preset's state reads back as the preset.
  for (const auto& preset : presets) {
    // ReadState gives an optional, and an empty one does not equal any value, so a refused state
    // fails here too.
    EXPECT_EQ(plugin::ReadState(plugin::WriteState(preset.values)), preset.values)
        << preset.settings->Name();
  }
  const auto& dotted = presets[1];
  EXPECT_STREQ(dotted.settings->Name(), "ping-pong-dotted-eighth");
  EXPECT_EQ(dotted.values[plugin::IndexOfKey("delay-mode")], 1.0f);
  EXPECT_EQ(dotted.values[plugin::kTimeModeIndex], 1.0f);
  EXPECT_EQ(dotted.values[plugin::kFeedbackIndex], 6.0f);
  EXPECT_EQ(
      plugin::ValueText(kParameters[plugin::kNoteIndex], dotted.values[plugin::kNoteIndex], 0),
      "1/8 dotted");
  EXPECT_EQ(dotted.tempo, 120.0);
  // A preset that names no Dry keeps the live default; the send's names 0.
  EXPECT_EQ(dotted.values[plugin::kDryIndex], 1.0f);
  EXPECT_EQ(presets.back().values[plugin::kDryIndex], 0.0f);
  EXPECT_EQ(presets.front().values, plugin::DefaultValues());
  EXPECT_EQ(presets.front().tempo, 0.0);
  // The decimal as a host's float holds it.
  EXPECT_EQ(presets[2].values[plugin::kDelayTimeIndex], 0.6f);
}

// The echoes of an impulse after the tail lie below the floor, relative to the loudest echo.
TEST(Tail, BoundsTheMeasuredDecay) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, float>> settings;
  };
  const Case cases[] = {
      {"defaults, short", {{"time", 0.02f}}},
      {"long feedback", {{"time", 0.01f}, {"feedback", 9.0f}}},
      {"resonant", {{"time", 0.01f}, {"feedback", 8.0f}, {"resonance", 10.0f}, {"cutoff", 3}}},
      {"reverse", {{"time", 0.02f}, {"feedback", 7.0f}, {"delay-type", 1}}},
  };
  for (const Case& c : cases) {
    Values values = plugin::DefaultValues();
    // With Dry at its default of 1 the impulse itself could be the loudest sample, and the echoes
    // would be measured against it.
    values[plugin::kDryIndex] = 0.0f;
    for (const auto& [key, value] : c.settings) values[plugin::IndexOfKey(key)] = value;
    auto effect = LiveEffect::Create(kRate, 512);
    plugin::ApplyAll(values, *effect);
    // Falls after the settings and before DelaySeconds is read. It renders no frames, so the
    // impulse below is still the first sample the effect gets.
    effect->Run(nullptr, nullptr, nullptr, 0);
    const double tail = plugin::TailSeconds(values, effect->DelaySeconds());
    // Fatal before the tail becomes a frame count: an infinite double has no size_t to convert to.
    ASSERT_TRUE(std::isfinite(tail)) << c.name;
    ASSERT_GT(tail, 0.0) << c.name;
    // 4800 frames are 0.1 s past the tail. At a D.Time of 0.02 s, 960 frames, that is time for
    // five more repeats, which would show a tail given too short.
    const auto frames = static_cast<size_t>(tail * kRate) + 4800;
    std::vector<float> in(frames, 0.0f), left(frames), right(frames);
    in[0] = 1.0f;
    effect->Run(in.data(), left.data(), right.data(), static_cast<uint32_t>(frames));
    double loudest = 0.0, after = 0.0;
    const auto end = static_cast<size_t>(tail * kRate);
    for (size_t i = 0; i < frames; ++i) {
      const double level = std::max(std::fabs(left[i]), std::fabs(right[i]));
      (i < end ? loudest : after) = std::max(i < end ? loudest : after, level);
    }
    // Without this a silent effect would pass, as 0 is not above a floor of 0.
    EXPECT_GT(loudest, 0.0) << c.name;
    // Turns decibels into an amplitude ratio: a floor of -60, say, would allow a thousandth of the
    // loudest echo.
    EXPECT_LE(after, loudest * std::pow(10.0, plugin::kTailFloorDb / 20.0)) << c.name;
  }

  Values values = plugin::DefaultValues();
  values[plugin::kFeedbackIndex] = 0.0f;
  EXPECT_EQ(plugin::TailSeconds(values, 1.0), 0.0);
  values[plugin::kFeedbackIndex] = 10.0f;  // low frequencies repeat for ever
  EXPECT_EQ(plugin::TailSeconds(values, 1.0), std::numeric_limits<double>::infinity());
  values[plugin::kFeedbackIndex] = 5.0f;
  const double normal = plugin::TailSeconds(values, 1.0);
  values[plugin::kDelayTypeIndex] = 1.0f;
  // Type 1, the reverse one, doubles the tail for the same delay. Doubling is exact in binary
  // floating point, so plain equality holds.
  EXPECT_EQ(plugin::TailSeconds(values, 1.0), 2.0 * normal);
}

TEST(BlockCursor, CutsAtEventsInOrderAndHoldsTheRestToTheBlock) {
  // The cursor does not go back. The first event at 10 gives 0 to 10 and the second an empty span;
  // the one at 4 is already behind and gives an empty span at 10 too; 60 gives 10 to 60, and 250
  // is held to the block's end, 60 to 100, which leaves Rest empty.
  plugin::BlockCursor cursor(100);
  const uint64_t times[] = {10, 10, 4, 60, 250};
  const uint32_t expected[][2] = {{0, 10}, {10, 10}, {10, 10}, {10, 60}, {60, 100}};
  for (size_t i = 0; i < std::size(times); ++i) {
    const auto span = cursor.Until(times[i]);
    EXPECT_EQ(span.from, expected[i][0]) << i;
    EXPECT_EQ(span.to, expected[i][1]) << i;
  }
  EXPECT_EQ(cursor.Rest().Count(), 0u);
  plugin::BlockCursor empty(0);
  EXPECT_EQ(empty.Until(5).Count(), 0u);
  EXPECT_EQ(empty.Rest().Count(), 0u);
}

// A change: at `frame`, the parameter `key` takes `value` (in front-end units).
struct Change {
  // Counted from the start of the input, not of a block. Live and Rendered rely on the list being
  // in order of frame.
  int64_t frame;
  const char* key;
  float value;
};

// The live front end in host blocks of `block` frames, each change applied at its own frame
// through the cursor.
void Live(const std::vector<float>& input, const std::vector<Change>& changes, double tempo,
          uint32_t block, std::vector<float>& left, std::vector<float>& right) {
  auto effect = LiveEffect::Create(kRate, static_cast<int32_t>(block));
  // Dry is 1 by default; 0 matches the first entry of the dry list in Rendered.
  effect->SetDry(0.0f);
  effect->SetTempo(tempo);
  left.assign(input.size(), 0.0f);
  right.assign(input.size(), 0.0f);
  size_t next = 0;
  for (size_t start = 0; start < input.size(); start += block) {
    const auto frames = static_cast<uint32_t>(std::min<size_t>(block, input.size() - start));
    plugin::BlockCursor cursor(frames);
    const auto run = [&](plugin::BlockCursor::Span span) {
      // Two changes on one frame leave an empty span between them, with nothing to render.
      if (span.Count() == 0) return;
      effect->Run(&input[start + span.from], &left[start + span.from], &right[start + span.from],
                  span.Count());
    };
    // Strictly below the block's end: a change on the next block's first frame waits for that
    // block.
    for (; next < changes.size() && changes[next].frame < static_cast<int64_t>(start + frames);
         ++next) {
      // Frames ahead of the change are rendered before it is applied, so they keep the old
      // setting. With blocks of 100 the change at 640 is at offset 40 of the block from 600: 600
      // to 639 run first, then the change, then 640 to 699.
      run(cursor.Until(static_cast<uint64_t>(changes[next].frame - static_cast<int64_t>(start))));
      plugin::Apply(Named(changes[next].key), changes[next].value, *effect);
    }
    run(cursor.Rest());
  }
}

// The renderer with each change scheduled for its frame (a block start of its own), the dry
// level mixed block by block, as the command does.
void Rendered(const std::vector<float>& input, const std::vector<Change>& changes, double tempo,
              int32_t block, std::vector<float>& left, std::vector<float>& right) {
  quillmoor::host::Renderer::Setup setup;
  setup.sample_rate = static_cast<int32_t>(kRate);
  setup.block_size = block;
  setup.tempo = tempo;
  auto r = quillmoor::host::Renderer::Create({&getModuleProperties, &makeModule}, setup);
  // Dry is mixed outside the renderer, so its changes are gathered here as pairs of frame and
  // level.
  std::vector<std::pair<int64_t, float>> dry = {{0, 0.0f}};
  for (const Change& c : changes) {
    const plugin::Parameter& p = Named(c.key);
    // The renderer holds a change back to the next block start, where Live applies it at its own
    // frame, so the two agree only on multiples of the block. With blocks of 320, the changes at
    // 640, 5120 and 15040 are 2, 16 and 47 blocks in.
    ASSERT_EQ(c.frame % block, 0) << "a change of the renderer lands at a block start";
    if (p.target == plugin::Target::kDry) {
      dry.push_back({c.frame, c.value});
    } else if (p.target == plugin::Target::kNote) {
      r->ScheduleNote(c.frame, static_cast<int32_t>(c.value));
    } else {
      // A list pin takes the item number as it is; a control's value goes from front-end units to
      // the scale of the samples first.
      const bool list = p.Stepped();
      r->ScheduleSet(c.frame, p.pin,
                     list ? c.value : quillmoor::host::SampleFromHostValue(c.value));
    }
  }
  left.assign(input.size(), 0.0f);
  right.assign(input.size(), 0.0f);
  // The dry entry in force. It moves past each entry due by this block, so of the two at 9600 the
  // later one, 0.5, is mixed, as in Live, where no frames run between them.
  size_t level = 0;
  for (size_t start = 0; start < input.size(); start += static_cast<size_t>(block)) {
    const auto frames = static_cast<int32_t>(std::min<size_t>(block, input.size() - start));
    r->RenderBlock(&input[start], frames, &left[start], &right[start]);
    while (level + 1 < dry.size() && dry[level + 1].first <= static_cast<int64_t>(start)) ++level;
    if (dry[level].second != 0.0f) {
      quillmoor::host::MixDry(dry[level].second, &input[start], &left[start], &right[start],
                              static_cast<uint32_t>(frames));
    }
  }
}

TEST(BlockCursor, ChangesInsideBlocksGiveTheRenderersBits) {
  std::vector<float> input(24000);
  for (size_t i = 0; i < input.size(); ++i) {
    // The phase restarts every 3000 frames. 3000 steps of 0.031 are 93 radians, about 14.8 turns,
    // so the signal jumps there from near -0.38 to 0 and the effect gets sharp edges besides the
    // tone.
    input[i] = static_cast<float>(0.4 * std::sin(0.031 * static_cast<double>(i % 3000)));
  }
  struct Case {
    const char* name;
    double tempo;
    std::vector<Change> changes;
  };
  // Both lists put two changes on one frame. In the second, note 0 at 6400 hands the time back to
  // D.Time, which changes on that same frame.
  const Case cases[] = {
      {"controls and a routing",
       0.0,
       {{0, "time", 0.05f},
        {640, "feedback", 8.5f},
        {640, "delay-mode", 1},
        {3200, "cutoff", 2.5f},
        {5120, "delay-mode", 2},
        {9600, "dry", 0.3f},
        {9600, "dry", 0.5f},
        {15040, "overdrive", 4}}},
      {"the BPM mode with a note",
       120.0,
       {{0, "time-mode", 1},
        {1280, "note", 10},
        {6400, "note", 0},
        {6400, "time", 3.3f},
        {12800, "delay-type", 1}}},
  };
  for (const Case& c : cases) {
    std::vector<float> want_left, want_right;
    Rendered(input, c.changes, c.tempo, 320, want_left, want_right);
    // For the first case, 1 puts each change at a block start, 100 and 333 have some fall inside
    // blocks, and 4096 takes four in its first block: at 0, twice at 640 and at 3200.
    for (uint32_t block : {1u, 100u, 333u, 4096u}) {
      std::vector<float> left, right;
      Live(input, c.changes, c.tempo, block, left, right);
      const std::string what = std::string(c.name) + ", blocks of " + std::to_string(block);
      quillmoor::test::ExpectSameSamples(left, want_left, what + ", left");
      quillmoor::test::ExpectSameSamples(right, want_right, what + ", right");
    }
  }
}

}  // namespace
