// Python module quorvale.engine._clip_decoder: the clip readers that
// quorvale.engine.clip_reader hands out (ClipReader, MP4ClipReader,
// iter_video_frames), over the decoding layer in this folder.
//
// Decoding, reading and descrambling run without the GIL. A reader's lock is
// only ever taken after the GIL has been released.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "clip_frames.hpp"
#include "clip_input.hpp"
#include "pyargs.hpp"
#include "sequential_reader.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace py = qv::py;
namespace dec = qv::decode;

namespace {

constexpr const char* kPublicModule = "quorvale.engine.clip_reader";

// ---------------------------------------------------------------------------
// Frames as NumPy arrays.

// A new writeable C-contiguous height x width x 3 uint8 array owning `data`.
nb::object owned_array(std::unique_ptr<uint8_t[]> data, int width, int height) {
  uint8_t* p = data.get();
  nb::capsule owner(p, [](void* q) noexcept { delete[] static_cast<uint8_t*>(q); });
  data.release();
  size_t shape[3] = {static_cast<size_t>(height), static_cast<size_t>(width), 3};
  return nb::cast(nb::ndarray<nb::numpy, uint8_t, nb::ndim<3>, nb::c_contig>(p, 3, shape, owner));
}

// A copy of a stored frame, made without the GIL.
struct FrameCopy {
  std::unique_ptr<uint8_t[]> data;
  int width = 0;
  int height = 0;

  FrameCopy() = default;
  explicit FrameCopy(const dec::BgrFrame& f)
      : data(new uint8_t[f.bytes()]), width(f.width), height(f.height) {
    std::memcpy(data.get(), f.data.get(), f.bytes());
  }
  nb::object to_python() { return owned_array(std::move(data), width, height); }
};

// A read-only view of a frame that the reader keeps (shares its buffer).
nb::object shared_view(const dec::BgrFramePtr& frame) {
  auto* keep = new dec::BgrFramePtr(frame);
  nb::capsule owner(keep, [](void* q) noexcept { delete static_cast<dec::BgrFramePtr*>(q); });
  size_t shape[3] = {static_cast<size_t>(frame->height), static_cast<size_t>(frame->width), 3};
  return nb::cast(
      nb::ndarray<nb::numpy, const uint8_t, nb::ndim<3>, nb::c_contig>(frame->data.get(), 3, shape, owner));
}

// ---------------------------------------------------------------------------
// Errors.

void set_python_error(const dec::Error& e) {
  switch (e.kind()) {
    case dec::ErrorKind::System: {
      nb::object args = e.filename().empty()
                            ? nb::make_tuple(e.sys_errno(), std::string(std::strerror(e.sys_errno())))
                            : nb::make_tuple(e.sys_errno(), std::string(std::strerror(e.sys_errno())), e.filename());
      PyErr_SetObject(PyExc_OSError, args.ptr());
      return;
    }
    case dec::ErrorKind::InvalidData:
    case dec::ErrorKind::Range:
    case dec::ErrorKind::TooLarge: PyErr_SetString(PyExc_ValueError, e.what()); return;
    case dec::ErrorKind::NoVideoStream: PyErr_SetString(PyExc_IndexError, e.what()); return;
    case dec::ErrorKind::EmptyKey: PyErr_SetString(PyExc_ZeroDivisionError, e.what()); return;
    case dec::ErrorKind::Codec: PyErr_SetString(PyExc_RuntimeError, e.what()); return;
  }
  PyErr_SetString(PyExc_RuntimeError, e.what());
}

[[noreturn]] void raise_out_of_range(int64_t index, int64_t count) {
  py::raise(PyExc_IndexError, "Frame index " + std::to_string(index) + " out of range [0, " +
                                  std::to_string(count) + ")");
}

[[noreturn]] void raise_closed(const char* cls) {
  py::raise(PyExc_AttributeError, std::string(cls) + " is closed (its decoder has been released)");
}

// A text argument of the whole-clip readers: exactly `str`. A subclass of
// str gets a note on the strict check appended to the shared message.
void check_text(nb::handle h, const char* name) {
  if (PyUnicode_Check(h.ptr()) && !PyUnicode_CheckExact(h.ptr())) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s). Note that the type check is "
                 "strict: subclasses of str are refused, pass a plain str",
                 name, "str", Py_TYPE(h.ptr())->tp_name);
    throw nb::python_error();
  }
  if (!PyUnicode_CheckExact(h.ptr())) py::raise_arg_type(name, "str", h);
}

