// The plugin abused through lilv the way strict LV2 validators abuse a plugin: sample rates
// (valid, at the edges, invalid), block partitions from 1 to 1,048,576 frames with the same bits,
// reconnection and in-place buffers, every control at hostile values and the delay after they
// are put back, hostile input samples and how many samples until the output is finite again,
// malformed and garbage tempo events, many instances at once, and the heap operations inside
// run(). Each case runs in a child process of its own, so a crash or a hang names its case.
//
// The figures the cases measure (memory per instance, heap operations in run(), samples to
// recover) are printed as lines starting "figure:".
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lv2/ports.h"
#include "tests/alloc_counter.h"
#include "tests/isolated.h"
#include "tests/lv2_support.h"

namespace {

namespace lv2 = quillmoor::lv2;
using quillmoor::test::FindPlugin;
using quillmoor::test::HeapBytesAllocated;
using quillmoor::test::HeapOperations;
using quillmoor::test::Isolated;

constexpr double kRate = 48000.0;
// Serves twice: Features announces it to the plugin as the largest block, and the longest run in
// the partition cases is exactly this, 1,048,576 frames. A case with longer runs would break the
// promise made at instantiation unless this grows with it.
constexpr uint32_t kMaxBlock = 1 << 20;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The control and list input ports.
std::vector<uint32_t> ValuePorts() {
  // Ports of any other kind are left out, so Hosted gives them no default and RunAllocatesNothing
  // does not pick them when it changes a control at random.
  std::vector<uint32_t> ports;
  for (uint32_t i = 0; i < lv2::kPortCount; ++i) {
    const auto kind = lv2::PortInfo(i).kind;
    if (kind == quillmoor::ControlKind::kControl || kind == quillmoor::ControlKind::kList) {
      ports.push_back(i);
    }
  }
  return ports;
}

// ---- The host ------------------------------------------------------------------------------

const LilvPlugin* Plugin() {
  // The lookup happens once, on the first call. Each test asserts on Plugin() before it starts its
  // first case, so the case bodies find the pointer already set.
  static const LilvPlugin* plugin = FindPlugin(lv2::kPluginUri);
  return plugin;
}

// A URID map, and the options a host gives: the largest block and the events buffer's size.
class Features {
 public:
  // Builds the null-ended feature list that lilv_plugin_instantiate takes. The pieces point at
  // each other: the options at the two int members, the feature at the options, the list at the
  // feature. The object therefore has to stay at one address for as long as the instance lives.
  explicit Features(int32_t max_block = static_cast<int32_t>(kMaxBlock)) : m_max_block(max_block) {
    const LV2_URID int_type = Id(LV2_ATOM__Int);
    m_options = {
        {LV2_OPTIONS_INSTANCE, 0, Id(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), int_type,
         &m_max_block},
        {LV2_OPTIONS_INSTANCE, 0, Id(LV2_BUF_SIZE__sequenceSize), sizeof(int32_t), int_type,
         &m_sequence_size},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    // Taken only after m_options has its final contents, because assigning the vector can move its
    // storage and leave an earlier data() pointer dangling.
    m_options_feature = {LV2_OPTIONS__options, m_options.data()};
    m_list = {m_urids.MapFeature(), &m_options_feature, nullptr};
  }
  // A copy would carry pointers into the object it was copied from. Deleting the copy constructor
  // also leaves the class without a move, so Hosted has to hold it in place.
  Features(const Features&) = delete;
  const LV2_Feature* const* List() const { return m_list.data(); }
  LV2_URID Id(const char* uri) { return m_urids.Id(uri); }
  LV2_URID_Map* UridMap() { return m_urids.Map(); }
  // 65,536 bytes. The option given to the plugin, the events buffer in Hosted and the readable
  // part of GuardedBuffer all use this constant and must agree: it is the bound a plugin can fall
  // back on when a sequence claims more than was written.
  static constexpr int32_t kSequenceBytes = 1 << 16;

 private:
  quillmoor::test::UridMap m_urids;
  int32_t m_max_block;
  int32_t m_sequence_size = kSequenceBytes;
  std::vector<LV2_Options_Option> m_options;
  LV2_Feature m_options_feature;
  std::vector<const LV2_Feature*> m_list;
};

// One instance, every port connected: the controls at their defaults (Dry 0 unless set), the
// audio to buffers of `frames`, the events port to an empty sequence.
class Hosted {
 public:
  // The events buffer is made of uint64_t, 65,536 / 8 = 8,192 of them, because atoms have to start
  // on 8-byte boundaries. The number of frames sizes the three audio buffers and so limits how
  // long a single Run may be.
  explicit Hosted(double rate = kRate, uint32_t frames = 8192)
      : in(frames), left(frames), right(frames), m_events(Features::kSequenceBytes / 8) {
    // The two readings stand directly around the call, so the audio buffers, the URID map and the
    // options are not counted as the plugin's memory.
    const int64_t before = HeapBytesAllocated();
    m_instance = lilv_plugin_instantiate(Plugin(), rate, m_features.List());
    instantiation_bytes = HeapBytesAllocated() - before;
    // A refused rate leaves the instance null. Valid() then says false and the destructor does
    // nothing, but Connect, Run and Reactivate do not check, so a caller that expects a refusal
    // has to ask Valid() first.
    if (m_instance == nullptr) return;
    for (const uint32_t i : ValuePorts()) {
      controls[i] = static_cast<float>(quillmoor::DefaultOf(lv2::PortInfo(i)));
    }
    controls[lv2::kDryPort] = 0.0f;
    ConnectAll();
    ClearEvents();
    lilv_instance_activate(m_instance);
  }
  ~Hosted() {
    if (m_instance == nullptr) return;
    lilv_instance_deactivate(m_instance);
    lilv_instance_free(m_instance);
  }
  Hosted(const Hosted&) = delete;

