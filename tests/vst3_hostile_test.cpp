// The VST3 bundle under a hostile host, through the project's small host (tests/vst3_host.h):
// set-ups at rates it cannot run at, blocks of 0 and odd sizes and larger than announced,
// non-finite and huge input samples and parameter values, malformed parameter queues (out of
// order, outside the block, duplicated, for unknown or read-only parameters, counts that lie),
// process before activation, many instances at once, state streams that are empty, truncated,
// garbage, too large, broken or handed over a byte at a time, a state loaded while the audio
// thread runs, and the heap operations inside process. On Linux each case runs in a child
// process of its own, so a crash or a hang names its case.
//
// The figures the cases measure are printed as lines starting "figure:".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/alloc_counter.h"
#include "tests/isolated.h"
#include "tests/vst3_host.h"

namespace {

using namespace quillmoor::test::vst3host;
using quillmoor::test::HeapBytesAllocated;
using quillmoor::test::HeapOperations;
using quillmoor::test::Isolated;

constexpr double kRate = 48000.0;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

const Library& Plugin() {
  return BundleUnderTest();
}

// Initialised but not set up or active, for the cases that call setup_processing themselves.
std::unique_ptr<Instance> NewInstance() {
  std::string error;
  auto instance = Instance::Create(Plugin(), &error);
  if (instance == nullptr) throw std::runtime_error(error);
  return instance;
}

std::unique_ptr<Instance> Started(int32_t max_block = 4096) {
  auto instance = NewInstance();
  if (!instance->Start(kRate, max_block)) throw std::runtime_error("the plugin does not start");
  return instance;
}

// A host's audio: an input and two outputs of `frames`.
struct Buffers {
  // The outputs start at 7, a value the noise never has, so a sample the plugin left alone can be
  // told from silence it wrote.
  explicit Buffers(size_t frames) : in(frames), left(frames, 7.0f), right(frames, 7.0f) {}
  std::vector<float> in, left, right;
};

// A deterministic noisy input.
std::vector<float> Noise(size_t frames, uint32_t seed = 1) {
  // The fixed seed repeats the same samples within a build. Another standard library may draw
  // others from the distribution, so the cases compare runs with each other and not with stored
  // values.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
  std::vector<float> samples(frames);
  for (float& s : samples) s = sample(random);
  return samples;
}

bool AllFinite(const std::vector<float>& samples, size_t count) {
  return std::all_of(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(count),
                     [](float s) { return std::isfinite(s); });
}

std::string Where(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return "lengths differ";
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
      return "frame " + std::to_string(i) + ": " + std::to_string(a[i]) + " vs " +
             std::to_string(b[i]);
    }
  }
  return {};
}

// `input` through `instance` in blocks of the sizes given (cycled), each block's changes from
// `changes_at(block index, changes)`; the outputs appended.
struct Output {
  std::vector<float> left, right;
};
// Needs at least one size above 0 in `blocks`, since a list of zeros would never get through the
// input. The instance keeps its state, so a second call carries on from the first.
Output Through(Instance& instance, const std::vector<float>& input, std::vector<int32_t> blocks,
               const std::function<void(size_t, ParameterChanges&)>& changes_at = nullptr,
               double tempo = 120.0) {
  Output run;
  ParameterChanges changes;
  const int32_t largest = *std::max_element(blocks.begin(), blocks.end());
  // At least one frame long, so blocks of 0 frames still come with real buffers.
  std::vector<float> left(static_cast<size_t>(std::max(largest, 1))),
      right(static_cast<size_t>(std::max(largest, 1)));
  size_t done = 0;
  for (size_t b = 0; done < input.size(); ++b) {
    // The last block is cut to what is left: 150000 frames in blocks of 256 are 585 full ones and
    // one of 240.
    const auto n = static_cast<int32_t>(
        std::min<size_t>(static_cast<size_t>(blocks[b % blocks.size()]), input.size() - done));
    // Emptied for each block, so a change is delivered once and the plugin has to hold the value
    // from then on.
    changes.Clear();
    if (changes_at) changes_at(b, changes);
    // A refused block throws, because its stale buffers would otherwise show up as a difference in
    // the sound.
    if (instance.Process(input.data() + done, left.data(), right.data(), n, &changes, tempo) !=
        V3_OK) {
      throw std::runtime_error("process refused a block of " + std::to_string(n));
    }
    run.left.insert(run.left.end(), left.begin(), left.begin() + n);
    run.right.insert(run.right.end(), right.begin(), right.begin() + n);
    done += static_cast<size_t>(n);
  }
  return run;
}

