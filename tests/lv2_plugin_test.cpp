// The LV2 plugin against the module driven directly through the host stand-in: the same blocks,
// controls, list values, pin-status events and tempo give the same bits; the plugin's own dry
// mix; and a run that allocates nothing.
#include <gtest/gtest.h>
#include <lv2/atom/forge.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "effect/exports.h"
#include "host/host.h"
#include "lv2/plugin.h"
#include "lv2/ports.h"
#include "tests/alloc_counter.h"
#include "tests/lv2_support.h"
#include "tests/same_bits.h"

namespace {

using quillmoor::test::ExpectSameSamples;

namespace lv2 = quillmoor::lv2;
using quillmoor::host::Instance;

constexpr double kRate = 48000.0;
using quillmoor::ControlKind;
using quillmoor::kCutoff, quillmoor::kDelayMode, quillmoor::kDelayTime, quillmoor::kDelayType,
    quillmoor::kFeedback, quillmoor::kOverdrive, quillmoor::kResonance, quillmoor::kTimeMode,
    quillmoor::kVolume;
using quillmoor::kPinTable;
using quillmoor::realtime::LiveEffect;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using quillmoor::test::UridMap;

// Port values in host units, as a user sets them; lists as item indices.
struct Settings {
  Settings() {
    for (uint32_t i = 0; i < lv2::kModulePortCount; ++i) {
      values[i] = static_cast<float>(quillmoor::DefaultOf(kPinTable[i]));
    }
  }
  float values[lv2::kModulePortCount];
  float dry = 0.0f;
  float note = 0.0f;  // an item of the "Note" port
};

// One tempo change at a frame of a run.
struct TempoEvent {
  int64_t frame;
  float bpm;
};

// The plugin with host-side port buffers.
class PluginRig {
 public:
  // `in_place`: the input shares the left output's buffer, as hosts may arrange.
  explicit PluginRig(bool with_map = true, bool in_place = false, double rate = kRate)
      : in(4096), left(4096), right(4096), m_in_place(in_place), m_events(4096) {
    const LV2_Feature* features[] = {with_map ? m_map.MapFeature() : nullptr, nullptr};
    plugin = lv2::Plugin::Create(rate, features, quillmoor::host::RequestLog::kKept);
    lv2_atom_forge_init(&m_forge, m_map.Map());
    for (uint32_t i = 0; i < lv2::kModulePortCount; ++i) plugin->Connect(i, &m_controls[i]);
    plugin->Connect(lv2::kInputPort, in_place ? left.data() : in.data());
    plugin->Connect(lv2::kOutLeftPort, left.data());
    plugin->Connect(lv2::kOutRightPort, right.data());
    plugin->Connect(lv2::kDryPort, &m_dry);
    plugin->Connect(lv2::kNotePort, &m_note);
    plugin->Connect(lv2::kDelayOutPort, &delay);
    plugin->Connect(lv2::kRecoveriesPort, &recoveries);
    plugin->Connect(lv2::kEventsPort, m_events.data());
    plugin->Activate();
    SetTempoEvents({});
  }

  void Apply(const Settings& settings) {
    std::copy(std::begin(settings.values), std::end(settings.values), m_controls);
    m_dry = settings.dry;
    m_note = settings.note;
  }

  // Writes the events port's sequence for the next run (no allocation).
  void SetTempoEvents(std::initializer_list<TempoEvent> events) {
    lv2_atom_forge_set_buffer(&m_forge, m_events.data(), m_events.size());
    LV2_Atom_Forge_Frame sequence;
    lv2_atom_forge_sequence_head(&m_forge, &sequence, 0);
    const LV2_URID position = m_map.Id(LV2_TIME__Position);
    const LV2_URID bpm = m_map.Id(LV2_TIME__beatsPerMinute);
    for (const auto& event : events) {
      lv2_atom_forge_frame_time(&m_forge, event.frame);
      LV2_Atom_Forge_Frame object;
      lv2_atom_forge_object(&m_forge, &object, 0, position);
      lv2_atom_forge_key(&m_forge, bpm);
      lv2_atom_forge_float(&m_forge, event.bpm);
      lv2_atom_forge_pop(&m_forge, &object);
    }
    lv2_atom_forge_pop(&m_forge, &sequence);
  }

