// libFuzzer target: each input is a script of host calls against one module instance, through
// the module's two exports and the entries of its record: dispatcher opcodes, sample rates,
// opens and closes, pin values, tempos, events and blocks. The fuzzer chooses values, never
// pointers: every block runs on the guarded host buffers of a Rig (stress/rig.h), which checks
// each call as the stress run does and aborts on the first fault.
//
// Script: a sequence of steps read from the front of the input, each an operation byte (taken
// modulo 12) followed by its arguments, little-endian; missing bytes read as zero.
//    0  open (opcode 0)
//    1  sample rate (opcode 2): u8 choice, then f32 if the choice is 240 or more
//    2  control: u8 pin, u8 choice, then f32 if the choice is a multiple of 4
//    3  list value: u8 pin, i16 value
//    4  input samples: u8 shape, f32 level
//    5  block: u16 count, u16 start
//    6  event: i32 type, u8 stamp kind [i32 stamp], i32 value, i16 short value, u8 pin kind
//       [i32 pin]
//    7  dispatcher: i16 opcode, i32 index, i32 value, u8 record kind, f32 opt
//    8  tempo: u8 choice [f64 tempo]
//    9  a new instance in place of the current one: u8 flags, then a sample rate as in step 1
//   10  the process entry before open: i32 start, i32 count
//   11  getModuleProperties: i32 index
// fuzz/make_corpus.py writes the seed scripts of fuzz/corpus.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "effect/exports.h"
#include "effect/pin_table.h"
#include "host/host.h"
#include "stress/loop_gain.h"
#include "stress/rig.h"
#include "stress/sanitizer_settings.h"