std::string Compare(const Output& actual, const Output& expected) {
  // The right channel is looked at only when the left agrees, so a message without a difference on
  // the left is about the right.
  std::string where = Where(actual.left, expected.left);
  if (where.empty()) where = Where(actual.right, expected.right);
  return where;
}

// ---- Set-up ---------------------------------------------------------------------------------

TEST(Hostile, RatesItCannotRunAtAreRefusedAndTheEdgesRun) {
  // The body returns what went wrong, or an empty string when the case holds, as all the cases
  // here do.
  Isolated("invalid rates", []() -> std::string {
    // 768000.5 lies just above the highest rate accepted below, so that limit is tried from both
    // sides; 0.05 is positive and still has to be refused.
    for (double rate : {0.0, -48000.0, 0.05, 1e9, 768000.5, static_cast<double>(kNaN),
                        static_cast<double>(kInf), -static_cast<double>(kInf)}) {
      auto instance = NewInstance();
      v3_process_setup setup{V3_REALTIME, V3_SAMPLE_32, 512, rate};
      // Called directly and not through Start, which stops at the first refusal and would not show
      // which of the two steps refused.
      if (Call(instance->Processor())->setup_processing(instance->Processor(), &setup) == V3_OK) {
        return "a rate of " + std::to_string(rate) + " is accepted";
      }
      // Never set up: activation is refused, and process touches nothing.
      if (Call(instance->Component())->set_active(instance->Component(), 1) == V3_OK) {
        return "activation without a set-up is accepted";
      }
      Buffers audio(64);
      if (instance->Process(audio.in.data(), audio.left.data(), audio.right.data(), 64, nullptr) !=
          V3_OK) {
        return std::string("process before activation fails");
      }
      // The buffer held 7s, so zeros prove that the plugin wrote silence and did not just return.
      if (!std::all_of(audio.left.begin(), audio.left.end(), [](float s) { return s == 0.0f; })) {
        return std::string("process before activation leaves its outputs unwritten");
      }
    }
    for (double rate : {8000.0, 22050.0, 192000.0, 768000.0}) {
      auto instance = NewInstance();
      if (!instance->Start(rate, 256)) return "a rate of " + std::to_string(rate) + " refused";
      Buffers audio(256);
      audio.in = Noise(256);
      // Four blocks make 1024 frames, so the output is checked after the plugin has carried its
      // state over several blocks.
      for (int i = 0; i < 4; ++i) {
        instance->Process(audio.in.data(), audio.left.data(), audio.right.data(), 256, nullptr);
      }
      if (!AllFinite(audio.left, 256)) return "non-finite output at " + std::to_string(rate);
    }
    // Samples of 64 bits: refused at set-up, and a block of them is not touched.
    auto instance = NewInstance();
    v3_process_setup setup{V3_REALTIME, V3_SAMPLE_64, 512, kRate};
    if (Call(instance->Processor())->setup_processing(instance->Processor(), &setup) == V3_OK) {
      return std::string("64-bit samples accepted");
    }
    return std::string();
  });
}

// ---- Blocks ---------------------------------------------------------------------------------

