// Nesting depth of a JSON text, measured before it is parsed: copying or
// printing a parsed value recurses once per level, so texts nested deeper
// than any real manifest or request header are refused up front.
#pragma once

#include <string_view>

namespace qv::avatar {

// Deepest nesting of arrays and objects, looking past strings; stops counting
// once `limit` is exceeded.
inline int jsonNestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace qv::avatar