  // Runs `input` through in runs of the given sizes (cycled), appending the outputs.
  void Run(const std::vector<float>& input, const std::vector<uint32_t>& runs) {
    size_t done = 0;
    for (size_t r = 0; done < input.size(); ++r) {
      const uint32_t n =
          std::min<uint32_t>(runs[r % runs.size()], static_cast<uint32_t>(input.size() - done));
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(done), n,
                  m_in_place ? left.begin() : in.begin());
      plugin->Run(n);
      out_left.insert(out_left.end(), left.begin(), left.begin() + n);
      out_right.insert(out_right.end(), right.begin(), right.begin() + n);
      done += n;
    }
  }

  // A URI's URID in the map the plugin was given.
  uint32_t Urid(const char* uri) { return m_map.Id(uri); }

  std::unique_ptr<lv2::Plugin> plugin;
  std::vector<float> in, left, right;
  std::vector<float> out_left, out_right;
  float delay = -1.0f;       // the "Delay" output port
  float recoveries = -1.0f;  // the "Recoveries" output port

 private:
  bool m_in_place;
  UridMap m_map;
  LV2_Atom_Forge m_forge;
  float m_controls[lv2::kModulePortCount] = {};
  float m_dry = 0.0f;
  float m_note = 0.0f;
  std::vector<uint8_t> m_events;
};

// The module through the stand-in, driven block by block as the modular host does: controls as
// sample values filling their buffers, list values, and a pin-status event for each list pin
// whose item changed since the last block.
class Reference {
 public:
  Reference() : m_instance(quillmoor::host::ModuleExports{&getModuleProperties, &makeModule}) {
    m_instance.SetSampleRate(static_cast<float>(kRate));
    m_instance.PreparePins(4096);
    m_instance.Open();
    m_instance.SetTempo(0.0);
  }

  void Block(const float* input, int32_t n, const Settings& settings, double tempo) {
    for (uint32_t i = 0; i < lv2::kModulePortCount; ++i) {
      if (kPinTable[i].kind == ControlKind::kControl) {
        std::fill_n(m_instance.Buffer(static_cast<int32_t>(i)), n,
                    static_cast<float>(settings.values[i] / 10.0));
      } else if (kPinTable[i].kind == ControlKind::kList) {
        // The first block's values are where the patch starts, not changes.
        const auto item = static_cast<int16_t>(settings.values[i]);
        if (item != m_instance.List(static_cast<int32_t>(i)) && m_blocks > 0) {
          m_instance.SendPinStatus(static_cast<int32_t>(i), lv2::Plugin::kListChangedStatus);
        }
        m_instance.SetList(static_cast<int32_t>(i), item);
      }
    }
    m_instance.SetTempo(tempo);
    std::copy_n(input, n, m_instance.Buffer(lv2::kInputPort));
    m_instance.Process(0, n);
    ++m_blocks;
    const float* l = m_instance.Buffer(lv2::kOutLeftPort);
    const float* r = m_instance.Buffer(lv2::kOutRightPort);
    for (int32_t i = 0; i < n; ++i) {
      const double dry = static_cast<double>(settings.dry) * static_cast<double>(input[i]);
      left.push_back(settings.dry == 0.0f ? l[i] : static_cast<float>(l[i] + dry));
      right.push_back(settings.dry == 0.0f ? r[i] : static_cast<float>(r[i] + dry));
    }
  }

  void Run(const std::vector<float>& input, const std::vector<uint32_t>& runs,
           const Settings& settings, double tempo = 0.0) {
    size_t done = 0;
    for (size_t r = 0; done < input.size(); ++r) {
      const auto n =
          static_cast<int32_t>(std::min<size_t>(runs[r % runs.size()], input.size() - done));
      Block(input.data() + done, n, settings, tempo);
      done += static_cast<size_t>(n);
    }
  }

  std::vector<float> left, right;

 private:
  Instance m_instance;
  int m_blocks = 0;
};

