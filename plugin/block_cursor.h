// Cuts a host's block at the frames where its events take effect, so that a parameter change
// inside a block applies from its own frame on (sample-accurate automation):
//
//   BlockCursor cursor(frames);
//   for (each event, in the order the host sent them) {
//     Run(cursor.Until(event.time));  // the frames before it, with the settings so far
//     Apply(event);
//   }
//   Run(cursor.Rest());
//
// An event before one already taken (out of order) takes effect where the block has got to; one
// at or past the block's end, at its end (so before the next block). Events at one frame take
// effect in the order sent, the last one winning, with nothing run between them.
//
// This gives the bits of `quillmoor render --at`: the command applies each change at the first
// of its blocks that starts at or after the change's frame, all changes due there in their
// order, and the effect's output does not depend on where a run is cut while the settings stay.
// A change at a frame where one of the command's blocks starts (a multiple of its
// --block-size) therefore lands on the same frame in both.
#pragma once

#include <cstdint>

namespace quillmoor::plugin {

class BlockCursor {
 public:
  struct Span {
    uint32_t from, to;  // frames [from, to) of the block
    uint32_t Count() const noexcept { return to - from; }
  };

  explicit BlockCursor(uint32_t frames) noexcept : m_frames(frames) {}

  // The frames to run before an event at `time` takes effect (possibly none).
  Span Until(uint64_t time) noexcept {
    const uint32_t to = time < m_done     ? m_done
                        : time > m_frames ? m_frames
                                          : static_cast<uint32_t>(time);
    const Span span{m_done, to};
    m_done = to;
    return span;
  }
  // The frames after the last event.
  Span Rest() noexcept { return Until(m_frames); }

 private:
  uint32_t m_frames;
  uint32_t m_done = 0;
};

}  // namespace quillmoor::plugin
