// Construction, open, the "Delay Mode" re-synchronisation and destruction of the delay.
#include "effect/module.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace quillmoor {

namespace {

constexpr int32_t kOutputStatus = 2;

}  // namespace

Module::Module(HostCallback callback, void* host_handle) noexcept
    : SEModule_base(callback, host_handle) {}

Module::~Module() {
  delete[] m_buffer;
}

float Module::BoundedSampleRate(float host_rate) noexcept {
  if (std::isnan(host_rate)) return kFallbackSampleRate;
  return std::clamp(host_rate, kMinSampleRate, kMaxSampleRate);
}

int32_t Module::CapacityFor(float sample_rate) noexcept {
  // Exact in double: 10 has 3 significant bits, the rate 24.
  return static_cast<int32_t>(10.0 * static_cast<double>(sample_rate));
}

void Module::Open() noexcept {
  SetProcessFunction(&ProcessEntryFor<Module, &Module::ProcessBlock>);
  SEModule_base::Open();

  m_cutoff_value = 0.0f;
  m_resonance_value = 0.0f;
  m_cos = 0.0f;
  m_alpha = 0.0f;
  m_a0 = 0.0f;
  ClearFilterHistory();

  m_sample_rate = BoundedSampleRate(SampleRate());
  m_capacity = CapacityFor(m_sample_rate);
  m_delay_length = m_capacity;

  delete[] m_buffer;
  // One sample beyond the capacity: "Reverse" at the longest delay visits position C itself.
  m_buffer = new (std::nothrow) float[static_cast<size_t>(m_capacity) + 1];
  if (m_buffer == nullptr) return;  // no line: blocks write silence, and no status is sent
  std::fill_n(m_buffer, static_cast<size_t>(m_capacity) + 1, 0.0f);

  m_pan_counter = 0;
  m_position = 0;
  m_direction = 1;
  m_pan_step = 1;
  m_pan = 0.0f;

  for (int32_t pin : {kOutLeft, kOutRight}) {
    const int32_t clock = SampleClock();
    if (SEPin* output = PinAt(pin)) output->SendStatus(clock, kOutputStatus);
  }
}

bool Module::HistoryWithin(float bound) const noexcept {
  bool within = true;
  for (const float v : {m_wet, m_x1, m_x2, m_y1, m_y2, m_y0}) within &= std::fabs(v) <= bound;
  return within;  // a NaN compares false
}

void Module::ClearHistory() noexcept {
  if (m_buffer != nullptr) std::fill_n(m_buffer, static_cast<size_t>(m_capacity) + 1, 0.0f);
  m_wet = 0.0f;
  ClearFilterHistory();
}

void Module::ClearFilterHistory() noexcept {
  m_x1 = 0.0f;
  m_x2 = 0.0f;
  m_y1 = 0.0f;
  m_y2 = 0.0f;
  m_y0 = 0.0f;
}

void Module::OnPinStatusChange(SEPin* pin) noexcept {
  if (pin->PinIndex() != kDelayMode) return;
  m_pan_counter = m_position;
  m_pan = 0.0f;
}

}  // namespace quillmoor
