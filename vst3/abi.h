// The VST3 binary interface as the C descriptions of its interfaces give it, and the few helpers
// the glue needs around them: the plugin's class id, UTF-16 texts, and the interface objects.
//
// An interface pointer that the host holds points at an Interface: its first word is the
// address of the interface's table of entries (its first three entries those of FUnknown), its
// second the object that implements it. Every entry receives that pointer as `self`.
#pragma once

#include <travesty/audio_processor.h>
#include <travesty/base.h>
#include <travesty/bstream.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/factory.h>
#include <travesty/unit.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmoor::vst3 {

// The interface's results as the type its entries return. On Windows they are COM's codes,
// which are written above INT32_MAX; elsewhere small numbers.
inline constexpr v3_result kOk = V3_OK;
inline constexpr v3_result kFalse = V3_FALSE;
inline constexpr v3_result kInvalidArgument = static_cast<v3_result>(V3_INVALID_ARG);
inline constexpr v3_result kNotImplemented = static_cast<v3_result>(V3_NOT_IMPLEMENTED);
inline constexpr v3_result kNoInterface = static_cast<v3_result>(V3_NO_INTERFACE);
inline constexpr v3_result kOutOfMemory = static_cast<v3_result>(V3_NOMEM);

// The plugin's one class: the processor and its edit controller in one object.
inline constexpr v3_tuid kClassId = V3_ID(0x41C19903, 0x740946D8, 0x97E982E7, 0x58F14D17);

inline constexpr char kPluginName[] = "Quillmoor";
inline constexpr char kVendor[] = "The Quillmoor developers";
inline constexpr char kUrl[] = "https://quillmoor.example.org";
inline constexpr char kEmail[] = "contact@quillmoor.example.org";
inline constexpr char kCategory[] = "Audio Module Class";
inline constexpr char kSubCategories[] = "Fx|Delay";
// The version of the interfaces the plugin is written to.
inline constexpr char kSdkVersion[] = "VST 3.7.7";

// An interface of an object, as the host sees it.
template <class Owner>
struct Interface {
  const void* entries;
  Owner* owner;
};

template <class Owner>
Owner* OwnerOf(void* self) {
  return static_cast<Interface<Owner>*>(self)->owner;
}

// UTF-8 into a UTF-16 field of `size` units, cut to fit and always terminated.
void CopyUtf16(int16_t* out, size_t size, std::string_view text);
template <size_t N>
void CopyUtf16(int16_t (&out)[N], std::string_view text) {
  CopyUtf16(out, N, text);
}
// A terminated UTF-16 text, at most `size` units read, as UTF-8; null gives "".
std::string FromUtf16(const int16_t* text, size_t size);
// UTF-8 into a terminated char field, cut to fit.
template <size_t N>
void CopyText(char (&out)[N], std::string_view text) {
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  for (size_t i = 0; i < n; ++i) out[i] = text[i];
  out[n] = '\0';
}

}  // namespace quillmoor::vst3
