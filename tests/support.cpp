#include "tests/support.h"

#include <cstdlib>

namespace quillmoor::test {

const host::ModuleExports& BuiltModule() {
  static const host::ModuleLibrary library = [] {
    std::string error;
    auto loaded = host::ModuleLibrary::Load(host::DefaultModulePath(), &error);
    if (!loaded) {
      ADD_FAILURE() << error;
      std::abort();
    }
    return std::move(*loaded);
  }();
  return library.Exports();
}

std::vector<int32_t> Opcodes(const host::Instance& instance) {
  std::vector<int32_t> codes;
  for (const auto& r : instance.requests) codes.push_back(r.opcode);
  return codes;
}

}  // namespace quillmoor::test