bool AllFinite(const std::vector<float>& v, size_t from = 0) {
  return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(),
                     [](float x) { return std::isfinite(x); });
}

// A plucked tone with a click, and a quiet tail.
std::vector<float> Phrase(size_t length) {
  std::vector<float> v(length, 0.0f);
  for (size_t i = 0; i < length; ++i) {
    const double t = static_cast<double>(i % 6000);
    v[i] = static_cast<float>(0.6 * std::sin(t * 0.031) * std::exp(-t / 900.0));
  }
  v[0] = 1.0f;
  return v;
}

Settings With(std::initializer_list<std::pair<uint32_t, float>> changes, float dry = 0.0f) {
  Settings s;
  for (const auto& [port, value] : changes) s.values[port] = value;
  s.dry = dry;
  return s;
}

TEST(Lv2Plugin, RendersWhatTheModuleRendersThroughTheStandIn) {
  struct Case {
    const char* name;
    Settings settings;
    std::vector<uint32_t> runs;
  };
  const std::vector<Case> cases = {
      {"defaults", Settings{}, {256}},
      {"mono, short delay, run sizes 1 and 7 and 300", With({{kDelayTime, 0.05f}}), {1, 7, 300}},
      // Not exactly representable in host units: the plugin's float port divided by 10.
      {"controls off the grid",
       With({{kDelayTime, 0.0137f}, {kFeedback, 8.3f}, {kCutoff, 3.3f}, {kResonance, 7.7f}}),
       {64}},
      {"ping-pong", With({{kDelayMode, 1}, {kDelayTime, 0.02f}, {kFeedback, 7}}), {128, 5}},
      {"panner reverse", With({{kDelayMode, 2}, {kDelayType, 1}, {kDelayTime, 0.03f}}), {100}},
      {"resonant overdrive",
       With({{kDelayTime, 0.011f}, {kCutoff, 2}, {kResonance, 9}, {kOverdrive, 4}}),
       {33}},
      // No tempo from the host: BPM falls back to the seconds formula, as at a tempo of 0.
      {"bpm without a tempo", With({{kTimeMode, 1}, {kDelayTime, 0.04f}}), {256}},
      {"dry 0.5", With({{kDelayTime, 0.02f}}, 0.5f), {64}},
  };
  const auto input = Phrase(12000);
  for (const auto& c : cases) {
    PluginRig rig;
    rig.Apply(c.settings);
    rig.Run(input, c.runs);
    Reference reference;
    reference.Run(input, c.runs, c.settings);
    ExpectSameSamples(rig.out_left, reference.left, std::string(c.name) + ", left");
    ExpectSameSamples(rig.out_right, reference.right, std::string(c.name) + ", right");
  }
}

TEST(Lv2Plugin, DryMixesTheInputIntoBothOutputsOnly) {
  const auto input = Phrase(4000);
  PluginRig wet, dry;
  wet.Apply(With({{kDelayTime, 0.02f}}));
  dry.Apply(With({{kDelayTime, 0.02f}}, 0.25f));
  wet.Run(input, {512});
  dry.Run(input, {512});
  for (size_t i = 0; i < input.size(); ++i) {
    ASSERT_EQ(dry.out_left[i], static_cast<float>(wet.out_left[i] + 0.25 * input[i])) << i;
    ASSERT_EQ(dry.out_right[i], static_cast<float>(wet.out_right[i] + 0.25 * input[i])) << i;
  }
  // The delay's first echo comes after 960 frames; before it, only the dry signal.
  EXPECT_EQ(dry.out_left[0], 0.25f);

  // In place, with runs longer than the plugin's copy of the input, the same.
  PluginRig in_place(/*with_map=*/true, /*in_place=*/true);
  in_place.Apply(With({{kDelayTime, 0.02f}}, 0.25f));
  in_place.Run(input, {3000});
  ExpectSameSamples(in_place.out_left, dry.out_left, "in place, left");
  ExpectSameSamples(in_place.out_right, dry.out_right, "in place, right");
}

