#include "video_decoder.hpp"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

namespace qv::decode {

namespace {

constexpr int kIoBufferSize = 1 << 16;

int read_input(void* opaque, uint8_t* buf, int n) {
  int r = static_cast<ClipInput*>(opaque)->read(buf, n);
  if (r == 0) return AVERROR_EOF;
  if (r < 0) return AVERROR(-r);
  return r;
}

int64_t seek_input(void* opaque, int64_t offset, int whence) {
  auto* in = static_cast<ClipInput*>(opaque);
  if (whence & AVSEEK_SIZE) return in->size();
  int64_t r = in->seek(offset, whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(static_cast<int>(-r)) : r;
}

// Demuxers that would open further resources (playlists, concat lists,
// external data references) are refused: a clip is one self-contained input.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// Demuxers that read further files named inside the clip (scripts,
// playlists, manifests) are refused outright.
bool opens_other_files(const AVInputFormat* f) {
  static const char* const kRefused[] = {"concat", "hls", "dash", "imf"};
  for (const char* name : kRefused)
    if (av_match_list(f->name, name, ',') > 0) return true;
  return false;
}

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

std::string quoted(const std::string& name) { return name.empty() ? std::string("<memory>") : "'" + name + "'"; }

}  // namespace

std::string shown_clip_name(const std::string& name) { return quoted(name); }

[[noreturn]] void throw_av_error(int err, const std::string& what, const std::string& name) {
  std::string msg = what + " " + quoted(name) + ": " + av_error_text(err);
  // FFmpeg reports damaged sizes and counts as failed allocations too: keep
  // those as decoding errors rather than as the host's out-of-memory error.
  if (err == AVERROR(ENOMEM)) throw Error(ErrorKind::Codec, msg, 0, name);
  if (err < 0 && -err < 4096) throw Error(ErrorKind::System, msg, -err, name);
  if (err == AVERROR_INVALIDDATA || err == AVERROR_EOF || err == AVERROR_BUG || err == AVERROR_PATCHWELCOME)
    throw Error(ErrorKind::InvalidData, msg, 0, name);
  throw Error(ErrorKind::Codec, msg, 0, name);
}

BgrFrame::BgrFrame(int w, int h)
    : width(w), height(h), data(new uint8_t[static_cast<size_t>(w) * static_cast<size_t>(h) * 3 + kTailPadding]) {}

BgrFrame::BgrFrame(int w, int h, uint8_t* pixels, std::shared_ptr<const void> owner)
    : width(w), height(h), data(pixels), owner_(std::move(owner)) {}

BgrFrame::~BgrFrame() {
  if (owner_) (void)data.release();  // the owner's memory, not ours to free
}

struct FrameArena::Mapping {
  void* base = nullptr;
  size_t size = 0;
  ~Mapping() {
    if (base) munmap(base, size);
  }
};

FrameArena::FrameArena(int width, int height, int64_t capacity) : width_(width), height_(height) {
  if (width <= 0 || height <= 0 || capacity <= 0) return;
  // Frames start on page boundaries (so each can be backed on its own), each
  // with its tail padding.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  stride_ = (static_cast<size_t>(width) * static_cast<size_t>(height) * 3 + BgrFrame::kTailPadding + page - 1) / page * page;
  auto m = std::make_shared<Mapping>();
  m->size = stride_ * static_cast<size_t>(capacity);
  void* p = mmap(nullptr, m->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;  // no arena: frames are allocated one by one
  m->base = p;
  mapping_ = std::move(m);
  capacity_ = capacity;
  ahead_ = std::max<int64_t>(2, static_cast<int64_t>((size_t{32} << 20) / stride_));
}

FrameArena::~FrameArena() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (helper_.joinable()) helper_.join();
}

// The helper thread: backs frames with memory, staying up to ahead_ frames
// in front of the next allocation, until every frame is backed, backing
// fails (an older kernel, or no memory: the frames then fault in as they are
// written) or the arena goes away.
void FrameArena::back_ahead() {
#ifdef MADV_POPULATE_WRITE
  auto* base = static_cast<uint8_t*>(mapping_->base);
  for (int64_t k = 0; k < capacity_; ++k) {
    {
      std::unique_lock<std::mutex> g(lock_);
      wake_.wait(g, [&] { return stop_ || k < used_ + ahead_; });
      if (stop_) return;
    }
    if (madvise(base + stride_ * static_cast<size_t>(k), stride_, MADV_POPULATE_WRITE) != 0) return;
  }
#endif
}

BgrFramePtr FrameArena::allocate(int width, int height) {
  if (!mapping_ || width != width_ || height != height_) return nullptr;
  int64_t slot = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (used_ >= capacity_) return nullptr;
    slot = used_++;
  }
  if (!helper_.joinable()) {
    try {
      helper_ = std::thread([this] { back_ahead(); });
    } catch (const std::system_error&) {
      // No thread to spare: the frames fault in as they are written.
    }
  } else {
    wake_.notify_one();
  }
  auto* pixels = static_cast<uint8_t*>(mapping_->base) + stride_ * static_cast<size_t>(slot);
  return std::make_shared<BgrFrame>(width, height, pixels, mapping_);
}

FrameConverter::~FrameConverter() {
  sws_freeContext(sws_);
  av_frame_free(&dst_);
  av_frame_free(&padded_);
}

namespace {

[[noreturn]] void throw_unconvertible(int format) {
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  throw Error(ErrorKind::Codec,
              std::string("Cannot convert pictures of pixel format ") + (name ? name : "?") + " to bgr24");
}

void keep_buffer(void*, uint8_t*) {}  // the destination belongs to the caller

}  // namespace

// libswscale converts planar 8-bit YUV of even height to BGR with a vector
// routine that works in blocks of 16 pixels and leaves the last width % 16
// pixels of each row unwritten. Such pictures are converted as if they were
// as wide as the next whole block (with_room() makes sure their planes can
// be read that far): every pixel of the row is then written the same way,
// and what lands past the row's end is overwritten by the next row, or falls
// into the frame's tail padding.
int FrameConverter::block_width(const AVFrame* f) {
  const auto format = static_cast<AVPixelFormat>(f->format);
  const bool block_routine = format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P ||
                             format == AV_PIX_FMT_YUV422P || format == AV_PIX_FMT_YUVJ422P ||
                             format == AV_PIX_FMT_YUVA420P;
  if (!block_routine || f->height % 2 != 0 || f->width % kBlockPixels == 0) return f->width;
  return (f->width + kBlockPixels - 1) / kBlockPixels * kBlockPixels;
}

// Decoders pad their planes well past the width, but some hand out tightly
// packed rows (raw video, pictures straight from the packet): those are
// copied into planes allocated for the block width first.
const AVFrame* FrameConverter::with_room(const AVFrame* f) {
  const int wide = block_width(f);
  if (wide == f->width) return f;
  if (f->linesize[0] >= wide && f->linesize[1] >= wide / 2 && f->linesize[2] >= wide / 2 &&
      (f->format != AV_PIX_FMT_YUVA420P || f->linesize[3] >= wide))
    return f;
  if (!padded_ && !(padded_ = av_frame_alloc())) throw std::bad_alloc();
  av_frame_unref(padded_);
  padded_->width = wide;
  padded_->height = f->height;
  padded_->format = f->format;
  if (av_frame_get_buffer(padded_, 0) < 0) throw std::bad_alloc();
  padded_->width = f->width;
  const int r = av_frame_copy(padded_, f);
  if (r < 0) throw Error(ErrorKind::Codec, "Could not convert a picture to bgr24: " + av_error_text(r));
  return padded_;
}

// The context for pictures like `f`: made again when their size or format
// changes, or the thread count for their size does.
void FrameConverter::prepare(const AVFrame* f) {
  // The vector code writes whole blocks of pixels: slices converted at once
  // must not share a row's overhang. Only widths of whole 16-pixel blocks
  // (and even heights, where 4:2:0 slices take their chroma rows whole) go
  // to the slice threads.
  const int width = block_width(f);
  const int64_t pixels = int64_t{f->width} * int64_t{f->height};
  const bool sliceable = f->width % kBlockPixels == 0 && f->height % 2 == 0 && pixels >= kThreadedMinPixels;
  int threads = 1;
  if (sliceable) threads = std::max(1, threads_ > 0 ? threads_ : VideoDecoder::conversion_threads());
  if (sws_ && width == width_ && f->height == height_ && f->format == format_ && threads == sws_threads_) return;
  sws_freeContext(sws_);
  sws_ = nullptr;
  const auto format = static_cast<AVPixelFormat>(f->format);
  if (threads > 1) {
    // The same settings as sws_getContext() makes, and the slice threads.
    sws_ = sws_alloc_context();
    if (!sws_) throw std::bad_alloc();
    bool ok = av_opt_set_int(sws_, "srcw", width, 0) >= 0 && av_opt_set_int(sws_, "srch", f->height, 0) >= 0 &&
              av_opt_set_int(sws_, "src_format", format, 0) >= 0 &&
              av_opt_set_int(sws_, "dstw", width, 0) >= 0 && av_opt_set_int(sws_, "dsth", f->height, 0) >= 0 &&
              av_opt_set_int(sws_, "dst_format", AV_PIX_FMT_BGR24, 0) >= 0 &&
              av_opt_set_int(sws_, "sws_flags", SWS_BICUBIC, 0) >= 0 &&
              av_opt_set_int(sws_, "threads", threads, 0) >= 0 && sws_init_context(sws_, nullptr, nullptr) >= 0;
    if (!ok) {
      sws_freeContext(sws_);
      sws_ = nullptr;
      threads = 1;  // try on one thread
    }
  }
  if (!sws_)
    sws_ = sws_getContext(width, f->height, format, width, f->height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr,
                          nullptr);
  if (!sws_) throw_unconvertible(f->format);
  width_ = width;
  height_ = f->height;
  format_ = f->format;
  sws_threads_ = threads;
}

void FrameConverter::convert(const AVFrame* f, uint8_t* dst) {
  f = with_room(f);
  prepare(f);
  const int dst_stride = f->width * 3;
  if (sws_threads_ <= 1 || !f->buf[0]) {
    uint8_t* dst_data[4] = {dst, nullptr, nullptr, nullptr};
    int dst_strides[4] = {dst_stride, 0, 0, 0};
    sws_scale(sws_, f->data, f->linesize, 0, f->height, dst_data, dst_strides);
    return;
  }
  // Slice threads work through the frame interface: the caller's buffer,
  // wrapped as a picture without handing it over.
  if (!dst_) dst_ = av_frame_alloc();
  if (!dst_) throw std::bad_alloc();
  const size_t bytes = static_cast<size_t>(dst_stride) * static_cast<size_t>(f->height);
  dst_->buf[0] = av_buffer_create(dst, static_cast<int>(std::min<size_t>(bytes, INT32_MAX)), &keep_buffer, nullptr, 0);
  if (!dst_->buf[0]) throw std::bad_alloc();
  dst_->data[0] = dst;
  dst_->linesize[0] = dst_stride;
  dst_->width = f->width;
  dst_->height = f->height;
  dst_->format = AV_PIX_FMT_BGR24;
  const int r = sws_scale_frame(sws_, dst_, f);
  av_frame_unref(dst_);
  if (r < 0) throw Error(ErrorKind::Codec, "Could not convert a picture to bgr24: " + av_error_text(r));
}

BgrFramePtr FrameConverter::convert(const AVFrame* f) {
  auto out = std::make_shared<BgrFrame>(f->width, f->height);
  convert(f, out->data.get());
  return out;
}

BgrFramePtr FrameConverter::convert(const AVFrame* f, FrameArena& arena) {
  BgrFramePtr out = arena.allocate(f->width, f->height);
  if (!out) return convert(f);
  convert(f, out->data.get());
  return out;
}

namespace {

// Decoders open in this process. Each takes an even share of the cores for
// its threads, so that N readers decoding at once do not run N times as many
// threads as there are cores.
std::atomic<int> g_open_decoders{0};

// Slice threads per conversion at most: past this the hand-over between the
// threads costs about what another slice saves.
constexpr int kMaxConversionThreads = 4;

}  // namespace

int VideoDecoder::thread_share() {
  const int open = std::max(1, g_open_decoders.load(std::memory_order_relaxed));
  if (open == 1) return 0;  // alone: FFmpeg's automatic count (one per core, and one more)
  return std::max(1, av_cpu_count() / open);
}

int VideoDecoder::conversion_threads() {
  const int open = std::max(1, g_open_decoders.load(std::memory_order_relaxed));
  return std::clamp(av_cpu_count() / open, 1, kMaxConversionThreads);
}

VideoDecoder::VideoDecoder(std::shared_ptr<ClipInput> input) : input_(std::move(input)) {
  g_open_decoders.fetch_add(1, std::memory_order_relaxed);
  struct Undo {
    bool armed = true;
    ~Undo() {
      if (armed) g_open_decoders.fetch_sub(1, std::memory_order_relaxed);
    }
  } undo;
  // Failures reach callers as exceptions; keep FFmpeg's own diagnostics
  // (warnings about damaged or unusual input) off standard error.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    if (av_log_get_level() > AV_LOG_FATAL) av_log_set_level(AV_LOG_FATAL);
  });
  open();
  undo.armed = false;
}