  bool Valid() const { return m_instance != nullptr; }
  void Connect(uint32_t port, void* data) { lilv_instance_connect_port(m_instance, port, data); }
  // The order matters. First each port gets its own float in `controls`, which also gives output
  // controls somewhere to write; then the audio and events ports are moved to their real buffers.
  // The other way round, an audio port would be left on a single float. Calling this again also
  // takes back any port a test had connected to a variable of its own.
  void ConnectAll() {
    for (uint32_t i = 0; i < lv2::kPortCount; ++i) Connect(i, &controls[i]);
    Connect(lv2::kInputPort, in.data());
    Connect(lv2::kOutLeftPort, left.data());
    Connect(lv2::kOutRightPort, right.data());
    Connect(lv2::kEventsPort, m_events.data());
  }
  // The caller keeps `frames` within the size of the connected buffers; nothing here checks it.
  // Control values are read through the connected pointers, so a change to `controls` needs no new
  // Connect before the next run.
  void Run(uint32_t frames) { lilv_instance_run(m_instance, frames); }
  void Reactivate() {
    lilv_instance_deactivate(m_instance);
    lilv_instance_activate(m_instance);
  }
  // An atom's size leaves out its own 8-byte header, so an empty sequence has size 8: the body's
  // unit and padding words, with no events after them. Unit 0 means the event times are in frames.
  void ClearEvents() {
    auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(m_events.data());
    sequence->atom = {sizeof(LV2_Atom_Sequence_Body), m_features.Id(LV2_ATOM__Sequence)};
    sequence->body = {0, 0};
  }
  // Tempo events at frames, through the forge as hosts write them.
  void SetTempi(const std::vector<std::pair<int64_t, float>>& tempi) {
    // Overwrites the buffer from its start, so earlier events are gone. One tempo takes 48 bytes:
    // 8 for the time, 8 for the object's header, 8 for its id and type, 8 for the key and context,
    // 16 for the float with header and padding. Three tempi with the sequence's 16 bytes make 160.
    // Events are written in the order given, so the caller sorts them by frame.
    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, m_features.UridMap());
    lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(m_events.data()),
                              m_events.size() * 8);
    LV2_Atom_Forge_Frame sequence, object;
    lv2_atom_forge_sequence_head(&forge, &sequence, 0);
    for (const auto& [frame, bpm] : tempi) {
      lv2_atom_forge_frame_time(&forge, frame);
      lv2_atom_forge_object(&forge, &object, 0, m_features.Id(LV2_TIME__Position));
      lv2_atom_forge_key(&forge, m_features.Id(LV2_TIME__beatsPerMinute));
      lv2_atom_forge_float(&forge, bpm);
      // Closes the object before the next time stamp is written. While it is open, the forge adds
      // whatever is written to its size, and the next event would end up inside this one.
      lv2_atom_forge_pop(&forge, &object);
    }
    lv2_atom_forge_pop(&forge, &sequence);
  }
  Features& Ids() { return m_features; }

  // Runs `input` through in runs of the given sizes (cycled); the outputs, appended.
  void Render(const std::vector<float>& input, const std::vector<uint32_t>& runs,
              std::vector<float>* out_left, std::vector<float>* out_right) {
    // Each run is the smallest of the size asked for, the buffer and what is left: 48,000 frames
    // in runs of 512 make 93 full runs and one of 384. A size of 0 calls Run(0) and moves on to
    // the next size; a list of nothing but zeros would not end. The audio ports must still be on
    // `in`, `left` and `right`, because the samples pass through those.
    size_t done = 0;
    for (size_t r = 0; done < input.size(); ++r) {
      const auto n = static_cast<uint32_t>(std::min<size_t>(
          std::min<size_t>(runs[r % runs.size()], in.size()), input.size() - done));
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(done), n, in.begin());
      Run(n);
      out_left->insert(out_left->end(), left.begin(), left.begin() + n);
      if (out_right != nullptr)
        out_right->insert(out_right->end(), right.begin(), right.begin() + n);
      done += n;
    }
  }

  std::vector<float> in, left, right;
  // The plugin holds pointers into this array and into the audio buffers. The vectors must not be
  // resized beyond their capacity once connected; assign with the same size keeps the storage
  // where it is.
  float controls[lv2::kPortCount] = {};
  int64_t instantiation_bytes = 0;  // what instantiation took from the heap

 private:
  // The destructor body frees the instance before the members go, so the map and the options the
  // plugin was given outlive it.
  Features m_features;
  LilvInstance* m_instance = nullptr;
  std::vector<uint64_t> m_events;
};

// A phrase of decaying tones with a click every half second.
std::vector<float> Phrase(size_t length) {
  // `t` starts again every 24,000 samples, and each tone fades to 0.5/e, about 0.18, after 2,000
  // of them. The sine is 0 at t = 0, so the click of 0.9 replaces a zero sample. The result
  // depends on the length alone, which lets two renders of it be compared bit by bit.
  std::vector<float> v(length);
  for (size_t i = 0; i < length; ++i) {
    const double t = static_cast<double>(i % 24000);
    v[i] = static_cast<float>(0.5 * std::sin(t * 0.037) * std::exp(-t / 2000.0));
    if (i % 24000 == 0) v[i] = 0.9f;
  }
  return v;
}

// Compares bits, not values: 0.0 and -0.0 differ here, and a NaN equals a NaN with the same bits,
// which == would get wrong both ways. The empty string means no difference, which is also what a
// case body returns when it passes.
std::string FirstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) {
    return "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
      std::ostringstream text;
      text << "first difference at frame " << i << ": " << a[i] << " vs " << b[i];
      return text.str();
    }
  }
  return "";
}

// Gives the vector's size when all samples are finite, so callers test the result against size().
size_t FirstNonFinite(const std::vector<float>& v, size_t from = 0) {
  for (size_t i = from; i < v.size(); ++i) {
    if (!std::isfinite(v[i])) return i;
  }
  return v.size();
}

// The settings most cases run with: short echoes, feedback, Ping-Pong, some dry signal.
void Typical(Hosted& h) {
  // One unit of this control is a second, so 0.05 is 50 ms, about 2,400 frames at 48 kHz. Echoes
  // that short return many times within the phrase, and the feedback sends them round again, so a
  // disturbance in the line has time to show.
  h.controls[quillmoor::kDelayTime] = 0.05f;
  h.controls[quillmoor::kFeedback] = 7.0f;
  h.controls[quillmoor::kDelayMode] = 1.0f;
  h.controls[lv2::kDryPort] = 0.5f;
}