// A path text as the file system takes it: encoded the way os.fsencode()
// does, so a name with undecodable bytes (surrogate escapes) opens the file
// it came from. An embedded NUL byte would cut the name short and open
// another file, so it is refused as open() refuses it.
std::string fs_path(nb::handle h) {
  nb::object b = nb::steal(PyUnicode_EncodeFSDefault(h.ptr()));
  if (!b.is_valid()) throw nb::python_error();
  std::string out(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
  if (out.find('\0') != std::string::npos) py::raise(PyExc_ValueError, "embedded null byte");
  return out;
}

// The UTF-8 bytes of a key text.
nb::bytes utf8_bytes(nb::handle h) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
  if (!data) throw nb::python_error();
  return nb::bytes(data, static_cast<size_t>(size));
}

// The input of a clip named by a path. The public module's functions decide
// and read, looked up at each call: `is_encrypted_file` tells a scrambled
// clip, which `read_and_decrypt_file` reads and descrambles whole with the
// key's UTF-8 bytes, or with the module's current ENCRYPT_KEY for an empty
// key. `bytes` is what the input then reads from; it must outlive the input.
struct PathInput {
  bool scrambled = false;
  nb::object bytes;
  std::shared_ptr<dec::ClipInput> input;
};

PathInput open_path_input(nb::handle path_obj, const std::string& path, nb::handle key) {
  nb::module_ mod = nb::module_::import_(kPublicModule);
  PathInput out;
  out.scrambled = py::arg_bool(mod.attr("is_encrypted_file")(path_obj));
  if (!out.scrambled) {
    nb::gil_scoped_release unlocked;
    out.input = dec::ClipInput::open_file(path);
    return out;
  }
  const bool default_key = !key.ptr() || PyUnicode_GET_LENGTH(key.ptr()) == 0;
  nb::object key_bytes = default_key ? nb::object(mod.attr("ENCRYPT_KEY")) : nb::object(utf8_bytes(key));
  {
    // Only regular files are read: a FIFO or a device could block or never end.
    nb::gil_scoped_release unlocked;
    dec::require_regular_file(path);
  }
  nb::object data = mod.attr("read_and_decrypt_file")(path_obj, key_bytes);
  if (!PyBytes_CheckExact(data.ptr())) {
    data = nb::steal(PyBytes_FromObject(data.ptr()));
    if (!data.is_valid()) throw nb::python_error();
  }
  out.input = dec::ClipInput::borrow(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data.ptr())),
                                     static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())), path);
  out.bytes = std::move(data);
  return out;
}

// An integer argument: any number, converted as int() does, saturated to the
// 64-bit range (a count or size that large means "more than there is"). With
// `exact`, the unsaturated int object is handed back too.
int64_t arg_int_sat(nb::handle h, const char* name, nb::object* exact = nullptr) {
  PyObject* o = h.ptr();
  if (!PyLong_CheckExact(o) && (!PyNumber_Check(o) || PyComplex_Check(o))) py::raise_arg_type(name, "int", h);
  nb::object as_long = PyLong_CheckExact(o) ? nb::borrow(h) : nb::steal(PyNumber_Long(o));
  if (!as_long.is_valid()) throw nb::python_error();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(as_long.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow > 0) v = INT64_MAX;
  if (overflow < 0) v = INT64_MIN;
  if (exact) *exact = std::move(as_long);
  return v;
}

// A frame index: negative counts once from the end; anything outside
// [0, count) raises the out-of-range IndexError (also beyond 64 bits).
int64_t arg_index(nb::handle h, const char* name, int64_t count) {
  nb::object exact;
  int64_t index = arg_int_sat(h, name, &exact);
  if (index == INT64_MAX || index == INT64_MIN) {
    // Possibly beyond 64 bits: adjust and report with Python's integers.
    nb::object adjusted = exact;
    if (PyObject_RichCompareBool(exact.ptr(), nb::int_(0).ptr(), Py_LT) == 1)
      adjusted = nb::steal(PyNumber_Add(exact.ptr(), nb::int_(count).ptr()));
    if (!adjusted.is_valid()) throw nb::python_error();
    py::raise(PyExc_IndexError, "Frame index " + nb::cast<std::string>(nb::str(adjusted)) + " out of range [0, " +
                                    std::to_string(count) + ")");
  }
  if (index < 0) index += count;
  if (index < 0 || index >= count) raise_out_of_range(index, count);
  return index;
}

