// The constant part of the delay's pin descriptions.
#pragma once

#include "se_sdk2/protocol.h"

struct PinDescription {
  const char* label;
  PinDirection direction;
  PinDataType data_type;
  const char* default_text;  // in the host's units: the sample value times 10
  const char* list_text;     // item names, comma-separated; null for non-list pins
};

extern const PinDescription kPinTable[12];
