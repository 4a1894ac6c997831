#include "sequential_reader.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace qv::decode {

namespace {

// A forward jump seeks instead of decoding on when the key frame before the
// target lies more than this many frames ahead of the decoder.
constexpr int64_t kForwardSeekMin = 16;
// Frames to decode after a seek while waiting for the key frame it landed on.
constexpr int kMaxLeadingFrames = 64;
constexpr int kMaxSeekAttempts = 4;


bool cache_fits(int w, int h, int64_t frames) {
  int64_t per_frame = int64_t{w} * int64_t{h} * 3;
  if (per_frame <= 0) return true;
  return frames <= SequentialReader::kMaxCacheBytes / per_frame;
}

}  // namespace

SequentialReader::SequentialReader(std::shared_ptr<ClipInput> input, int64_t frame_count, bool cache_frames)
    : decoder_(std::move(input)), cur_picture_(av_frame_alloc()) {
  if (!cur_picture_) throw std::bad_alloc();
  time_base_ = decoder_.time_base();
  rate_ = decoder_.average_rate();
  if (frame_count > 0) {
    frame_count_ = frame_count;
  } else if (auto counted = decoder_.packets_tell_frames() ? adopt_packet_table() : std::nullopt) {
    frame_count_ = *counted;  // from the packets, where they tell it exactly
  } else {
    rewind_decoder();
    int64_t n = 0;
    while (decode_one()) ++n;
    frame_count_ = n;
  }
  rewind_decoder();
  cache_on_ = cache_frames && cache_fits(width(), height(), frame_count_);
  if (cache_on_) arena_ = std::make_unique<FrameArena>(width(), height(), frame_count_);
  stats_ = Stats{};
}

template <class F>
auto SequentialReader::guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const OutOfFrames&) {
    throw;
  } catch (const EndOfClip&) {
    throw;
  } catch (...) {
    dec_valid_ = false;
    throw;
  }
}

void SequentialReader::rewind_decoder() {
  // A seek to the start is only trusted when the first frame it yields can
  // be recognised by its timestamp (decode_one checks it). Without usable
  // timestamps (missing, repeated or going backward) a demuxer may land on a
  // later key frame unnoticed, and every index would then be off: open the
  // input again instead, which always starts at the first frame.
  if (pts_ok_ && !pts_.empty())
    decoder_.rewind();
  else if (!decoder_.at_start())
    decoder_.reopen();
  mark_at_start();
}

void SequentialReader::mark_at_start() {
  dec_idx_ = -1;
  dec_valid_ = true;
  sequential_ = true;
  key_seen_ = true;
  last_ = nullptr;
  at_end_ = false;
}

// Reads the frames' timestamps and key flags from the packets. The frame
// count when the packets tell the frames exactly; the table is used when its
// timestamps are usable and agree with the frames learned so far. Leaves
// the decoder at the start either way.
std::optional<int64_t> SequentialReader::adopt_packet_table() {
  packets_read_ = true;
  auto table = decoder_.scan_packets();
  mark_at_start();
  if (!table) return std::nullopt;
  const auto count = static_cast<int64_t>(table->pts.size());
  if (!table->pts_usable || table->pts.size() < pts_.size() || !std::equal(pts_.begin(), pts_.end(), table->pts.begin())) {
    if (pts_.empty()) pts_ok_ = table->pts_usable;
    return count;
  }
  if (!pts_ok_) return count;
  pts_ = std::move(table->pts);
  key_ = std::move(table->key);
  table_complete_ = true;
  table_from_packets_ = true;
  return count;
}

void SequentialReader::learn(int64_t index, std::optional<int64_t> pts, bool key) {
  if (!pts_ok_ || table_complete_ || index != static_cast<int64_t>(pts_.size())) return;
  if (!pts || (!pts_.empty() && *pts <= pts_.back())) {
    pts_ok_ = false;
    return;
  }
  pts_.push_back(*pts);
  key_.push_back(key ? 1 : 0);
}

int64_t SequentialReader::index_for(std::optional<int64_t> pts) const {
  if (!pts_ok_ || !pts || pts_.empty() || *pts > pts_.back()) return -1;
  auto it = std::lower_bound(pts_.begin(), pts_.end(), *pts);
  return (it != pts_.end() && *it == *pts) ? static_cast<int64_t>(it - pts_.begin()) : -1;
}

