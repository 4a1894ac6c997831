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

DecodedClip decode_all(std::shared_ptr<ClipInput> input);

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