TEST(Hostile, BlockSizesOfZeroOddAndBeyondTheAnnouncedGiveTheSameBits) {
  Isolated("block sizes", []() -> std::string {
    const std::vector<float> input = Noise(150000);
    // The reference runs in blocks of the announced size, and each other division of the same
    // input has to match it bit for bit.
    auto reference_instance = Started(256);
    const Output reference = Through(*reference_instance, input, {256});
    // The lists cover single frames, odd sizes with an empty block among them, an empty block at
    // the very start, and blocks of 65536, which split the input into 65536, 65536 and 18928.
    for (const std::vector<int32_t>& blocks :
         std::vector<std::vector<int32_t>>{{1}, {3, 7, 0, 997}, {0, 1, 0, 4095}, {65536}}) {
      auto instance = Started(16);  // smaller than what comes
      const std::string where = Compare(Through(*instance, input, blocks), reference);
      if (!where.empty()) return "blocks of " + std::to_string(blocks[0]) + "...: " + where;
    }
    // A negative count is refused, and no sample is written.
    auto instance = Started();
    Buffers audio(16);
    // Only the result and the first sample are looked at: had the block been run, the 7 from the
    // constructor would be gone.
    if (instance->Process(audio.in.data(), audio.left.data(), audio.right.data(), -5, nullptr) ==
            V3_OK ||
        audio.left[0] != 7.0f) {
      return std::string("a block of -5 frames is run");
    }
    return std::string();
  });
}

TEST(Hostile, AFlushWithoutAudioTakesOverTheValues) {
  Isolated("flush", []() -> std::string {
    // The values in a block of 0 frames without buffers, and then the audio, give the bits of
    // the values at the audio's first frame.
    const std::vector<float> input = Noise(20000);
    auto flushed = Started();
    const v3_param_id feedback = flushed->IdOf("F.Back"), time = flushed->IdOf("D.Time");
    ParameterChanges changes;
    // The offset of 0 is the only sensible place in a block without frames; the plugin must take
    // the values although there is no sample to apply them at.
    changes.Add(feedback, 0, 0.83);
    changes.Add(time, 0, 0.0123);
    if (flushed->Process(nullptr, nullptr, nullptr, 0, &changes) != V3_OK) {
      return std::string("the flush fails");
    }
    // Delay is reported normalised, and the test takes 1 as 10 seconds: D.Time at 0.0123 must come
    // back as 0.123 s, within 0.0001.
    if (const auto delay = flushed->output.Last(flushed->IdOf("Delay"));
        !delay || std::fabs(*delay * 10.0 - 0.123) > 1e-4) {
      return std::string("the flush reports no delay of 0.123 s");
    }
    auto direct = Started();
    // The flushed instance goes on with no changes, while the fresh one gets the same two values
    // at frame 0 of its first block. The bits agree only if the flush left nothing else behind.
    const std::string where = Compare(Through(*flushed, input, {512}),
                                      Through(*direct, input, {512}, [&](size_t b, auto& c) {
                                        if (b == 0) {
                                          c.Add(feedback, 0, 0.83);
                                          c.Add(time, 0, 0.0123);
                                        }
                                      }));
    return where.empty() ? where : "after the flush: " + where;
  });
}

// ---- Hostile values -------------------------------------------------------------------------

TEST(Hostile, NonFiniteAndHugeInputRecovers) {
  Isolated("input", []() -> std::string {
    auto instance = Started();
    const v3_param_id feedback = instance->IdOf("F.Back"),
                      recoveries = instance->IdOf("Recoveries");
    Buffers audio(512);
    ParameterChanges changes;
    // Sent once, with the first block; the list is cleared after it and the feedback stays at its
    // maximum for all five inputs, the setting where a bad sample would circulate longest.
    changes.Add(feedback, 0, 1.0);
    // The last two are finite: 3e38 is just below the largest float, about 3.4e38, so adding two
    // of them overflows, while 1e30 leaves room for some arithmetic before that.
    for (float bad : {kNaN, kInf, -kInf, 3e38f, 1e30f}) {
      audio.in = Noise(512);
      audio.in[100] = bad;
      audio.in[101] = bad;
      // 200 blocks are 102400 frames, a little over 2 seconds. The bad frames are in the first
      // only, so the rest show whether they come back out of the delay.
      for (int block = 0; block < 200; ++block) {
        instance->Process(audio.in.data(), audio.left.data(), audio.right.data(), 512, &changes);
        changes.Clear();
        if (!AllFinite(audio.left, 512) || !AllFinite(audio.right, 512)) {
          return "non-finite output after an input of " + std::to_string(bad);
        }
        audio.in = Noise(512, static_cast<uint32_t>(block));
      }
    }
    // The runaways were counted and reported.
    instance->Process(audio.in.data(), audio.left.data(), audio.right.data(), 512, nullptr);
    const double count =
        Call(instance->Controller())->get_parameter_normalised(instance->Controller(), recoveries);
    // The controller gives the count divided by a million, so 0.000005 is printed as 5. The case
    // asks only that it is above 0.
    std::printf("figure: recoveries reported after huge inputs: %g (normalised %g)\n", count * 1e6,
                count);
    return count > 0.0 ? std::string() : std::string("no recovery reported");
  });
}

