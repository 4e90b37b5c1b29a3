/*
 * Wraps one module instance in guarded host buffers and checks what each call does to them, to the
 * host and to the error stream. Two arenas share one layout: the module works on the first, while
 * the second holds what the first should contain, so comparing whole rows finds stray writes.
 * Dispatch, Event, Close, RunBlock and PokeUnopened finish by draining the captured error stream,
 * so that a report is charged to the call that made it. Opening sets the flags that decide which
 * checks later blocks get.
 */
#include "stress/rig.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "effect/pin_table.h"

namespace quillmoor::hostile {

namespace {

// Fills every guard zone and every output sample the module has not been asked for: a
// signalling NaN with a payload no arithmetic produces.
constexpr uint32_t kSentinelBits = 0x7FA5A5A5u;
const float kSentinel = std::bit_cast<float>(kSentinelBits);

// The audio inputs come first: the input and the controls, up to this pin.
constexpr int32_t LastAudioInput() {
  // Pin 0 is taken as an audio input untested. The walk stops at the first pin of another type or
  // direction, so the audio inputs must be contiguous.
  int32_t last = 0;
  while (last + 1 < kPinCount && DataTypeOf(kPinTable[last + 1].kind) == PinDataType::kAudio &&
         DirectionOf(kPinTable[last + 1].kind) == PinDirection::kIn) {
    ++last;
  }
  return last;
}
constexpr int32_t kLastInputPin = LastAudioInput();
constexpr int32_t kOpenOpcode = 0, kSampleRateOpcode = 2;
constexpr int32_t kPinStatusRequest = 0, kTimeInfoRequest = 9, kTimeInfoValue = 0x600;
constexpr int32_t kPinStatusEvent = 0;

// Compared by bits, because a NaN is unequal even to itself.
bool IsSentinel(float v) {
  return std::bit_cast<uint32_t>(v) == kSentinelBits;
}

// Nine significant digits identify a finite float exactly; the hex bits tell apart NaNs, which can
// print alike.
std::string Show(float v) {
  std::ostringstream text;
  text.precision(9);
  text << v << " (0x" << std::hex << std::bit_cast<uint32_t>(v) << ")";
  return text.str();
}

// Counting the dropped requests too keeps a before-and-after difference right even when some were
// not recorded.
size_t RequestsSeen(const host::Instance& instance) {
  return instance.requests.size() + static_cast<size_t>(instance.requests_dropped);
}

}  // namespace

void Tally::Fault(const std::string& what) {
  ++faults;
  if (on_fault) on_fault(what);
}

// The index is relative to `samples`, so a caller that passes part of a buffer adds its own start;
// -1 means all are finite, as for an empty range.
int32_t FirstNonFinite(const float* samples, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (!std::isfinite(samples[i])) return i;
  }
  return -1;
}

Rig::Rig(const host::ModuleExports& exports, const RigOptions& options, Tally& tally)
    : m_options(options),
      m_tally(tally),
      m_instance(exports, 0, 1, options.callback),
      m_serial(++tally.instances),
      m_controls(kLastInputPin + 1, 0.0f),
      m_stride(options.length + 2 * kGuard) {
  // Returning before m_alive is set leaves the destructor nothing to close.
  if (!m_instance.Valid()) {
    m_tally.Fault(Describe() + ": makeModule returned null");
    return;
  }
  m_alive = true;
  m_tally.peak_alive = std::max(m_tally.peak_alive, ++m_tally.alive);
  m_instance.pin_count_answer = options.pin_count;
  m_instance.PreparePins(0);
  if (m_instance.Pins().size() != kPinCount) {
    m_tally.Fault(Describe() + ": lists " + std::to_string(m_instance.Pins().size()) + " pins");
  }
  m_arena.assign(static_cast<size_t>(kPinCount) * static_cast<size_t>(m_stride), kSentinel);
  for (int32_t pin = kInput; pin <= kLastInputPin; ++pin) {
    // Control buffers start as NaN, and RunBlock writes a control only at the block's first
    // sample, so a module reading it elsewhere can pick up a NaN that spreads to its output.
    const float fill = pin == kInput ? 0.0f : std::numeric_limits<float>::quiet_NaN();
    std::fill_n(Buffer(pin), options.length, fill);
  }
  // Copied after the inputs are filled, so both arenas start out identical.
  m_expect = m_arena;
  for (auto& last : m_last_output) last.assign(static_cast<size_t>(options.length), kSentinel);
  for (int32_t pin = 0; pin < static_cast<int32_t>(m_instance.Pins().size()); ++pin) {
    // Only audio pins get a buffer. A listing longer than kPinCount was reported above, and its
    // extra pins have no row in the arena.
    if (m_instance.Pins()[static_cast<size_t>(pin)].data_type ==
            static_cast<int32_t>(PinDataType::kAudio) &&
        pin < kPinCount) {
      m_instance.UseExternalBuffer(pin, Buffer(pin));
    }
  }
  // A plain echo until told otherwise.
  m_controls = {0.0f, 0.0001f, 0.4f, 0.5f, 0.5f, 1.0f, 0.0f};
  // This goes through Dispatch and so drains the error stream: anything printed while the instance
  // was being made is charged to opcode 2 here.
  SetSampleRate(options.sample_rate);
}