TEST(Hostile, ThePluginIsFound) {
  ASSERT_NE(Plugin(), nullptr) << "LV2_PATH should name the build tree's bundle folder";
  // Hosted connects the indices 0 to kPortCount - 1 without asking the plugin, so the other tests
  // rest on the two counts being equal.
  EXPECT_EQ(lilv_plugin_get_num_ports(Plugin()), lv2::kPortCount);
}

// ---- Sample rates ----------------------------------------------------------------------------

TEST(Hostile, SampleRates) {
  ASSERT_NE(Plugin(), nullptr);
  const double dbl_inf = std::numeric_limits<double>::infinity();
  struct Case {
    double rate;
    bool accepted;
  };
  // The table puts the accepted range at 0.1 to 768,000 with both ends included: 0.1 and 768000
  // pass, 0.0999 and 768000.1 do not. 1e-300 and DBL_MIN are positive and still refused, so a test
  // for "greater than zero" would not be enough.
  const Case cases[] = {
      {8000, true},      {11025, true},     {22050, true},    {44100, true},
      {48000, true},     {88200, true},     {96000, true},    {176400, true},
      {192000, true},    {384000, true},    {705600, true},   {768000, true},
      {0.1, true},       {1.0, true},       {767999.9, true}, {0.0, false},
      {-0.0, false},     {-1.0, false},     {-48000, false},  {std::nan(""), false},
      {dbl_inf, false},  {-dbl_inf, false}, {1e-300, false},  {0.0999, false},
      {768000.1, false}, {5.4e7, false},    {1e300, false},   {DBL_MAX, false},
      {DBL_MIN, false},
  };
  for (const Case& c : cases) {
    char rate[32];  // the shortest text that reads back as the rate: 768000.1, not 768000
    *std::to_chars(rate, rate + sizeof rate - 1, c.rate).ptr = '\0';
    Isolated(std::string("rate ") + rate, [c]() -> std::string {
      Hosted h(c.rate, 4096);
      if (!h.Valid()) return c.accepted ? "refused" : "";
      if (!c.accepted) return "accepted";
      // A start value that no delay can have: if the plugin did not write the port, the comparison
      // below would fail on -1.
      float delay = -1.0f;
      h.Connect(lv2::kDelayOutPort, &delay);
      h.in.assign(h.in.size(), 0.25f);
      h.Run(4096);
      if (FirstNonFinite(h.left) < h.left.size()) return "non-finite output";
      // D.Time 1 (a sample of 0.1f): trunc(10 x 0.1f x rate) frames, at least 1.
      const double rate = static_cast<float>(c.rate);
      // At 48,000 the floor gives 48,000 frames, which is 1 s. At 0.1 it gives 0, the minimum of
      // one frame takes over, and one frame at that rate lasts 10 s. At 767999.9 the float rate is
      // 767999.875, so 767,999 frames are divided by the exact rate and the result is just under 1
      // s.
      const double expected =
          std::max(1.0, std::floor(10.0 * static_cast<double>(0.1f) * rate)) / c.rate;
      if (std::fabs(delay - expected) > 1e-6 * expected + 1e-7) {
        return "Delay reads " + std::to_string(delay) + " s, not " + std::to_string(expected);
      }
      return "";
    });
  }
}

// ---- Block partitions ------------------------------------------------------------------------

TEST(Hostile, BlockPartitionsGiveTheSameBits) {
  ASSERT_NE(Plugin(), nullptr);
  struct Case {
    const char* name;
    std::vector<uint32_t> runs;
    size_t frames;
  };
  std::vector<uint32_t> random_runs;
  // A fixed seed, so a failing list of runs comes back the next time with the same standard
  // library. 500 runs of 4,500 frames on average are about 2.25 million, far more than the 300,000
  // this case renders.
  std::mt19937 rng(17);
  for (int i = 0; i < 500; ++i)
    random_runs.push_back(std::uniform_int_distribution<uint32_t>(1, 9000)(rng));
  const Case cases[] = {
      {"1 frame", {1}, 100000},
      {"2 and 3 frames", {2, 3}, 100000},
      {"7, 1000, 13 and 0 frames", {7, 1000, 13, 0}, 100000},
      {"4096 frames", {4096}, 200000},
      {"random runs of 1 to 9000 frames", random_runs, 300000},
      {"1,048,576 frames in one run", {1048576}, 1048576 + 4096},
  };
  for (const Case& c : cases) {
    Isolated(
        c.name,
        [&c]() -> std::string {
          const auto input = Phrase(c.frames);
          std::vector<float> reference_left, reference_right, left, right;
          {
            // The reference comes from its own instance in runs of 1024. Its scope ends before the
            // second instance is made, so the two do not exist at once.
            Hosted h;
            Typical(h);
            h.Render(input, {1024}, &reference_left, &reference_right);
          }
          // The buffers have to be this large here: Render cuts a run to the size of `in`, so with
          // the default of 8,192 the case of 1,048,576 frames would be split up unnoticed.
          Hosted h(kRate, kMaxBlock);
          Typical(h);
          h.Render(input, c.runs, &left, &right);
          // Equal bits leave no tolerance for state that moves once per run instead of once per
          // frame, such as a smoothed control or an oscillator stepped at the start of a block.
          if (auto d = FirstDifference(left, reference_left); !d.empty()) return "left: " + d;
          if (auto d = FirstDifference(right, reference_right); !d.empty()) return "right: " + d;
          return "";
        },
        180);
  }
}

// ---- Reconnection and in-place buffers -------------------------------------------------------