TEST(Hostile, ParameterValuesOutsideZeroToOneAreHeld) {
  Isolated("parameter values", []() -> std::string {
    auto instance = Started();
    v3_edit_controller** controller = instance->Controller();
    const int32_t count = Call(controller)->get_parameter_count(controller);
    // Values that are not numbers, infinite, far outside and just outside the range. -0.0 lies
    // inside it and is there for its sign bit.
    const double values[] = {
        static_cast<double>(kNaN),  -1.0, 2.0, 1e300, -1e300, static_cast<double>(kInf),
        -static_cast<double>(kInf), -0.0};
    Buffers audio(256);
    for (double value : values) {
      ParameterChanges changes;
      for (int32_t i = 0; i < count; ++i) {
        v3_param_info info{};
        Call(controller)->get_parameter_info(controller, i, &info);
        // Every parameter gets the value at once, the read-only ones included, as far as the 64
        // queues of the list go.
        changes.Add(info.param_id, 0, value);
        // The controller holds it too, and shows a value for it.
        Call(controller)->set_parameter_normalised(controller, info.param_id, value);
        v3_str_128 text{};
        Call(controller)->get_parameter_string_for_value(controller, info.param_id, value, text);
      }
      for (int block = 0; block < 40; ++block) {
        audio.in = Noise(256, static_cast<uint32_t>(block));
        // Only the first of the 40 blocks brings the changes; the others give the held values
        // 10240 frames in which to reach the output.
        instance->Process(audio.in.data(), audio.left.data(), audio.right.data(), 256,
                          block == 0 ? &changes : nullptr);
        if (!AllFinite(audio.left, 256) || !AllFinite(audio.right, 256)) {
          return "non-finite output with every parameter at " + std::to_string(value);
        }
      }
    }
    // Held at the range's ends: 2 is F.Back 10, and the state says so.
    ParameterChanges changes;
    changes.Add(instance->IdOf("F.Back"), 0, 2.0);
    changes.Add(instance->IdOf("D.Time"), 0, -3.0);
    // A flush is enough for the values to reach the state that is saved next.
    instance->Process(nullptr, nullptr, nullptr, 0, &changes);
    const std::string state = instance->SaveState();
    // The newline is part of the search, so that 10.5 or 100 does not pass for 10.
    if (state.find("feedback=10\n") == std::string::npos ||
        state.find("time=0\n") == std::string::npos) {
      return "not held to the range: " + state;
    }
    return std::string();
  });
}

// ---- Malformed queues -----------------------------------------------------------------------

