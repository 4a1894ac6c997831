// Text taken from a model file as error messages show it.
#pragma once

#include <string>
#include <string_view>

namespace qv::avatar {

// `text` with its control characters written as JSON escapes ("\u0000"):
// a message never ends at a NUL byte of the value it shows, and a value that
// differs from an expected one only in such characters does not read as
// the expected one.
inline std::string shownText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qv::avatar
