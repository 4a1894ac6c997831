// The decoding layer shared by every clip reader: a demuxer over a ClipInput,
// a decoder for its first video stream (FFmpeg's frame and slice threading;
// a lone decoder takes FFmpeg's automatic thread count, decoders open at the
// same time share the cores) and conversion of decoded pictures to packed BGR.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "clip_input.hpp"

namespace qv::decode {

// A packed 8-bit B, G, R picture, rows without padding.
struct BgrFrame {
  // libswscale's vector code may write up to a block of pixels past the end
  // of the last row (widths that are not a multiple of 16 in 4:2:0, for
  // instance); every frame buffer keeps this much room behind its pixels.
  static constexpr size_t kTailPadding = 256;

  int width = 0;
  int height = 0;
  // The pixels. A frame made by a FrameArena does not own them: they belong
  // to the arena's mapping, which the frame keeps alive, and `data` is let go
  // of (not freed) when the frame is destroyed; its pointer must not be moved
  // out of such a frame.
  std::unique_ptr<uint8_t[]> data;

  BgrFrame(int w, int h);
  BgrFrame(int w, int h, uint8_t* pixels, std::shared_ptr<const void> owner);
  ~BgrFrame();
  BgrFrame(BgrFrame&&) = default;
  BgrFrame& operator=(BgrFrame&&) = delete;
  size_t bytes() const { return static_cast<size_t>(width) * static_cast<size_t>(height) * 3; }

 private:
  std::shared_ptr<const void> owner_;
};
using BgrFramePtr = std::shared_ptr<BgrFrame>;

// Room for up to `capacity` frames of one size in one anonymous mapping,
// reserved at once. Filling a frame cache from here spares a fresh
// multi-megabyte allocation per frame, and a helper thread backs the next
// few frames with memory ahead of use, so that the page faults and the
// kernel's zeroing of new memory run beside the decoder instead of inside the
// conversion. Frames keep the mapping alive; it is unmapped when the arena
// and all of its frames are gone. One user allocates at a time.
class FrameArena {
 public:
  FrameArena(int width, int height, int64_t capacity);
  ~FrameArena();
  FrameArena(const FrameArena&) = delete;
  FrameArena& operator=(const FrameArena&) = delete;

  // A frame of the arena's size, or nullptr when the size differs or the
  // arena is full (the caller then allocates the frame on its own).
  BgrFramePtr allocate(int width, int height);

 private:
  struct Mapping;
  void back_ahead();

  std::shared_ptr<Mapping> mapping_;
  int width_ = 0;
  int height_ = 0;
  size_t stride_ = 0;
  int64_t capacity_ = 0;
  int64_t ahead_ = 0;  // frames to back ahead of the next allocation

  std::mutex lock_;
  std::condition_variable wake_;
  int64_t used_ = 0;  // guarded by lock_
  bool stop_ = false;
  std::thread helper_;
};

// Converts decoded pictures to BGR24 with the same settings for every reader
// (no scaling, libswscale's default colour handling, bicubic chroma). Large
// pictures are converted in horizontal slices on several threads (libswscale's
// own slice threading), which gives the same bytes as one thread does.
class FrameConverter {
 public:
  // `threads`: slice threads for large pictures; 0 picks a share of the
  // cores that shrinks as more decoders are open (see VideoDecoder).
  explicit FrameConverter(int threads = 0) : threads_(threads) {}
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  // Writes frame `f` as height x width x 3 bytes to `dst`, which must have
  // BgrFrame::kTailPadding writable bytes after those.
  void convert(const AVFrame* f, uint8_t* dst);
  BgrFramePtr convert(const AVFrame* f);
  // As convert(f), into a frame of `arena` when it has room for one.
  BgrFramePtr convert(const AVFrame* f, FrameArena& arena);

  // Pictures of fewer pixels than this are converted on one thread: the
  // hand-over to the slice threads would cost more than it saves.
  static constexpr int64_t kThreadedMinPixels = 320 * 240;

 private:
  static constexpr int kBlockPixels = 16;
  // The width to convert `f` at (see video_decoder.cpp).
  static int block_width(const AVFrame* f);
  // `f`, or a copy of it in planes with room to be read at its block width.
  const AVFrame* with_room(const AVFrame* f);
  void prepare(const AVFrame* f);