VideoDecoder::~VideoDecoder() {
  close();
  g_open_decoders.fetch_sub(1, std::memory_order_relaxed);
}

void VideoDecoder::open() {
  const std::string& name = input_->name();
  try {
    fmt_ = avformat_alloc_context();
    if (!fmt_) throw std::bad_alloc();
    auto* buf = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (!buf) throw std::bad_alloc();
    avio_ = avio_alloc_context(buf, kIoBufferSize, 0, input_.get(), &read_input, nullptr, &seek_input);
    if (!avio_) {
      av_free(buf);
      throw std::bad_alloc();
    }
    input_->seek(0, SEEK_SET);
    fmt_->pb = avio_;
    fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt_->io_open = &refuse_nested_open;
    const AVInputFormat* format = nullptr;
    int r = av_probe_input_buffer2(avio_, &format, name.c_str(), nullptr, 0, 0);
    if (r < 0) throw_av_error(r, "Could not open clip", name);
    if (opens_other_files(format))
      throw Error(ErrorKind::InvalidData,
                  "Could not open clip " + quoted(name) + ": the " + format->name +
                      " format refers to other files and is not accepted",
                  0, name);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    r = avformat_open_input(&fmt_, name.c_str(), format, &opts);
    av_dict_free(&opts);
    if (r < 0) throw_av_error(r, "Could not open clip", name);  // fmt_ is freed and null
    r = avformat_find_stream_info(fmt_, nullptr);
    if (r < 0) throw_av_error(r, "Could not read the streams of clip", name);

    stream_index_ = -1;
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
      AVStream* st = fmt_->streams[i];
      bool video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC);
      if (video && stream_index_ < 0)
        stream_index_ = static_cast<int>(i);
      else
        st->discard = AVDISCARD_ALL;
    }
    if (stream_index_ < 0) throw Error(ErrorKind::NoVideoStream, "No video stream in clip " + quoted(name), 0, name);

    AVStream* st = fmt_->streams[stream_index_];
    open_codec();
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!pkt_ || !frame_) throw std::bad_alloc();

    width_ = codec_->width;
    height_ = codec_->height;
    time_base_ = st->time_base.den ? av_q2d(st->time_base) : 0.0;
    average_rate_ = (st->avg_frame_rate.den && st->avg_frame_rate.num > 0) ? av_q2d(st->avg_frame_rate) : 0.0;
    if (st->start_time != AV_NOPTS_VALUE)
      start_time_ = st->start_time;
    else
      start_time_.reset();
    draining_ = pending_ = false;
    at_start_ = true;
  } catch (...) {
    close();
    throw;
  }
}

