// A fixture for the tests that run a plugin in a host that renders files: a scratch folder, the
// test phrase at a rate, a host's command run for the file it writes, and `quillmoor render`
// of the phrase for comparison. The test's target defines QUILLMOOR_CLI.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/tool_support.h"

namespace quillmoor::test {

class OfflineHostTest : public testing::Test {
 protected:
  // The input at `rate`: plucks and a click, 1.25 s (the default delay is 1 s).
  std::string Input(int rate) {
    const std::string in = m_dir / ("in-" + std::to_string(rate) + ".wav");
    if (!std::filesystem::exists(in)) WriteFloatWav(in, PluckedPhrase(rate, rate * 5 / 4, 0));
    return in;
  }

  // Runs a host command that writes `out` and returns what it wrote.
  Audio Host(const std::string& command, const std::string& out) {
    const CommandResult r = RunCommand(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
    return ReadAudio(out);
  }

  // What the plugin should write: the command's render of `in` in blocks of `block_size`.
  Audio Rendered(const std::string& in, const std::string& options, int block_size) {
    const std::string out = m_dir / "render.wav";
    const CommandResult r =
        RunCommand(ShellQuote(QUILLMOOR_CLI) + " render " + ShellQuote(in) + " " + ShellQuote(out) +
                   " --tail 0 --block-size " + std::to_string(block_size) + " " + options);
    EXPECT_EQ(r.status, 0) << r.output;
    return ReadAudio(out);
  }

  ScratchDir m_dir;
};

}  // namespace quillmoor::test
