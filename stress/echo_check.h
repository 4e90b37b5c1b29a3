// The check after every fresh open: with a plain echo setting, silence must come out as exact
// zeros, and an impulse as one echo of 1/2 b0 V F exactly one delay length later; the echoes that
// follow must stay finite. Faults go to the rig's tally, `context` saying where the open was.
#pragma once

#include "stress/rig.h"

namespace quillmoor::hostile {

void CheckEcho(Rig& rig, const char* context);

}  // namespace quillmoor::hostile