int64_t SequentialReader::last_key_at_or_before(int64_t index) const {
  for (int64_t i = std::min<int64_t>(index, static_cast<int64_t>(key_.size()) - 1); i >= 0; --i)
    if (key_[static_cast<size_t>(i)]) return i;
  return -1;
}

bool SequentialReader::decode_one() {
  const AVFrame* f = decoder_.next();
  if (f && sequential_ && dec_idx_ == -1 && !pts_.empty() && pts_ok_) {
    // The first frame after a rewind must be frame 0; if the demuxer's seek
    // to the start landed elsewhere, open the input again.
    auto p = VideoDecoder::pts_of(f);
    if (!p || *p != pts_[0]) {
      decoder_.reopen();
      f = decoder_.next();
      p = f ? VideoDecoder::pts_of(f) : std::nullopt;
      if (f && (!p || *p != pts_[0])) pts_ok_ = false;
    }
  }
  last_ = f;
  if (!f) {
    if (sequential_ && pts_ok_ && dec_idx_ + 1 == static_cast<int64_t>(pts_.size())) table_complete_ = true;
    if (sequential_ && table_from_packets_ && dec_idx_ + 1 != static_cast<int64_t>(pts_.size())) pts_ok_ = false;
    return false;
  }
  ++stats_.decoded;
  auto pts = VideoDecoder::pts_of(f);
  bool key = VideoDecoder::is_key(f);
  if (sequential_) {
    dec_idx_ += 1;
    exact_ = true;
    if (table_from_packets_ && pts_ok_ &&
        (dec_idx_ >= static_cast<int64_t>(pts_.size()) || !pts || *pts != pts_[static_cast<size_t>(dec_idx_)]))
      pts_ok_ = false;  // the decoder does not give what the packets said
    learn(dec_idx_, pts, key);
  } else {
    // After a seek: a frame the reader has seen before is known by its
    // timestamp; past those, frames follow the last known one in order.
    bool follows = key_seen_ && exact_ && dec_idx_ >= 0;
    if (key) key_seen_ = true;
    int64_t i = index_for(pts);
    if (i >= 0) {
      dec_idx_ = i;
      exact_ = true;
    } else if (follows) {
      dec_idx_ += 1;
      exact_ = true;
      learn(dec_idx_, pts, key);
    } else {
      dec_idx_ += 1;
      exact_ = false;
    }
  }
  return true;
}

BgrFramePtr SequentialReader::convert_last(bool for_cache) {
  ++stats_.converted;
  if (for_cache) return converter_.convert(last_, *arena_);
  return converter_.convert(last_);
}

void SequentialReader::set_current(int64_t index, BgrFramePtr frame, bool keep_picture) {
  cur_idx_ = index;
  cur_ = std::move(frame);
  av_frame_unref(cur_picture_.get());
  if (keep_picture && av_frame_ref(cur_picture_.get(), last_) < 0) throw std::bad_alloc();
}

void SequentialReader::clear_current() {
  cur_idx_ = -1;
  cur_.reset();
  av_frame_unref(cur_picture_.get());
}

bool SequentialReader::has_current() const { return cur_ || cur_picture_->buf[0]; }

BgrFramePtr SequentialReader::current_frame() {
  if (!cur_ && cur_picture_->buf[0]) {
    cur_ = converter_.convert(cur_picture_.get());
    av_frame_unref(cur_picture_.get());
  }
  return cur_;
}

BgrFramePtr SequentialReader::current() {
  try {
    return current_frame();
  } catch (...) {
    return nullptr;  // no memory for it: as if there were no current frame
  }
}

void SequentialReader::store(int64_t index, const BgrFramePtr& frame) {
  // Only frames whose index is certain (counted from the start, or found by
  // timestamp among the frames seen so far) go into the cache.
  if (!cache_on_ || !exact_ || index < 0 || index >= frame_count_ || cache_.count(index)) return;
  auto bytes = static_cast<int64_t>(frame->bytes());
  if (cache_bytes_ + bytes > kMaxCacheBytes) return;
  cache_.emplace(index, frame);
  cache_bytes_ += bytes;
}