// The decoder of the first video stream, threaded by FFmpeg (frame and slice
// threads) with the thread count of the decoder's share of the cores.
void VideoDecoder::open_codec() {
  const std::string& name = input_->name();
  AVStream* st = fmt_->streams[stream_index_];
  const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!dec) throw_av_error(AVERROR_DECODER_NOT_FOUND, "No decoder for the video stream of clip", name);
  codec_ = avcodec_alloc_context3(dec);
  if (!codec_) throw std::bad_alloc();
  int r = avcodec_parameters_to_context(codec_, st->codecpar);
  if (r < 0) throw_av_error(r, "Could not set up the decoder of clip", name);
  codec_->pkt_timebase = st->time_base;
  threads_ = thread_share();
  codec_->thread_count = threads_;
  codec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  r = avcodec_open2(codec_, dec, nullptr);
  if (r < 0) throw_av_error(r, "Could not open the decoder of clip", name);
}

// Called where the decoder is empty anyway (a rewind or a seek): when the
// number of open decoders has changed this decoder's share of the cores,
// open it again with the new thread count.
void VideoDecoder::rebalance() {
  if (thread_share() == threads_) return;
  avcodec_free_context(&codec_);
  open_codec();
}

void VideoDecoder::close() {
  av_frame_free(&frame_);
  av_packet_free(&pkt_);
  avcodec_free_context(&codec_);
  if (fmt_) avformat_close_input(&fmt_);  // custom I/O: the AVIOContext stays ours
  if (avio_) {
    av_freep(&avio_->buffer);
    avio_context_free(&avio_);
  }
  stream_index_ = -1;
}

