/*
 * Gives the tests one shared module library and the opcodes of an instance's requests.
 */
#include "tests/support.h"

#include <cstdlib>

namespace quillmoor::test {

const host::ModuleExports& BuiltModule() {
  // A static local, so loading happens once, on the first call; a failed load ends the program.
  static const host::ModuleLibrary library = [] {
    try {
      return host::ModuleLibrary::Load(host::DefaultModulePath());
    } catch (const host::Error& error) {
      ADD_FAILURE() << error.what();
      std::abort();
    }
  }();
  return library.Exports();
}

std::vector<int32_t> Opcodes(const host::Instance& instance) {
  std::vector<int32_t> codes;
  for (const auto& r : instance.requests) codes.push_back(r.opcode);
  return codes;
}

}  // namespace quillmoor::test