Rig::~Rig() {
  if (m_alive) Close();
}

// Each pin owns one row of m_stride samples. Pin 2's sample 0 lies at 2 * m_stride + kGuard, so
// indices from -kGuard to length + kGuard - 1 stay within its row.
float* Rig::Buffer(int32_t pin) {
  return m_arena.data() + static_cast<size_t>(pin) * static_cast<size_t>(m_stride) + kGuard;
}

float* Rig::Expected(int32_t pin) {
  return m_expect.data() + static_cast<size_t>(pin) * static_cast<size_t>(m_stride) + kGuard;
}

std::string Rig::Describe() const {
  std::ostringstream text;
  text << "instance " << m_serial << " (host rate " << m_host_rate;
  if (m_opened) text << ", opened at " << m_open_rate;
  if (!m_options.callback) text << ", no callback";
  if (m_options.pin_count >= 0) text << ", pin count " << m_options.pin_count;
  text << ")";
  return text.str();
}

// Take consumes what it returns, so each checked call needs exactly one ExpectQuiet; a second
// would find no reports. Without a capture nothing is checked.
void Rig::ExpectQuiet(int64_t expected_reports, const char* what) {
  if (m_tally.quiet == nullptr) return;
  const QuietStderr::Taken taken = m_tally.quiet->Take();
  m_tally.protocol_reports += taken.protocol_reports;
  if (taken.protocol_reports != expected_reports) {
    m_tally.Fault(Describe() + ": " + what + " made " + std::to_string(taken.protocol_reports) +
                  " protocol reports, expected " + std::to_string(expected_reports));
  }
  if (taken.other_lines > 0) {
    m_tally.Fault(Describe() + ": " + what + " printed \"" + taken.first_other + "\"");
  }
}

int32_t Rig::ClockSeenByModule() const {
  // Without a callback the module's sample-clock request answers 0.
  return m_options.callback ? m_instance.sample_clock : 0;
}

int32_t Rig::Dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt,
                      int64_t expected_reports) {
  // Close also keeps m_alive and the count of living instances, which a plain dispatch of opcode 1
  // would leave wrong.
  if (opcode == 1) {
    m_tally.Fault("internal: opcode 1 goes through Rig::Close");
    return 0;
  }
  ++m_tally.dispatches;
  const size_t before = RequestsSeen(m_instance);
  const int32_t result = m_instance.Dispatch(opcode, index, value, ptr, opt);
  if (opcode == kSampleRateOpcode) m_host_rate = opt;
  if (opcode == kOpenOpcode) {
    m_opened = true;
    m_clean = true;
    // Later rate changes move m_host_rate but not this copy, so Describe can show both.
    m_open_rate = m_host_rate;
    // Open sends the two output statuses only once its line is allocated.
    int32_t statuses = 0;
    for (size_t i = before; i < m_instance.requests.size(); ++i) {
      if (m_instance.requests[i].opcode == kPinStatusRequest) ++statuses;
    }
    // Zero statuses say something about the line only if a callback could receive them and the pin
    // count reaches the right output (-1 stands for the pins listed). Otherwise the line is taken
    // as present.
    const bool outputs_exist = m_options.pin_count < 0 || m_options.pin_count > kOutRight;
    m_line_missing = m_options.callback && outputs_exist && statuses == 0;
  }
  ExpectQuiet(expected_reports, ("opcode " + std::to_string(opcode)).c_str());
  return result;
}

