// Text and shapes as error messages show them.
#pragma once

#include <string>
#include <string_view>

#include <mlx/array.h>

namespace qv::avatar {

// `text` with its control characters written as JSON escapes ("\u0000")
// and its backslashes doubled ("\\"): a message never ends at a NUL byte of
// the value it shows, a value that differs from an expected one only in such
// characters does not read as the expected one, and the six characters
// "\u0000" in a value do not read as the escape of a NUL.
inline std::string shownText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// An array's shape as "[1536, 256, 1]".
inline std::string formatShape(const mlx::core::Shape& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace qv::avatar
