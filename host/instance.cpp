/*
 * Runs one module instance from the host's side: calls go out through the record's dispatcher,
 * process and event entries, and the module's requests come back through Callback to Answer, which
 * replies from the instance's fields. Pins are listed first, because their number, types and
 * addresses shape the buffers, list values and write table that PreparePins builds. Each block
 * then copies those into the module's pin variables, runs the process entry and advances the
 * sample clock.
 */
#include <cstring>

#include "host/host.h"

namespace quillmoor::host {

namespace {
constexpr size_t kRequestCapacity = 1 << 16;
constexpr size_t kPinStorageSlots = 64;
}  // namespace

std::vector<std::string> PinInfo::Items() const {
  std::vector<std::string> items;
  if (!list_text) return items;
  size_t from = 0;
  while (true) {
    const size_t comma = list_text->find(',', from);
    // For the last item comma is npos, and npos - from still exceeds what is left, so substr takes
    // the rest. "a,b" gives "a" and then, from 2, "b"; an empty text gives one empty item.
    items.push_back(list_text->substr(from, comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return items;
}

Identity ReadIdentity(const ModuleExports& exports, int32_t index) {
  ModuleProperties properties{};
  Identity identity;
  identity.result = exports.get_module_properties(index, &properties);
  identity.flags = properties.flags;
  if (properties.name) identity.name = properties.name;
  if (properties.id) identity.id = properties.id;
  if (properties.about) identity.about = properties.about;
  return identity;
}

Instance::Instance(const ModuleExports& exports, int32_t index, int32_t kind, bool with_callback,
                   RequestLog log)
    : pin_storage(kPinStorageSlots, 0.0f) {
  // With the log off its capacity stays 0, so Answer records nothing.
  if (log == RequestLog::kKept) requests.reserve(kRequestCapacity);
  // Requests the module makes inside this call arrive before m_record is set. Answer does not use
  // m_record, and with m_pins still empty a pin-count request gets 0.
  m_record = exports.make_module(index, kind, with_callback ? &Callback : nullptr, this);
}

Instance::~Instance() {
  if (m_record != nullptr) Close();
}

intptr_t Instance::Callback(ModuleRecord* record, int32_t opcode, int32_t index, int32_t value,
                            void* ptr, float opt) {
  // The host handle given to makeModule is this instance; the module stores it, never reads it.
  auto* self = static_cast<Instance*>(record->host_handle);
  return self->Answer(opcode, index, value, ptr, opt);
}

intptr_t Instance::Answer(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) {
  // Stopping at the capacity keeps push_back from reallocating in the middle of a block. With a
  // capacity of 0 nothing is counted as dropped either.
  if (requests.size() < requests.capacity()) {
    requests.push_back({opcode, index, value, reinterpret_cast<intptr_t>(ptr), opt});
  } else if (requests.capacity() > 0) {
    ++requests_dropped;
  }
  switch (static_cast<HostOpcode>(opcode)) {
    case HostOpcode::kPinStatus:
      ++pin_statuses_received;
      return 0;
    case HostOpcode::kGetSampleClock:
      return sample_clock;
    case HostOpcode::kGetPinCount:
      return pin_count_answer >= 0 ? pin_count_answer : static_cast<int32_t>(m_pins.size());
    case HostOpcode::kGetPinStorage:
      // The module receives the slot's own address, so growing pin_storage can move the slots and
      // invalidate addresses handed out earlier.
      if (index < 0 || static_cast<size_t>(index) >= pin_storage.size()) return 0;
      return reinterpret_cast<intptr_t>(&pin_storage[static_cast<size_t>(index)]);
    case HostOpcode::kGetTimeInfo:
      return answer_time_info ? reinterpret_cast<intptr_t>(&time_info) : 0;
    default:
      return 0;
  }
}

int32_t Instance::Dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) {
  // Needs a live record: m_record is null after Close or when makeModule returned null.
  return m_record->dispatcher(m_record, opcode, index, value, ptr, opt);
}

void Instance::SetSampleRate(float rate) {
  Dispatch(static_cast<int32_t>(ModuleOpcode::kSetSampleRate), 0, 0, nullptr, rate);
}

void Instance::SetBlockSize(int32_t size) {
  Dispatch(static_cast<int32_t>(ModuleOpcode::kSetBlockSize), 0, size);
}

void Instance::Open() {
  // Listing before the open call lets a pin-count request made during it get the real number
  // instead of 0.
  if (m_pins.empty()) ListPins();
  Dispatch(static_cast<int32_t>(ModuleOpcode::kOpen));
}

int32_t Instance::Close() {
  const int32_t result = Dispatch(static_cast<int32_t>(ModuleOpcode::kClose));
  // Clearing the record keeps the destructor from closing the instance a second time.
  m_record = nullptr;
  return result;
}

std::vector<PinInfo> Instance::ListPins() {
  // The buffers, list values and write table are indexed by position in this list, so a listing
  // that changes it calls for PreparePins again.
  m_pins.clear();
  for (int32_t i = 0;; ++i) {
    // Zeroed for each pin, so a field the module leaves alone reads as null or 0, not as the
    // previous pin's value.
    PinProperties properties{};
    if (Dispatch(static_cast<int32_t>(ModuleOpcode::kGetPinProperties), i, 0, &properties) == 0) {
      break;
    }
    PinInfo info;
    info.index = i;
    info.value_address = properties.value_address;
    info.io_direction = properties.io_direction;
    info.data_type = properties.data_type;
    info.label = properties.label ? properties.label : "";
    info.default_text = properties.default_text ? properties.default_text : "";
    if (properties.list_text) info.list_text = properties.list_text;
    info.pin_flags = properties.pin_flags;
    m_pins.push_back(std::move(info));
  }
  return m_pins;
}

void Instance::PreparePins(int32_t buffer_length) {
  if (m_pins.empty()) ListPins();
  m_buffer_length = buffer_length;
  // Every pin gets a slot whatever its type, so a pin index works directly in all three tables.
  // This also drops external buffers and list values set earlier.
  m_own_buffers.assign(m_pins.size(), {});
  m_buffers.assign(m_pins.size(), nullptr);
  m_lists.assign(m_pins.size(), 0);
  for (size_t i = 0; i < m_pins.size(); ++i) {
    if (m_pins[i].data_type == static_cast<int32_t>(PinDataType::kAudio)) {
      m_own_buffers[i].assign(static_cast<size_t>(buffer_length), 0.0f);
      m_buffers[i] = m_own_buffers[i].data();
    }
  }
  // What a block writes: each pin variable, by its slot, in one compact list.
  m_writes.clear();
  for (size_t i = 0; i < m_pins.size(); ++i) {
    const auto type = static_cast<PinDataType>(m_pins[i].data_type);
    if (m_pins[i].value_address == nullptr) continue;
    if (type != PinDataType::kAudio && type != PinDataType::kList) continue;
    m_writes.push_back({m_pins[i].value_address, type == PinDataType::kAudio, i});
  }
}

float* Instance::Buffer(int32_t pin) {
  return m_buffers.at(static_cast<size_t>(pin));
}

void Instance::UseExternalBuffer(int32_t pin, float* buffer) {
  // Changes only the host's table; the module sees the new address at the next WritePinVariables.
  m_buffers.at(static_cast<size_t>(pin)) = buffer;
}

void Instance::UseOwnBuffer(int32_t pin) {
  m_buffers.at(static_cast<size_t>(pin)) = m_own_buffers.at(static_cast<size_t>(pin)).data();
}

void Instance::SetList(int32_t pin, int16_t value) {
  m_lists.at(static_cast<size_t>(pin)) = value;
}

int16_t Instance::List(int32_t pin) const {
  return m_lists.at(static_cast<size_t>(pin));
}

void Instance::WritePinVariables() {
  for (const PinWrite& w : m_writes) {
    if (w.audio) {
      std::memcpy(w.variable, &m_buffers[w.slot], sizeof(float*));
    } else {
      std::memcpy(w.variable, &m_lists[w.slot], sizeof(int16_t));
    }
  }
}

void Instance::Process(int32_t start, int32_t count) {
  WritePinVariables();
  ProcessAsWritten(start, count);
}

void Instance::ConnectAudio(int32_t pin, float* buffer) {
  const auto slot = static_cast<size_t>(pin);
  // Keeping the table in step means a later WritePinVariables repeats this address instead of
  // restoring the old one. The index is unchecked here, so PreparePins must have run and the pin
  // must be a listed Audio pin.
  m_buffers[slot] = buffer;
  if (void* variable = m_pins[slot].value_address) std::memcpy(variable, &buffer, sizeof buffer);
}

void Instance::WriteList(int32_t pin, int16_t value) {
  const auto slot = static_cast<size_t>(pin);
  m_lists[slot] = value;
  if (void* variable = m_pins[slot].value_address) std::memcpy(variable, &value, sizeof value);
}

void Instance::ProcessAsWritten(int32_t start, int32_t count) {
  // The clock moves only after the call, so a request during the block reads its first sample: at
  // clock 1000 with count 64 the module sees 1000, and the next block 1064.
  CallProcessEntry(start, count);
  // The clock is the protocol's 32-bit count and wraps (after about 12 hours at 48 kHz) as
  // unsigned arithmetic does, rather than overflowing.
  if (count > 0) {
    sample_clock =
        static_cast<int32_t>(static_cast<uint32_t>(sample_clock) + static_cast<uint32_t>(count));
  }
}

void Instance::CallProcessEntry(int32_t start, int32_t count) {
  // The entry is read from the record at each call, so one the module replaces takes effect at the
  // next block.
  m_record->process(m_record->object, start, count);
}

void Instance::DeliverEvent(const ModuleEvent& event) {
  // Passing a copy keeps the module's changes out of the caller's event; it lives only until the
  // call returns.
  ModuleEvent copy = event;
  m_record->event(m_record->object, &copy);
}

void Instance::SendPinStatus(int32_t pin, int32_t status) {
  ModuleEvent event{};
  event.time_stamp = sample_clock;
  event.event_type = static_cast<int32_t>(ModuleEventType::kPinStatusEvent);
  event.int_value = status;
  // The pin index travels as a number in the pointer field, widened first to pointer size; it is
  // not an address.
  event.ptr_value = reinterpret_cast<void*>(static_cast<intptr_t>(pin));
  DeliverEvent(event);
}

}  // namespace quillmoor::host
