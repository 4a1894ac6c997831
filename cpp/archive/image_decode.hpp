// Decoding of archive entries in formats other than JPEG (WebP, PNG, ...).
#pragma once

#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

namespace qv::archive {

// Decodes an encoded image into a 3-channel 8-bit BGR matrix (continuous).
// Returns an empty matrix when the bytes do not decode.
cv::Mat decode_bgr(const uint8_t* data, size_t size);

}  // namespace qv::archive
