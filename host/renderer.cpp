/*
 * Drives one module instance block by block. Create sorts the module's pins into a sound input,
 * two outputs, controls and lists, and derives their starting values from the default texts.
 * Setters and scheduled changes only alter stored state, which RenderBlock hands to the instance
 * just before it processes the next block. Arrays such as m_values and m_lists_seen are indexed by
 * pin index, and m_position, the count of frames rendered, decides when scheduled changes fall
 * due. Render cuts longer stretches into blocks and pads the input with silence.
 */
#include "host/renderer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "effect/pin_table.h"

namespace quillmoor::host {

namespace {

bool IsAudio(const PinInfo& pin) {
  return pin.data_type == static_cast<int32_t>(PinDataType::kAudio);
}
bool IsList(const PinInfo& pin) {
  return pin.data_type == static_cast<int32_t>(PinDataType::kList);
}
bool IsInput(const PinInfo& pin) {
  return pin.io_direction == static_cast<int32_t>(PinDirection::kIn);
}

// Accepts the text only if all of it is one finite number. Empty text is refused first because
// strtod would leave the end pointer on the terminator, which looks like success. "12ms" fails as
// parsing stops at the "m", an overflowing number fails through errno, and "inf" or "nan" fails
// the finite test.
bool ParseNumber(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtod(text.c_str(), &end);
  return errno == 0 && end != nullptr && *end == '\0' && std::isfinite(*value);
}

}  // namespace

float SampleFromHostValue(float host_value) {
  return static_cast<float>(static_cast<double>(host_value) / kHostUnitsPerSample);
}

double HostUnitsFromSample(float sample) {
  return static_cast<double>(sample) * kHostUnitsPerSample;
}

std::unique_ptr<Renderer> Renderer::Create(const ModuleExports& exports, const Setup& setup) {
  std::unique_ptr<Renderer> r(new Renderer);
  r->m_setup = setup;
  r->m_tempo = setup.tempo;
  r->m_instance = std::make_unique<Instance>(exports, 0, 1, true, setup.log);
  Instance& instance = *r->m_instance;
  if (!instance.Valid()) {
    throw Error("the module library refused to create an instance (makeModule returned null)");
  }
  instance.SetSampleRate(static_cast<float>(setup.sample_rate));
  instance.SetBlockSize(setup.block_size);
  instance.ListPins();
  instance.PreparePins(setup.block_size);

  const auto& pins = instance.Pins();
  // Sized by the number of pins but indexed by pin.index, so the indices must lie below that
  // count. Pins without a parsed default stay at 0.
  r->m_defaults.assign(pins.size(), 0.0f);
  for (const PinInfo& pin : pins) {
    const auto i = static_cast<size_t>(pin.index);
    if (IsAudio(pin) && !IsInput(pin)) {
      // The first audio output listed becomes left and the second right; further ones are ignored.
      if (r->m_left_pin < 0) {
        r->m_left_pin = pin.index;
      } else if (r->m_right_pin < 0) {
        r->m_right_pin = pin.index;
      }
      continue;
    }
    if (!IsInput(pin) || !(IsAudio(pin) || IsList(pin))) continue;
    // The first audio input carries the sound, so its default text is never parsed. Later audio
    // inputs become controls.
    if (IsAudio(pin) && r->m_input_pin < 0) {
      r->m_input_pin = pin.index;
      continue;
    }
    double value = 0.0;
    if (!ParseNumber(pin.default_text, &value)) {
      throw Error("pin " + std::to_string(pin.index) + " \"" + pin.label +
                  "\" has a default text \"" + pin.default_text + "\" that is not a number");
    }
    // A control's default text is in host units and is scaled, so "25" becomes 2.5. A list's is an
    // item index and is not: "3" stays 3.
    if (IsAudio(pin)) {
      r->m_controls.push_back(pin.index);
      r->m_defaults[i] = SampleFromHostValue(static_cast<float>(value));
    } else {
      r->m_lists.push_back(pin.index);
      r->m_defaults[i] = static_cast<float>(static_cast<int16_t>(value));
    }
  }
  // Testing the right pin covers the left too, since right is assigned only once left is taken.
  if (r->m_input_pin < 0 || r->m_right_pin < 0) {
    throw Error("the module has no audio input and two audio outputs to render through");
  }
  r->m_values = r->m_defaults;
  // The lists get their default items before Open, so the module opens with them in place.
  for (int32_t pin : r->m_lists) {
    instance.SetList(pin, static_cast<int16_t>(r->m_values[static_cast<size_t>(pin)]));
  }
  r->m_delay_time_pin = r->FindPin(kPinTable[kDelayTime].label);
  r->m_time_mode_pin = r->FindPin(kPinTable[kTimeMode].label);
  r->m_lists_seen.assign(pins.size(), 0);
  for (int32_t pin : r->m_lists) r->m_lists_seen[static_cast<size_t>(pin)] = instance.List(pin);
  instance.Open();
  return r;
}

// Labels must match exactly, and the first match wins. The -1 for no match must not be used as an
// index; passed to Set or DefaultValue, it makes at() throw.
int32_t Renderer::FindPin(std::string_view label) const {
  for (const PinInfo& pin : Pins()) {
    if (pin.label == label) return pin.index;
  }
  return -1;
}

float Renderer::DefaultValue(int32_t pin) const {
  return m_defaults.at(static_cast<size_t>(pin));
}

void Renderer::Set(int32_t pin, float value) {
  m_values.at(static_cast<size_t>(pin)) = value;
}

// Searches only the changes not yet applied, so the applied ones before m_next_change stay
// untouched. upper_bound puts a change after those with the same frame, so of two settings for one
// pin at one frame the later scheduled wins. A frame already passed takes effect at the next
// block.
void Renderer::Schedule(const Change& change) {
  const auto at =
      std::upper_bound(m_changes.begin() + static_cast<ptrdiff_t>(m_next_change), m_changes.end(),
                       change, [](const Change& a, const Change& b) { return a.frame < b.frame; });
  m_changes.insert(at, change);
}

void Renderer::ScheduleSet(int64_t frame, int32_t pin, float value) {
  Schedule({frame, pin, value});
}

void Renderer::ScheduleTempo(int64_t frame, double bpm) {
  Schedule({frame, kTempoChange, bpm});
}

void Renderer::ScheduleNote(int64_t frame, int32_t item) {
  Schedule({frame, kNoteChange, static_cast<double>(item)});
}

// m_position is the first frame of the block about to run, so changes land on block starts. With
// blocks of 256, a change at frame 300 waits for the block at 512.
void Renderer::ApplyDueChanges() {
  while (m_next_change < m_changes.size() && m_changes[m_next_change].frame <= m_position) {
    const Change& change = m_changes[m_next_change++];
    if (change.pin == kTempoChange) {
      m_tempo = change.value;
    } else if (change.pin == kNoteChange) {
      m_note = static_cast<int32_t>(change.value);
    } else {
      Set(change.pin, static_cast<float>(change.value));
    }
  }
}

void Renderer::RenderBlock(const float* input, int32_t count, float* left, float* right) {
  Instance& instance = *m_instance;
  ApplyDueChanges();
  if (m_position == 0) {
    // Settings made before the first block are where the patch starts, not changes.
    for (int32_t pin : m_lists) {
      m_lists_seen[static_cast<size_t>(pin)] =
          static_cast<int16_t>(m_values[static_cast<size_t>(pin)]);
    }
  }
  instance.SetTempo(m_tempo);

  float* in = instance.Buffer(m_input_pin);
  if (input != nullptr) {
    std::memcpy(in, input, sizeof(float) * static_cast<size_t>(count));
  } else {
    std::fill(in, in + count, 0.0f);
  }
  // The module reads a control at the block's first sample only, and writes a clamped value
  // back into one of them, so every control buffer is filled again for every block.
  const int32_t time_mode =
      m_time_mode_pin < 0 ? -1
                          : static_cast<int32_t>(m_values[static_cast<size_t>(m_time_mode_pin)]);
  for (int32_t pin : m_controls) {
    float* buffer = instance.Buffer(pin);
    float value = m_values[static_cast<size_t>(pin)];
    // The conversion works on a local copy, so m_values keeps the delay time that was set. With no
    // such pin the index is -1 and no control matches.
    if (pin == m_delay_time_pin) value = DelayTimeSample(value, time_mode, m_note);
    std::fill(buffer, buffer + count, value);
  }
  bool list_changed = false;
  // Writes all list items first and only notes whether one differs from the last block. Events
  // wait for the second loop, so the module never gets one while another list still holds its old
  // item.
  for (int32_t pin : m_lists) {
    const auto item = static_cast<int16_t>(m_values[static_cast<size_t>(pin)]);
    instance.SetList(pin, item);
    list_changed = list_changed || item != m_lists_seen[static_cast<size_t>(pin)];
  }
  if (list_changed) {
    // As a host does: the new setting is in the pin's variable before its status event comes.
    instance.WritePinVariables();
    for (int32_t pin : m_lists) {
      const int16_t item = instance.List(pin);
      if (item == m_lists_seen[static_cast<size_t>(pin)]) continue;
      // Recorded as seen so that the same setting sends no second event in the next block.
      m_lists_seen[static_cast<size_t>(pin)] = item;
      instance.SendPinStatus(pin, kSettingChangedStatus);
    }
  }

  instance.Process(0, count);
  std::memcpy(left, instance.Buffer(m_left_pin), sizeof(float) * static_cast<size_t>(count));
  std::memcpy(right, instance.Buffer(m_right_pin), sizeof(float) * static_cast<size_t>(count));
  // Advanced only after processing, because the due changes and the first-block test above need
  // the block's starting frame.
  m_position += count;
}

void Renderer::Render(const float* input, int64_t input_frames, int64_t frames, float* left,
                      float* right) {
  std::vector<float> block(static_cast<size_t>(m_setup.block_size));
  for (int64_t done = 0; done < frames;) {
    // The last block may be shorter: 600 frames at a block size of 256 run as 256, 256 and 88.
    const auto count = static_cast<int32_t>(std::min<int64_t>(m_setup.block_size, frames - done));
    const float* source = nullptr;
    // A block that straddles the end of the input is filled up with zeros. With 300 input samples
    // and blocks of 256, the second block holds 44 samples and 212 zeros; blocks after that pass
    // null, which RenderBlock takes as silence.
    if (input != nullptr && done < input_frames) {
      const int64_t available = std::min<int64_t>(count, input_frames - done);
      std::copy(input + done, input + done + available, block.begin());
      std::fill(block.begin() + available, block.begin() + count, 0.0f);
      source = block.data();
    }
    RenderBlock(source, count, left + done, right + done);
    done += count;
  }
}

}  // namespace quillmoor::host