TEST(Lv2Plugin, AChangedListDeliversAPinStatusBeforeTheBlock) {
  // Ping-Pong, then Panner, then Mono, then Panner: each switch re-synchronises the routing.
  const auto input = Phrase(8000);
  const std::vector<float> modes = {1, 2, 0, 2};
  PluginRig rig;
  Reference reference;
  for (size_t step = 0; step < modes.size(); ++step) {
    const Settings s = With({{kDelayMode, modes[step]}, {kDelayTime, 0.01f}, {kFeedback, 8}});
    const std::vector<float> part(input.begin() + static_cast<std::ptrdiff_t>(step * 2000),
                                  input.begin() + static_cast<std::ptrdiff_t>(step * 2000 + 2000));
    rig.Apply(s);
    rig.Run(part, {250});
    reference.Run(part, {250}, s);
  }
  ExpectSameSamples(rig.out_left, reference.left, "left");
  ExpectSameSamples(rig.out_right, reference.right, "right");
}

TEST(Lv2Plugin, OnlyAChangeBetweenRunsSendsAStatus) {
  // A delivered event first asks the host's clock (request 3); a block asks for the time (9).
  auto opcodes = [](const lv2::Plugin& plugin) {
    std::vector<int32_t> codes;
    for (const auto& r : plugin.Module().requests) codes.push_back(r.opcode);
    return codes;
  };
  const auto input = Phrase(64);
  PluginRig rig;
  rig.Apply(With({{kDelayMode, 2}, {kTimeMode, 1}}));
  rig.Run(input, {64});  // the patch starts in Panner: no change
  EXPECT_EQ(opcodes(*rig.plugin), std::vector<int32_t>({9}));
  rig.Run(input, {64});
  EXPECT_EQ(opcodes(*rig.plugin), std::vector<int32_t>({9}));
  rig.Apply(With({{kDelayMode, 1}, {kTimeMode, 0}}));
  rig.Run(input, {64});
  EXPECT_EQ(opcodes(*rig.plugin), std::vector<int32_t>({3, 3, 9}));
}

TEST(Lv2Plugin, OutOfRangeListValuesAreHeldToTheList) {
  // A host outside the port's range still gets both outputs written, from the nearest item.
  struct Case {
    float sent;
    float meant;
  };
  for (const Case c : {Case{7.0f, 2.0f}, Case{-3.0f, 0.0f}, Case{1.4f, 1.0f},
                       Case{std::numeric_limits<float>::quiet_NaN(), 0.0f}}) {
    const auto input = Phrase(3000);
    PluginRig rig;
    rig.Apply(With({{kDelayMode, c.sent}, {kDelayTime, 0.01f}}));
    std::fill(rig.left.begin(), rig.left.end(), std::numeric_limits<float>::quiet_NaN());
    rig.Run(input, {3000});
    Reference reference;
    reference.Run(input, {3000}, With({{kDelayMode, c.meant}, {kDelayTime, 0.01f}}));
    ExpectSameSamples(rig.out_left, reference.left, "sent " + std::to_string(c.sent));
  }
}

TEST(Lv2Plugin, ATimePositionSplitsTheRunAtItsFrame) {
  // BPM, D.Time 3.5: note 6 of the 19 (18 x 0.35 = 6.3), a sixty-fourth: 1500 frames at 120,
  // 2000 at 90. Tempo 120 from frame 0, 90 from frame 1000 of the second run.
  const Settings s = With({{kTimeMode, 1}, {kDelayTime, 3.5f}, {kFeedback, 6}});
  const auto input = Phrase(6000);
  PluginRig rig;
  rig.Apply(s);
  rig.SetTempoEvents({{0, 120.0f}});
  rig.Run({input.begin(), input.begin() + 3000}, {3000});
  rig.SetTempoEvents({{1000, 90.0f}, {1000, 90.0f}, {2500, 90.0f}});  // repeats split nothing
  rig.Run({input.begin() + 3000, input.end()}, {3000});
  // A run of no frames carries a tempo for the next run.
  rig.SetTempoEvents({{0, 150.0f}});
  rig.plugin->Run(0);
  rig.SetTempoEvents({});
  rig.Run({input.begin(), input.begin() + 2000}, {2000});

  Reference reference;
  reference.Block(input.data(), 3000, s, 120.0);
  reference.Block(input.data() + 3000, 1000, s, 120.0);
  reference.Block(input.data() + 4000, 2000, s, 90.0);
  reference.Block(input.data(), 2000, s, 150.0);
  ExpectSameSamples(rig.out_left, reference.left, "left");
  ExpectSameSamples(rig.out_right, reference.right, "right");

  // The change is audible: at 120 throughout the echoes after frame 4000 differ.
  Reference steady;
  steady.Run(input, {3000}, s, 120.0);
  steady.Block(input.data(), 2000, s, 120.0);
  EXPECT_NE(steady.left, reference.left);
}