void Rig::SetSampleRate(float rate) {
  Dispatch(kSampleRateOpcode, 0, 0, nullptr, rate, 0);
}

void Rig::Open() {
  if (Dispatch(kOpenOpcode, 0, 0, nullptr, 0.0f, 0) != 0) {
    m_tally.Fault(Describe() + ": opcode 0 did not return 0");
  }
}

int32_t Rig::Close() {
  if (!m_alive) return 0;
  ++m_tally.dispatches;
  const int32_t result = m_instance.Close();
  // Cleared so that neither the destructor nor a second Close destroys the instance again.
  m_alive = false;
  --m_tally.alive;
  if (result != 1) m_tally.Fault(Describe() + ": opcode 1 returned " + std::to_string(result));
  ExpectQuiet(0, "opcode 1");
  return result;
}

void Rig::Event(int32_t type, int32_t time_stamp, int32_t int_value, int16_t short_value,
                intptr_t ptr_value) {
  ++m_tally.events;
  ModuleEvent event{};
  event.time_stamp = time_stamp;
  event.event_type = type;
  event.int_value = int_value;
  event.short_value = short_value;
  event.ptr_value = reinterpret_cast<void*>(ptr_value);
  const size_t before = RequestsSeen(m_instance);
  m_instance.DeliverEvent(event);
  // One clock request per event, then a report if the stamp is off, and one if a pin-status
  // event comes before the pins exist.
  const size_t expected_requests = m_options.callback ? 1 : 0;
  if (RequestsSeen(m_instance) - before != expected_requests) {
    m_tally.Fault(Describe() + ": an event of type " + std::to_string(type) + " made " +
                  std::to_string(RequestsSeen(m_instance) - before) + " host requests");
  }
  // A wrong stamp on a pin-status event before open expects 2 reports; the right stamp after open
  // expects 0.
  const int64_t reports =
      (time_stamp != ClockSeenByModule() ? 1 : 0) + (type == kPinStatusEvent && !m_opened ? 1 : 0);
  ExpectQuiet(reports, ("event of type " + std::to_string(type)).c_str());
}

void Rig::CompareInputs(const char* what) {
  for (int32_t pin = kInput; pin <= kLastInputPin; ++pin) {
    ComparePin(pin, std::string(what) + " changed input pin ", "");
  }
}

void Rig::CompareOutputs(const char* what) {
  for (int32_t pin : {kOutLeft, kOutRight}) {
    ComparePin(pin, std::string(what) + " wrote output pin ", ", outside the block");
  }
}

// Compares the whole row, guard zones included, by bits: equal NaNs match, while 0 and -0 differ.
// Only the first difference is reported.
void Rig::ComparePin(int32_t pin, const std::string& fault, const char* where) {
  const float* got = Buffer(pin) - kGuard;
  const float* want = Expected(pin) - kGuard;
  if (std::memcmp(got, want, sizeof(float) * static_cast<size_t>(m_stride)) == 0) return;
  // The memcmp above found a difference, so this search ends inside the row.
  int32_t at = 0;
  while (std::memcmp(&got[at], &want[at], sizeof(float)) == 0) ++at;
  const int32_t index = at - kGuard;
  m_tally.Fault(Describe() + ": " + fault + std::to_string(pin) +
                (index < 0 || index >= m_options.length ? " in its guard zone" : "") +
                " at sample " + std::to_string(index) + where + ": " + Show(want[at]) + " became " +
                Show(got[at]));
  // Put the expected samples back so one fault is reported once.
  std::memcpy(Buffer(pin) - kGuard, want, sizeof(float) * static_cast<size_t>(m_stride));
}