TEST(Hostile, ReconnectionAndInPlaceBuffers) {
  ASSERT_NE(Plugin(), nullptr);
  const auto input = Phrase(60000);
  // Each case renders `input` in runs of 500 its own way; all give the reference's bits.
  struct Case {
    const char* name;
    // `l` and `r` point at the place for these `n` frames in the full-length outputs, so each case
    // must copy its results there. `run` counts from 0, for cases that alternate between buffers.
    std::function<void(Hosted&, const float* in, float* l, float* r, uint32_t n, size_t run)> run;
  };
  const Case cases[] = {
      {"every port reconnected to fresh buffers at every run",
       [](Hosted& h, const float* in, float* l, float* r, uint32_t n, size_t run) {
         // Static because the plugin still holds the pointers after the lambda returns. Odd and
         // even runs use different sets, so the addresses change at each run while the previous
         // ones stay allocated: a plugin that kept an old pointer would give different bits and
         // fail the comparison.
         static std::vector<float> a[2], b[2], c[2];
         static float controls[2][lv2::kPortCount];
         auto& ia = a[run % 2];
         ia.assign(in, in + n);
         b[run % 2].assign(n, 0.0f);
         c[run % 2].assign(n, 0.0f);
         // The new slots need the values set by Typical before the ports move to them, or the run
         // would use those of two runs earlier, or zeros.
         std::copy_n(h.controls, lv2::kPortCount, controls[run % 2]);
         for (uint32_t p = 0; p < lv2::kPortCount; ++p) h.Connect(p, &controls[run % 2][p]);
         h.Connect(lv2::kEventsPort, nullptr);  // optional, and left unconnected
         h.Connect(lv2::kInputPort, ia.data());
         h.Connect(lv2::kOutLeftPort, b[run % 2].data());
         h.Connect(lv2::kOutRightPort, c[run % 2].data());
         h.Run(n);
         std::copy_n(b[run % 2].data(), n, l);
         std::copy_n(c[run % 2].data(), n, r);
       }},
      {"in place: the input is the left output",
       [](Hosted& h, const float* in, float* l, float* r, uint32_t n, size_t) {
         // The last run's output has overwritten this buffer, so the input is copied in again each
         // time. The left output is still connected to it from the constructor. To give the
         // reference's bits, the plugin has to read an input frame before it writes the left
         // output for that frame.
         std::copy_n(in, n, h.left.data());
         h.Connect(lv2::kInputPort, h.left.data());
         h.Run(n);
         std::copy_n(h.left.data(), n, l);
         std::copy_n(h.right.data(), n, r);
       }},
      {"in place: the input is the right output",
       [](Hosted& h, const float* in, float* l, float* r, uint32_t n, size_t) {
         // The same with the other output, which a plugin that writes left before right could pass
         // while failing the case above, or the reverse.
         std::copy_n(in, n, h.right.data());
         h.Connect(lv2::kInputPort, h.right.data());
         h.Run(n);
         std::copy_n(h.left.data(), n, l);
         std::copy_n(h.right.data(), n, r);
       }},
      {"the same ports connected again before every run",
       [](Hosted& h, const float* in, float* l, float* r, uint32_t n, size_t) {
         std::copy_n(in, n, h.in.data());
         // Connecting without deactivating must not disturb the delay line: the echoes already in
         // it have to come out as in the reference.
         h.ConnectAll();
         h.Run(n);
         std::copy_n(h.left.data(), n, l);
         std::copy_n(h.right.data(), n, r);
       }},
      {"a zero-frame run between runs",
       [](Hosted& h, const float* in, float* l, float* r, uint32_t n, size_t) {
         std::copy_n(in, n, h.in.data());
         // Comes before the first run too. A run without frames must not advance or reset
         // anything, or the following frames would differ from the reference.
         h.Run(0);
         h.Run(n);
         std::copy_n(h.left.data(), n, l);
         std::copy_n(h.right.data(), n, r);
       }},
  };
  for (const Case& c : cases) {
    Isolated(c.name, [&]() -> std::string {
      std::vector<float> reference_left, reference_right;
      {
        Hosted h;
        Typical(h);
        h.Render(input, {500}, &reference_left, &reference_right);
      }
      Hosted h;
      Typical(h);
      // Sized in advance, because the cases write through pointers into these vectors instead of
      // appending.
      std::vector<float> left(input.size()), right(input.size());
      size_t run = 0;
      for (size_t done = 0; done < input.size(); done += 500, ++run) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(500, input.size() - done));
        c.run(h, &input[done], &left[done], &right[done], n, run);
      }
      if (auto d = FirstDifference(left, reference_left); !d.empty()) return "left: " + d;
      if (auto d = FirstDifference(right, reference_right); !d.empty()) return "right: " + d;
      return "";
    });
  }
  // Deactivating and activating starts from silence: the same bits as a new instance.
  Isolated("deactivated and activated again", [&]() -> std::string {
    std::vector<float> fresh_left, used_left, ignored;
    {
      Hosted h;
      Typical(h);
      h.Render(input, {500}, &fresh_left, nullptr);
    }
    Hosted h;
    Typical(h);
    // Fills the delay line and moves the plugin's other state away from its start, so that an
    // activation that left any of it behind would show in the second render. The run size of 700
    // differs from the 500 used for the comparison.
    h.Render(input, {700}, &ignored, nullptr);
    h.Reactivate();
    h.Render(input, {500}, &used_left, nullptr);
    return FirstDifference(used_left, fresh_left);
  });
}

// ---- Hostile controls ------------------------------------------------------------------------

