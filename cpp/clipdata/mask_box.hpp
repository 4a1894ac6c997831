// Union box of the non-zero pixels of a face mask. Plain C++ over the
// imaging core.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "imaging/imaging.hpp"

namespace qv::clipdata {

// Union box of the pixels of a uint8 image that have a channel above 0:
// rows [y0, y1) and columns [x0, x1); false when there is none.
inline bool nonzero_box(const imaging::ImageView& m, int64_t& x0, int64_t& y0, int64_t& x1, int64_t& y1) {
  int64_t minx = INT64_MAX, maxx = -1, miny = INT64_MAX, maxy = -1;
  const int row_len = m.width * m.channels;
  for (int y = 0; y < m.height; ++y) {
    const uint8_t* r = m.row(y);
    int first = -1, last = -1;
    for (int i = 0; i < row_len; ++i)
      if (r[i]) {
        first = i;
        break;
      }
    if (first < 0) continue;
    for (int i = row_len - 1; i >= first; --i)
      if (r[i]) {
        last = i;
        break;
      }
    minx = std::min<int64_t>(minx, first / m.channels);
    maxx = std::max<int64_t>(maxx, last / m.channels);
    if (miny == INT64_MAX) miny = y;
    maxy = y;
  }
  if (maxy < 0) return false;
  x0 = minx;
  x1 = maxx + 1;
  y0 = miny;
  y1 = maxy + 1;
  return true;
}

// The same for a JPEG-encoded mask, decoded to BGR first (throws
// imaging::Error for data that is not a decodable JPEG).
inline bool jpeg_nonzero_box(const uint8_t* data, size_t size, int64_t& x0, int64_t& y0, int64_t& x1,
                             int64_t& y1) {
  imaging::Image mask = imaging::decode_jpeg(data, size, imaging::PixelFormat::kBGR);
  return nonzero_box(mask.view(), x0, y0, x1, y1);
}

}  // namespace qv::clipdata
