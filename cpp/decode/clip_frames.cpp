/*
 * Decodes a whole clip into memory under a byte limit, or streams it one BGR frame at a time. A
 * caller can pass the limit; otherwise configured_max_clip_bytes parses it strictly from the
 * environment. decode_all checks the limit twice: first against the frame count the container
 * declares, then against each frame's bytes as frames arrive. A false declaration therefore still
 * stops at the limit. FrameStream pairs a decoder with a converter and hands out each frame in a
 * new buffer.
 */
#include "clip_frames.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qv::decode {

namespace {

std::string clip_name(const ClipInput& in) { return in.name().empty() ? "<memory>" : "'" + in.name() + "'"; }

std::string limit_text(int64_t max_bytes) {
  return std::to_string(max_bytes) + " bytes that " + kMaxClipBytesEnv + " allows";
}

}  // namespace

int64_t configured_max_clip_bytes() {
  const char* env = std::getenv(kMaxClipBytesEnv);
  if (!env || !*env) return kDefaultMaxClipBytes;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(env, &end, 10);
  // Checking isdigit on the first character refuses a leading sign or space that strtoll would
  // accept, such as "+5" or " 5". errno is cleared first so that an ERANGE from an oversized
  // number is seen.
  if (errno != 0 || end == env || *end != '\0' || v <= 0 || !std::isdigit(static_cast<unsigned char>(env[0])))
    throw Error(ErrorKind::InvalidData,
                std::string(kMaxClipBytesEnv) + " must be a positive whole number of bytes, not '" + env + "'");
  return v;
}

DecodedClip decode_all(std::shared_ptr<ClipInput> input) {
  return decode_all(std::move(input), configured_max_clip_bytes());
}

DecodedClip decode_all(std::shared_ptr<ClipInput> input, int64_t max_bytes) {
  // The name is taken before the input is moved into the decoder.
  const std::string name = clip_name(*input);
  VideoDecoder decoder(std::move(input));
  FrameConverter converter;
  DecodedClip clip;
  clip.width = decoder.width();
  clip.height = decoder.height();

  // What the container declares, before any frame is decoded.
  const int64_t frame_bytes = int64_t{clip.width} * int64_t{clip.height} * 3;
  // Dividing the limit, rather than multiplying the count, cannot overflow. A 96x64 frame is 18432
  // bytes, and 4 GiB / 18432 is 233016, so a declared 233017 frames is refused. A zero-sized frame
  // skips this check.
  if (auto declared = decoder.declared_frames(); declared && frame_bytes > 0 && *declared > max_bytes / frame_bytes) {
    // The product is formed in double only for the message, since the declared count may be too
    // large for an int64 product.
    const double total = static_cast<double>(*declared) * static_cast<double>(frame_bytes);
    char size[32];
    std::snprintf(size, sizeof size, "%.0f", total);
    throw Error(ErrorKind::TooLarge, "Clip " + name + " would decode to " + std::to_string(*declared) +
                                         " frames of " + std::to_string(clip.width) + "x" +
                                         std::to_string(clip.height) + " (" + size + " bytes), more than the " +
                                         limit_text(max_bytes) + "; read it frame by frame instead");
  }

  // What actually arrives: the declaration is outside input and may lie.
  decoder.rewind();
  int64_t held = 0;
  while (const AVFrame* f = decoder.next()) {
    const int64_t bytes = int64_t{f->width} * int64_t{f->height} * 3;
    // Comparing with the room left, rather than with held + bytes, keeps the sum from overflowing.
    // Each frame's own width and height count, not the declared ones.
    if (bytes > max_bytes - held)
      throw Error(ErrorKind::TooLarge, "Clip " + name + " decodes to more than the " + limit_text(max_bytes) +
                                           " (stopped after " + std::to_string(clip.frames.size()) +
                                           " frames); read it frame by frame instead");
    held += bytes;
    clip.frames.push_back(converter.convert(f));
  }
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