TEST(Hostile, EveryControlAtHostileValuesAndPutBack) {
  ASSERT_NE(Plugin(), nullptr);
  const float values[] = {kNaN,     kInf,   -kInf, 1e30f, -1e30f, FLT_MAX,
                          -FLT_MAX, 1e-40f, -0.0f, 11.0f, -1.0f,  123456.0f};
  const auto input = Phrase(48000);
  for (uint32_t port = 0; port < lv2::kPortCount; ++port) {
    const quillmoor::ControlInfo& row = lv2::PortInfo(port);
    if (row.kind != quillmoor::ControlKind::kControl && row.kind != quillmoor::ControlKind::kList) {
      continue;
    }
    for (const float value : values) {
      std::ostringstream name;
      name << row.label << " at " << value;
      Isolated(name.str(), [&]() -> std::string {
        Hosted h;
        Typical(h);
        // Replaces the 0.5 from Typical. With dry signal in the outputs, the silence check at the
        // end would pass without any echo. It stands before `restored` is read, so the case for
        // the Dry port itself also goes back to 0.
        h.controls[lv2::kDryPort] = 0.0f;  // the outputs carry the delay alone
        const float restored = h.controls[port];
        h.controls[port] = value;
        std::vector<float> hostile, after, ignored;
        h.Render(input, {512}, &hostile, &ignored);
        // Held to the range, a hostile value is a setting like any other: the output is finite.
        if (const size_t at = FirstNonFinite(hostile); at < hostile.size()) {
          return "non-finite output at frame " + std::to_string(at);
        }
        // The same instance carries on without being reactivated, so whatever the hostile value
        // left in the delay line and filters is still there when the second render starts.
        h.controls[port] = restored;
        std::vector<float> right;
        h.Render(input, {512}, &after, &right);
        for (const auto* out : {&after, &right}) {
          if (const size_t at = FirstNonFinite(*out); at < out->size()) {
            return "non-finite output at frame " + std::to_string(at) + " after putting it back";
          }
        }
        // And the delay sounds: an echo of the phrase's click comes back (on one side at least:
        // after a long delay Ping-Pong may stay on one side for a while).
        auto silent = [](const std::vector<float>& v) {
          // Looks from frame 24,000 on, where the phrase's second click is. With the delay back at
          // 50 ms its echo is due near frame 26,400, while the first half second is left for the
          // plugin to settle.
          return std::all_of(v.begin() + 24000, v.end(), [](float x) { return x == 0.0f; });
        };
        if (silent(after) && silent(right)) return "silent after putting it back";
        return "";
      });
    }
  }
}

// ---- Hostile inputs --------------------------------------------------------------------------

TEST(Hostile, HostileInputSamples) {
  ASSERT_NE(Plugin(), nullptr);
  struct Case {
    const char* name;
    std::vector<float> stretch;  // from frame 10000 on
  };
  const Case cases[] = {
      {"one NaN", {kNaN}},
      {"one +inf", {kInf}},
      {"one -inf", {-kInf}},
      {"a block of NaN", std::vector<float>(4096, kNaN)},
      {"NaN and infinities alternating", {kNaN, kInf, -kInf, kNaN, kInf, -kInf}},
      {"one 1e30", {1e30f}},
      {"one FLT_MAX", {FLT_MAX}},
      {"FLT_MAX and -FLT_MAX alternating",
       [] {
         std::vector<float> v(300, FLT_MAX);
         for (size_t i = 1; i < v.size(); i += 2) v[i] = -FLT_MAX;
         return v;
       }()},
      {"subnormals", std::vector<float>(5000, 1e-42f)},
  };
  for (const Case& c : cases) {
    Isolated(c.name, [&]() -> std::string {
      auto input = Phrase(96000);
      // Overwrites part of the phrase, it does not insert, so the length stays 96,000. The longest
      // stretch, 5,000 samples, ends at frame 15,000.
      std::copy(c.stretch.begin(), c.stretch.end(), input.begin() + 10000);
      Hosted h;
      Typical(h);
      float recoveries = 0.0f;
      h.Connect(lv2::kRecoveriesPort, &recoveries);
      std::vector<float> left, right;
      h.Render(input, {256}, &left, &right);
      const size_t end = 10000 + c.stretch.size();
      // Samples after the hostile stretch until the output is finite and within the ceiling
      // for good (0: at once).
      size_t last_bad = 0;
      for (size_t i = 0; i < left.size(); ++i) {
        for (const float v : {left[i], right[i]}) {
          // Written as "not within the ceiling" because comparing a NaN gives false: a plain
          // "greater than" would let NaN pass as good. Storing i + 1 keeps 0 free to mean that no
          // sample was bad.
          if (!(std::fabs(v) <= quillmoor::realtime::LiveEffect::kCeiling)) last_bad = i + 1;
        }
      }
      // For one NaN the stretch ends at 10,001. If the last bad sample is frame 10,100, last_bad
      // is 10,101 and the figure is 100. Bad output during the stretch itself counts as 0.
      const size_t to_recover = last_bad > end ? last_bad - end : 0;
      std::printf("figure: %s: %zu samples to recover, %g recoveries\n", c.name, to_recover,
                  static_cast<double>(recoveries));
      // Up to 1,023 samples to recover are accepted, 1,024 or more are a failure.
      if (last_bad > 0 && last_bad >= end + 1024) {
        return "still bad " + std::to_string(to_recover) + " samples after the stretch";
      }
      // The last 24,000 frames begin with the click at frame 72,000. Typical leaves the dry signal
      // at 0.5, so this catches an output that went quiet after the stretch and stayed so.
      if (std::all_of(left.end() - 24000, left.end(), [](float v) { return v == 0.0f; })) {
        return "silent at the end";
      }
      return "";
    });
  }
}

// ---- Tempo events ----------------------------------------------------------------------------