TEST(Hostile, MalformedQueuesTakeEffectWhereTheyCan) {
  Isolated("queues", []() -> std::string {
    const std::vector<float> input = Noise(40 * 512);
    // Only used to look up the ids, which hold for the other instances of the class as well.
    auto probe = Started();
    const v3_param_id feedback = probe->IdOf("F.Back"), cutoff = probe->IdOf("Cutoff"),
                      delay = probe->IdOf("Delay");
    // Each malformed list against a well-formed one that means the same.
    struct Case {
      const char* name;
      std::function<void(ParameterChanges&)> malformed, meant;
      // The changes come with the fourth block, frames 1536 to 2047, when sound is already in the
      // delay; 36 blocks follow in which a difference can show.
      size_t block = 3;
    };
    const std::vector<Case> cases = {
        {"offset past the block's end: at its end, before the next block",
         [&](auto& c) { c.Add(feedback, 100000, 0.9); },
         [&](auto& c) { c.Add(feedback, 512, 0.9); }},
        {"negative offset: at the block's start", [&](auto& c) { c.Add(feedback, -40, 0.9); },
         [&](auto& c) { c.Add(feedback, 0, 0.9); }},
        {"points out of order: the later one where the block has got to",
         [&](auto& c) {
           // When the point at 100 is read, the block has already got to 300. The 0.2 therefore
           // takes effect there and replaces the 0.9, so a single point at 300 means the same.
           c.Add(feedback, 300, 0.9);
           c.Add(feedback, 100, 0.2);
         },
         [&](auto& c) { c.Add(feedback, 300, 0.2); }},
        {"two queues of one parameter, merged by offset",
         [&](auto& c) {
           // AddQueue makes a second queue although one exists, and Add writes to the newest, so
           // 400 goes into the first and 200 into the second. The plugin has to apply 200 before
           // 400 all the same.
           c.AddQueue(feedback);
           c.Add(feedback, 400, 0.9);
           c.AddQueue(feedback);
           c.Add(feedback, 200, 0.1);
         },
         [&](auto& c) {
           c.Add(feedback, 200, 0.1);
           c.Add(feedback, 400, 0.9);
         }},
        {"unknown and read-only parameters: ignored",
         [&](auto& c) {
           c.Add(987654, 10, 0.5);
           c.Add(delay, 10, 0.5);
           c.Add(cutoff, 20, 0.3);
         },
         [&](auto& c) { c.Add(cutoff, 20, 0.3); }},
        {"counts that lie: the points there are",
         [&](auto& c) {
           c.Add(cutoff, 20, 0.3);
           // The list holds one queue with one point but claims 51 queues and 1001 points. The
           // plugin meets null queues and refused points and must skip them.
           c.ClaimExtraPoints(1000);
           c.ClaimExtraQueues(50);
         },
         [&](auto& c) { c.Add(cutoff, 20, 0.3); }},
        {"a NaN point: no change",
         [&](auto& c) {
           c.Add(cutoff, 20, 0.3);
           // It comes after a valid point of the same queue, so the 0.3 has to stay in force.
           c.Add(cutoff, 30, static_cast<double>(kNaN));
         },
         [&](auto& c) { c.Add(cutoff, 20, 0.3); }},
    };
    for (const Case& c : cases) {
      // Two fresh instances for each case, so nothing of an earlier list remains in their delay
      // lines.
      auto a = Started(), b = Started();
      const auto at = [&](const std::function<void(ParameterChanges&)>& fill) {
        // `fill` is captured by value, because the returned function is called after this one has
        // ended.
        return [&, fill](size_t block, ParameterChanges& changes) {
          if (block == c.block) fill(changes);
        };
      };
      const std::string where = Compare(Through(*a, input, {512}, at(c.malformed)),
                                        Through(*b, input, {512}, at(c.meant)));
      if (!where.empty()) return std::string(c.name) + ": " + where;
    }
    return std::string();
  });
}

// ---- Many instances -------------------------------------------------------------------------

TEST(Hostile, ManyInstancesAtOnce) {
  Isolated("many instances", []() -> std::string {
    constexpr int kInstances = 64;
    const int64_t before = HeapBytesAllocated();
    std::vector<std::unique_ptr<Instance>> instances;
    for (int i = 0; i < kInstances; ++i) instances.push_back(Started(512));
    // The difference includes the host's own part of an instance, such as the queues of its
    // `output`. It is printed and not checked.
    std::printf("figure: %.0f bytes of heap per active instance at 48 kHz\n",
                static_cast<double>(HeapBytesAllocated() - before) / kInstances);
    const std::vector<float> input = Noise(512);
    Buffers audio(512);
    // Each instance keeps its own line: the same input gives every one the same output.
    std::vector<float> first;
    for (int block = 0; block < 100; ++block) {
      for (int i = 0; i < kInstances; ++i) {
        instances[static_cast<size_t>(i)]->Process(input.data(), audio.left.data(),
                                                   audio.right.data(), 512, nullptr);
        // The first instance sets the measure for each block, and the others follow with the same
        // input and buffers. State shared between instances would make a later one differ, if not
        // in this block then in one of the 100.
        if (i == 0) first = audio.left;
        if (std::memcmp(first.data(), audio.left.data(), 512 * sizeof(float)) != 0) {
          return "instance " + std::to_string(i) + " differs from the first";
        }
      }
    }
    return std::string();
  });
}

// ---- State ----------------------------------------------------------------------------------

