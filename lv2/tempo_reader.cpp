/*
 * Walks an LV2 atom sequence and yields the time stamp and tempo of the events that carry one. The
 * constructor fixes the byte range that holds the events, Next steps through it by header and
 * padded body, and TempoOf searches one event's object for the tempo property. The result of
 * MapTempoUris must outlive the reader, which keeps a reference to it and compares the types and
 * keys it reads with those ids.
 */
#include "lv2/tempo_reader.h"

#include <lv2/time/time.h>

#include <cstring>

namespace quillmoor::lv2 {

namespace {

// The caller must have checked that sizeof(T) bytes lie at `at`; nothing is checked here.
template <typename T>
T Read(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// An atom's body padded to the 8 bytes that the next one starts at.
uint64_t Padded(uint64_t size) {
  // Sizes 1 to 8 give 8, 9 gives 16, and 0 stays 0.
  return (size + 7) & ~uint64_t{7};
}

constexpr uint64_t kAtomHeader = sizeof(LV2_Atom);                    // size, type
constexpr uint64_t kSequenceHeader = sizeof(LV2_Atom_Sequence);       // + unit, pad
constexpr uint64_t kEventHeader = sizeof(LV2_Atom_Event);             // time + atom
constexpr uint64_t kObjectBody = sizeof(LV2_Atom_Object_Body);        // id, otype
constexpr uint64_t kPropertyHeader = sizeof(LV2_Atom_Property_Body);  // key, context, atom

}  // namespace

TempoUris MapTempoUris(const LV2_URID_Map& map) {
  auto id = [&map](const char* uri) { return map.map(map.handle, uri); };
  TempoUris uris;
  uris.atom_blank = id(LV2_ATOM__Blank);
  uris.atom_object = id(LV2_ATOM__Object);
  uris.atom_float = id(LV2_ATOM__Float);
  uris.atom_double = id(LV2_ATOM__Double);
  uris.atom_int = id(LV2_ATOM__Int);
  uris.atom_long = id(LV2_ATOM__Long);
  uris.time_position = id(LV2_TIME__Position);
  uris.time_bpm = id(LV2_TIME__beatsPerMinute);
  return uris;
}

TempoEvents::TempoEvents(const TempoUris& uris, const LV2_Atom_Sequence* sequence,
                         uint64_t capacity) noexcept
    : m_uris(uris) {
  if (sequence == nullptr) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(sequence);
  uint64_t total = kAtomHeader + Read<uint32_t>(bytes);  // the atom's size excludes its header
  if (capacity > 0 && total > capacity) total = capacity;
  // Too short for the sequence's own header: the members keep null and 0, so Next returns false at
  // once.
  if (total < kSequenceHeader) return;
  m_events = bytes + kSequenceHeader;
  m_size = total - kSequenceHeader;
}

bool TempoEvents::Next(TempoEvent* event) noexcept {
  // m_offset stays at or below m_size, so this unsigned subtraction cannot wrap.
  while (m_size - m_offset >= kEventHeader) {
    const uint8_t* at = m_events + m_offset;
    // The atom follows the event's 8-byte time stamp and begins with its size.
    const uint64_t body_size = Read<uint32_t>(at + sizeof(int64_t));
    const uint64_t room = m_size - m_offset - kEventHeader;
    if (body_size > room) {
      m_offset = m_size;  // the event runs past the sequence: so would every later one
      return false;
    }
    // Step past the event before looking into it, so that the next call resumes behind it whether
    // or not it has a tempo.
    m_offset += kEventHeader + Padded(body_size);
    // The last event may lack its padding: with 28 bytes left and a 12-byte body, the step is 16 +
    // 16 = 32.
    if (m_offset > m_size) m_offset = m_size;
    double bpm = 0.0;
    if (TempoOf(at + sizeof(int64_t), body_size, &bpm)) {
      *event = {Read<int64_t>(at), bpm};
      return true;
    }
  }
  m_offset = m_size;
  return false;
}

// The beats per minute of a time:Position object of `size` bytes of body that carries them.
bool TempoEvents::TempoOf(const uint8_t* atom, uint64_t size, double* bpm) const noexcept {
  const auto type = Read<uint32_t>(atom + sizeof(uint32_t));
  if (type != m_uris.atom_object && type != m_uris.atom_blank) return false;
  if (size < kObjectBody) return false;
  const uint8_t* body = atom + kAtomHeader;
  if (Read<uint32_t>(body + sizeof(uint32_t)) != m_uris.time_position) return false;
  // For one float property the body is 8 + 16 + 4 = 28 bytes: at offset 8, 20 remain, enough for
  // the header and the 4-byte value.
  for (uint64_t offset = kObjectBody; size - offset >= kPropertyHeader;) {
    const uint8_t* property = body + offset;
    const uint64_t value_size = Read<uint32_t>(property + 2 * sizeof(uint32_t));
    const uint32_t value_type = Read<uint32_t>(property + 3 * sizeof(uint32_t));
    if (value_size > size - offset - kPropertyHeader) return false;
    const uint8_t* value = property + kPropertyHeader;
    if (Read<uint32_t>(property) == m_uris.time_bpm) {
      if (value_type == m_uris.atom_float && value_size >= sizeof(float)) {
        *bpm = Read<float>(value);
      } else if (value_type == m_uris.atom_double && value_size >= sizeof(double)) {
        *bpm = Read<double>(value);
      } else if (value_type == m_uris.atom_int && value_size >= sizeof(int32_t)) {
        *bpm = Read<int32_t>(value);
      } else if (value_type == m_uris.atom_long && value_size >= sizeof(int64_t)) {
        *bpm = static_cast<double>(Read<int64_t>(value));
      } else {
        // A tempo of another type, or too short for its type, ends the search; later properties
        // are not tried.
        return false;
      }
      return true;
    }
    offset += kPropertyHeader + Padded(value_size);
    // Only missing padding leads here, so no property can follow; going on would wrap size -
    // offset.
    if (offset > size) return false;
  }
  return false;
}

}  // namespace quillmoor::lv2
