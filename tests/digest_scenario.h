// One fixed scenario over every mode combination, control changes between blocks, pin-status
// events and a re-open; the digest of its output bits is the same on every build (x86-64, i386,
// Windows, wasm). Needs no test framework: the wasm build runs it under node.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace quillmoor::test {

inline constexpr uint64_t kScenarioDigest = 0xf41dc9fa6d094736ull;

// The digest of the scenario's output bits, run on an instance of the module behind `exports`.
uint64_t ScenarioDigest(const host::ModuleExports& exports);

}  // namespace quillmoor::test
