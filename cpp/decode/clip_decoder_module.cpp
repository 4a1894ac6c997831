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
    case dec::ErrorKind::Range: PyErr_SetString(PyExc_ValueError, e.what()); return;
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
std::string arg_text(nb::handle h, const char* name) {
  if (PyUnicode_Check(h.ptr()) && !PyUnicode_CheckExact(h.ptr())) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s). Note that the type check is "
                 "strict: subclasses of str are refused, pass a plain str",
                 name, "str", Py_TYPE(h.ptr())->tp_name);
    throw nb::python_error();
  }
  return py::arg_str(h, name);
}

// The key for a scrambled clip: the text's UTF-8 bytes, or the current value
// of ENCRYPT_KEY of the public module for an empty text (looked up per call).
std::string scramble_key(const std::string& key_text) {
  if (!key_text.empty()) return key_text;
  nb::object value = nb::module_::import_(kPublicModule).attr("ENCRYPT_KEY");
  return std::string(py::arg_bytes(value, "key"));
}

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
    std::string path = arg_text(a[0], "video_path");
    std::string key = a[1].ptr() ? arg_text(a[1], "key") : std::string();
    if (a[2].ptr()) (void)py::arg_int(a[2], "thread_count");  // accepted; threading is automatic

    bool scrambled = dec::is_scrambled_path(path);
    std::string key_bytes = scrambled ? scramble_key(key) : std::string();
    dec::DecodedClip clip;
    {
      nb::gil_scoped_release unlocked;
      clip = dec::decode_all(dec::open_clip_path(path, key_bytes));
    }
    auto* r = new (self) ClipReader();
    r->path = std::move(path);
    r->is_encrypted = scrambled;
    r->width = clip.width;
    r->height = clip.height;
    r->frames = std::move(clip.frames);
  }

  int64_t size() const { return static_cast<int64_t>(frames.size()); }

  nb::object get(nb::args args, nb::kwargs kwargs) {
    auto a = py::parse_args("get", args, kwargs, {{"index"}});
    int64_t index = py::arg_int(a[0], "index");
    int64_t count = size();
    if (index < 0) index += count;
    if (index < 0 || index >= count) raise_out_of_range(index, count);
    const dec::BgrFrame& f = *frames[static_cast<size_t>(index)];
    FrameCopy copy;
    {
      nb::gil_scoped_release unlocked;
      copy = FrameCopy(f);
    }
    return copy.to_python();
  }

  // The input was released once decoding finished; closing only marks it.
  void close() { open = false; }
};

// ---------------------------------------------------------------------------
// iter_video_frames: a generator-like iterator over a clip's frames.

struct FrameIterator {
  enum class State { Created, Running, Finished };

  std::string path;
  std::string key;
  int64_t max_frames = -1;
  int64_t yielded = 0;
  State state = State::Created;
  bool executing = false;
  std::unique_ptr<dec::FrameStream> stream;

