// FrameConverter: turns a decoded video [1, 3, T, H, W] with values in
// [-1, 1] into 8-bit packed RGB images (RGBImage), from a chosen start frame.
#pragma once

#include <cstdint>
#include <vector>

#include "avatar/module.hpp"
#include "avatar/rgb_image.hpp"

namespace qv::avatar {

struct FrameConverter {
  // One image per frame startFrame … T − 1 (none when startFrame >= T).
  // Pixel byte = clip((v + 1) × 127.5, 0, 255) with the fraction dropped; a
  // NaN value gives 0. With the environment variable TW_PROFILE_RENDER set
  // (any value, read at every call) a timing line is printed on standard
  // output. A video of another shape, or a negative startFrame, throws
  // PreconditionError.
  static std::vector<RGBImage> videoToImages(const mx::array& video, int64_t startFrame);
};

}  // namespace qv::avatar