TEST(Lv2Plugin, WithoutAUridMapTheTempoStaysZero) {
  const Settings s = With({{kTimeMode, 1}, {kDelayTime, 0.02f}});
  const auto input = Phrase(3000);
  PluginRig rig(/*with_map=*/false);
  rig.Apply(s);
  rig.SetTempoEvents({{0, 120.0f}});
  rig.Run(input, {1000});
  Reference reference;
  reference.Run(input, {1000}, s, 0.0);
  ExpectSameSamples(rig.out_left, reference.left, "left");
}

TEST(Lv2Plugin, EachInstanceRunsAtItsSampleRate) {
  // D.Time 0.3125 is 0.3125 s (exact in binary): the first echo of an impulse comes after
  // trunc(0.3125 x rate) frames.
  for (const double rate : {44100.0, 96000.0}) {
    PluginRig rig(/*with_map=*/true, /*in_place=*/false, rate);
    rig.Apply(With({{kDelayTime, 0.3125f}}));
    std::vector<float> impulse(32000, 0.0f);
    impulse[0] = 1.0f;
    rig.Run(impulse, {4096});
    const auto first =
        std::find_if(rig.out_left.begin(), rig.out_left.end(), [](float v) { return v != 0.0f; });
    EXPECT_EQ(first - rig.out_left.begin(), static_cast<std::ptrdiff_t>(0.3125 * rate)) << rate;
  }
}

TEST(Lv2Plugin, ReactivationStartsFromSilence) {
  const auto input = Phrase(4000);
  PluginRig used;
  used.Apply(With({{kDelayTime, 0.05f}, {kDelayMode, 1}}));
  used.Run(input, {512});
  used.plugin->Activate();
  used.out_left.clear();
  used.out_right.clear();
  used.Run(input, {512});

  PluginRig fresh;
  fresh.Apply(With({{kDelayTime, 0.05f}, {kDelayMode, 1}}));
  fresh.Run(input, {512});
  ExpectSameSamples(used.out_left, fresh.out_left, "left");
  ExpectSameSamples(used.out_right, fresh.out_right, "right");
}

TEST(Lv2Plugin, RunAllocatesNothingAndKeepsTheRequestLogBounded) {
  const int64_t before_instantiation = quillmoor::test::HeapOperations();
  PluginRig rig;
  // Instantiation allocates the delay line and everything else.
  EXPECT_GT(quillmoor::test::HeapOperations(), before_instantiation);
  const size_t capacity = rig.plugin->Module().requests.capacity();

  rig.Apply(With({{kTimeMode, 1}, {kDelayTime, 3}, {kOverdrive, 2}}, 0.5f));
  rig.SetTempoEvents({{0, 100.0f}, {17, 133.0f}, {90, 71.5f}});
  const int64_t before = quillmoor::test::HeapOperations();
  size_t most_requests = 0;
  for (int run = 0; run < 2000; ++run) {
    float mode = static_cast<float>(run % 3);
    rig.plugin->Connect(kDelayMode, &mode);  // a switch of routing at every run
    rig.plugin->Run(run % 2 == 0 ? 128 : 1);
    most_requests = std::max(most_requests, rig.plugin->Module().requests.size());
  }
  EXPECT_EQ(quillmoor::test::HeapOperations() - before, 0);
  EXPECT_EQ(rig.plugin->Module().requests.capacity(), capacity);
  EXPECT_EQ(rig.plugin->Module().requests_dropped, 0);
  // Per run: one sample-clock request for the status event, one time request per segment.
  EXPECT_LE(most_requests, 5u);
}

