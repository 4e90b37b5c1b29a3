// Shared helpers of the test programs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host.h"

namespace quillmoor::test {

// The module library built beside the test program, loaded once through its exports.
const host::ModuleExports& BuiltModule();

// Opcodes of the requests an instance received, in order.
std::vector<int32_t> Opcodes(const host::Instance& instance);

// Runs `action` and returns what it wrote on standard error.
template <class F>
std::string StderrOf(F&& action) {
  testing::internal::CaptureStderr();
  action();
  return testing::internal::GetCapturedStderr();
}

}  // namespace quillmoor::test
