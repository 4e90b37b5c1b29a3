// The fixture of the tests that run the CLAP plugin in the tests' CLAP host: the plugin's file
// loaded, a host, instances made and activated, and outputs compared bit for bit. Every case
// ends with no call made from a thread CLAP does not allow for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/clap_host.h"
#include "tests/same_bits.h"

namespace quillmoor::test::clap {

inline constexpr char kPluginId[] = "org.example.quillmoor";
inline constexpr double kTestRate = 48000.0;

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    library = Library::Open(PluginPath(), &error);
    ASSERT_NE(library, nullptr) << error;
  }
  void TearDown() override {
    EXPECT_TRUE(host.wrong_threads.empty()) << "first: " << host.wrong_threads.front();
  }

  std::unique_ptr<Instance> Make() {
    auto instance = Instance::Create(*library, host, kPluginId);
    EXPECT_NE(instance, nullptr);
    return instance;
  }
  std::unique_ptr<Instance> Active(double rate = kTestRate, uint32_t max_block = 4096) {
    auto instance = Make();
    if (instance != nullptr) {
      EXPECT_TRUE(instance->Activate(rate, 1, max_block));
    }
    return instance;
  }
  // One process call on the audio thread.
  clap_process_status ProcessOnce(Instance& instance, const clap_process_t& process) {
    clap_process_status status = CLAP_PROCESS_ERROR;
    host.OnAudioThread([&] { status = instance.Process(process); });
    return status;
  }

  Host host;
  std::unique_ptr<Library> library;
};

inline void ExpectSame(const Stereo& actual, const Stereo& expected, const std::string& what) {
  ExpectSameSamples(actual.left, expected.left, what + ", left");
  ExpectSameSamples(actual.right, expected.right, what + ", right");
}

}  // namespace quillmoor::test::clap
