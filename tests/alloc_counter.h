// Counts the program's heap allocations and releases through operator new and delete. On Linux
// a module library loaded into the program allocates through these same operators, so a test
// sees the module's allocations too. A Windows DLL carries its own, so there the count sees
// only the program's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmoor::test {

// Allocations plus releases since the program started.
int64_t HeapOperations();
// Bytes asked for by all allocations since the program started.
int64_t HeapBytesAllocated();
// Makes every allocation of at least `bytes` fail (as if memory ran out) until reset with 0.
void FailAllocationsFrom(std::size_t bytes);
// Whether the module library's own allocations reach the counter on this platform.
constexpr bool kCountsModuleAllocations =
#if defined(_WIN32)
    false;
#else
    true;
#endif

}  // namespace quillmoor::test
