// How the front ends write numbers and strings: the command's help and messages, the LV2
// descriptions, the web package's descriptions and the Windows guide all write a number the
// same way. Header only, so that programs built apart from the rest (the Windows guide) use it
// too.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace quillmoor {

// The shortest decimal that reads back as the same double, in plain notation or with an
// exponent, whichever is shorter (plain on a tie): "0", "0.25", "120", "3600", "1e+06",
// "1.5e-07". The exponent has a sign and at least two digits. This is std::to_chars's
// shortest form, written out here because not every standard library the front ends are built
// with has the floating-point to_chars. Not finite: "nan", "inf", "-inf".
inline std::string NumberText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const std::string sign = std::signbit(value) ? "-" : "";
  if (value == 0.0) return sign + "0";
  // The fewest significant digits that read back as the value.
  char scientific[40];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(scientific, sizeof scientific, "%.*e", digits - 1, std::fabs(value));
    if (std::strtod(scientific, nullptr) == std::fabs(value)) break;
  }
  // "d.ddde+XX": its digits and its exponent.
  const char* e = std::strchr(scientific, 'e');
  std::string digits;
  for (const char* c = scientific; c < e; ++c) {
    if (*c != '.') digits += *c;
  }
  const int exponent = std::atoi(e + 1);
  const auto count = static_cast<int>(digits.size());
  std::string plain;
  if (exponent < 0) {
    plain = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else if (exponent + 1 >= count) {
    // A whole number: all of its digits, exactly (as to_chars writes it), as many as the
    // shortest digits padded with zeros.
    char whole[320];
    std::snprintf(whole, sizeof whole, "%.0f", std::fabs(value));
    plain = whole;
  } else {
    plain = digits.substr(0, static_cast<size_t>(exponent + 1)) + "." +
            digits.substr(static_cast<size_t>(exponent + 1));
  }
  return sign + (std::strlen(scientific) < plain.size() ? std::string(scientific) : plain);
}

// A string in double quotes, with backslashes before quotes and backslashes and new lines as
// \n: a string of Turtle, JSON and JavaScript alike.
inline std::string QuotedText(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

}  // namespace quillmoor
