// The stand-in's renderer as a host: what the module hears around blocks when settings change.
#include "host/renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "effect/pins.h"
#include "tests/support.h"

using quillmoor::host::Renderer;
using quillmoor::test::BuiltModule;
using quillmoor::test::Opcodes;
using testing::ElementsAre;

namespace {

using quillmoor::kDelayMode, quillmoor::kDelayTime, quillmoor::kFeedback;
constexpr auto kTimeRequest = static_cast<int32_t>(HostOpcode::kGetTimeInfo);
// Made by the module for every event it receives.
constexpr auto kClockRequest = static_cast<int32_t>(HostOpcode::kGetSampleClock);

TEST(Renderer, ListChangesBringOneStatusEventBeforeTheirBlock) {
  auto renderer =
      Renderer::Create(BuiltModule(), {8000, 64, 120.0, quillmoor::host::RequestLog::kKept});
  EXPECT_EQ(renderer->DefaultValue(kDelayMode), 0.0f);
  EXPECT_FLOAT_EQ(renderer->DefaultValue(kDelayTime), 0.1f);  // "D.Time" default text "1"

  renderer->Set(kDelayMode, 1);                 // where the patch starts: no event
  renderer->ScheduleSet(100, kDelayMode, 2);    // lands on the block starting at 128
  renderer->ScheduleSet(130, kDelayMode, 2);    // no change: no event
  renderer->ScheduleSet(192, kFeedback, 0.7f);  // a control: no event
  renderer->GetInstance().ClearRequests();
  std::vector<float> left(64), right(64);
  for (int block = 0; block < 5; ++block) {
    renderer->RenderBlock(nullptr, 64, left.data(), right.data());
  }
  EXPECT_THAT(Opcodes(renderer->GetInstance()),
              ElementsAre(kTimeRequest, kTimeRequest, kClockRequest, kTimeRequest, kTimeRequest,
                          kTimeRequest));
  EXPECT_EQ(renderer->GetInstance().List(kDelayMode), 2);
  EXPECT_EQ(renderer->Position(), 320);
}

}  // namespace