namespace {

using quillmoor::hostile::Rig;
using quillmoor::hostile::RigOptions;
using quillmoor::hostile::Tally;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kLength = 1024;  // samples per host buffer
constexpr int kMaxSteps = 512;

// The real standard error, kept before libFuzzer silences it (-close_fd_mask=2).
int g_report_fd = 2;
double g_loop_gain_bound = 0;

class Script {
 public:
  Script(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool Done() const { return m_at >= m_size; }
  template <class T>
  T Read() {
    unsigned char bytes[sizeof(T)] = {};
    for (size_t i = 0; i < sizeof(T) && m_at < m_size; ++i) bytes[i] = m_data[m_at++];
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }
  uint8_t Byte() { return Read<uint8_t>(); }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};

const float kValues[] = {0.0f,
                         -0.0f,
                         1.0f,
                         -1.0f,
                         0.5f,
                         0.0001f,
                         0.99f,
                         0.01f,
                         0.4f,
                         2.0f,
                         1e30f,
                         -1e30f,
                         1e-40f,
                         -1e-40f,
                         kNaN,
                         kInf,
                         -kInf,
                         std::numeric_limits<float>::max(),
                         std::numeric_limits<float>::min(),
                         std::numeric_limits<float>::denorm_min()};
const float kRates[] = {1000, 100, 8000,  0.1f,   1,   0,    -1,    2000,
                        500,  10,  -kInf, 0.001f, 250, 4000, 16000, kNaN};
const double kTempos[] = {120, 0, -120, 1e-6, 1e6, HUGE_VAL, -HUGE_VAL, std::nan("")};
const int32_t kCounts[] = {0, 1, 2, 3, 7, 64, 1000, kLength, -1, -7, -65536, kInt32Min};
const int64_t kPins[] = {-1,
                         quillmoor::kPinCount,
                         1000,
                         quillmoor::kDelayMode,
                         quillmoor::kInput,
                         quillmoor::kOutLeft,
                         quillmoor::kOutRight,
                         int64_t{1} << 40};

float Value(Script& script) {
  const uint8_t choice = script.Byte();
  if (choice % 4 == 0) return script.Read<float>();
  return kValues[(choice / 4) % std::size(kValues)];
}

// Rates above this are replaced by 1000 (a NaN stays, and becomes 44100 in the module): each
// open sizes and clears a ten-second line, by far the most expensive call there is, and large
// lines would only slow the fuzzer. The stress run covers them.
constexpr float kLargestRate = 20000.0f;
float Tame(float rate) {
  return rate > kLargestRate ? 1000.0f : rate;
}

float Rate(Script& script) {
  const uint8_t choice = script.Byte();
  if (choice < 240) return kRates[choice % std::size(kRates)];
  return Tame(script.Read<float>());
}

void Report(const std::string& what) {
  const std::string line = "quillmoor_fuzz: fault: " + what + "\n";
  if (write(g_report_fd, line.data(), line.size()) < 0) {
  }
  std::abort();
}

std::unique_ptr<Rig> NewRig(Script& script, Tally& tally, const quillmoor::host::ModuleExports& e) {
  const uint8_t flags = script.Byte();
  RigOptions options;
  options.length = kLength;
  options.callback = (flags & 1) == 0;
  const int32_t pin_counts[] = {-1, 0, 5, 13, 1000};
  options.pin_count = (flags & 2) != 0 ? pin_counts[(flags >> 2) % 5] : -1;
  options.sample_rate = Rate(script);
  return std::make_unique<Rig>(e, options, tally);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_report_fd = dup(2);
  if (g_report_fd < 0) g_report_fd = 2;
  g_loop_gain_bound = quillmoor::hostile::DeriveLoopGainBound().bound * 0.999;
  for (const std::string& setting : quillmoor::hostile::MissingSanitizerSettings()) {
    Report("the run lacks the sanitizer setting " + setting);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quillmoor::host::ModuleExports exports{&getModuleProperties, &makeModule};
  Script script(data, size);
  Tally tally;
  tally.loop_gain_bound = g_loop_gain_bound;
  tally.on_fault = &Report;

  RigOptions first;
  first.length = kLength;
  first.sample_rate = 1000.0f;
  auto rig = std::make_unique<Rig>(exports, first, tally);
  for (int step = 0; step < kMaxSteps && !script.Done(); ++step) {
    switch (script.Byte() % 12) {
      case 0:
        rig->Open();
        break;
      case 1:
        rig->SetSampleRate(Rate(script));
        break;
      case 2: {
        const int32_t pin = 1 + script.Byte() % 6;
        rig->SetControl(pin, Value(script));
        break;
      }
      case 3: {
        const int32_t pin = 7 + script.Byte() % 3;
        rig->SetList(pin, script.Read<int16_t>());
        break;
      }
      case 4: {
        const uint8_t shape = script.Byte();
        const float level = script.Read<float>();
        float* in = rig->Input();
        uint32_t noise = shape * 2654435761u + 1;
        for (int32_t i = 0; i < kLength; ++i) {
          noise = noise * 1664525u + 1013904223u;
          const float white = static_cast<float>(static_cast<int32_t>(noise)) * 0x1p-31f;
          switch (shape % 4) {
            case 0:
              in[i] = 0.0f;
              break;
            case 1:
              in[i] = white;
              break;
            case 2:
              in[i] = i % 256 == 0 ? level : 0.0f;
              break;
            default:
              in[i] = level * white;
              break;
          }
        }
        break;
      }
      case 5: {
        const uint16_t count_choice = script.Read<uint16_t>();
        const int32_t count = (count_choice & 0x8000) != 0
                                  ? kCounts[count_choice % std::size(kCounts)]
                                  : count_choice % (kLength + 1);
        const int32_t n = std::max(count, 0);
        const int32_t room = kLength - std::max(n, 1) + 1;
        const int32_t start = script.Read<uint16_t>() % room;
        rig->RunBlock(start, count);
        break;
      }
      case 6: {
        const int32_t type = script.Read<int32_t>();
        const uint8_t stamp_kind = script.Byte();
        const int32_t stamp =
            stamp_kind % 4 == 0 ? script.Read<int32_t>() : rig->ClockSeenByModule();
        const int32_t value = script.Read<int32_t>();
        const int16_t short_value = script.Read<int16_t>();
        const uint8_t pin_kind = script.Byte();
        const int64_t pin =
            pin_kind % 4 == 0 ? script.Read<int32_t>() : kPins[pin_kind % std::size(kPins)];
        rig->Event(type, stamp, value, short_value, static_cast<intptr_t>(pin));
        break;
      }
      case 7: {
        int32_t opcode = script.Read<int16_t>();
        const int32_t index = script.Read<int32_t>();
        const int32_t value = script.Read<int32_t>();
        const bool with_record = script.Byte() % 4 != 0;
        float opt = script.Read<float>();
        if (opcode == 1) opcode = 0;  // closing is step 9's business
        if (opcode == 2) opt = Tame(opt);
        PinProperties record{};
        rig->Dispatch(opcode, index, value, with_record ? &record : nullptr, opt,
                      (opcode == 7 || opcode == 10) ? 1 : 0);
        break;
      }
      case 8: {
        const uint8_t choice = script.Byte();
        auto& host = rig->Host();
        host.time_info.tempo =
            choice < 200 ? kTempos[choice % std::size(kTempos)] : script.Read<double>();
        if ((choice & 1) != 0 && choice >= 200) host.answer_time_info = !host.answer_time_info;
        break;
      }
      case 9:
        rig = NewRig(script, tally, exports);
        break;
      case 10: {
        const int32_t start = script.Read<int32_t>();
        const int32_t count = script.Read<int32_t>();
        rig->PokeUnopened(start, count);
        break;
      }
      default: {
        const int32_t index = script.Read<int32_t>();
        ModuleProperties properties{};
        const int32_t result = getModuleProperties(index, &properties);
        if (properties.flags != 0x816 || result != (index == 0 ? 1 : 0) ||
            (index != 0 && properties.name != nullptr)) {
          Report("getModuleProperties(" + std::to_string(index) + ") answered wrongly");
        }
        break;
      }
    }
  }
  return 0;
}