void Rig::RunBlock(int32_t start, int32_t count) {
  const int32_t n = std::max(count, 0);
  // Written as a subtraction so that start + n cannot overflow: with length 4096 and start 4000, n
  // may be at most 96.
  if (!m_alive || start < 0 || start >= m_options.length || n > m_options.length - start) {
    m_tally.Fault("internal: block outside the host buffers");
    return;
  }
  // The input samples the caller wrote are what the module must leave alone; the controls go
  // to the block's first sample.
  std::memcpy(Expected(kInput), Buffer(kInput),
              sizeof(float) * static_cast<size_t>(m_options.length));
  // Written to both arenas, so the control itself does not show up as a change made by the module.
  for (int32_t pin = kDelayTime; pin <= kLastInputPin; ++pin) {
    Buffer(pin)[start] = Expected(pin)[start] = Control(pin);
  }

  const int16_t mode = m_instance.List(kDelayMode);
  // Decides whether the block must fill its output: it must with a mode of 0 to 2, or with no
  // line, when zeros are due. Otherwise the block's own samples are not examined, only those
  // around them.
  const bool writes = m_opened && n > 0 && (m_line_missing || (mode >= 0 && mode <= 2));
  if (m_opened && n > 0) {
    const double v = Control(kVolume), f = Control(kFeedback), o = Control(kOverdrive);
    // The comparisons are false for NaN. One value out of range clears m_clean until the next
    // open, because recirculation can carry its effect into later blocks.
    bool finite = std::isfinite(v) && std::isfinite(f) && std::isfinite(o) &&
                  std::fabs(v * f) < m_tally.loop_gain_bound && std::fabs(1.0 - o) <= kLoudest;
    for (int32_t s = start; finite && s < start + n; ++s) {
      finite = std::fabs(Input()[s]) <= kLoudest;  // false for NaN
    }
    if (!finite) m_clean = false;
  }
  // If the record had to grow during Process, its allocation would count as the module's. Emptying
  // it at half capacity leaves room, and doing so before requests_before is read keeps the
  // difference right.
  if (m_instance.requests.size() > m_instance.requests.capacity() / 2) {
    m_instance.ClearRequests();
  }

  ++m_tally.blocks;
  m_tally.samples += n;
  if (m_clean && writes) ++m_tally.clean_blocks;
  const size_t requests_before = RequestsSeen(m_instance);
  const int64_t heap_before = m_tally.heap_operations ? m_tally.heap_operations() : 0;
  m_instance.Process(start, count);
  const int64_t heap_after = m_tally.heap_operations ? m_tally.heap_operations() : 0;
  const size_t requests = RequestsSeen(m_instance) - requests_before;

  // Built only after the second heap reading, since making this text can itself allocate.
  std::ostringstream block;
  block << "block (start " << start << ", count " << count << ", mode " << mode << ", type "
        << m_instance.List(kDelayType) << ", time mode " << m_instance.List(kTimeMode) << ")";
  const std::string what = block.str();

  if (heap_after != heap_before) {
    m_tally.Fault(Describe() + ": " + what + " made " + std::to_string(heap_after - heap_before) +
                  " heap allocations or releases");
  }
  // An empty or negative count expects the request too; only an unopened instance or a missing
  // callback expects none.
  const size_t expected_requests = m_opened && m_options.callback ? 1 : 0;
  if (requests != expected_requests) {
    m_tally.Fault(Describe() + ": " + what + " made " + std::to_string(requests) +
                  " host requests, expected " + std::to_string(expected_requests));
  } else if (requests == 1 && !m_instance.requests.empty()) {
    const host::Request& r = m_instance.requests.back();
    if (r.opcode != kTimeInfoRequest || r.value != kTimeInfoValue || r.index != 0 || r.ptr != 0) {
      m_tally.Fault(Describe() + ": " + what + " made request " + std::to_string(r.opcode) +
                    " (value " + std::to_string(r.value) + ") instead of the time request");
    }
  }

  if (m_opened) {
    // The block clamps "D.Time" at its first sample in place, and touches no other input.
    float& d = Expected(kDelayTime)[start];
    // Negated so that NaN also becomes 0.0001f: NaN and -3 give 0.0001f, 7 gives 1. As a double,
    // 0.0001f lies just below 0.0001, so it takes this branch too and comes out unchanged. An
    // opened instance is held to this even for an empty block.
    if (!(static_cast<double>(d) >= 0.0001)) d = 0.0001f;
    if (d > 1.0f) d = 1.0f;
  }
  CompareInputs(what.c_str());

  if (writes) {
    for (int32_t pin : {kOutLeft, kOutRight}) {
      float* out = Buffer(pin) + start;
      for (int32_t i = 0; i < n; ++i) {
        if (IsSentinel(out[i])) {
          m_tally.Fault(Describe() + ": " + what + " left output pin " + std::to_string(pin) +
                        " sample " + std::to_string(start + i) + " unwritten");
          break;
        }
        // A value of -0 passes this test, while NaN fails it.
        if (m_line_missing && out[i] != 0.0f) {
          m_tally.Fault(Describe() + ": " + what + " without a line wrote " + Show(out[i]));
          break;
        }
      }
      // Subnormal samples are only counted in the tally, not treated as faults.
      for (int32_t i = 0; i < n; ++i) {
        if (std::fpclassify(out[i]) == FP_SUBNORMAL) ++m_tally.subnormal_outputs;
      }
      const int32_t bad = FirstNonFinite(out, n);
      if (m_clean && bad >= 0) {
        m_tally.Fault(Describe() + ": " + what + " after only finite inputs and loop gain below " +
                      std::to_string(m_tally.loop_gain_bound) + " wrote " + Show(out[bad]) +
                      " to output pin " + std::to_string(pin) + " sample " +
                      std::to_string(start + bad));
        m_clean = false;  // one report per run of clean blocks
      }
    }
  }
  // The block's own output samples are checked; everything around them must be untouched.
  for (int32_t pin : {kOutLeft, kOutRight}) {
    // Must come before the refill below. The copy starts at index 0 whatever the block's start,
    // and entries from n on keep samples of earlier blocks.
    std::copy_n(Buffer(pin) + start, n, m_last_output[pin == kOutLeft ? 0 : 1].data());
    // The expected output rows hold nothing but sentinels, so the refill makes the block's range
    // match them and leaves only writes outside it to be found. It also lets the next block detect
    // samples left unwritten.
    std::fill_n(Buffer(pin) + start, n, kSentinel);
  }
  CompareOutputs(what.c_str());
  ExpectQuiet(0, what.c_str());
}

