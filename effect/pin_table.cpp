// The delay's pins as the host sees them, from the pin table.
#include "effect/pin_table.h"

#include <iterator>

#include "effect/module.h"

namespace quillmoor {

bool Module::GetPinProperties(int32_t index, PinProperties* properties) noexcept {
  if (index < 0 || index >= kPinCount) return false;
  // The pin variables in pin order.
  void* const variables[] = {
      &m_input,     &m_delay_time, &m_feedback,   &m_cutoff,    &m_resonance, &m_volume,
      &m_overdrive, &m_delay_type, &m_delay_mode, &m_time_mode, &m_out_left,  &m_out_right,
  };
  static_assert(std::size(variables) == kPinCount);
  const ControlInfo& row = kPinTable[index];
  properties->value_address = variables[index];
  properties->io_direction = static_cast<int32_t>(DirectionOf(row.kind));
  properties->data_type = static_cast<int32_t>(DataTypeOf(row.kind));
  properties->label = row.label;
  properties->default_text = row.default_text;
  // Only the list pins write list_text; other rows leave what the record held.
  if (row.items != nullptr) properties->list_text = row.items;
  return true;
}

}  // namespace quillmoor
