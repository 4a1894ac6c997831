#include "clip_frames.hpp"

namespace qv::decode {

DecodedClip decode_all(std::shared_ptr<ClipInput> input) {
  VideoDecoder decoder(std::move(input));
  FrameConverter converter;
  DecodedClip clip;
  clip.width = decoder.width();
  clip.height = decoder.height();
  decoder.rewind();
  while (const AVFrame* f = decoder.next()) clip.frames.push_back(converter.convert(f));
  return clip;
}

FrameStream::FrameStream(std::shared_ptr<ClipInput> input) : decoder_(std::move(input)) { decoder_.rewind(); }

std::unique_ptr<BgrFrame> FrameStream::next() {
  const AVFrame* f = decoder_.next();
  if (!f) return nullptr;
  auto out = std::make_unique<BgrFrame>(f->width, f->height);
  converter_.convert(f, out->data.get());
  return out;
}

}  // namespace qv::decode
