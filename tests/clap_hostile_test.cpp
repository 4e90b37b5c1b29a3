// The CLAP plugin under a hostile host: invalid rates and frame ranges, calls out of order, zero,
// odd and oversized blocks, missing and odd buffers, NaN, infinite and huge input and parameter
// values, malformed and out-of-order events, many instances at once, state blobs that are empty,
// truncated, garbage or handed over by a failing stream, and no heap operation inside process,
// flush or reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "plugin/parameters.h"
#include "plugin/state.h"
#include "tests/alloc_counter.h"
#include "tests/clap_fixture.h"
#include "tests/clap_host.h"
#include "tests/same_bits.h"

namespace {

namespace clap = quillmoor::test::clap;
namespace plugin = quillmoor::plugin;
using plugin::kParameters;
using quillmoor::test::ExpectSameSamples;

constexpr double kRate = clap::kTestRate;
constexpr const char* kId = clap::kPluginId;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Bursts of a sine with a decay that starts again every 4000 frames, in the first half only; the
// second half stays zero, so what sounds there is the plugin's echoes. The sine's phase runs on
// while the decay wraps, so the bursts differ. For 30000 frames the sound ends at frame 14999:
// three whole bursts and 3000 frames of a fourth.
std::vector<float> Phrase(size_t frames) {
  std::vector<float> v(frames, 0.0f);
  for (size_t i = 0; i < frames / 2; ++i) {
    v[i] = static_cast<float>(0.5 * std::sin(0.05 * static_cast<double>(i)) *
                              std::exp(-static_cast<double>(i % 4000) / 600.0));
  }
  return v;
}

// Reads `right` by the length of `left`, so both channels must have the same length. An empty pair
// counts as finite.
bool AllFinite(const clap::Stereo& out) {
  for (size_t i = 0; i < out.left.size(); ++i) {
    if (!std::isfinite(out.left[i]) || !std::isfinite(out.right[i])) return false;
  }
  return true;
}

// Settings that ring: short, long feedback, so a fault shows within a second.
const std::vector<clap::Change> kRinging = {
    {0, 1, 0.03}, {0, 2, 8.0}, {0, 8, 1}, {0, plugin::kDryId, 0.0}};

using ClapHostile = clap::PluginTest;
using clap::ExpectSame;

TEST_F(ClapHostile, RefusesRatesAndFrameRangesItCannotRun) {
  struct Case {
    double rate;
    uint32_t min, max;
  };
  // One instance takes all of these in turn, so a refusal must leave nothing half activated. With
  // the rates accepted below, the cases close in on the limits: 0.05 fails and 0.1 works, 768000
  // works and 768001 fails. The last two have a valid rate, and fail on an empty frame range and
  // on a minimum above the maximum.
  const Case refused[] = {{0.0, 1, 512},   {-48000.0, 1, 512}, {kNaN, 1, 512},     {kInf, 1, 512},
                          {-kInf, 1, 512}, {0.05, 1, 512},     {768001.0, 1, 512}, {1e12, 1, 512},
                          {48000.0, 0, 0}, {48000.0, 64, 32}};
  auto instance = Make();
  ASSERT_NE(instance, nullptr);
  for (const Case& c : refused) {
    EXPECT_FALSE(instance->Activate(c.rate, c.min, c.max))
        << c.rate << " " << c.min << "-" << c.max;
  }
  // Still usable; a second activation while active is refused.
  ASSERT_TRUE(instance->Activate(768000.0, 1, UINT32_MAX));
  // Goes straight to the plugin's own function, past Instance::Activate, so the refusal is the
  // plugin's answer and the wrapper's record of the activation stays as it was.
  EXPECT_FALSE(instance->Plugin()->activate(instance->Plugin(), kRate, 1, 512));
  instance->Deactivate();
  instance->Plugin()->deactivate(instance->Plugin());  // not active: nothing to do
  ASSERT_TRUE(instance->Activate(0.1, 1, 1));

  // Calls that need an active instance, on one that is not.
  auto idle = Make();
  // Zeroed: no frames, no buffers and no event list. This instance was made but never activated,
  // so the call must end in an error, not in a read through one of the null pointers.
  clap_process_t process{};
  EXPECT_EQ(ProcessOnce(*idle, process), CLAP_PROCESS_ERROR);
  host.OnAudioThread([&] {
    EXPECT_FALSE(idle->StartProcessing());
    // Reset returns nothing, so there is no result to check: the test is that the call comes back
    // on an instance that was never activated.
    idle->Reset();
  });
  // Destroyed while active, without a deactivation.
  Active()->DestroyNow();
}

TEST_F(ClapHostile, BlocksOfAnySizeGiveTheSameBits) {
  const std::vector<float> input = Phrase(30000);
  auto reference = Active(kRate, 64);
  // Blocks of exactly the largest size named at activation are the measure. The changes in
  // kRinging all fall on frame 0, so the way the input is cut into blocks cannot move them, and
  // any difference in the output comes from the block sizes.
  const auto expected = clap::Render(host, *reference, input, {64}, kRinging, 0.0);
  // Odd sizes, and blocks far above the largest the host named at activation.
  std::mt19937 random(5);
  // The seed fixes the generator's numbers, but each standard library may map them to this range
  // in its own way. The comparison must hold for whatever sizes come out, so no expectation may
  // name one of them.
  std::uniform_int_distribution<uint32_t> size(1, 4099);
  std::vector<uint32_t> odd(200);
  for (uint32_t& n : odd) n = size(random);
  // The list of three sizes is cycled, so it moves on by 6 frames a round and needs 5000 rounds
  // for the 30000 frames; the single size takes the whole input in one call.
  for (const auto& blocks : {odd, std::vector<uint32_t>{30000}, std::vector<uint32_t>{1, 2, 3}}) {
    auto instance = Active(kRate, 64);
    ExpectSame(clap::Render(host, *instance, input, blocks, kRinging, 0.0), expected,
               "blocks from " + std::to_string(blocks[0]));
  }
  // Blocks of no frames, with and without buffers and events, change nothing.
  auto instance = Active(kRate, 64);
  clap::EventList events;
  events.Add(clap::EventList::Transport(0, 133.0));
  host.OnAudioThread([&] {
    // Two forms of an empty block: first null buffer arrays with a tempo event in the list, then
    // real pointers with a frame count of zero. The render after them starts from frame 0 as the
    // reference did, so anything the two blocks left behind would show in its bits.
    clap_process_t process{};
    process.in_events = events.Input();
    EXPECT_NE(instance->Process(process), CLAP_PROCESS_ERROR);
    float none = 0.0f;
    EXPECT_NE(instance->Process(&none, &none, &none, 0, events, nullptr), CLAP_PROCESS_ERROR);
  });
  ExpectSame(clap::Render(host, *instance, input, {64}, kRinging, 0.0), expected, "after empty");
}

TEST_F(ClapHostile, OddBuffersAreRefusedOrServed) {
  auto instance = Active(kRate, 256);
  // The outputs start at 7.0, a value that neither silence nor a refused block would produce, so
  // the checks can tell a buffer the plugin wrote from one it left alone.
  std::vector<float> in(256, 0.25f), left(256, 7.0f), right(256, 7.0f), third(256, 7.0f);
  float* outs[3] = {left.data(), right.data(), third.data()};
  float* ins[1] = {in.data()};
  clap_audio_buffer_t input{ins, nullptr, 1, 0, 0};
  clap::EventList events;

  // Hands the plugin exactly the port arrays and counts a case names, even where the two disagree.
  // The frame count is fixed at 256, the length of every buffer here, and the event list stays
  // empty throughout.
  const auto run = [&](clap_audio_buffer_t* output, uint32_t outputs,
                       const clap_audio_buffer_t* inp, uint32_t inputs) {
    clap_process_t process{};
    process.frames_count = 256;
    process.audio_inputs = inp;
    process.audio_inputs_count = inputs;
    process.audio_outputs = output;
    process.audio_outputs_count = outputs;
    process.in_events = events.Input();
    return ProcessOnce(*instance, process);
  };
  // One channel where the plugin's output is stereo; below it, two channels announced with neither
  // a 32-bit nor a 64-bit sample array behind them.
  clap_audio_buffer_t mono_out{outs, nullptr, 1, 0, 0};
  clap_audio_buffer_t no_data{nullptr, nullptr, 2, 0, 0};
  EXPECT_EQ(run(nullptr, 0, &input, 1), CLAP_PROCESS_ERROR);
  EXPECT_EQ(run(&mono_out, 1, &input, 1), CLAP_PROCESS_ERROR);
  EXPECT_EQ(run(&no_data, 1, &input, 1), CLAP_PROCESS_ERROR);
  // `left` is the buffer behind mono_out, the one refused output that had real memory to write to.
  EXPECT_EQ(left[0], 7.0f) << "a refused block leaves the buffers alone";

  // No input: silence goes in. Three output channels: the third is silent.
  clap_audio_buffer_t three{outs, nullptr, 3, 0, 0};
  EXPECT_NE(run(&three, 1, nullptr, 0), CLAP_PROCESS_ERROR);
  // Both buffers still held 7.0 before this block, so the zeros were written by it: in the third
  // channel because the plugin has nothing for it, in the left because a missing input is silence
  // and not an old buffer.
  for (size_t i = 0; i < 256; ++i) {
    ASSERT_EQ(third[i], 0.0f) << i;
    ASSERT_EQ(left[i], 0.0f) << i;
  }

  // In place: the input in the left output's buffer.
  const std::vector<float> phrase = Phrase(4096);
  auto a = Active(kRate, 512), b = Active(kRate, 512);
  clap::Stereo apart{std::vector<float>(4096), std::vector<float>(4096)};
  // The left channel starts as a copy of the phrase and is overwritten with output one block at a
  // time. Blocks not yet reached still hold their input, so only the order of reading and writing
  // inside one block is on trial.
  clap::Stereo shared{phrase, std::vector<float>(4096)};
  host.OnAudioThread([&] {
    for (size_t start = 0; start < 4096; start += 512) {
      a->Process(&phrase[start], &apart.left[start], &apart.right[start], 512, events, nullptr);
      b->Process(&shared.left[start], &shared.left[start], &shared.right[start], 512, events,
                 nullptr);
    }
  });
  ExpectSame(shared, apart, "in place");
}

TEST_F(ClapHostile, NonFiniteAndHugeValuesStayHarmless) {
  const std::vector<float> phrase = Phrase(20000);
  // FLT_MAX and -1e30 are finite but overflow easily when multiplied or summed, and 1e-45f rounds
  // to the smallest positive float, a subnormal.
  const float bad_samples[] = {std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               FLT_MAX,
                               -1e30f,
                               1e-45f};
  for (const float bad : bad_samples) {
    auto instance = Active();
    std::vector<float> input = phrase;
    // The 100 bad samples cross a block edge: with blocks of 256, frames 1000 to 1023 end one
    // block and 1024 to 1099 open the next. The remaining 18900 frames would show a bad value that
    // kept circulating in the feedback.
    for (size_t i = 1000; i < 1100; ++i) input[i] = bad;
    const auto out = clap::Render(host, *instance, input, {256}, kRinging, 0.0);
    EXPECT_TRUE(AllFinite(out)) << bad;
  }
  const double bad_values[] = {kNaN, kInf, -kInf, 1e300, -1e300, 4.9e-324, -0.0};
  for (const double bad : bad_values) {
    auto instance = Active();
    std::vector<clap::Change> changes = kRinging;
    // Each parameter gets the value, the read-only ones too, in the middle of a block: frame 5000
    // is offset 200 of the block that starts at 4800. The same value also serves as the render's
    // tempo.
    for (const plugin::Parameter& p : kParameters) changes.push_back({5000, p.id, bad});
    changes.push_back({5000, 999, bad});  // no such parameter
    const auto out = clap::Render(host, *instance, phrase, {300}, changes, bad);
    EXPECT_TRUE(AllFinite(out)) << bad;
    for (const plugin::Parameter& p : kParameters) {
      const double value = instance->Value(p.id).value();
      // A NaN fails both comparisons, so this rejects it as well as a value outside the range.
      EXPECT_TRUE(p.minimum <= value && value <= p.maximum) << p.key << " at " << bad;
    }
    // The readouts are the plugin's own.
    EXPECT_TRUE(std::isfinite(instance->Value(plugin::kDelayId).value()));
  }
}

TEST_F(ClapHostile, MalformedEventsAreIgnoredAndLateOnesTakeEffectWhereTheBlockIs) {
  const std::vector<float> input = Phrase(8192);
  clap::EventList junk;
  // The malformed parameter events ask for parameter 2 to become 0.0, while the clean render keeps
  // it at the 8.0 from kRinging. If one of them were obeyed, the feedback would drop and the bits
  // would differ.
  clap_event_param_value_t short_param = clap::EventList::Param(10, 2, 0.0);
  short_param.header.size = sizeof(clap_event_header_t);
  junk.AddBytes(&short_param, sizeof short_param.header);
  clap_event_param_value_t zero_size = clap::EventList::Param(10, 2, 0.0);
  // Here the full event is stored and only the size in its header is wrong, whereas the event
  // before it has no bytes beyond its header.
  zero_size.header.size = 0;
  junk.Add(zero_size);
  clap_event_param_value_t other_space = clap::EventList::Param(10, 2, 0.0);
  other_space.header.space_id = 77;
  junk.Add(other_space);
  clap_event_param_value_t unknown_type = clap::EventList::Param(10, 2, 0.0);
  unknown_type.header.type = 999;
  junk.Add(unknown_type);
  clap_event_transport_t short_transport = clap::EventList::Transport(10, 60.0);
  // Short by its last 8 bytes only, so the tempo still lies inside the declared size. The event
  // has to be dropped for its size, not for a missing tempo.
  short_transport.header.size = sizeof(clap_event_transport_t) - 8;
  junk.Add(short_transport);
  junk.AddNull();
  for (double tempo : {kNaN, kInf, -120.0, 0.0}) junk.Add(clap::EventList::Transport(20, tempo));
  junk.Add(clap::EventList::Param(UINT32_MAX, 999, 1.0));

  auto clean = Active(kRate, 512), hostile = Active(kRate, 512);
  std::vector<clap::Change> settings = kRinging;
  const auto expected = clap::Render(host, *clean, input, {512}, settings, 0.0);
  clap::Stereo out{std::vector<float>(input.size()), std::vector<float>(input.size())};
  host.OnAudioThread([&] {
    // The settings go in at frame 0 of a junk-free block, as Render sends them to the clean
    // instance. From then on the two runs differ only in the junk, which comes with each of the
    // other 15 blocks.
    clap::EventList first;
    for (const clap::Change& c : settings) first.Add(clap::EventList::Param(0, c.id, c.value));
    hostile->Process(&input[0], &out.left[0], &out.right[0], 512, first, nullptr);
    for (size_t start = 512; start < input.size(); start += 512) {
      hostile->Process(&input[start], &out.left[start], &out.right[start], 512, junk, nullptr);
    }
  });
  ExpectSame(out, expected, "junk events");

  // Out of order: an event stamped before one already taken takes effect where the block has
  // got to; one stamped past the block's end, at its end.
  auto late = Active(kRate, 512), placed = Active(kRate, 512);
  clap::Stereo late_out{std::vector<float>(input.size()), std::vector<float>(input.size())};
  host.OnAudioThread([&] {
    clap::EventList events;
    events.Add(clap::EventList::Param(300, 2, 9.0));
    events.Add(clap::EventList::Param(100, 1, 0.01));
    events.Add(clap::EventList::Param(5000, 3, 2.0));
    for (size_t start = 0; start < input.size(); start += 512) {
      late->Process(&input[start], &late_out.left[start], &late_out.right[start], 512,
                    start == 0 ? events : clap::EventList(), nullptr);
    }
  });
  // The same changes, written where they should land: 300 stays, 100 becomes 300 because the block
  // has already got that far, and 5000 becomes 512, which this render sends at offset 0 of the
  // second block.
  const auto in_order = clap::Render(host, *placed, input, {512},
                                     {{300, 2, 9.0}, {300, 1, 0.01}, {512, 3, 2.0}}, 0.0);
  ExpectSame(late_out, in_order, "events out of order");
}

TEST_F(ClapHostile, ManyInstancesRunSideBySide) {
  const std::vector<float> input = Phrase(4096);
  auto reference = Active(kRate, 256);
  const auto expected = clap::Render(host, *reference, input, {256}, kRinging, 0.0);
  std::vector<std::unique_ptr<clap::Instance>> instances;
  for (int i = 0; i < 64; ++i) {
    // Even places hold active instances and odd places idle ones. The loops below step by two and
    // depend on this, so the vector may be shuffled only after the last of them.
    instances.push_back(i % 2 == 0 ? Active(kRate, 256) : Make());
    ASSERT_NE(instances.back(), nullptr);
  }
  // The active ones, block by block, interleaved.
  std::vector<clap::Stereo> outs(instances.size(),
                                 clap::Stereo{std::vector<float>(4096), std::vector<float>(4096)});
  host.OnAudioThread([&] {
    // Every active instance takes the same 256 frames before any of them moves on, so state shared
    // between instances would mix their echoes and break the match with the one that ran alone.
    for (size_t start = 0; start < 4096; start += 256) {
      for (size_t i = 0; i < instances.size(); i += 2) {
        clap::EventList events;
        if (start == 0) {
          for (const clap::Change& c : kRinging)
            events.Add(clap::EventList::Param(0, c.id, c.value));
        }
        instances[i]->Process(&input[start], &outs[i].left[start], &outs[i].right[start], 256,
                              events, nullptr);
      }
    }
  });
  for (size_t i = 0; i < instances.size(); i += 2) ExpectSame(outs[i], expected, "instance");
  std::mt19937 random(3);
  std::shuffle(instances.begin(), instances.end(), random);
  instances.clear();
}

TEST_F(ClapHostile, BadStateBlobsChangeNothing) {
  auto source = Make();
  clap::EventList events;
  events.Add(clap::EventList::Param(0, 1, 0.123));
  events.Add(clap::EventList::Param(0, 8, 2));
  source->Flush(events);
  const std::string good = source->Save().value();

  auto target = Make();
  ASSERT_TRUE(target->Load(good));
  const auto values = [&] {
    std::vector<double> v;
    for (const plugin::Parameter& p : kParameters) v.push_back(target->Value(p.id).value());
    return v;
  };
  const std::vector<double> before = values();
  // Besides junk, two near misses: the good state without its last byte, and the good state twice
  // over, where a complete state is followed by more data.
  std::vector<std::string> blobs = {"", "garbage", std::string(100, '\0'),
                                    good.substr(0, good.size() - 1), good + good};
  for (size_t n = 0; n < good.size(); n += 5) blobs.push_back(good.substr(0, n));
  std::mt19937 random(9);
  for (int i = 0; i < 50; ++i) {
    std::string noise(static_cast<size_t>(random() % 400), '\0');
    for (char& c : noise) c = static_cast<char>(random());
    blobs.push_back(noise);
  }
  // Dressed with a first and last line like a state's, but with a body of twice the size limit, so
  // it cannot pass for being merely unreadable at the start.
  blobs.push_back("quillmoor-state 1\n" + std::string(2 * plugin::kMaxStateBytes, 'x') + "\nend\n");
  for (const std::string& blob : blobs) {
    // The piece size follows from the length and runs from 1 to 13 bytes: the blob of 100 zeros
    // has 100 % 13 = 9 and arrives as ten pieces of 10.
    EXPECT_FALSE(target->Load(blob, 1 + blob.size() % 13)) << blob.size();
  }
  EXPECT_EQ(values(), before);

  // Streams that fail, or claim more than they were asked for.
  const clap_plugin_t* p = target->Plugin();
  const clap_istream_t failing{
      nullptr, [](const clap_istream_t*, void*, uint64_t) -> int64_t { return -1; }};
  // Returns 10 more than the room it was given and writes nothing. A reader that believed the
  // count would run past its own buffer.
  const clap_istream_t boasting{nullptr, [](const clap_istream_t*, void*, uint64_t size) {
                                  return static_cast<int64_t>(size + 10);
                                }};
  EXPECT_FALSE(target->State()->load(p, &failing));
  EXPECT_FALSE(target->State()->load(p, &boasting));
  EXPECT_EQ(values(), before);
  // Accepts the call but takes no bytes. A save that simply tried again until all was written
  // would never return.
  const clap_ostream_t full{
      nullptr, [](const clap_ostream_t*, const void*, uint64_t) -> int64_t { return 0; }};
  const clap_ostream_t broken{
      nullptr, [](const clap_ostream_t*, const void*, uint64_t) -> int64_t { return -1; }};
  EXPECT_FALSE(target->State()->save(p, &full));
  EXPECT_FALSE(target->State()->save(p, &broken));
  // A state written a byte at a time reads back whole.
  EXPECT_EQ(target->Save(1), good);
}

TEST_F(ClapHostile, ProcessFlushAndResetUseNoHeap) {
  if (!quillmoor::test::kCountsModuleAllocations) {
    GTEST_SKIP() << "a Windows DLL allocates from its own heap, which the counter does not see";
  }
  auto instance = Active(kRate, 512);
  const std::vector<float> input = Phrase(512);
  std::vector<float> left(512), right(512);
  clap::EventList events;
  // Every parameter jumps to its maximum and then its minimum within one block. The list is not
  // sorted by time, as 100 and 300 alternate and 200 comes last, so the handling of late events is
  // measured too.
  for (const plugin::Parameter& p : kParameters) {
    events.Add(clap::EventList::Param(100, p.id, p.maximum));
    events.Add(clap::EventList::Param(300, p.id, p.minimum));
  }
  events.Add(clap::EventList::Transport(200, 90.0));
  clap::OutputEvents out;
  // Room made beforehand, since the list is not cleared between rounds: growth of the test's own
  // vector would otherwise count as a heap operation of the plugin.
  out.values.reserve(1000);
  int64_t operations = 0;
  host.OnAudioThread([&] {
    instance->StartProcessing();
    for (int round = 0; round < 20; ++round) {
      const int64_t before = quillmoor::test::HeapOperations();
      instance->Process(input.data(), left.data(), right.data(), 512, events, nullptr, &out);
      instance->Plugin()->get_extension(instance->Plugin(), CLAP_EXT_PARAMS);
      static_cast<const clap_plugin_params_t*>(
          instance->Plugin()->get_extension(instance->Plugin(), CLAP_EXT_PARAMS))
          ->flush(instance->Plugin(), events.Input(), &out.list);
      // Rounds 0, 5, 10 and 15. OnMainThread is never called in between, so the later resets must
      // also do without the heap when the main thread has not yet answered the first.
      if (round % 5 == 0) instance->Reset();
      instance->Tail();
      operations += quillmoor::test::HeapOperations() - before;
    }
    instance->StopProcessing();
  });
  EXPECT_EQ(operations, 0);
  std::printf("figure: %lld heap operations in 20 rounds of process, flush, tail and reset\n",
              static_cast<long long>(operations));
}

}  // namespace
