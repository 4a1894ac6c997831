/*
 * Checks that a patch exactly fills a box inside a packed rows × cols × channels frame, and copies
 * the patch in row by row. check_patch_fits returns a readable reason instead of throwing.
 * paste_patch does no bounds checks of its own, so the check must pass first.
 */
#include "patch_paste.hpp"

#include <cstring>

namespace qv::archive {

namespace {
std::string box_text(const Box& b) {
  return "(" + std::to_string(b.x1) + ", " + std::to_string(b.y1) + ", " + std::to_string(b.x2) + ", " +
         std::to_string(b.y2) + ")";
}
}  // namespace

std::string check_patch_fits(const Box& box, const Shape3& frame, const Shape3& patch) {
  // Equal corners are allowed, so an empty box passes as long as it lies inside the frame.
  if (box.x1 < 0 || box.y1 < 0 || box.x1 > box.x2 || box.y1 > box.y2 || box.x2 > frame.cols || box.y2 > frame.rows)
    return "crop_bbox " + box_text(box) + " does not lie inside the base frame of " + std::to_string(frame.cols) +
           "x" + std::to_string(frame.rows) + " pixels";
  const int64_t rows = box.y2 - box.y1;
  const int64_t cols = box.x2 - box.x1;
  // Example: box (1, 1, 3, 4) needs a patch of 3 rows, 2 columns and the frame's channel count.
  if (patch.rows != rows || patch.cols != cols || patch.channels != frame.channels)
    return "patch of shape (" + std::to_string(patch.rows) + ", " + std::to_string(patch.cols) + ", " +
           std::to_string(patch.channels) + ") does not fill crop_bbox " + box_text(box) + " (" +
           std::to_string(rows) + " rows by " + std::to_string(cols) + " columns, " + std::to_string(frame.channels) +
           " channels)";
  return {};
}

void paste_patch(uint8_t* frame, const Shape3& frame_shape, const uint8_t* patch, const Box& box) {
  const auto ch = static_cast<size_t>(frame_shape.channels);
  const size_t frame_stride = static_cast<size_t>(frame_shape.cols) * ch;
  // An empty box has zero bytes per row; returning early skips the loop.
  const size_t row_bytes = static_cast<size_t>(box.x2 - box.x1) * ch;
  if (row_bytes == 0) return;
  for (int64_t r = box.y1; r < box.y2; ++r) {
    // The frame row starts at r × cols × channels plus x1 × channels. Patch rows are packed back
    // to back, each row_bytes long.
    std::memcpy(frame + static_cast<size_t>(r) * frame_stride + static_cast<size_t>(box.x1) * ch,
                patch + static_cast<size_t>(r - box.y1) * row_bytes, row_bytes);
  }
}

}  // namespace qv::archive
