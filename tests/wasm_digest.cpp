// The digest scenario on the effect compiled to wasm and linked in (the web preset runs this under
// node): the same digest as every native build's.
#include <cinttypes>
#include <cstdio>

#include "effect/exports.h"
#include "tests/digest_scenario.h"

int main() {
  const uint64_t digest = quillmoor::test::ScenarioDigest({&getModuleProperties, &makeModule});
  std::printf("digest %016" PRIx64 ", every build's %016" PRIx64 "\n", digest,
              quillmoor::test::kScenarioDigest);
  return digest == quillmoor::test::kScenarioDigest ? 0 : 1;
}