void VideoDecoder::feed() {
  // The first packet since the decoder was opened or emptied: readers opened
  // meanwhile change this decoder's share of the cores (readers made at the
  // same time all count each other before the first of them decodes).
  if (at_start_) rebalance();
  at_start_ = false;
  if (pending_) {
    int r = avcodec_send_packet(codec_, pkt_);
    if (r == AVERROR(EAGAIN)) return;
    pending_ = false;
    av_packet_unref(pkt_);
    if (r < 0) throw_av_error(r, "Error decoding clip", input_->name());
    return;
  }
  for (;;) {
    int r = av_read_frame(fmt_, pkt_);
    if (r < 0) {
      if (r == AVERROR_EOF || avio_feof(fmt_->pb)) {
        avcodec_send_packet(codec_, nullptr);
        draining_ = true;
        return;
      }
      throw_av_error(r, "Error reading clip", input_->name());
    }
    if (pkt_->stream_index != stream_index_) {
      av_packet_unref(pkt_);
      continue;
    }
    codec_->skip_frame = skip_before_ && pkt_->pts != AV_NOPTS_VALUE && pkt_->pts < *skip_before_
                             ? AVDISCARD_NONREF
                             : AVDISCARD_DEFAULT;
    r = avcodec_send_packet(codec_, pkt_);
    if (r == AVERROR(EAGAIN)) {
      pending_ = true;
      return;
    }
    av_packet_unref(pkt_);
    if (r < 0) throw_av_error(r, "Error decoding clip", input_->name());
    return;
  }
}

