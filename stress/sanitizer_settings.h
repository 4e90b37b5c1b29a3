// The sanitizer settings of the hostile-host programs (the stress run and the fuzzer). Their one
// source is cmake/sanitizers.cmake: the build compiles them in as these programs' defaults, so a
// run by hand has them, and gives them to every test's environment.
#pragma once

#include <string>
#include <vector>

namespace quillmoor::hostile {

// The settings of the full set that this run does not have, one line each ("ASAN_OPTIONS:
// detect_stack_use_after_return=1, in effect 0"). A runtime reads its compiled-in defaults and
// then its environment variable, a later value of a setting replacing an earlier one; this reads
// them the same way. Empty when every setting is in effect, or when the program was built
// without sanitizers.
std::vector<std::string> MissingSanitizerSettings();

}  // namespace quillmoor::hostile