// "Delay" reports the length the module ran with, in seconds: D.Time as the module bounds it,
// or the note value at the host's tempo. "Note" replaces D.Time in the BPM time mode only.
TEST(Lv2Plugin, DelayReportsTheLengthInUse) {
  struct Case {
    const char* name;
    Settings settings;
    float tempo;
    double seconds;
  };
  auto with_note = [](Settings s, float note) {
    s.note = note;
    return s;
  };
  const Case cases[] = {
      {"seconds", With({{kDelayTime, 2.5f}}), 0.0f, 2.5},
      // 0.001 s as the module bounds it: trunc(10 x 0.0001f x 48000), 0.0001f lying just below
      // 0.0001.
      {"below the module's minimum", With({{kDelayTime, 0.0f}}), 0.0f, 47.0 / kRate},
      {"a quarter note at 100 BPM", with_note(With({{kTimeMode, 1}}), 3), 100.0f, 0.6},
      {"D.Time's note at 100 BPM", With({{kTimeMode, 1}, {kDelayTime, 1.39f}}), 100.0f, 0.6},
      {"a note in the seconds mode", with_note(With({{kDelayTime, 0.25f}}), 3), 100.0f, 0.25},
      {"a whole note at 20 BPM, bounded to the line", with_note(With({{kTimeMode, 1}}), 1), 20.0f,
       10.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginRig rig;
    rig.Apply(c.settings);
    if (c.tempo > 0.0f) rig.SetTempoEvents({{0, c.tempo}});
    rig.Run(Phrase(64), {64});
    EXPECT_FLOAT_EQ(rig.delay, static_cast<float>(c.seconds));
  }
}

TEST(Lv2Plugin, KeepsNoRequestLogUnlessATestAsks) {
  const auto plugin = lv2::Plugin::Create(kRate, nullptr);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->Module().requests.capacity(), 0u);
}

TEST(Lv2Plugin, TheHostClockWrapsInLongSessions) {
  // A plugin runs for as long as the session does; the stand-in's 32-bit clock wraps.
  Instance instance(quillmoor::host::ModuleExports{&getModuleProperties, &makeModule});
  instance.PreparePins(64);
  instance.Open();
  instance.sample_clock = std::numeric_limits<int32_t>::max() - 10;
  instance.Process(0, 64);
  EXPECT_EQ(instance.sample_clock, std::numeric_limits<int32_t>::min() + 53);
}

// On a stage one bad sample, setting or event must not end the delay. The cases below each
// silenced or hung the plugin before it ran on the live front end.

TEST(Lv2Plugin, ANonFiniteInputSampleEntersTheModuleAsZero) {
  for (const float bad : {kNaN, kInf, -kInf}) {
    SCOPED_TRACE(bad);
    auto input = Phrase(9600), zeroed = input;
    input[100] = bad;
    zeroed[100] = 0.0f;
    PluginRig hostile, clean;
    for (PluginRig* rig : {&hostile, &clean}) rig->Apply(With({{kDelayTime, 0.01f}}, 1.0f));
    hostile.Run(input, {512});
    clean.Run(zeroed, {512});
    ExpectSameSamples(hostile.out_left, clean.out_left, "left");
    ExpectSameSamples(hostile.out_right, clean.out_right, "right");
    EXPECT_TRUE(AllFinite(hostile.out_left));
    EXPECT_EQ(hostile.recoveries, 0.0f);
  }
}

