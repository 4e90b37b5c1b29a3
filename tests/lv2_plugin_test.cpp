// The LV2 plugin against the module driven directly through the host stand-in: the same blocks,
// controls, list values, pin-status events and tempo give the same bits; the plugin's own dry
// mix; and a run that allocates nothing.
#include <gtest/gtest.h>
#include <lv2/atom/forge.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <algorithm>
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

namespace {

namespace lv2 = quillmoor::lv2;
using quillmoor::host::Instance;

constexpr double kRate = 48000.0;
using quillmoor::ControlKind;
using quillmoor::kCutoff, quillmoor::kDelayMode, quillmoor::kDelayTime, quillmoor::kDelayType,
    quillmoor::kFeedback, quillmoor::kOverdrive, quillmoor::kResonance, quillmoor::kTimeMode;
using quillmoor::kPinTable;

// A URID map, as hosts provide it.
class UridMap {
 public:
  UridMap() : m_map{this, &Map}, m_feature{LV2_URID__map, &m_map} {}
  LV2_URID_Map* Get() { return &m_map; }
  const LV2_Feature* Feature() const { return &m_feature; }

 private:
  static LV2_URID Map(LV2_URID_Map_Handle handle, const char* uri) {
    auto& ids = static_cast<UridMap*>(handle)->m_ids;
    return ids.emplace(uri, static_cast<LV2_URID>(ids.size() + 1)).first->second;
  }
  std::map<std::string, LV2_URID> m_ids;
  LV2_URID_Map m_map;
  LV2_Feature m_feature;
};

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
    const LV2_Feature* features[] = {with_map ? m_map.Feature() : nullptr, nullptr};
    plugin = lv2::Plugin::Create(rate, features, quillmoor::host::RequestLog::kKept);
    lv2_atom_forge_init(&m_forge, m_map.Get());
    for (uint32_t i = 0; i < lv2::kModulePortCount; ++i) plugin->Connect(i, &m_controls[i]);
    plugin->Connect(lv2::kInputPort, in_place ? left.data() : in.data());
    plugin->Connect(lv2::kOutLeftPort, left.data());
    plugin->Connect(lv2::kOutRightPort, right.data());
    plugin->Connect(lv2::kDryPort, &m_dry);
    plugin->Connect(lv2::kNotePort, &m_note);
    plugin->Connect(lv2::kDelayOutPort, &delay);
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
    const LV2_URID position = m_map.Get()->map(m_map.Get()->handle, LV2_TIME__Position);
    const LV2_URID bpm = m_map.Get()->map(m_map.Get()->handle, LV2_TIME__beatsPerMinute);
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

  std::unique_ptr<lv2::Plugin> plugin;
  std::vector<float> in, left, right;
  std::vector<float> out_left, out_right;
  float delay = -1.0f;  // the "Delay" output port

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

// Bitwise equality, reporting the first difference.
void ExpectSameBits(const std::vector<float>& actual, const std::vector<float>& expected,
                    const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    if (std::memcmp(&actual[i], &expected[i], sizeof(float)) != 0) {
      FAIL() << what << ": first difference at frame " << i << ": " << actual[i] << " vs "
             << expected[i];
    }
  }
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
    ExpectSameBits(rig.out_left, reference.left, std::string(c.name) + ", left");
    ExpectSameBits(rig.out_right, reference.right, std::string(c.name) + ", right");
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
  ExpectSameBits(in_place.out_left, dry.out_left, "in place, left");
  ExpectSameBits(in_place.out_right, dry.out_right, "in place, right");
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
  ExpectSameBits(rig.out_left, reference.left, "left");
  ExpectSameBits(rig.out_right, reference.right, "right");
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
    ExpectSameBits(rig.out_left, reference.left, "sent " + std::to_string(c.sent));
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
  ExpectSameBits(rig.out_left, reference.left, "left");
  ExpectSameBits(rig.out_right, reference.right, "right");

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
  ExpectSameBits(rig.out_left, reference.left, "left");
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
  ExpectSameBits(used.out_left, fresh.out_left, "left");
  ExpectSameBits(used.out_right, fresh.out_right, "right");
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

}  // namespace
