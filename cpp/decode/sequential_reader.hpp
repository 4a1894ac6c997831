// Frame-by-frame access to a clip: frames by index with an optional cache of
// decoded frames and key-frame seeking for steps backward, and an endless
// forward sequence for looping playback.
//
// Frame indices count the frames that the decoder yields from the start of
// the clip. The reader learns each frame's presentation timestamp while it
// decodes from the start (all of them when it counts the frames by decoding),
// or reads them all from the packets where those tell the frames exactly
// (when it counts the frames, or when a jump ahead goes past what it has
// seen; frames then decoded from the start are checked against them), and
// after a seek it recognises frames by their timestamps, so a seek can never
// hand out a frame under the wrong index: when the key frame it lands on lies
// past the target, it seeks further back, and when timestamps cannot be
// trusted it decodes from the start instead.
//
// Not thread-safe: the owner serialises calls.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "video_decoder.hpp"

namespace qv::decode {

// The decoder ran out of frames before reaching `index`. `note` says more
// when the clip yielded no frame at all (empty otherwise).
struct OutOfFrames : std::exception {
  explicit OutOfFrames(int64_t i, std::string n = {}) : index(i), note(std::move(n)) {}
  const char* what() const noexcept override { return "frame index out of range"; }
  int64_t index;
  std::string note;
};

// The clip yields no frame at all.
struct EndOfClip : std::exception {
  const char* what() const noexcept override { return "the clip has no frames"; }
};

class SequentialReader {
 public:
  static constexpr int64_t kMaxCacheBytes = int64_t{1} << 30;

  // `frame_count` <= 0: count the frames, from the stream's packets where
  // they tell the count exactly, else by decoding the whole clip.
  // The cache is granted when asked for and width x height x 3 x frames fits
  // into kMaxCacheBytes.
  SequentialReader(std::shared_ptr<ClipInput> input, int64_t frame_count, bool cache_frames);

  int64_t frame_count() const { return frame_count_; }
  int width() const { return decoder_.width(); }
  int height() const { return decoder_.height(); }
  bool caching() const { return cache_on_; }
  bool at_end() const { return at_end_; }
  int64_t current_index() const { return cur_idx_; }
  // The current frame (null before the first one). The reader keeps the
  // decoded picture of a frame it handed out on its own and converts it
  // again when asked for it here; from then on it is kept as BGR.
  BgrFramePtr current();

  // Frame `index` (0 <= index; the caller checks the upper bound). Asking
  // again for the current frame decodes nothing. Throws OutOfFrames (with
  // its note set when the clip yields no frame at all).
  // Without the cache the frame returned is the caller's alone (the reader
  // keeps no reference to it) unless it is the current frame asked again.
  BgrFramePtr get(int64_t index);
  // As get(), without the shortcut for the current frame; the frame
  // returned stays the reader's current frame (shared with the caller).
  BgrFramePtr advance_to(int64_t index);
  // The frame after the current one, with its index; after the clip's last
  // frame, frame 0 again. Throws EndOfClip for a clip without frames. As
  // with get(), a frame not from the cache is the caller's alone.
  std::pair<int64_t, BgrFramePtr> next();
  // Back to the start; the cache stays.
  void seek_to_start();

  struct Stats {
    int64_t decoded = 0;     // pictures taken from the decoder
    int64_t converted = 0;   // pictures converted to BGR
    int64_t seeks = 0;       // key-frame seeks
    int64_t rewinds = 0;     // returns to the start to decode forward
    int64_t cache_hits = 0;
  };
  const Stats& stats() const { return stats_; }
  size_t cache_size() const { return cache_.size(); }
  // The cached frames, by ascending index.
  std::vector<std::pair<int64_t, BgrFramePtr>> cached_frames() const;

 private:
  struct PictureFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
  };
  BgrFramePtr obtain(int64_t index);
  // The current frame: `frame` as BGR, and with `keep_picture` the
  // decoder's last picture to convert it from when asked for.
  void set_current(int64_t index, BgrFramePtr frame, bool keep_picture);
  void clear_current();
  bool has_current() const;
  // current(), with a failed conversion thrown instead of taken as no frame.
  BgrFramePtr current_frame();
  bool decode_one();
  // The decoder's last picture as BGR; `for_cache`: a frame for the cache.
  BgrFramePtr convert_last(bool for_cache = false);
  void store(int64_t index, const BgrFramePtr& frame);
  BgrFramePtr take(int64_t index, bool want);
  BgrFramePtr forward_to(int64_t target, bool want);
  BgrFramePtr seek_to(int64_t target, bool want);
  BgrFramePtr from_start(int64_t target, bool want);
  BgrFramePtr skip_forward_to(int64_t target);
  void rewind_decoder();
  // Marks the decoder as at the start of the clip, before its first frame.
  void mark_at_start();
  void learn(int64_t index, std::optional<int64_t> pts, bool key);
  std::optional<int64_t> adopt_packet_table();
  int64_t index_for(std::optional<int64_t> pts) const;
  int64_t last_key_at_or_before(int64_t index) const;
  bool worth_seeking_forward(int64_t target) const;
  bool may_skip_to(int64_t target) const;
  template <class F>
  auto guarded(F&& f) -> decltype(f());

  VideoDecoder decoder_;
  FrameConverter converter_;
  int64_t frame_count_ = 0;
  double time_base_ = 0;
  double rate_ = 0;

  // Decoder position: index of the last frame it produced (-1 after a rewind).
  int64_t dec_idx_ = -1;
  bool dec_valid_ = true;     // false after an error: the position is unknown
  bool sequential_ = true;    // counting from the start (true) or after a seek
  bool key_seen_ = true;      // after a seek: a key frame has been decoded
  bool exact_ = true;         // the last frame's index is known, not estimated
  int64_t seek_margin_ = 0;   // frames to aim before a key frame (learned)
  const AVFrame* last_ = nullptr;

  // Last frame served (or decoded for serving): as BGR, or as the decoded
  // picture not converted for the reader yet.
  int64_t cur_idx_ = -1;
  BgrFramePtr cur_;
  std::unique_ptr<AVFrame, PictureFree> cur_picture_;
  bool at_end_ = false;

  // Timestamps of frames 0, 1, ... as learned from the start of the clip.
  std::vector<int64_t> pts_;
  std::vector<uint8_t> key_;
  bool pts_ok_ = true;        // present and strictly increasing so far
  bool table_complete_ = false;
  // The table was read from the packets (not learned by decoding): frames
  // decoded from the start are checked against it as they come.
  bool table_from_packets_ = false;
  bool packets_read_ = false;  // the packets have been read for a table
  bool skip_ok_ = true;        // after seeks, frames the target does not need may be left out

  bool cache_on_ = false;
  std::unique_ptr<FrameArena> arena_;  // where cached frames are stored
  std::unordered_map<int64_t, BgrFramePtr> cache_;
  int64_t cache_bytes_ = 0;

  Stats stats_;
};

}  // namespace qv::decode