// The frame the decoder just produced, converted (or taken from the cache),
// stored when caching and, when `want`, made current.
BgrFramePtr SequentialReader::take(int64_t index, bool want) {
  BgrFramePtr fr;
  if (cache_on_ && exact_) {
    auto it = cache_.find(index);
    fr = it != cache_.end() ? it->second : convert_last(index >= 0 && index < frame_count_);
    store(index, fr);
  }
  if (!want) return fr;
  if (fr) {
    set_current(index, fr, false);
    return fr;
  }
  // A frame of its own for the caller; the reader keeps the picture and
  // converts it again only if the current frame is asked for.
  fr = convert_last();
  set_current(index, nullptr, true);
  return fr;
}

BgrFramePtr SequentialReader::forward_to(int64_t target, bool want) {
  for (;;) {
    if (!decode_one()) {
      if (!sequential_) {
        // After a seek the decoder may leave out frames it cannot rebuild
        // without earlier ones (open groups of pictures): only decoding from
        // the start tells where the clip ends. Skip nothing after seeks then.
        skip_ok_ = false;
        return from_start(target, want);
      }
      at_end_ = true;
      // Not a single frame from the start of a clip that should have some:
      // still the index error, with a note that names the clip as damaged
      // rather than merely shorter than its count.
      if (dec_idx_ < 0)
        throw OutOfFrames(target, "Clip " + shown_clip_name(decoder_.input_name()) +
                                      " cannot be decoded: its video stream yields no frame");
      throw OutOfFrames(target);
    }
    if (!key_seen_) continue;
    if (dec_idx_ == target) return take(target, want);
    if (dec_idx_ > target) {
      // Timestamps and indices disagree: count from the start instead.
      pts_ok_ = false;
      return from_start(target, want);
    }
    if (cache_on_) take(dec_idx_, false);
  }
}

namespace {

// Clears the decoder's skipping when it goes out of scope.
struct SkipGuard {
  VideoDecoder& d;
  ~SkipGuard() { d.skip_unreferenced_before(std::nullopt); }
};

}  // namespace

bool SequentialReader::may_skip_to(int64_t target) const {
  // When every frame is known by its timestamp, and without the cache (which
  // keeps the frames on the way), only the frames the target needs are decoded.
  return skip_ok_ && !cache_on_ && table_complete_ && pts_ok_ && target < static_cast<int64_t>(pts_.size());
}

BgrFramePtr SequentialReader::skip_forward_to(int64_t target) {
  if (target <= dec_idx_ + 1 || !exact_ || !may_skip_to(target)) return forward_to(target, true);
  // Decoding on to a frame further ahead: the frames on the way that nothing
  // refers to yield nothing, so the frames are told by their timestamps.
  sequential_ = false;
  SkipGuard clear{decoder_};
  decoder_.skip_unreferenced_before(pts_[static_cast<size_t>(target)]);
  return forward_to(target, true);
}

BgrFramePtr SequentialReader::from_start(int64_t target, bool want) {
  ++stats_.rewinds;
  rewind_decoder();
  if (target <= 0 || !may_skip_to(target)) return forward_to(target, want);
  // Decoding from the start as after a seek: the frames are recognised by
  // their timestamps, since those the target does not need yield nothing.
  sequential_ = false;
  exact_ = false;
  SkipGuard clear{decoder_};
  decoder_.skip_unreferenced_before(pts_[static_cast<size_t>(target)]);
  return forward_to(target, want);
}

