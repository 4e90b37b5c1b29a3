// The module-side object of one pin: its binding to the module's variable and its status.
#pragma once

#include <cstdint>

class SEModule_base;

class SEPin {
 public:
  // Storage of a pin that the module gives no variable of its own.
  union LocalValue {
    int16_t list;     // List: item index
    int8_t value8;    // Value8
    int32_t value32;  // Value32
    float* audio;     // Audio: the buffer address the host gave for this pin
    intptr_t raw;
  };

  SEPin() noexcept = default;
  virtual ~SEPin() = default;  // releases nothing; an Audio buffer stays the host's

  void Attach(SEModule_base* owner, int32_t index, int32_t data_type, void* variable) noexcept;
  intptr_t SendStatus(int32_t sample_clock, int32_t status) noexcept;
  void ReceiveStatus(int32_t status) noexcept;

  void* ValuePtr() const noexcept { return m_value_ptr; }
  SEModule_base* Owner() const noexcept { return m_owner; }
  int32_t PinIndex() const noexcept { return m_pin_index; }
  int32_t PinStatus() const noexcept { return m_pin_status; }
  int32_t DataType() const noexcept { return m_data_type; }
  const LocalValue& Local() const noexcept { return m_local_value; }

 private:
  // A pin that is created but never attached keeps these values: no owner, no index, no type.
  void* m_value_ptr = nullptr;
  SEModule_base* m_owner = nullptr;
  int32_t m_pin_index = -1;
  int32_t m_pin_status = 0;
  int32_t m_data_type = -1;
  LocalValue m_local_value{.raw = 0};
};