const AVFrame* VideoDecoder::next() {
  if (!codec_) throw Error(ErrorKind::Codec, "The decoder is closed");
  av_frame_unref(frame_);
  for (;;) {
    int r = avcodec_receive_frame(codec_, frame_);
    if (r == 0) {
      at_start_ = false;
      return frame_;
    }
    if (r == AVERROR_EOF) return nullptr;
    if (r != AVERROR(EAGAIN)) throw_av_error(r, "Error decoding clip", input_->name());
    if (draining_) return nullptr;
    feed();
  }
}

void VideoDecoder::rewind() {
  skip_before_.reset();
  if (at_start_) return;
  int64_t ts = start_time_.value_or(0);
  int r = av_seek_frame(fmt_, stream_index_, ts, AVSEEK_FLAG_BACKWARD);
  if (r < 0) {
    reopen();
    return;
  }
  avcodec_flush_buffers(codec_);
  av_packet_unref(pkt_);
  av_frame_unref(frame_);
  draining_ = pending_ = false;
  at_start_ = true;
  rebalance();
}

bool VideoDecoder::seek_backward(int64_t ts) {
  skip_before_.reset();
  int r = av_seek_frame(fmt_, stream_index_, ts, AVSEEK_FLAG_BACKWARD);
  avcodec_flush_buffers(codec_);
  av_packet_unref(pkt_);
  av_frame_unref(frame_);
  draining_ = pending_ = false;
  at_start_ = false;
  rebalance();
  return r >= 0;
}

void VideoDecoder::reopen() {
  skip_before_.reset();
  close();
  open();
}

bool VideoDecoder::packets_tell_frames() const {
  if (!codec_) return false;
  const AVCodecParameters* par = fmt_->streams[stream_index_]->codecpar;
  return (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC) &&
         par->field_order == AV_FIELD_PROGRESSIVE &&
         (av_match_name("mov", fmt_->iformat->name) || av_match_name("matroska", fmt_->iformat->name));
}

std::optional<int64_t> VideoDecoder::count_frames_without_decoding() {
  if (!codec_ || !at_start_ || pending_) return std::nullopt;
  auto table = scan_packets();
  if (!table) return std::nullopt;
  return static_cast<int64_t>(table->pts.size());
}

