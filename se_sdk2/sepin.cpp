/*
 * Binds a pin to the module's variable or, without one, to its own union, and relays statuses
 * through the owner. Attach comes first: until then SendStatus returns 0 and ReceiveStatus only
 * stores the status.
 */
#include "se_sdk2/sepin.h"

#include "se_sdk2/semodule_base.h"

void SEPin::Attach(SEModule_base* owner, int32_t index, int32_t data_type,
                   void* variable) noexcept {
  m_owner = owner;
  m_pin_index = index;
  m_data_type = data_type;
  m_value_ptr = variable;
  m_pin_status = 0;
  if (variable != nullptr) {
    m_local_value.raw = 0;
    return;
  }
  switch (data_type) {
    case static_cast<int32_t>(PinDataType::kList):
      m_local_value.list = 0;
      break;
    case static_cast<int32_t>(PinDataType::kValue8):
      m_local_value.value8 = 0;
      break;
    case static_cast<int32_t>(PinDataType::kAudio):
      // The answer is the buffer's address, so m_value_ptr ends up pointing at the slot holding
      // it, not at samples.
      m_local_value.audio =
          reinterpret_cast<float*>(owner->CallHost(HostOpcode::kGetPinStorage, index));
      break;
    case static_cast<int32_t>(PinDataType::kValue32):
      m_local_value.value32 = 0;
      break;
    default:
      return;  // no storage: m_value_ptr stays null
  }
  m_value_ptr = &m_local_value;
}

intptr_t SEPin::SendStatus(int32_t sample_clock, int32_t status) noexcept {
  // The clock value itself travels in the pointer argument.
  if (m_owner == nullptr) return 0;  // never attached: no module to speak for
  void* clock = reinterpret_cast<void*>(static_cast<intptr_t>(sample_clock));
  return m_owner->CallHost(HostOpcode::kPinStatus, m_pin_index, status, clock);
}

void SEPin::ReceiveStatus(int32_t status) noexcept {
  m_pin_status = status;
  if (m_owner != nullptr) m_owner->OnPinStatusChange(this);
  // Status 1 lasts only for the callback above; other values stay until the next status or Attach.
  if (status == 1) m_pin_status = 0;
}