  void finish() {
    state = State::Finished;
    if (stream) {
      nb::gil_scoped_release unlocked;
      stream.reset();
    }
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
        bool scrambled = dec::is_scrambled_path(path);
        std::string key_bytes = scrambled ? scramble_key(key) : std::string();
        nb::gil_scoped_release unlocked;
        stream = std::make_unique<dec::FrameStream>(dec::open_clip_path(path, key_bytes));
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

nb::object iter_video_frames(nb::args args, nb::kwargs kwargs) {
  auto a = py::parse_args("iter_video_frames", args, kwargs,
                          {{"video_path"}, {"key", false}, {"thread_count", false}, {"max_frames", false}});
  auto it = std::make_unique<FrameIterator>();
  it->path = arg_text(a[0], "video_path");
  it->key = a[1].ptr() ? arg_text(a[1], "key") : std::string();
  if (a[2].ptr()) (void)py::arg_int(a[2], "thread_count");
  it->max_frames = a[3].ptr() ? py::arg_int(a[3], "max_frames") : -1;
  return nb::cast(it.release(), nb::rv_policy::take_ownership);
}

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
    std::string path = py::arg_str(a[0], "path");
    if (a[1].ptr()) (void)py::arg_str(a[1], "key");  // clips are stored plain
    if (a[2].ptr()) (void)py::arg_int(a[2], "thread_count");
    int64_t base_offset = a[3].ptr() ? py::arg_int(a[3], "base_offset") : 0;
    int64_t file_size = a[4].ptr() ? py::arg_int(a[4], "file_size") : 0;
    int64_t frame_count = a[5].ptr() ? py::arg_int(a[5], "frame_count") : 0;
    bool cache = a[6].ptr() ? py::arg_bool(a[6]) : false;

    std::unique_ptr<dec::SequentialReader> core;
    nb::object bytes = nb::none();
    if (base_offset < 0 || base_offset > 0 || file_size > 0) {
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
  }

  static nb::object from_bytes(nb::handle cls, nb::args args, nb::kwargs kwargs) {
    auto a = py::parse_args("from_bytes", args, kwargs, {{"mp4_data"}, {"frame_count", false}});
    std::string_view data = py::arg_bytes(a[0], "mp4_data");
    int64_t frame_count = a[1].ptr() ? py::arg_int(a[1], "frame_count") : 0;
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
    int64_t index = py::arg_int(a[0], "index");
    int64_t count = frame_count;
    if (index < 0) index += count;
    if (index < 0 || index >= count) raise_out_of_range(index, count);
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
    int64_t target = py::arg_int(a[0], "target_idx");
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
      .def_prop_ro("width", [](const ClipReader& r) { return r.width; })
      .def_prop_ro("height", [](const ClipReader& r) { return r.height; })
      .def_prop_ro("_width", [](const ClipReader& r) { return r.width; })
      .def_prop_ro("_height", [](const ClipReader& r) { return r.height; })
      .def_prop_ro("_path", [](const ClipReader& r) { return r.path; })
      .def_prop_ro("_is_encrypted", [](const ClipReader& r) { return r.is_encrypted; })
      .def_prop_ro("_frame_count", [](const ClipReader& r) { return r.size(); });

  nb::class_<FrameIterator>(m, "_VideoFrameIterator", "Frames of one clip, decoded one at a time.")
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", &FrameIterator::next)
      .def(
          "send",
          [](FrameIterator& it, nb::handle value) {
            if (it.state == FrameIterator::State::Created && !value.is_none())
              py::raise(PyExc_TypeError, "can't send non-None value to a just-started generator");
            return it.next();
          },
          "value"_a)
      .def(
          "throw",
          [](FrameIterator& it, nb::handle typ, nb::handle val, nb::handle tb) -> nb::object {
            it.close();
            if (!val.is_none())
              PyErr_SetObject(typ.ptr(), val.ptr());
            else
              PyErr_SetNone(typ.ptr());
            (void)tb;
            throw nb::python_error();
          },
          "typ"_a, "val"_a = nb::none(), "tb"_a = nb::none())
      .def("close", &FrameIterator::close);

  m.def("iter_video_frames", &iter_video_frames,
        "iter_video_frames(video_path, key='', thread_count=0, max_frames=-1)\n"
        "Yield the frames of a clip one at a time (at most max_frames when it is >= 0).");

  nb::class_<MP4ClipReader> mp4(m, "MP4ClipReader", nb::dynamic_attr(),
                                "Decodes an MP4 clip frame by frame, by index or in an endless sequence.");
  mp4.def("__init__", &MP4ClipReader::init)
      .def("get", &MP4ClipReader::get, "Return a copy of frame `index` (negative counts from the end).")
      .def("get_next", &MP4ClipReader::get_next, "Return (index, frame) of the next frame, looping at the end.")
      .def("seek_to_start", &MP4ClipReader::seek_to_start, "Rewind to frame 0 (the cache stays).")
      .def("_advance_to_frame", &MP4ClipReader::advance_to_frame)
      .def("size", [](const MP4ClipReader& r) { return r.frame_count; }, "The frame count.")
      .def("close", &MP4ClipReader::close, "Release the decoder, the in-memory bytes and the cache.")
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__exit__", [](MP4ClipReader& r, nb::args) { r.close(); })
      .def("_decode_stats", &MP4ClipReader::stats)
      .def_prop_ro("width", [](const MP4ClipReader& r) { return r.width; })
      .def_prop_ro("height", [](const MP4ClipReader& r) { return r.height; })
      .def_prop_ro("_width", [](const MP4ClipReader& r) { return r.width; })
      .def_prop_ro("_height", [](const MP4ClipReader& r) { return r.height; })
      .def_prop_ro("_path", [](const MP4ClipReader& r) { return r.path; })
      .def_prop_ro("_base_offset", [](const MP4ClipReader& r) { return r.base_offset; })
      .def_prop_ro("_mp4_bytes", [](const MP4ClipReader& r) { return r.mp4_bytes; })
      .def_prop_ro("_frame_count", [](const MP4ClipReader& r) { return r.frame_count; })
      .def_prop_ro("_cache_frames", [](const MP4ClipReader& r) { return r.cache_frames; })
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