// The events buffer of Features::kSequenceBytes, whose last byte is the last readable byte
// before a page that faults.
class GuardedBuffer {
 public:
  GuardedBuffer() : m_page(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    // Rounded up to whole pages, since mprotect works on pages: with pages of 4,096 bytes, 65,536
    // stays as it is.
    m_size = (Features::kSequenceBytes + m_page - 1) / m_page * m_page;
    m_memory = static_cast<uint8_t*>(
        mmap(nullptr, m_size + m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // A read or write past the buffer now crashes the child process at once, under the case's
    // name, where ordinary heap memory might let it go unnoticed.
    mprotect(m_memory + m_size, m_page, PROT_NONE);
  }
  ~GuardedBuffer() { munmap(m_memory, m_size + m_page); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  // `bytes` (a multiple of 8) at the end of the buffer, or at its start.
  uint8_t* Place(const std::vector<uint8_t>& bytes, bool at_end) {
    // Both places keep the 8-byte alignment atoms need, because the end is on a page boundary and
    // the lengths are multiples of 8. The start is measured back from the end, so exactly
    // kSequenceBytes can be read from it. Bytes from an earlier, longer Place stay behind the new
    // ones.
    uint8_t* at =
        at_end ? m_memory + m_size - bytes.size() : m_memory + m_size - Features::kSequenceBytes;
    std::memcpy(at, bytes.data(), bytes.size());
    return at;
  }

 private:
  size_t m_page, m_size;
  uint8_t* m_memory;
};

// Words appended as bytes.
void Put(std::vector<uint8_t>& bytes, std::initializer_list<uint32_t> words) {
  // Low byte first, as a little-endian machine stores a uint32_t: 32 becomes the bytes 20 00 00 00
  // in hex.
  for (const uint32_t w : words) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(w >> (8 * b)));
  }
}

TEST(Hostile, MalformedAndGarbageTempoEvents) {
  ASSERT_NE(Plugin(), nullptr);
  // Each case builds the events port's bytes from the instance's URIDs: the sequence's atom
  // header, its body, then events.
  using Builder = std::function<std::vector<uint8_t>(Features&)>;
  // Unless a case claims a size of its own, the header gets the true size of the words. An odd
  // number of words is padded with one more, which the size does not count: five words claim 20
  // bytes and take up 32 with the header. A claimed size of 0 cannot be asked for, since 0 means
  // "work it out".
  auto sequence = [](Features& f, std::initializer_list<uint32_t> words, uint32_t size = 0) {
    std::vector<uint8_t> bytes;
    Put(bytes,
        {size != 0 ? size : static_cast<uint32_t>(4 * words.size()), f.Id(LV2_ATOM__Sequence)});
    Put(bytes, words);
    if (bytes.size() % 8 != 0) Put(bytes, {0});
    return bytes;
  };
  const float b120f = 120.0f;
  uint32_t b120;
  // The float's bits as a word, so it can stand in the word lists beside sizes and URIDs.
  std::memcpy(&b120, &b120f, 4);
  struct Case {
    const char* name;
    Builder bytes;
    // Where the sequence sits: ending the buffer, or at its start (for sizes beyond what is
    // written, which the buffer's size bounds).
    bool at_end = true;
  };
  // How to read the lists: two words of sequence body, then for each event two words of frame
  // (low, high), size and type. An object goes on with its id and type, then each property's key,
  // context, value size, value type and value. An object with one float property has size 32: 8 +
  // 8 + 8 + 4, and 4 of padding.
  const std::vector<Case> cases = {
      {"a property claiming 0xFFFFFFF0 bytes",
       [&](Features& f) {
         // Added in 32 bits to the 16 bytes of a property's header, 0xFFFFFFF0 wraps to 0. A walk
         // that steps that way would stay on this property forever, which the case would show as a
         // hang.
         return sequence(f, {0, 0, 0, 0, 32, f.Id(LV2_ATOM__Object), 0, f.Id(LV2_TIME__Position),
                             f.Id(LV2_TIME__bar), 0, 0xFFFFFFF0u, f.Id(LV2_ATOM__Long), 0, 0});
       }},
      {"the tempo property claiming 0xFFFFFFF8 bytes",
       [&](Features& f) {
         // Here the same sum wraps to 8, so a careless walk would step into the middle of the
         // property and take its value for the next key.
         return sequence(
             f, {0, 0, 0, 0, 32, f.Id(LV2_ATOM__Object), 0, f.Id(LV2_TIME__Position),
                 f.Id(LV2_TIME__beatsPerMinute), 0, 0xFFFFFFF8u, f.Id(LV2_ATOM__Float), b120, 0});
       }},
      {"an object of size 0 at the end of the buffer",
       [&](Features& f) {
         // The event's header ends exactly at the page that faults, so reading the object's id or
         // type without checking the size crashes.
         return sequence(f, {0, 0, 0, 0, 0, f.Id(LV2_ATOM__Object)});
       }},
      {"a blank of size 4 at the end of the buffer",
       [&](Features& f) {
         return sequence(f, {0, 0, 0, 0, 4, f.Id(LV2_ATOM__Blank), 0, 0});
       }},
      {"an event larger than its sequence",
       [&](Features& f) {
         return sequence(
             f, {0, 0, 0, 0, 0x7FFFFFF0u, f.Id(LV2_ATOM__Object), 0, f.Id(LV2_TIME__Position)});
       }},
      {"an event whose size wraps with its padding",
       [&](Features& f) {
         // Rounding 0xFFFFFFFF up to a multiple of 8 in 32 bits gives 0. The event would look
         // empty after padding, and the walk would go on inside its body.
         return sequence(
             f, {0, 0, 0, 0, 0xFFFFFFFFu, f.Id(LV2_ATOM__Object), 0, f.Id(LV2_TIME__Position)});
       }},
      {"a sequence claiming 4 GiB",
       [&](Features& f) {
         // Only 16 bytes are written, but the claim goes far beyond the buffer. Placed at the
         // start, the sequence has the full 65,536 readable bytes behind it, so a walk held to the
         // size the host named gets through and one that believes the header runs into the guarded
         // page.
         return sequence(f, {0, 0}, 0xFFFFFFF8u);
       },
       false},
      {"a sequence claiming less than its header",
       [&](Features& f) {
         // Smaller than the 8 bytes of the sequence's body. Taking 8 from 4 without a sign wraps
         // to 0xFFFFFFFC, which would make the event area look almost 4 GiB long.
         return sequence(f, {0, 0, 0, 0, 32}, 4);
       }},
      {"an event header cut short",
       [&](Features& f) {
         // The claimed 20 bytes hold the body, a frame and the event's size; its type word lies
         // outside them, in the padding.
         return sequence(f, {0, 0, 0, 0, 24});
       }},
      {"a negative frame and a huge one",
       [&](Features& f) {
         const uint32_t o = f.Id(LV2_ATOM__Object), p = f.Id(LV2_TIME__Position),
                        k = f.Id(LV2_TIME__beatsPerMinute), fl = f.Id(LV2_ATOM__Float);
         // The first frame is -256 and the second is the largest int64_t. Both events carry a good
         // tempo of 120, so only the time stamp is wrong, and it does not survive being cut to 32
         // bits.
         return sequence(
             f, {0, 0,           0xFFFFFF00u, 0xFFFFFFFFu, 32, o, 0, p, k, 0, 4,  fl,   b120,
                 0, 0xFFFFFFFFu, 0x7FFFFFFFu, 32,          o,  0, p, k, 0, 4, fl, b120, 0});
       }},
      {"events out of time order",
       [&](Features& f) {
         const uint32_t o = f.Id(LV2_ATOM__Object), p = f.Id(LV2_TIME__Position),
                        k = f.Id(LV2_TIME__beatsPerMinute), fl = f.Id(LV2_ATOM__Float);
         // Frame 200 comes first and frame 10 second. The second row starts with the padding of
         // the first event's float, so its frame is the pair 10, 0. Both lie within the run of
         // 512.
         return sequence(f, {0, 0,  200, 0,  32, o, 0, p, k, 0, 4,  fl,          b120,
                             0, 10, 0,   32, o,  0, p, k, 0, 4, fl, 0x7FC00000u, 0});
       }},
      {"tempi that are no tempo: NaN, inf, -120, 0, 1e30 as floats and doubles",
       [&](Features& f) {
         const uint32_t o = f.Id(LV2_ATOM__Object), p = f.Id(LV2_TIME__Position),
                        k = f.Id(LV2_TIME__beatsPerMinute), fl = f.Id(LV2_ATOM__Float),
                        db = f.Id(LV2_ATOM__Double);
         // Each row starts with the value of the event begun on the row above: two words, which
         // are a float and its padding or the low and high halves of a double.
         return sequence(f, {0,           0,          1, 0, 32, o, 0, p, k, 0, 4, fl,
                             0x7FC00000u, 0,          2, 0, 32, o, 0, p, k, 0, 4, fl,
                             0x7F800000u, 0,          3, 0, 32, o, 0, p, k, 0, 4, fl,
                             0xC2F00000u, 0,          4, 0, 32, o, 0, p, k, 0, 8, db,
                             0,           0,          5, 0, 32, o, 0, p, k, 0, 8, db,
                             0xD2C8F5C2u, 0x46293E59u});
       }},
      {"a tempo of the wrong type (a string)",
       [&](Features& f) {
         return sequence(
             f, {0, 0, 0, 0, 32, f.Id(LV2_ATOM__Object), 0, f.Id(LV2_TIME__Position),
                 f.Id(LV2_TIME__beatsPerMinute), 0, 4, f.Id(LV2_ATOM__String), 0x00323031u, 0});
       }},
      {"a tempo value shorter than its type",
       [&](Features& f) {
         // The value claims 2 bytes but has the type of an 8-byte double, so the type alone does
         // not say how much may be read.
         return sequence(f, {0, 0, 0, 0, 32, f.Id(LV2_ATOM__Object), 0, f.Id(LV2_TIME__Position),
                             f.Id(LV2_TIME__beatsPerMinute), 0, 2, f.Id(LV2_ATOM__Double), 0, 0});
       }},
      {"an unmapped atom type and URIDs 0",
       [&](Features& f) {
         return sequence(f, {0, 0, 0, 0, 8, 9999, 0, 0, 0, 0, 8, 0, 0, 0});
       }},
  };
  for (const Case& c : cases) {
    Isolated(
        c.name,
        [&]() -> std::string {
          // Declared before the instance, so it is unmapped after the instance is freed and the
          // plugin does not lose its events buffer while it still exists.
          GuardedBuffer memory;
          Hosted h;
          Typical(h);
          h.controls[quillmoor::kTimeMode] = 1.0f;
          float delay = -1.0f;
          h.Connect(lv2::kDelayOutPort, &delay);
          // The bytes are built with this instance's own map. URIDs from another map could have
          // other numbers, and the plugin would skip the events before reaching the malformed
          // part.
          h.Connect(lv2::kEventsPort, memory.Place(c.bytes(h.Ids()), c.at_end));
          const auto phrase = Phrase(h.in.size());
          std::copy(phrase.begin(), phrase.end(), h.in.begin());  // the connected buffer
          // The port keeps the same bytes, so the plugin meets the same events again in all four
          // runs, with its state already changed by the earlier ones.
          for (int run = 0; run < 4; ++run) h.Run(512);
          if (FirstNonFinite(h.left) < h.left.size()) return "non-finite output";
          // The form with "not" also catches NaN, and the starting -1 fails it if the port was not
          // written.
          if (!(delay > 0.0f && delay <= 10.0f)) return "Delay reads " + std::to_string(delay);
          return "";
        },
        20);
  }
  // Garbage: random bytes after a sequence header that claims any size, in a buffer of the size
  // the host names.
  Isolated(
      "2000 garbage sequences",
      []() -> std::string {
        std::mt19937 rng(99);
        GuardedBuffer memory;
        Hosted h;
        h.controls[quillmoor::kTimeMode] = 1.0f;
        for (int n = 0; n < 2000; ++n) {
          // 16 to 512 bytes in steps of 8, so there is at least room for the atom header and the
          // sequence body.
          std::vector<uint8_t> bytes(8 * std::uniform_int_distribution<size_t>(2, 64)(rng));
          for (auto& b : bytes) b = static_cast<uint8_t>(rng());
          // Mostly URIDs the plugin knows, so the walk goes deep.
          for (size_t w = 4; w + 4 <= bytes.size(); w += 4) {
            if (rng() % 2 == 0) continue;
            const uint32_t id = 1 + rng() % 12;
            std::memcpy(&bytes[w], &id, 4);
          }
          // About one sequence in three claims a random size of up to 4 GiB; the others claim the
          // truth, the length less the 8-byte header, so that events are also read to a proper
          // end. Written after the loop above, which starts at byte 4 and leaves this word alone.
          const uint32_t size = rng() % 3 == 0 ? static_cast<uint32_t>(rng())
                                               : static_cast<uint32_t>(bytes.size() - 8);
          std::memcpy(bytes.data(), &size, 4);
          // At the start of the buffer, because the claimed size can be larger than what was
          // written.
          h.Connect(lv2::kEventsPort, memory.Place(bytes, false));
          h.Run(64);
        }
        if (FirstNonFinite(h.left) < h.left.size()) return "non-finite output";
        return "";
      },
      60);
}

// ---- Many instances, memory and heap use -----------------------------------------------------

TEST(Hostile, ManyInstancesEachWithItsOwnLine) {
  ASSERT_NE(Plugin(), nullptr);
  Isolated("64 instances at once", []() -> std::string {
    constexpr int kInstances = 64;
    // Held by pointer because Hosted can be neither copied nor moved, and the plugin keeps
    // addresses inside it: the vector may grow, but the objects stay where they are.
    std::vector<std::unique_ptr<Hosted>> hosts;
    int64_t bytes = 0;
    for (int i = 0; i < kInstances; ++i) {
      hosts.push_back(std::make_unique<Hosted>(kRate, 512));
      if (!hosts.back()->Valid()) return "instance " + std::to_string(i) + " refused";
      bytes += hosts.back()->instantiation_bytes;
    }
    // The plugin's heap use per instance: the line is ten seconds at the rate, 1,920,004 bytes
    // at 48 kHz.
    std::printf("figure: %.0f bytes of heap per instance at 48 kHz\n",
                static_cast<double>(bytes) / kInstances);
    // Each its own delay: instance i echoes after (i + 1) ms.
    for (int i = 0; i < kInstances; ++i) {
      Hosted& h = *hosts[static_cast<size_t>(i)];
      h.controls[quillmoor::kDelayTime] = static_cast<float>(i + 1) / 1000.0f;
      h.in.assign(h.in.size(), 0.0f);
      h.in[0] = 1.0f;
    }
    std::vector<std::vector<float>> outputs(kInstances);
    // Eight runs of 512 are 4,096 frames, enough for the longest delay of 64 ms, 3,072 frames. The
    // instances take turns within each round, so a line or position shared between them would mix
    // up their echoes.
    for (int run = 0; run < 8; ++run) {
      for (int i = 0; i < kInstances; ++i) {
        Hosted& h = *hosts[static_cast<size_t>(i)];
        h.Run(512);
        auto& out = outputs[static_cast<size_t>(i)];
        out.insert(out.end(), h.left.begin(), h.left.end());
        // Removes the impulse after the first run, so each instance gets just one.
        h.in[0] = 0.0f;
      }
    }
    for (int i = 0; i < kInstances; ++i) {
      const auto& out = outputs[static_cast<size_t>(i)];
      // Dry is 0 by default in Hosted, so the first sample that is not zero is the echo. An
      // instance with no echo gives the end of the output, 4,096, which matches none of the
      // expected values.
      const auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0.0f; });
      const auto echo = first - out.begin(), expected = static_cast<std::ptrdiff_t>((i + 1) * 48);
      // One frame either way, because (i + 1) / 1000 is not exact as a float and the delay in
      // frames may be cut to the number below.
      if (std::abs(echo - expected) > 1) {
        return "instance " + std::to_string(i) + " echoes after " + std::to_string(echo) +
               " frames, not " + std::to_string(expected);
      }
    }
    return "";
  });
}