// What a reader's `_container` and `_decoder` attributes show while it is
// open: the FFmpeg demuxer and decoder stay inside the C++ reader.
struct DecoderHandle {
  std::string kind;
  std::string source;
};

nb::object decoder_handle(const char* kind, const std::string& source) {
  return nb::cast(DecoderHandle{kind, source});
}

// A plain instance attribute (the instance dict).
void set_attr(nb::handle self, const char* name, nb::handle value) {
  if (PyObject_SetAttrString(self.ptr(), name, value.ptr()) != 0) throw nb::python_error();
}

nb::object get_attr(nb::handle self, const char* name) { return nb::getattr(self, name); }

// ---------------------------------------------------------------------------
// ClipReader: the whole clip decoded at construction.

struct ClipReader {
  std::string path;
  bool is_encrypted = false;
  bool open = true;
  int width = 0;
  int height = 0;
  std::vector<dec::BgrFramePtr> frames;

  static void init(ClipReader* self, nb::args args, nb::kwargs kwargs) {
    auto a = py::parse_args("ClipReader", args, kwargs,
                            {{"video_path"}, {"key", false}, {"thread_count", false}});
    check_text(a[0], "video_path");
    if (a[1].ptr()) check_text(a[1], "key");  // encoded only for a scrambled clip
    if (a[2].ptr()) (void)arg_int_sat(a[2], "thread_count");  // accepted; threading is automatic
    std::string path = fs_path(a[0]);

    PathInput in = open_path_input(a[0], path, a[1]);
    const bool scrambled = in.scrambled;
    dec::DecodedClip clip;
    {
      nb::gil_scoped_release unlocked;
      clip = dec::decode_all(std::move(in.input));
    }
    in.bytes.reset();  // a scrambled clip's bytes are not needed once it is decoded
    auto* r = new (self) ClipReader();
    r->path = std::move(path);
    r->is_encrypted = scrambled;
    r->width = clip.width;
    r->height = clip.height;
    r->frames = std::move(clip.frames);

    // The reader's state as plain instance attributes. The stored frames are
    // shown read-only: they never change after construction.
    nb::handle obj = nb::find(r);
    nb::list stored;
    for (const auto& f : r->frames) stored.append(shared_view(f));
    set_attr(obj, "_path", a[0]);
    set_attr(obj, "_is_encrypted", nb::bool_(scrambled));
    set_attr(obj, "_container", decoder_handle("demuxer", r->path));
    set_attr(obj, "_width", nb::int_(r->width));
    set_attr(obj, "_height", nb::int_(r->height));
    set_attr(obj, "_frames", stored);
    set_attr(obj, "_frame_count", nb::int_(r->size()));
  }

  int64_t size() const { return static_cast<int64_t>(frames.size()); }

  nb::object get(nb::args args, nb::kwargs kwargs) {
    auto a = py::parse_args("get", args, kwargs, {{"index"}});
    int64_t index = arg_index(a[0], "index", size());
    const dec::BgrFrame& f = *frames[static_cast<size_t>(index)];
    FrameCopy copy;
    {
      nb::gil_scoped_release unlocked;
      copy = FrameCopy(f);
    }
    return copy.to_python();
  }

  // The input was released once decoding finished; closing only marks it.
  static void close(nb::handle self) {
    nb::cast<ClipReader&>(self).open = false;
    set_attr(self, "_container", nb::none());
  }
};

// ---------------------------------------------------------------------------
// iter_video_frames: the stream of a clip's frames behind the generator.

struct FrameIterator {
  enum class State { Created, Running, Finished };

  nb::object path_obj;
  nb::object key_obj;  // null when no key was given
  int64_t max_frames = -1;
  int64_t yielded = 0;
  State state = State::Created;
  bool executing = false;
  nb::object bytes;  // a scrambled clip's descrambled bytes; before `stream`, which reads them
  std::unique_ptr<dec::FrameStream> stream;

