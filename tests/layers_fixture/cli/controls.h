#pragma once
#include "effect/pins.h"