std::optional<VideoDecoder::PacketTable> VideoDecoder::scan_packets() {
  if (!codec_) return std::nullopt;
  if (!packets_tell_frames()) return std::nullopt;
  if (!at_start_ || pending_) reopen();

  // Packets the demuxer marks for discarding (before the start of an edit
  // list) give no frame; anything unusual and the count is left to decoding.
  at_start_ = false;
  PacketTable table;
  int64_t count = 0;
  bool exact = true;
  bool first = true;
  int64_t first_pos = -1, first_dts = AV_NOPTS_VALUE;
  for (;;) {
    int r = av_read_frame(fmt_, pkt_);
    if (r < 0) {
      exact = r == AVERROR_EOF || avio_feof(fmt_->pb);
      break;
    }
    if (pkt_->stream_index == stream_index_) {
      if (first) {
        first = false;
        first_pos = pkt_->pos;
        first_dts = pkt_->dts;
      }
      if (pkt_->size <= 0 || (pkt_->flags & AV_PKT_FLAG_CORRUPT)) exact = false;
      if (!(pkt_->flags & AV_PKT_FLAG_DISCARD)) {
        if (count == 0 && !(pkt_->flags & AV_PKT_FLAG_KEY)) exact = false;
        ++count;
        if (pkt_->pts == AV_NOPTS_VALUE) table.pts_usable = false;
        table.pts.push_back(pkt_->pts);
        table.key.push_back((pkt_->flags & AV_PKT_FLAG_KEY) ? 1 : 0);
      }
    }
    av_packet_unref(pkt_);
    if (!exact) break;
  }

  // Back to the start: a seek is trusted when it lands on the very packet
  // the count began with; otherwise the input is opened again.
  bool back = false;
  if (!first && av_seek_frame(fmt_, stream_index_, start_time_.value_or(0), AVSEEK_FLAG_BACKWARD) >= 0) {
    for (;;) {
      if (av_read_frame(fmt_, pkt_) < 0) break;
      if (pkt_->stream_index != stream_index_) {
        av_packet_unref(pkt_);
        continue;
      }
      back = pkt_->pos == first_pos && first_pos >= 0 && pkt_->dts == first_dts;
      break;
    }
  }
  if (back) {
    pending_ = true;  // the first packet, for the decoder to take first
    draining_ = false;
    at_start_ = true;
  } else {
    av_packet_unref(pkt_);
    reopen();
  }
  if (!exact) return std::nullopt;
  // In presentation order: key flags follow their timestamps.
  if (table.pts_usable) {
    std::vector<size_t> order(table.pts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return table.pts[a] < table.pts[b]; });
    PacketTable sorted;
    sorted.pts.reserve(order.size());
    sorted.key.reserve(order.size());
    for (size_t i : order) {
      if (!sorted.pts.empty() && table.pts[i] <= sorted.pts.back()) sorted.pts_usable = false;
      sorted.pts.push_back(table.pts[i]);
      sorted.key.push_back(table.key[i]);
    }
    table = std::move(sorted);
  }
  return table;
}

std::optional<int64_t> VideoDecoder::declared_frames() const {
  if (!fmt_ || stream_index_ < 0) return std::nullopt;
  const AVStream* st = fmt_->streams[stream_index_];
  if (st->nb_frames > 0) return st->nb_frames;
  if (fmt_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE || average_rate_ <= 0) return std::nullopt;
  double seconds = 0;
  if (st->duration > 0 && time_base_ > 0)
    seconds = static_cast<double>(st->duration) * time_base_;
  else if (fmt_->duration > 0)
    seconds = static_cast<double>(fmt_->duration) / AV_TIME_BASE;
  const double frames = std::floor(seconds * average_rate_ + 0.5);
  if (!(frames >= 1)) return std::nullopt;
  return frames < 9.0e18 ? static_cast<int64_t>(frames) : INT64_MAX;
}

std::optional<int64_t> VideoDecoder::pts_of(const AVFrame* f) {
  if (f->pts != AV_NOPTS_VALUE) return f->pts;
  if (f->best_effort_timestamp != AV_NOPTS_VALUE) return f->best_effort_timestamp;
  return std::nullopt;
}

bool VideoDecoder::is_key(const AVFrame* f) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
  return (f->flags & AV_FRAME_FLAG_KEY) != 0;
#else
  return f->key_frame != 0;
#endif
}

}  // namespace qv::decode