  void finish() {
    state = State::Finished;
    if (stream) {
      nb::gil_scoped_release unlocked;
      stream.reset();
    }
    bytes.reset();
  }

  nb::object next() {
    if (executing) py::raise(PyExc_ValueError, "generator already executing");
    if (state == State::Finished) throw nb::stop_iteration();
    executing = true;
    struct Done {
      bool& flag;
      ~Done() { flag = false; }
    } done{executing};
    try {
      if (state == State::Created) {
        state = State::Running;
        const std::string path = fs_path(path_obj);
        PathInput in = open_path_input(path_obj, path, key_obj);
        bytes = std::move(in.bytes);
        nb::gil_scoped_release unlocked;
        stream = std::make_unique<dec::FrameStream>(std::move(in.input));
      }
      if (max_frames >= 0 && yielded >= max_frames) {
        finish();
        throw nb::stop_iteration();
      }
      std::unique_ptr<dec::BgrFrame> frame;
      {
        nb::gil_scoped_release unlocked;
        frame = stream->next();
      }
      if (!frame) {
        finish();
        throw nb::stop_iteration();
      }
      ++yielded;
      return owned_array(std::move(frame->data), frame->width, frame->height);
    } catch (const nb::builtin_exception&) {
      throw;
    } catch (...) {
      finish();
      throw;
    }
  }

  void close() {
    if (executing) py::raise(PyExc_ValueError, "generator already executing");
    finish();
  }
};

// The frame stream behind one iter_video_frames generator: the arguments are
// checked here, the file is opened at the first frame.
nb::object open_frame_stream(nb::args args, nb::kwargs kwargs) {
  auto a = py::parse_args("iter_video_frames", args, kwargs,
                          {{"video_path"}, {"key", false}, {"thread_count", false}, {"max_frames", false}});
  auto it = std::make_unique<FrameIterator>();
  check_text(a[0], "video_path");
  it->path_obj = nb::borrow(a[0]);
  if (a[1].ptr()) {
    check_text(a[1], "key");
    it->key_obj = nb::borrow(a[1]);
  }
  if (a[2].ptr()) (void)arg_int_sat(a[2], "thread_count");
  it->max_frames = a[3].ptr() ? arg_int_sat(a[3], "max_frames") : -1;
  return nb::cast(it.release(), nb::rv_policy::take_ownership);
}

// iter_video_frames is a generator function in the host's sense: a call
// checks its arguments and returns a real generator, which owns the stream
// and closes it however it stops (end, limit, error, close() or destruction).
const char* const kGeneratorShell = R"PY(
def _build(open_stream):
    import typing
    import numpy

    def iter_video_frames(video_path: str, key: str = "", thread_count: int = 0,
                          max_frames: int = -1) -> typing.Iterator[numpy.ndarray]:
        """Yield the frames of a clip one at a time, as new BGR arrays.

        The arguments are checked at the call; the file is opened when the
        first frame is requested. A negative max_frames yields every frame,
        0 or more yields at most that many.
        """
        return _frames(open_stream(video_path, key, thread_count, max_frames))

    def _frames(stream):
        try:
            for frame in stream:
                yield frame
        finally:
            stream.close()

    _frames.__name__ = _frames.__qualname__ = "iter_video_frames"
    iter_video_frames.__module__ = "quorvale.engine.clip_reader"
    return iter_video_frames
)PY";

// ---------------------------------------------------------------------------
// MP4ClipReader: frame-by-frame access with optional cache.

struct MP4ClipReader {
  std::string path;
  int64_t base_offset = 0;
  nb::object mp4_bytes;  // before `core`: the core may read from these bytes
  int width = 0;
  int height = 0;
  int64_t frame_count = 0;
  bool cache_frames = false;
  std::mutex lock;
  std::unique_ptr<dec::SequentialReader> core;  // null once closed
  int64_t closed_index = -1;                     // position kept for inspection after close()
  bool closed_at_end = false;

  void adopt(std::unique_ptr<dec::SequentialReader> c) {
    core = std::move(c);
    width = core->width();
    height = core->height();
    frame_count = core->frame_count();
    cache_frames = core->caching();
  }