constexpr char kGarbage[] =
    "\x7f"
    "ELF\x00\x01 garbage \xff\xfe";
// There are zero bytes inside, so the length has to come from sizeof; as a C string it would end
// at the first of them.
constexpr char kOtherState[] = "VstW\x00\x00\x00\x08\x00\x00\x00\x01";

TEST(Hostile, StateStreamsThatHoldNoStateChangeNothing) {
  Isolated("state streams", []() -> std::string {
    auto instance = Started();
    ParameterChanges changes;
    // A value set on purpose, so that a failed load which resets the settings shows as a change of
    // the saved state.
    changes.Add(instance->IdOf("F.Back"), 0, 0.77);
    instance->Process(nullptr, nullptr, nullptr, 0, &changes);
    const std::string state = instance->SaveState();
    if (state.empty()) return std::string("no state saved");

    // The sizes less 1 keep the zero bytes inside the arrays and leave out the one that ends them.
    std::vector<std::pair<std::string, std::string>> refused = {
        {"empty", ""},
        {"garbage", std::string(kGarbage, sizeof kGarbage - 1)},
        {"too large", std::string(1 << 20, 'a')},
        {"of another format", std::string(kOtherState, sizeof kOtherState - 1)},
    };
    // Cuts after 1, 8, 15 and so on bytes, all short of the full length. One that happens to fall
    // at the end of a line must be refused too.
    for (size_t cut = 1; cut < state.size(); cut += 7) {
      refused.emplace_back("cut to " + std::to_string(cut) + " bytes", state.substr(0, cut));
    }
    std::mt19937 random(3);
    for (int i = 0; i < 50; ++i) {
      // Lengths from 0 to 299 bytes, with a fixed seed so a failure can be repeated.
      std::string noise(static_cast<size_t>(random() % 300), '\0');
      for (char& c : noise) c = static_cast<char>(random());
      refused.emplace_back("random bytes", noise);
    }
    for (const auto& [name, bytes] : refused) {
      for (int32_t piece : {0, 1, 5}) {
        // The comparison lets the one acceptable case through, generated bytes that happen to
        // equal the state.
        if (instance->LoadState(bytes, piece) == V3_OK && bytes != state) {
          return "a state " + name + " is taken";
        }
        // Compared after each load, so a text that is refused only after some of its values were
        // taken is caught and named.
        if (instance->SaveState() != state) return "a state " + name + " changed the settings";
      }
    }
    // A stream that breaks part of the way through, and a null one.
    Stream broken(state, 3);
    // Past the middle a read returns an error and not a count of 0, so the plugin must tell a
    // broken stream from one that has ended.
    broken.FailAfter(state.size() / 2);
    if (instance->LoadState(broken) == V3_OK) return std::string("a broken stream is taken");
    if (Call(instance->Component())->set_state(instance->Component(), nullptr) == V3_OK) {
      return std::string("a null stream is taken");
    }
    // A byte at a time it is the state, and it is read to its end.
    Stream pieces(state, 1);
    if (instance->LoadState(pieces) != V3_OK) return std::string("1-byte pieces refused");
    // At one byte a read, the whole state takes at least as many reads as it has bytes; fewer
    // would mean the plugin stopped early and still accepted it.
    if (pieces.Reads() < static_cast<int>(state.size())) {
      return "the state was read in " + std::to_string(pieces.Reads()) + " reads, not to its end";
    }
    // Saving into a stream that takes a few bytes a write gives the same bytes.
    Stream small({}, 3);
    // The stream takes 3 bytes, says so and returns V3_OK, so a plugin that ignores the count
    // written would lose the rest.
    if (Call(instance->Component())->get_state(instance->Component(), small.Get()) != V3_OK ||
        small.Bytes() != state) {
      return std::string("a state saved 3 bytes a write differs");
    }
    return std::string();
  });
}