BgrFramePtr SequentialReader::seek_to(int64_t target, bool want) {
  // Seeks go only to key frames whose timestamps the reader has seen, so the
  // frame reached is always recognised; beyond those it decodes forward.
  if (target == 0 || !pts_ok_ || pts_.empty()) return from_start(target, want);
  const int64_t aim = last_key_at_or_before(std::min<int64_t>(target, static_cast<int64_t>(pts_.size()) - 1));
  if (aim <= 0) return from_start(target, want);
  const auto aim_ts = static_cast<double>(pts_[static_cast<size_t>(aim)]);
  double frame_ticks = 1.0;
  if (rate_ > 0 && time_base_ > 0)
    frame_ticks = 1.0 / rate_ / time_base_;
  else
    frame_ticks = static_cast<double>(pts_[static_cast<size_t>(aim)] - pts_[static_cast<size_t>(aim) - 1]);

  // Demuxers place a seek by decoding timestamps or by file position, so the
  // key frame reached may lie past the one aimed at; aim further back then,
  // and start later seeks with the margin that worked.
  int64_t margin = seek_margin_;  // in frames
  const bool skip = may_skip_to(target);
  SkipGuard clear{decoder_};
  for (int attempt = 0; attempt < kMaxSeekAttempts; ++attempt) {
    const auto ts = static_cast<int64_t>(std::floor(aim_ts - static_cast<double>(margin) * frame_ticks));
    const int64_t used = margin;
    margin = margin ? margin * 2 : 2;
    ++stats_.seeks;
    at_end_ = false;
    if (!decoder_.seek_backward(ts)) break;
    if (skip) decoder_.skip_unreferenced_before(pts_[static_cast<size_t>(target)]);
    dec_idx_ = -1;
    dec_valid_ = true;
    sequential_ = false;
    key_seen_ = false;
    exact_ = false;
    int64_t landed = -1;
    for (int n = 0; n < kMaxLeadingFrames && decode_one(); ++n) {
      if (key_seen_) {
        if (exact_) landed = dec_idx_;
        break;
      }
    }
    if (landed < 0 || landed > target) continue;
    seek_margin_ = std::max(seek_margin_, used);
    if (landed == target) return take(target, want);
    if (cache_on_) take(landed, false);
    return forward_to(target, want);
  }
  return from_start(target, want);
}

bool SequentialReader::worth_seeking_forward(int64_t target) const {
  if (!pts_ok_ || target >= static_cast<int64_t>(pts_.size())) return false;
  int64_t k = last_key_at_or_before(target);
  return k > dec_idx_ + kForwardSeekMin;
}

BgrFramePtr SequentialReader::advance_to(int64_t index) {
  BgrFramePtr fr = obtain(index);
  if (!cur_) set_current(index, fr, false);  // kept: the caller shares it
  return fr;
}

BgrFramePtr SequentialReader::obtain(int64_t index) {
  if (index < 0) throw OutOfFrames(index);
  return guarded([&] {
    if (cache_on_) {
      auto it = cache_.find(index);
      if (it != cache_.end()) {
        ++stats_.cache_hits;
        set_current(index, it->second, false);
        return it->second;
      }
    }
    // Already positioned there: the current frame, without decoding.
    if (index == cur_idx_ && has_current()) return current_frame();
    // A jump ahead past every frame seen so far: read the timestamps from
    // the packets (once), so that it can seek instead of decoding its way.
    const int64_t from = dec_valid_ ? dec_idx_ : -1;
    if (!packets_read_ && !table_complete_ && pts_ok_ && index >= static_cast<int64_t>(pts_.size()) &&
        index > from + kForwardSeekMin && decoder_.packets_tell_frames())
      adopt_packet_table();
    if (dec_valid_ && dec_idx_ < index && !worth_seeking_forward(index)) return skip_forward_to(index);
    return seek_to(index, true);
  });
}

BgrFramePtr SequentialReader::get(int64_t index) {
  if (index == cur_idx_ && has_current()) return current_frame();
  return obtain(index);
}

std::pair<int64_t, BgrFramePtr> SequentialReader::next() {
  return guarded([&]() -> std::pair<int64_t, BgrFramePtr> {
    if (at_end_) {
      rewind_decoder();
      clear_current();
    }
    // A cache hit may have moved the current frame without the decoder:
    // bring the decoder to the current frame first.
    if (!dec_valid_ || dec_idx_ != cur_idx_) {
      if (cur_idx_ < 0)
        rewind_decoder();
      else if (dec_valid_ && dec_idx_ < cur_idx_)
        forward_to(cur_idx_, false);
      else
        seek_to(cur_idx_, false);
    }
    if (!decode_one()) {
      // Past the clip's last frame: start over.
      rewind_decoder();
      clear_current();
      if (!decode_one()) throw EndOfClip();
    }
    auto fr = convert_last();
    set_current(dec_idx_, nullptr, true);
    return {cur_idx_, fr};
  });
}

std::vector<std::pair<int64_t, BgrFramePtr>> SequentialReader::cached_frames() const {
  std::vector<std::pair<int64_t, BgrFramePtr>> out(cache_.begin(), cache_.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void SequentialReader::seek_to_start() {
  guarded([&] {
    rewind_decoder();
    clear_current();
  });
}

}  // namespace qv::decode
