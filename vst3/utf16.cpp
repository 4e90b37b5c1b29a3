// The interface's texts are UTF-16, the code's UTF-8.
#include "vst3/abi.h"

namespace quillmoor::vst3 {

// Converts text between UTF-8 and zero-ended UTF-16, one code point at a time. CopyUtf16 fills a
// caller's buffer of `size` units, cutting what does not fit; FromUtf16 reads up to a zero or
// `size` units, whichever comes first, and gives an empty string for null.
void CopyUtf16(int16_t* out, size_t size, std::string_view text) {
  if (out == nullptr || size == 0) return;
  size_t n = 0;
  // One unit stays free for the closing zero.
  for (size_t i = 0; i < text.size() && n + 1 < size;) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t code = c;
    size_t length = 1;
    if (c >= 0xF0 && i + 3 < text.size()) {
      code = (c & 0x07u) << 18 | (text[i + 1] & 0x3Fu) << 12 | (text[i + 2] & 0x3Fu) << 6 |
             (text[i + 3] & 0x3Fu);
      length = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      code = (c & 0x0Fu) << 12 | (text[i + 1] & 0x3Fu) << 6 | (text[i + 2] & 0x3Fu);
      length = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      code = (c & 0x1Fu) << 6 | (text[i + 1] & 0x3Fu);
      length = 2;
    } else if (c >= 0x80) {
      code = 0xFFFD;  // not UTF-8
    }
    if (code >= 0x10000) {
      // A pair needs two units besides the zero; stopping here keeps half a pair out of the
      // buffer.
      if (n + 2 >= size) break;
      code -= 0x10000;
      // U+1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
      out[n++] = static_cast<int16_t>(0xD800 + (code >> 10));
      out[n++] = static_cast<int16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out[n++] = static_cast<int16_t>(code);
    }
    i += length;
  }
  out[n] = 0;
}

std::string FromUtf16(const int16_t* text, size_t size) {
  std::string out;
  if (text == nullptr) return out;
  for (size_t i = 0; i < size && text[i] != 0; ++i) {
    // Through uint16_t, since units from 0x8000 up are negative as int16_t and would sign-extend.
    uint32_t code = static_cast<uint16_t>(text[i]);
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < size) {
      const auto low = static_cast<uint16_t>(text[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        // The low half is used up with the high one.
        ++i;
      }
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      // U+20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

}  // namespace quillmoor::vst3