TEST(Hostile, AStateLoadedWhileTheAudioRunsArrivesWhole) {
  Isolated("state while processing", []() -> std::string {
    auto instance = Started();
    const std::vector<float> input = Noise(256);
    ParameterChanges changes;
    changes.Add(instance->IdOf("F.Back"), 0, 0.1);
    changes.Add(instance->IdOf("Cutoff"), 0, 0.1);
    instance->Process(nullptr, nullptr, nullptr, 0, &changes);
    // The two states differ in both parameters, and saving them here gives the loader thread ready
    // texts to alternate between.
    const std::string low = instance->SaveState();
    changes.Clear();
    changes.Add(instance->IdOf("F.Back"), 0, 0.9);
    changes.Add(instance->IdOf("Cutoff"), 0, 0.9);
    instance->Process(nullptr, nullptr, nullptr, 0, &changes);
    const std::string high = instance->SaveState();

    std::atomic<bool> done{false};
    // Plays the host's main thread, while the loop below is the audio thread on the same instance.
    std::thread main_thread([&] {
      for (int i = 0; i < 2000; ++i) instance->LoadState(i % 2 == 0 ? low : high, 64);
      // The loop ends on `high`, since 1999 is odd, so this last load has to change the settings
      // again and the final check can tell whether it was lost.
      instance->LoadState(low);
      done = true;
    });
    Buffers audio(256);
    int blocks = 0;
    // At least 10 blocks run even if the loader is done before the first.
    while (!done || blocks < 10) {
      instance->Process(input.data(), audio.left.data(), audio.right.data(), 256, nullptr);
      ++blocks;
    }
    main_thread.join();
    // With the loader finished, one more block lets the audio side take over a state that arrived
    // after its last one.
    instance->Process(input.data(), audio.left.data(), audio.right.data(), 256, nullptr);
    std::printf("figure: %d blocks while 2000 states were loaded\n", blocks);
    return instance->SaveState() == low ? std::string() : std::string("the last state is lost");
  });
}

// ---- The heap -------------------------------------------------------------------------------

TEST(Hostile, ProcessAllocatesNothing) {
  if (!quillmoor::test::kCountsModuleAllocations) {
    GTEST_SKIP() << "a Windows DLL's allocations do not reach the program's counter";
  }
  Isolated("heap", []() -> std::string {
    auto instance = Started(1024);
    // The ids are looked up before the measuring, because IdOf builds strings and so uses the
    // heap.
    const v3_param_id ids[] = {instance->IdOf("F.Back"),    instance->IdOf("Delay Mode"),
                               instance->IdOf("Bypass"),    instance->IdOf("Preset"),
                               instance->IdOf("Time Mode"), instance->IdOf("Note")};
    const std::string state = instance->SaveState();
    ParameterChanges changes;
    Buffers audio(1024);
    std::mt19937 random(5);
    int64_t operations = 0;
    for (int block = 0; block < 600; ++block) {
      changes.Clear();
      // The remainder by 1025 gives 0 to 1024 frames, so empty and full blocks both occur.
      const auto frames = static_cast<int32_t>(random() % 1025);
      for (int k = 0; k < 4; ++k) {
        // Offsets run to 1199, past the end of even the longest block, and values from 0 to 1 in
        // steps of 0.001. Repeated ids put several unsorted points in one queue.
        changes.Add(ids[random() % std::size(ids)], static_cast<int32_t>(random() % 1200),
                    static_cast<double>(random() % 1001) / 1000.0);
      }
      // The load is not counted, but whatever the plugin does to take the state over in the next
      // process call is.
      if (block % 50 == 0) instance->LoadState(state);  // the main thread's, outside the count
      audio.in = Noise(1024, static_cast<uint32_t>(block));
      // Every 97th block carries an infinity, so the recovery from it has to do without the heap
      // as well.
      if (block % 97 == 0) audio.in[3] = kInf;
      // Read right before and after the call, so the noise made above stays out of the sum. The
      // host's lists add nothing, as their room was reserved when they were built.
      const int64_t before = HeapOperations();
      instance->Process(audio.in.data(), audio.left.data(), audio.right.data(), frames, &changes,
                        60.0 + block);
      operations += HeapOperations() - before;
    }
    std::printf("figure: %lld heap operations in 600 blocks of 0 to 1024 frames\n",
                static_cast<long long>(operations));
    // One operation in any of the 600 blocks is enough to fail the case.
    return operations == 0 ? std::string()
                           : std::to_string(operations) + " heap operations inside process";
  });
}

}  // namespace
