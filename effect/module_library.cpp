// The loadable module library: the effect and its two exports, nothing else visible.
#include "effect/exports.h"

// Keeps the exports (defined in the effect's static library) in the shared library.
[[gnu::used]] static const void* const kKeepExports[] = {
    reinterpret_cast<const void*>(&getModuleProperties),
    reinterpret_cast<const void*>(&makeModule),
};