// Calls the process entry while the instance is alive but not open, when it must do nothing: no
// request, no heap use and no write. Unlike in RunBlock, the output range itself must stay
// untouched, and no clamp of "D.Time" is expected.
void Rig::PokeUnopened(int32_t start, int32_t count) {
  if (m_opened || !m_alive) return;
  // The caller may have refilled the input since the last check, so its samples become the
  // expected ones first.
  std::memcpy(Expected(kInput), Buffer(kInput),
              sizeof(float) * static_cast<size_t>(m_options.length));
  const size_t requests_before = RequestsSeen(m_instance);
  const int64_t heap_before = m_tally.heap_operations ? m_tally.heap_operations() : 0;
  m_instance.WritePinVariables();
  m_instance.CallProcessEntry(start, count);
  const int64_t heap_after = m_tally.heap_operations ? m_tally.heap_operations() : 0;
  const std::string what = "process entry before open (start " + std::to_string(start) +
                           ", count " + std::to_string(count) + ")";
  if (RequestsSeen(m_instance) != requests_before) {
    m_tally.Fault(Describe() + ": " + what + " made host requests");
  }
  if (heap_after != heap_before) m_tally.Fault(Describe() + ": " + what + " used the heap");
  CompareInputs(what.c_str());
  CompareOutputs(what.c_str());
  ExpectQuiet(0, what.c_str());
}

}  // namespace quillmoor::hostile
