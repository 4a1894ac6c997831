// Reading a clip from start to end: all frames at once, or one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "video_decoder.hpp"

namespace qv::decode {

// Every frame of a clip, decoded and converted to BGR.
struct DecodedClip {
  int width = 0;   // as the stream's codec parameters declare it
  int height = 0;
  std::vector<BgrFramePtr> frames;  // in the decoder's output order
};

// Decoding a whole clip into memory is bounded: the frames it would hold
// (frame count x width x height x 3 bytes) must stay within a limit, checked
// against what the container declares before anything is decoded and again
// as the frames arrive. The limit is a setting: QUORVALE_MAX_CLIP_BYTES in
// the environment (a whole number of bytes, read at each decode), else
// kDefaultMaxClipBytes. Clips read frame by frame are not bounded by it.
inline constexpr const char* kMaxClipBytesEnv = "QUORVALE_MAX_CLIP_BYTES";
inline constexpr int64_t kDefaultMaxClipBytes = int64_t{4} << 30;  // 4 GiB

// The configured limit (ErrorKind::InvalidData for a malformed setting).
int64_t configured_max_clip_bytes();

// Errors: those of the decoder, and ErrorKind::TooLarge over the limit.
DecodedClip decode_all(std::shared_ptr<ClipInput> input);
DecodedClip decode_all(std::shared_ptr<ClipInput> input, int64_t max_bytes);

// A forward-only stream of BGR frames over one input.
class FrameStream {
 public:
  explicit FrameStream(std::shared_ptr<ClipInput> input);
  // The next frame as a new buffer, or nullptr at the end of the clip.
  std::unique_ptr<BgrFrame> next();
  int width() const { return decoder_.width(); }
  int height() const { return decoder_.height(); }

 private:
  VideoDecoder decoder_;
  FrameConverter converter_;
};

}  // namespace qv::decode