  static void init(MP4ClipReader* self, nb::args args, nb::kwargs kwargs) {
    auto a = py::parse_args("MP4ClipReader", args, kwargs,
                            {{"path"},
                             {"key", false},
                             {"thread_count", false},
                             {"base_offset", false, true},
                             {"file_size", false, true},
                             {"frame_count", false, true},
                             {"cache_frames", false, true}});
    if (!PyUnicode_CheckExact(a[0].ptr())) py::raise_arg_type("path", "str", a[0]);
    if (a[1].ptr() && !PyUnicode_CheckExact(a[1].ptr())) py::raise_arg_type("key", "str", a[1]);  // no effect

    if (a[2].ptr()) (void)arg_int_sat(a[2], "thread_count");
    int64_t base_offset = a[3].ptr() ? arg_int_sat(a[3], "base_offset") : 0;
    int64_t file_size = a[4].ptr() ? arg_int_sat(a[4], "file_size") : 0;
    int64_t frame_count = a[5].ptr() ? arg_int_sat(a[5], "frame_count") : 0;
    bool cache = a[6].ptr() ? py::arg_bool(a[6]) : false;
    std::string path = fs_path(a[0]);

    std::unique_ptr<dec::SequentialReader> core;
    nb::object bytes = nb::none();
    if (base_offset != 0 || file_size > 0) {
      // A byte range of a larger file: check it, then read it into memory.
      dec::FileRange range;
      {
        nb::gil_scoped_release unlocked;
        range = dec::check_file_range(path, base_offset, file_size);
      }
      bytes = nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(range.length)));
      if (!bytes.is_valid()) throw nb::python_error();
      auto* data = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes.ptr()));
      nb::gil_scoped_release unlocked;
      dec::read_file_range(path, range, data);
      core = std::make_unique<dec::SequentialReader>(
          dec::ClipInput::borrow(data, static_cast<size_t>(range.length), path), frame_count, cache);
    } else {
      nb::gil_scoped_release unlocked;
      core = std::make_unique<dec::SequentialReader>(dec::ClipInput::open_file(path), frame_count, cache);
    }
    auto* r = new (self) MP4ClipReader();
    r->path = std::move(path);
    r->base_offset = base_offset;
    r->mp4_bytes = std::move(bytes);
    r->adopt(std::move(core));
    r->publish(nb::find(r), a[0]);
  }

  // The reader's fixed state as plain instance attributes; the position,
  // the current frame and the cache are read through properties.
  void publish(nb::handle self, nb::handle path_obj) {
    set_attr(self, "_path", path_obj);
    set_attr(self, "_base_offset", nb::int_(base_offset));
    set_attr(self, "_mp4_bytes", mp4_bytes);
    set_attr(self, "_container", decoder_handle("demuxer", path));
    set_attr(self, "_width", nb::int_(width));
    set_attr(self, "_height", nb::int_(height));
    set_attr(self, "_frame_count", nb::int_(frame_count));
    set_attr(self, "_decoder", decoder_handle("decoder", path));
    set_attr(self, "_cache_frames", nb::bool_(cache_frames));
  }

  static nb::object from_bytes(nb::handle cls, nb::args args, nb::kwargs kwargs) {
    auto a = py::parse_args("from_bytes", args, kwargs, {{"mp4_data"}, {"frame_count", false}});
    std::string_view data = py::arg_bytes(a[0], "mp4_data");
    int64_t frame_count = a[1].ptr() ? arg_int_sat(a[1], "frame_count") : 0;
    nb::object bytes = nb::borrow(a[0]);
    std::unique_ptr<dec::SequentialReader> core;
    {
      nb::gil_scoped_release unlocked;
      core = std::make_unique<dec::SequentialReader>(
          dec::ClipInput::borrow(reinterpret_cast<const uint8_t*>(data.data()), data.size(), std::string()),
          frame_count, false);
    }
    // An instance of `cls` (also a subclass) without running its __init__.
    nb::object inst = nb::inst_alloc(cls);
    auto* r = new (nb::inst_ptr<MP4ClipReader>(inst)) MP4ClipReader();
    r->path = "<memory>";
    r->mp4_bytes = std::move(bytes);
    r->adopt(std::move(core));
    nb::inst_mark_ready(inst);
    r->publish(inst, nb::str("<memory>"));
    return inst;
  }

  // Runs `f(core)` holding the reader's lock, with the GIL released.
  template <class F>
  void locked(F&& f) {
    bool closed = false;
    {
      nb::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> guard(lock);
      if (core)
        f(*core);
      else
        closed = true;
    }
    if (closed) raise_closed("MP4ClipReader");
  }

  nb::object get(nb::args args, nb::kwargs kwargs) {
    auto a = py::parse_args("get", args, kwargs, {{"index"}});
    const int64_t count = frame_count;
    int64_t index = arg_index(a[0], "index", count);
    FrameCopy copy;
    try {
      locked([&](dec::SequentialReader& c) { copy = FrameCopy(*c.get(index)); });
    } catch (const dec::OutOfFrames& e) {
      raise_out_of_range(e.index, count);
    }
    return copy.to_python();
  }

  nb::object get_next() {
    FrameCopy copy;
    int64_t index = 0;
    try {
      locked([&](dec::SequentialReader& c) {
        auto [i, f] = c.next();
        index = i;
        copy = FrameCopy(*f);
      });
    } catch (const dec::EndOfClip&) {
      throw nb::stop_iteration();
    }
    return nb::make_tuple(index, copy.to_python());
  }

  void seek_to_start() {
    locked([](dec::SequentialReader& c) { c.seek_to_start(); });
  }

  nb::object advance_to_frame(nb::args args, nb::kwargs kwargs) {
    auto a = py::parse_args("_advance_to_frame", args, kwargs, {{"target_idx"}});
    int64_t target = arg_int_sat(a[0], "target_idx");
    dec::BgrFramePtr frame;
    try {
      locked([&](dec::SequentialReader& c) { frame = c.advance_to(target); });
    } catch (const dec::OutOfFrames& e) {
      raise_out_of_range(e.index, frame_count);
    }
    return shared_view(frame);
  }

  void close() {
    {
      nb::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> guard(lock);
      if (core) {
        closed_index = core->current_index();
        closed_at_end = core->at_end();
      }
      core.reset();
    }
    mp4_bytes = nb::none();
  }

  static void close_py(nb::handle self) {
    nb::cast<MP4ClipReader&>(self).close();
    for (const char* name : {"_mp4_bytes", "_container", "_decoder"}) set_attr(self, name, nb::none());
  }

  nb::object current_frame() {
    dec::BgrFramePtr frame =
        read_state<dec::BgrFramePtr>([](dec::SequentialReader& c) { return c.current(); }, nullptr);
    return frame ? shared_view(frame) : nb::none();
  }

  nb::dict frame_cache() {
    auto frames = read_state<std::vector<std::pair<int64_t, dec::BgrFramePtr>>>(
        [](dec::SequentialReader& c) { return c.cached_frames(); }, {});
    nb::dict d;
    for (const auto& [index, frame] : frames) d[nb::int_(index)] = shared_view(frame);
    return d;
  }

  template <class T, class F>
  T read_state(F&& f, const T& closed_value) {
    nb::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> guard(lock);
    return core ? f(*core) : closed_value;
  }

  nb::dict stats() {
    dec::SequentialReader::Stats s;
    size_t cached = 0;
    locked([&](dec::SequentialReader& c) {
      s = c.stats();
      cached = c.cache_size();
    });
    nb::dict d;
    d["decoded"] = s.decoded;
    d["converted"] = s.converted;
    d["seeks"] = s.seeks;
    d["rewinds"] = s.rewinds;
    d["cache_hits"] = s.cache_hits;
    d["cached"] = cached;
    return d;
  }
};