  int threads_ = 0;
  SwsContext* sws_ = nullptr;
  // What sws_ was made for.
  int width_ = 0;
  int height_ = 0;
  int format_ = -1;
  int sws_threads_ = 0;
  AVFrame* dst_ = nullptr;  // the destination buffer as a picture (threaded path)
  AVFrame* padded_ = nullptr;  // see with_room()
};

class VideoDecoder {
 public:
  // Opens the input and the decoder of its first video stream.
  explicit VideoDecoder(std::shared_ptr<ClipInput> input);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Frame size as the stream's codec parameters declare it.
  int width() const { return width_; }
  int height() const { return height_; }
  // The stream's time base and average frame rate as numbers (0 when unknown).
  double time_base() const { return time_base_; }
  double average_rate() const { return average_rate_; }
  // The stream's declared start, in its time base, when the container gives one.
  std::optional<int64_t> start_time() const { return start_time_; }
  // How many frames the container says the stream has: its frame count, or
  // its duration times its frame rate; nothing when it says neither (or only
  // guesses from the bit rate). Outside input: a hint, never a promise.
  std::optional<int64_t> declared_frames() const;

  // The next decoded picture in output order, or nullptr once the stream is
  // exhausted (the decoder is drained at the end of the input). The picture
  // stays valid until the next call of next(), rewind(), seek() or reopen().
  const AVFrame* next();

  // Back to the first frame with an empty decoder. A no-op when nothing has
  // been decoded since the last rewind.
  void rewind();
  // Seeks the demuxer to the key frame at or before `ts` (stream time base)
  // and empties the decoder. Returns false when the demuxer cannot seek
  // there; the position is then undefined until rewind().
  bool seek_backward(int64_t ts);
  // Until cleared (also by rewind(), seek_backward() and reopen()), pictures
  // that no other picture refers to and that are shown before `pts` are not
  // decoded at all: they yield no frame. For decoding forward to a frame
  // known by its timestamp, where only the frames it depends on matter.
  void skip_unreferenced_before(std::optional<int64_t> pts) { skip_before_ = pts; }
  // Closes and opens the input again: the hard way back to the first frame.
  void reopen();
  // The number of frames the decoder would yield, counted from the stream's
  // packets without decoding them, where the container and codec make that
  // count exact: H.264 or HEVC, progressive, in MP4/MOV or Matroska/WebM
  // (one packet per picture), with no damaged packets and a key frame first.
  // Nothing otherwise, or when the decoder is not at the start; the caller
  // then counts by decoding. Leaves the decoder at the start.
  std::optional<int64_t> count_frames_without_decoding();
  // Whether the stream is of a kind whose packets tell the frames (above).
  bool packets_tell_frames() const;

  // What the packets say about the frames, where they tell the count exactly
  // (as above): a timestamp and a key-frame flag per frame, in presentation
  // order. `pts_usable` is false when a timestamp is missing or repeated.
  struct PacketTable {
    std::vector<int64_t> pts;
    std::vector<uint8_t> key;
    bool pts_usable = true;
  };
  // Reads every packet of the stream (without decoding) and returns the
  // table, or nothing where the count would not be exact. Starts from the
  // first frame (opening the input again if needed) and leaves the decoder
  // at the start.
  std::optional<PacketTable> scan_packets();
  // The thread count the decoder runs with (0: FFmpeg's automatic count).
  int thread_count() const { return threads_; }
  // Nothing has been consumed since the input was opened or last rewound.
  bool at_start() const { return at_start_; }
  // The input's name (the path, or empty for bytes in memory).
  const std::string& input_name() const { return input_->name(); }

  // Presentation timestamp of a decoded picture, if it has one.
  static std::optional<int64_t> pts_of(const AVFrame* f);
  static bool is_key(const AVFrame* f);

 private:
  void open();
  void open_codec();
  void rebalance();
  void close();
  void feed();

 public:
  // The thread count for a decoder opened now (0: FFmpeg's automatic count).
  static int thread_share();
  // Slice threads for converting large pictures, by the same share of the cores.
  static int conversion_threads();

 private:

  std::shared_ptr<ClipInput> input_;
  AVFormatContext* fmt_ = nullptr;
  AVIOContext* avio_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_index_ = -1;
  int threads_ = 0;  // the thread count the decoder was opened with
  int width_ = 0;
  int height_ = 0;
  double time_base_ = 0;
  double average_rate_ = 0;
  std::optional<int64_t> start_time_;
  bool draining_ = false;   // the end of input was sent to the decoder
  bool pending_ = false;    // pkt_ holds a packet the decoder has not taken yet
  bool at_start_ = true;    // nothing consumed since open or the last rewind
  std::optional<int64_t> skip_before_;  // see skip_unreferenced_before()
};

// Maps an FFmpeg error code to an Error (InvalidData, System or Codec).
[[noreturn]] void throw_av_error(int err, const std::string& what, const std::string& name);

// An input's name as messages show it: quoted, or <memory> for bytes in memory.
std::string shown_clip_name(const std::string& name);

}  // namespace qv::decode
