// The delay's twelve pins as the host sees them.
#include "effect/pin_table.h"

#include "effect/module.h"

const PinDescription kPinTable[Module::kPinCount] = {
    {"Input", PinDirection::In, PinDataType::Audio, "0", nullptr},
    {"D.Time", PinDirection::In, PinDataType::Audio, "1", nullptr},
    {"F.Back", PinDirection::In, PinDataType::Audio, "5", nullptr},
    {"Cutoff", PinDirection::In, PinDataType::Audio, "10", nullptr},
    {"Resonance", PinDirection::In, PinDataType::Audio, "0", nullptr},
    {"Volume", PinDirection::In, PinDataType::Audio, "10", nullptr},
    {"Overdrive", PinDirection::In, PinDataType::Audio, "0", nullptr},
    {"Delay Type", PinDirection::In, PinDataType::List, "0", "Normal,Reverse"},
    {"Delay Mode", PinDirection::In, PinDataType::List, "0", "Mono,Ping-Pong,Panner"},
    {"Time Mode", PinDirection::In, PinDataType::List, "0", "Seconds,BPM"},
    {"Out Left", PinDirection::Out, PinDataType::Audio, "0", nullptr},
    {"Out Right", PinDirection::Out, PinDataType::Audio, "0", nullptr},
};

bool Module::GetPinProperties(int32_t index, PinProperties* properties) noexcept {
  if (index < 0 || index >= kPinCount) return false;
  void* const variables[kPinCount] = {
      &m_input,     &m_delay_time, &m_feedback,   &m_cutoff,    &m_resonance, &m_volume,
      &m_overdrive, &m_delay_type, &m_delay_mode, &m_time_mode, &m_out_left,  &m_out_right,
  };
  const PinDescription& row = kPinTable[index];
  properties->value_address = variables[index];
  properties->io_direction = static_cast<int32_t>(row.direction);
  properties->data_type = static_cast<int32_t>(row.data_type);
  properties->label = row.label;
  properties->default_text = row.default_text;
  // Only the list pins write list_text; other rows leave what the record held.
  if (row.list_text != nullptr) properties->list_text = row.list_text;
  return true;
}