void translate_errors(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (const dec::Error& e) {
    set_python_error(e);
  } catch (const dec::EndOfClip&) {
    PyErr_SetNone(PyExc_StopIteration);
  } catch (const dec::OutOfFrames& e) {
    PyErr_SetString(PyExc_IndexError, ("Frame index " + std::to_string(e.index) + " out of range").c_str());
  }
}

}  // namespace

NB_MODULE(_clip_decoder, m) {
  m.doc() = "FFmpeg-backed clip readers of quorvale.engine.clip_reader.";
  nb::register_exception_translator(&translate_errors);

  nb::class_<ClipReader> clip(m, "ClipReader", nb::dynamic_attr(),
                              "Decodes every frame of a clip into memory and hands out copies by index.");
  clip.def("__init__", &ClipReader::init)
      .def("get", &ClipReader::get, "Return a copy of frame `index` (negative counts from the end).")
      .def("size", &ClipReader::size, "Number of decoded frames.")
      .def("close", &ClipReader::close, "Release the input; the decoded frames stay available.")
      .def_prop_ro("width", [](nb::handle self) { return get_attr(self, "_width"); })
      .def_prop_ro("height", [](nb::handle self) { return get_attr(self, "_height"); });

  nb::class_<DecoderHandle>(m, "_DecoderHandle", "The FFmpeg state that an open clip reader holds.")
      .def("__repr__", [](const DecoderHandle& h) {
        return "<FFmpeg " + h.kind + " of " + (h.source.empty() ? std::string("<memory>") : "'" + h.source + "'") +
               ">";
      });

  nb::class_<FrameIterator>(m, "_VideoFrameIterator", "Frames of one clip, decoded one at a time.")
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", &FrameIterator::next)
      .def("close", &FrameIterator::close);

  {
    nb::object open_stream = nb::cpp_function(&open_frame_stream, nb::name("_open_frame_stream"));
    m.attr("_open_frame_stream") = open_stream;
    nb::object code = nb::steal(Py_CompileString(kGeneratorShell, "<quorvale.engine._clip_decoder>", Py_file_input));
    if (!code.is_valid()) throw nb::python_error();
    nb::dict globals;
    globals["__builtins__"] = nb::borrow(PyEval_GetBuiltins());
    globals["__name__"] = m.attr("__name__");
    nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
    if (!done.is_valid()) throw nb::python_error();
    m.attr("iter_video_frames") = globals["_build"](open_stream);
  }

  nb::class_<MP4ClipReader> mp4(m, "MP4ClipReader", nb::dynamic_attr(),
                                "Decodes an MP4 clip frame by frame, by index or in an endless sequence.");
  mp4.def("__init__", &MP4ClipReader::init)
      .def("get", &MP4ClipReader::get, "Return a copy of frame `index` (negative counts from the end).")
      .def("get_next", &MP4ClipReader::get_next, "Return (index, frame) of the next frame, looping at the end.")
      .def("seek_to_start", &MP4ClipReader::seek_to_start, "Rewind to frame 0 (the cache stays).")
      .def("_advance_to_frame", &MP4ClipReader::advance_to_frame)
      .def("size", [](const MP4ClipReader& r) { return r.frame_count; }, "The frame count.")
      .def("close", &MP4ClipReader::close_py, "Release the decoder, the in-memory bytes and the cache.")
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__exit__", [](nb::handle self, nb::args) { MP4ClipReader::close_py(self); })
      .def("_decode_stats", &MP4ClipReader::stats)
      .def_prop_ro("width", [](nb::handle self) { return get_attr(self, "_width"); })
      .def_prop_ro("height", [](nb::handle self) { return get_attr(self, "_height"); })
      .def_prop_ro("_current_frame", &MP4ClipReader::current_frame)
      .def_prop_ro("_frame_cache", &MP4ClipReader::frame_cache)
      .def_prop_ro("_current_frame_idx",
                   [](MP4ClipReader& r) {
                     return r.read_state<int64_t>([](dec::SequentialReader& c) { return c.current_index(); },
                                                  r.closed_index);
                   })
      .def_prop_ro("_at_end", [](MP4ClipReader& r) {
        return r.read_state<bool>([](dec::SequentialReader& c) { return c.at_end(); }, r.closed_at_end);
      });

  // from_bytes as a real classmethod (also on subclasses).
  nb::object from_bytes_impl = nb::cpp_function(
      [](nb::handle cls, nb::args a, nb::kwargs k) { return MP4ClipReader::from_bytes(cls, a, k); },
      nb::name("from_bytes"),
      "from_bytes(mp4_data, frame_count=0)\nA reader over MP4 bytes in memory (kept by reference), without a cache.");
  mp4.attr("from_bytes") = nb::module_::import_("builtins").attr("classmethod")(from_bytes_impl);

  for (const char* name : {"ClipReader", "MP4ClipReader"}) m.attr(name).attr("__module__") = kPublicModule;
}
