// Pasting a mouth patch into a copy of its base frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::archive {

// Box in frame pixels: columns x1..x2-1, rows y1..y2-1.
struct Box {
  int64_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

struct Shape3 {
  int64_t rows = 0, cols = 0, channels = 0;
};

// Empty when `patch` exactly fills `box` inside a frame of shape `frame`
// (same channel count); otherwise the reason it does not.
std::string check_patch_fits(const Box& box, const Shape3& frame, const Shape3& patch);

// Copies the packed `patch` into the packed `frame` at `box`. The caller has
// checked the shapes with check_patch_fits.
void paste_patch(uint8_t* frame, const Shape3& frame_shape, const uint8_t* patch, const Box& box);

}  // namespace qv::archive