TEST(Lv2Plugin, ARunawayLoopIsClearedAndCounted) {
  // Inside the declared ranges, these grow without bound from any input that reaches the
  // filter's resonance; from a burst of noise at 10 ms echoes, past 2^20 within 3 s.
  const Settings runaways[] = {
      With({{kFeedback, 10}, {kResonance, 8}, {kDelayTime, 0.01f}}),
      With({{kFeedback, 10}, {kResonance, 10}, {kDelayTime, 0.01f}}),
      With({{kFeedback, 9}, {kResonance, 10}, {kDelayTime, 0.01f}}),
  };
  // Noise from 0 to 0.1 s, and again from 3.8 s.
  std::vector<float> input(48000 * 4, 0.0f);
  uint32_t seed = 1;
  for (size_t i = 0; i < input.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    if (i < 4800 || i >= 182400)
      input[i] = static_cast<float>(static_cast<int32_t>(seed)) * 0x1p-32f;
  }
  for (const Settings& s : runaways) {
    PluginRig rig;
    rig.Apply(s);
    rig.Run(input, {512});
    EXPECT_TRUE(AllFinite(rig.out_left) && AllFinite(rig.out_right));
    float loudest = 0.0f;
    for (const float v : rig.out_left) loudest = std::max(loudest, std::fabs(v));
    EXPECT_LE(loudest, LiveEffect::kCeiling);
    EXPECT_GT(loudest, 1.0f);
    EXPECT_GE(rig.recoveries, 1.0f);
    EXPECT_EQ(rig.recoveries, static_cast<float>(rig.plugin->Effect().Recoveries()));
    // The delay sounds again after the recovery.
    EXPECT_NE(std::count(rig.out_left.end() - 4800, rig.out_left.end(), 0.0f), 4800);
  }
}

TEST(Lv2Plugin, HostileControlValuesAreHeldToTheirRanges) {
  // The controls without strict bounds, at values of the port's type beyond them: the module
  // gets the nearest end of the range (a NaN the default), and putting the control back leaves
  // no trace.
  struct Case {
    uint32_t port;
    float sent, held;
  };
  const Case cases[] = {
      {kFeedback, kNaN, 5.0f},     {kFeedback, kInf, 10.0f},    {kFeedback, -1e30f, 0.0f},
      {kVolume, kNaN, 10.0f},      {kVolume, 3e38f, 10.0f},     {kVolume, -kInf, 0.0f},
      {kOverdrive, kNaN, 0.0f},    {kOverdrive, kInf, 10.0f},   {kOverdrive, -5.0f, 0.0f},
      {lv2::kDryPort, kNaN, 1.0f}, {lv2::kDryPort, kInf, 1.0f}, {lv2::kDryPort, -kInf, 0.0f},
  };
  const auto input = Phrase(9600);
  const std::vector<float> first(input.begin(), input.begin() + 4800),
      second(input.begin() + 4800, input.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(lv2::PortInfo(c.port).label) + " at " + std::to_string(c.sent));
    PluginRig hostile, held;
    float hostile_value = c.sent, held_value = c.held;
    for (PluginRig* rig : {&hostile, &held}) rig->Apply(With({{kDelayTime, 0.01f}}, 1.0f));
    hostile.plugin->Connect(c.port, &hostile_value);
    held.plugin->Connect(c.port, &held_value);
    hostile.Run(first, {512});
    held.Run(first, {512});
    // Back at the default.
    hostile_value = held_value = static_cast<float>(quillmoor::DefaultOf(lv2::PortInfo(c.port)));
    hostile.Run(second, {512});
    held.Run(second, {512});
    ExpectSameSamples(hostile.out_left, held.out_left, "left");
    ExpectSameSamples(hostile.out_right, held.out_right, "right");
    EXPECT_TRUE(AllFinite(hostile.out_left, 4800));
  }
}

TEST(Lv2Plugin, RefusesRatesItDoesNotSupport) {
  const double refused[] = {0.0,  -1.0, std::nan(""), std::numeric_limits<double>::infinity(),
                            1e-3, 0.05, 768001.0,     5.4e7};
  for (const double rate : refused) EXPECT_EQ(lv2::Plugin::Create(rate, nullptr), nullptr) << rate;
  for (const double rate : {LiveEffect::kMinSampleRate, 22050.0, LiveEffect::kMaxSampleRate}) {
    EXPECT_NE(lv2::Plugin::Create(rate, nullptr), nullptr) << rate;
  }
}

