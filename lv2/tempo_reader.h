// The host's tempo from the events port: the time:Position objects of an atom sequence that
// carry time:beatsPerMinute, read without trusting any size the host wrote.
//
// Every atom's size is checked against what holds it (the event against the sequence, the
// object's properties against the object) before a byte of it is read, and what does not fit is
// skipped; offsets are counted in 64 bits, so no size wraps a position around. Reads go through
// copies, so a misaligned buffer is read correctly too. Audio class; allocates nothing.
#pragma once

#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>

#include <cstdint>

namespace quillmoor::lv2 {

struct TempoUris {
  LV2_URID atom_blank = 0, atom_object = 0, atom_float = 0, atom_double = 0, atom_int = 0,
           atom_long = 0, time_position = 0, time_bpm = 0;
};

TempoUris MapTempoUris(const LV2_URID_Map& map);

struct TempoEvent {
  int64_t frame;  // as the event's time stamp has it, not bounded to the run
  double bpm;
};

// The tempo events of one sequence, in sequence order.
class TempoEvents {
 public:
  // `sequence` may be null (no events). `capacity`: the bytes the host's buffer holds, from
  // the atom's header on, when the host names it (0 when it does not); a sequence that claims
  // more is read only that far.
  TempoEvents(const TempoUris& uris, const LV2_Atom_Sequence* sequence, uint64_t capacity) noexcept;
  // The next event that carries a tempo; false when none is left.
  bool Next(TempoEvent* event) noexcept;

 private:
  bool TempoOf(const uint8_t* atom, uint64_t size, double* bpm) const noexcept;

  const TempoUris& m_uris;
  const uint8_t* m_events = nullptr;  // the first event
  uint64_t m_size = 0;                // bytes of events
  uint64_t m_offset = 0;              // the next event
};

}  // namespace quillmoor::lv2