TEST(Hostile, RunAllocatesNothing) {
  ASSERT_NE(Plugin(), nullptr);
  Isolated("heap operations in run()", []() -> std::string {
    Hosted h;
    Typical(h);
    float recoveries = 0.0f;
    h.Connect(lv2::kRecoveriesPort, &recoveries);
    std::mt19937 rng(5);
    const float values[] = {kNaN, kInf, -kInf, 0.0f, 3.3f, 10.0f, 1e30f};
    const auto phrase = Phrase(h.in.size());
    const std::vector<uint32_t> ports = ValuePorts();
    int64_t operations = 0;
    int runs = 0;
    for (; runs < 30000; ++runs) {
      // Between runs, as a host does: controls, tempo events and input change.
      const uint32_t port = ports[rng() % ports.size()];
      // The values stay until they are drawn again, so the hostile settings pile up over the runs.
      h.controls[port] = values[rng() % std::size(values)];
      if (runs >= 10000 && runs < 20000) {
        // A loop that runs away, whatever else changes.
        for (const auto& [pin, value] : {std::pair{quillmoor::kFeedback, 10.0f},
                                         {quillmoor::kResonance, 10.0f},
                                         {quillmoor::kVolume, 10.0f},
                                         {quillmoor::kCutoff, 10.0f},
                                         {quillmoor::kOverdrive, 0.0f},
                                         {quillmoor::kDelayTime, 0.01f}}) {
          // Comes after the random change, so these six settings win in each of the middle 10,000
          // runs. The delay of 10 ms is about 480 frames, which takes the loop round quickly.
          h.controls[pin] = value;
        }
      }
      // In every third run there are tempi, and in the other two the sequence is empty. A run can
      // be shorter than 200 frames or have none, so some events lie beyond the end of the block.
      if (runs % 3 == 0) h.SetTempi({{0, 90.0f}, {17, 133.0f}, {200, kNaN}});
      if (runs % 3 == 1) h.ClearEvents();
      std::copy(phrase.begin(), phrase.end(), h.in.begin());
      // The phrase has just been copied in again, so the NaN from an earlier run does not stay in
      // the buffer.
      if (runs % 97 == 0) h.in[3] = kNaN;
      const uint32_t frames = std::uniform_int_distribution<uint32_t>(0, 600)(rng);
      // Read directly around Run, so the forge and whatever else the loop does on the host's side
      // is not counted.
      const int64_t before = HeapOperations();
      h.Run(frames);
      operations += HeapOperations() - before;
    }
    std::printf("figure: %lld heap operations in %d runs of 0 to 600 frames (%g recoveries)\n",
                static_cast<long long>(operations), runs, static_cast<double>(recoveries));
    if (operations != 0) return std::to_string(operations) + " heap operations in run()";
    // With no recovery the count of 0 would say nothing about the code that handles a runaway
    // loop, so the case fails instead of passing on less than it promises.
    if (recoveries == 0.0f) return "no runaway was met, so no recovery was exercised";
    return "";
  });
}

}  // namespace