TEST(Lv2Plugin, AZeroFrameRunRefreshesTheReadouts) {
  PluginRig rig;
  rig.Apply(With({{kDelayTime, 2.5f}}));
  rig.plugin->Run(0);
  EXPECT_FLOAT_EQ(rig.delay, 2.5f);
  EXPECT_EQ(rig.recoveries, 0.0f);
}

// A sequence laid out by hand so that its last byte is the last readable byte: a read past it
// faults.
class GuardedSequence {
 public:
  GuardedSequence() : m_page(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    m_memory = static_cast<uint8_t*>(
        mmap(nullptr, 2 * m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(m_memory + m_page, m_page, PROT_NONE);
  }
  ~GuardedSequence() { munmap(m_memory, 2 * m_page); }
  // A sequence of `words` (its 32-bit words after the atom header, body first); returns it.
  const LV2_Atom_Sequence* Place(uint32_t sequence_type, const std::vector<uint32_t>& words) {
    const size_t bytes = 8 + 4 * words.size();
    uint8_t* at = m_memory + m_page - bytes;
    const uint32_t header[2] = {static_cast<uint32_t>(4 * words.size()), sequence_type};
    std::memcpy(at, header, sizeof header);
    std::memcpy(at + 8, words.data(), 4 * words.size());
    return reinterpret_cast<const LV2_Atom_Sequence*>(at);
  }

 private:
  size_t m_page;
  uint8_t* m_memory;
};

TEST(Lv2Plugin, MalformedTempoEventsAreSkippedWithoutReadingPastThem) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;  // the sequence body (unit, pad), then its events
    bool tempo_90;                // whether the plugin should find a tempo of 90
  };
  // Events as words: the frame (two words), the atom's size and type, its body.
  auto cases = [](PluginRig& rig) {
    const uint32_t object = rig.Urid(LV2_ATOM__Object), position = rig.Urid(LV2_TIME__Position),
                   bpm = rig.Urid(LV2_TIME__beatsPerMinute), fl = rig.Urid(LV2_ATOM__Float),
                   bar = rig.Urid(LV2_TIME__bar), lg = rig.Urid(LV2_ATOM__Long);
    const uint32_t b90 = std::bit_cast<uint32_t>(90.0f);
    return std::vector<Case>{
        {"a well-formed tempo", {0, 0, 0, 0, 32, object, 0, position, bpm, 0, 4, fl, b90, 0}, true},
        {"a property whose value claims 0xFFFFFFF0 bytes",
         {0, 0, 0, 0, 32, object, 0, position, bar, 0, 0xFFFFFFF0u, lg, 0, 0},
         false},
        {"an object of size 0 ending the buffer", {0, 0, 0, 0, 0, object}, false},
        {"an object of size 4 ending the buffer", {0, 0, 0, 0, 4, object, 0}, false},
        {"an event longer than the sequence", {0, 0, 0, 0, 4000, object, 0, position}, false},
        {"an event header cut short", {0, 0, 0, 0, 24}, false},
        {"a tempo value longer than its object",
         {0, 0, 0, 0, 32, object, 0, position, bpm, 0, 12, fl, b90, 0},
         false},
        {"a size that wraps the event's padding",
         {0, 0, 0, 0, 0xFFFFFFFFu, object, 0, position},
         false},
    };
  };
  const size_t count = [&] {
    PluginRig rig;
    return cases(rig).size();
  }();
  for (size_t n = 0; n < count; ++n) {
    GuardedSequence memory;
    PluginRig rig;
    const Case c = cases(rig)[n];
    SCOPED_TRACE(c.name);
    rig.Apply(With({{kTimeMode, 1}, {kDelayTime, 3.5f}}));
    rig.plugin->Connect(lv2::kEventsPort, const_cast<LV2_Atom_Sequence*>(
                                              memory.Place(rig.Urid(LV2_ATOM__Sequence), c.words)));
    rig.plugin->Run(64);
    // D.Time 3.5 in BPM picks a sixty-fourth: 2000 frames at 90 BPM; without a tempo, 3.5 s.
    EXPECT_NEAR(rig.delay, c.tempo_90 ? 2000.0 / 48000.0 : 3.5, 1e-4);
  }
}

}  // namespace
