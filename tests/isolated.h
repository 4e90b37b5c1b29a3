// Runs one case of a hostile-host test so that a crash or a hang names its case: on Linux in a
// child process of its own, with a time limit; on Windows (under Wine) in the test's own process.
#pragma once

#include <functional>
#include <string>

namespace quillmoor::test {

// What a check reports: empty when it passed.
using Check = std::function<std::string()>;

// Runs `check`, on Linux in a child process that has `seconds` to finish, and fails the test,
// naming `name`, if it reports a problem, crashes or hangs.
void Isolated(const std::string& name, const Check& check, unsigned seconds = 60);

}  // namespace quillmoor::test
