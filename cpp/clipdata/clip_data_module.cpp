// Module quorvale.engine.clip_data: per-video face data, the avatar layouts,
// and ClipData, one avatar video's frames, face boxes and masks with the
// compositing of an avatar crop into its original frame.
//
// ClipData keeps its state in plain instance attributes (its instance
// dictionary), so that the outside layer and tools can inspect them; the
// methods below read them on every call. The image helpers, readers and
// decoders it uses are looked up in this module's namespace when they are
// called; while a name still refers to the helper that was imported at load,
// the same native code is called directly without the GIL.
#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "py_support.hpp"

namespace nb = nanobind;
namespace fd = qv::facedata;
namespace img = qv::imaging;
using namespace qv::clipdata;

namespace {

constexpr const char* kModuleName = "quorvale.engine.clip_data";

struct ClipDataState {};  // all state lives in the instance dictionary
struct LipFormatTag {};

// Borrowed pointer to the module's dictionary; global() reads every collaborator through it at
// call time, so rebinding a name in the module sends later calls to the new object.
PyObject* g_dict = nullptr;  // the module's namespace (the module lives for good)
// Load-time identities of the three image helpers. The call_* wrappers take the native path only
// while the module global is still this exact object. The extra reference taken at init keeps
// these objects alive, so a different object can never reappear at the same address and match by
// mistake.
PyObject* g_native_decode_jpeg = nullptr;
PyObject* g_native_resize_image = nullptr;
PyObject* g_native_blend = nullptr;
// np.empty and np.uint8, fetched once at init so that empty_mask needs no attribute lookups; these
// references are kept for the life of the process.
PyObject* g_np_empty = nullptr;
PyObject* g_np_uint8 = nullptr;
PyObject* g_threading = nullptr;
// The dealloc that nanobind installed for ClipData, saved before tp_dealloc is replaced, so that
// tp_dealloc_slot can run the finalizer first and then chain to it.
destructor g_base_dealloc = nullptr;

// ---------------------------------------------------------------------------
// Small helpers

nb::object global(const char* name) { return qv::py::module_global(g_dict, name); }

nb::object get(nb::handle obj, const char* name) { return nb::getattr(obj, name); }

// The attribute, or a null object when it is missing.
nb::object get_opt(nb::handle obj, const char* name) {
  // Only AttributeError counts as "missing". Any other failure, such as a property that raises,
  // propagates unchanged.
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
  }
  return nb::steal(v);
}

void set(nb::handle obj, const char* name, nb::handle value) { nb::setattr(obj, name, value); }

bool truthy(nb::handle h) { return qv::py::arg_bool(h); }
bool equal(nb::handle a, nb::handle b) { return py_cmp(a, b, Py_EQ); }
bool not_equal(nb::handle a, nb::handle b) { return py_cmp(a, b, Py_NE); }

// The index goes in as a Python int through PyObject_GetItem, so it behaves like seq[i] in Python:
// lists accept negative indexes and NumPy arrays index along their first axis.
nb::object item(nb::handle seq, int64_t i) {
  PyObject* key = PyLong_FromLongLong(i);
  if (!key) throw nb::python_error();
  PyObject* v = PyObject_GetItem(seq.ptr(), key);
  Py_DECREF(key);
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

nb::object item(nb::handle seq, nb::handle key) {
  PyObject* v = PyObject_GetItem(seq.ptr(), key.ptr());
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

// PyObject_Length returns -1 with an exception set when the object has no length, and that
// exception is rethrown here.
int64_t length(nb::handle h) {
  Py_ssize_t n = PyObject_Length(h.ptr());
  if (n < 0) throw nb::python_error();
  return n;
}

// Used only to build error messages, through str() of the value.
std::string text(nb::handle h) { return nb::cast<std::string>(nb::str(h)); }

// LoadingMode is looked up on every call, so the comparisons follow whatever the module name is
// bound to at that moment.
nb::object loading_mode(const char* name) { return global("LoadingMode").attr(name); }

// (height, width) of an image array, from its shape.
std::pair<nb::object, nb::object> hw(nb::handle image) {
  // The shape is (rows, columns, ...), so the pair comes back as (height, width). Callers unpack
  // it in that order.
  nb::object shape = get(image, "shape");
  return {item(shape, 0), item(shape, 1)};
}

// Whether the ASYNC / ON_DEMAND load may still be running and so is waited for.
bool waits_for_load(nb::handle self) {
  // In SYNC mode, or any mode not listed here, nothing is waited for; _loaded may then never be
  // set.
  nb::object mode = get(self, "_loading_mode");
  return equal(mode, loading_mode("ASYNC")) || equal(mode, loading_mode("ON_DEMAND"));
}

void wait_for_load(nb::handle self) {
  if (!waits_for_load(self)) return;
  nb::object ev = get(self, "_loaded");
  // _loaded is a threading.Event. When it is already set, wait() is skipped.
  if (!truthy(ev.attr("is_set")())) ev.attr("wait")();
}

// A background load that failed is reported by every frame access after it.
void check_load_error(nb::handle self) {
  // _load_error exists only after load_data_async has failed, so an absent attribute and None both
  // mean there was no failure.
  nb::object err = get_opt(self, "_load_error");
  if (!err.is_valid() || err.is_none()) return;
  std::string msg = "Clip data failed to load: " + text(err);
  // A RuntimeError is built whose __cause__ is the stored exception, so the traceback shows the
  // original load failure. PyException_SetCause steals a reference, hence the inc_ref.
  // PyErr_SetObject keeps its own reference, so exc is released afterwards.
  PyObject* exc = PyObject_CallFunction(PyExc_RuntimeError, "s", msg.c_str());
  if (!exc) throw nb::python_error();
  PyException_SetCause(exc, err.inc_ref().ptr());  // steals the reference
  PyErr_SetObject(PyExc_RuntimeError, exc);
  Py_DECREF(exc);
  throw nb::python_error();
}

[[noreturn]] void raise_bad_frame_size(nb::handle w, nb::handle h) {
  qv::py::raise(PyExc_RuntimeError, "Invalid frame size in video data: (" + text(w) + ", " + text(h) +
                                        "); width and height must be 1 to " + std::to_string(img::kMaxSide));
}

// A frame size read from data, checked before it sizes anything.
std::pair<int64_t, int64_t> checked_size(nb::handle w, nb::handle h) {
  // Example: frame_wh (0, 480) fails the check because 0 < 1, and the error quotes the values
  // exactly as they were read.
  int64_t wi = qv::py::arg_int(w, "frame_wh");
  int64_t hi = qv::py::arg_int(h, "frame_wh");
  if (wi < 1 || hi < 1 || wi > img::kMaxSide || hi > img::kMaxSide) raise_bad_frame_size(w, h);
  return {wi, hi};
}

// Subclasses of bytes pass. Frame data that is not bytes (or None, where callers allow it) is
// rejected before it reaches a decoder.
void expect_bytes(nb::handle h) {
  if (!PyBytes_Check(h.ptr())) {
    PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(h.ptr())->tp_name);
    throw nb::python_error();
  }
}

// ---------------------------------------------------------------------------
// The image helpers (native while they are the ones imported at load)

nb::object empty_mask() {
  // A 0×0×3 uint8 array stands for "no mask". get_blended_frame compares its 0×0 shape with the
  // face size, so a box of non-zero size then raises the size mismatch.
  nb::object shape = nb::make_tuple(0, 0, 3);
  PyObject* r = PyObject_CallFunctionObjArgs(g_np_empty, shape.ptr(), g_np_uint8, nullptr);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::object call_decode_jpeg(nb::handle data) {
  nb::object f = global("decode_jpeg");
  // The native path needs three things: the global must still be the load-time helper, the data
  // must be exactly bytes, and the data must be non-empty. Every other case goes to whatever
  // decode_jpeg is bound to now.
  if (f.ptr() == g_native_decode_jpeg && PyBytes_CheckExact(data.ptr()) && PyBytes_GET_SIZE(data.ptr()) > 0) {
    // The pointer stays valid while the GIL is released, because bytes objects are immutable and
    // the caller holds `data` for the whole call.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data.ptr()));
    size_t n = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
    img::Image im = without_gil([&] { return img::decode_jpeg(p, n, img::PixelFormat::kBGR); });
    return image_to_array(std::move(im));
  }
  return f(data);
}

nb::object call_resize(nb::handle image, int64_t width, int64_t height) {
  nb::object f = global("resize_image");
  // Sizes outside 1..kMaxSide, or an image without a packed, non-empty buffer view, fall back to
  // the Python resize_image, which receives the sizes as Python ints. Arguments are always given
  // as (width, height).
  if (f.ptr() == g_native_resize_image && width >= 1 && height >= 1 && width <= img::kMaxSide &&
      height <= img::kMaxSide) {
    PyBuf buf;
    img::ImageView view;
    if (packed_view(image, buf, view, false) && !view.empty()) {
      img::Image out = without_gil([&] { return img::resize(view, int(width), int(height)); });
      return image_to_array(std::move(out));
    }
  }
  return f(image, py_int(width), py_int(height));
}

// Blends in place; arguments as the caller of blend_face_region gives them.
void call_blend(nb::handle frame, nb::handle x1, nb::handle y1, nb::handle fw, nb::handle fh, nb::handle crop,
                nb::handle mask) {
  nb::object f = global("blend_face_region");
  if (f.ptr() == g_native_blend) {
    // The four coordinates are converted before any buffer view is taken, so a bad one is reported
    // under its own name even when the native path is used.
    int64_t v[4];
    nb::handle hs[4] = {x1, y1, fw, fh};
    const char* names[4] = {"x1", "y1", "face_width", "face_height"};
    for (int i = 0; i < 4; ++i) v[i] = qv::py::arg_int(hs[i], names[i]);
    PyBuf fb, cb, mb;
    img::ImageView fv, cv, mv;
    // The frame view is requested writable (the last argument) because the blend writes into it.
    // If any of the three views cannot be taken, the Python helper gets the original objects
    // instead.
    if (packed_view(frame, fb, fv, true) && packed_view(crop, cb, cv, false) && packed_view(mask, mb, mv, false)) {
      // ImageView holds a const pointer, but the buffer behind it was obtained writable, so
      // casting the const away for the in-place blend matches how it was acquired.
      img::MutableImageView out(const_cast<uint8_t*>(fv.data), fv.width, fv.height, fv.channels, fv.row_stride);
      without_gil([&] { img::blend_face_region(out, v[0], v[1], v[2], v[3], cv, mv); });
      return;
    }
  }
  f(frame, x1, y1, fw, fh, crop, mask);
}

// ---------------------------------------------------------------------------
// Face data

// (int(a[0]), int(a[1])) of the frame_wh attribute's values.
nb::object frame_wh_tuple(const fd::NumericArray& a) {
  // The checks mirror int(a[0]), int(a[1]) on a NumPy array. A scalar is refused. Every axis after
  // the first must have length 1. Axis 0 needs at least two entries. Example: dims {1} raises
  // "index 1 is out of bounds for axis 0 with size 1", because dims[0] is also the first index
  // that is missing.
  if (a.dims.empty()) qv::py::raise(PyExc_IndexError, "invalid index to scalar variable.");
  for (size_t d = 1; d < a.dims.size(); ++d)
    if (a.dims[d] != 1) qv::py::raise(PyExc_TypeError, "only length-1 arrays can be converted to Python scalars");
  if (a.dims[0] < 2)
    qv::py::raise(PyExc_IndexError,
                  "index " + std::to_string(a.dims[0]) + " is out of bounds for axis 0 with size " +
                      std::to_string(a.dims[0]));
  auto conv = [&](size_t i) -> nb::object {
    // Floats go through int(), which truncates toward zero: 1279.9 becomes 1279. Unsigned values
    // use the unsigned conversion, so values above the int64 range stay exact.
    if (a.kind == 'f') {
      PyObject* f = PyFloat_FromDouble(a.as_double(i));
      if (!f) throw nb::python_error();
      PyObject* r = PyNumber_Long(f);
      Py_DECREF(f);
      if (!r) throw nb::python_error();
      return nb::steal(r);
    }
    if (a.kind == 'u') return nb::steal(PyLong_FromUnsignedLongLong(a.as_uint64(i)));
    return py_int(a.as_int64(i));
  };
  return nb::make_tuple(conv(0), conv(1));
}

// A NumPy array holding a numeric table read from the file.
nb::object numeric_to_array(fd::NumericArray&& a) {
  // The dtype string is kind plus item size; for example kind 'f' with itemsize 4 gives "f4", in
  // NumPy's native byte order.
  std::string dtype = std::string(1, a.kind) + std::to_string(a.itemsize);
  nb::module_ np = nb::module_::import_("numpy");
  nb::object shape = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(a.dims.size())));
  for (size_t i = 0; i < a.dims.size(); ++i) PyTuple_SET_ITEM(shape.ptr(), i, PyLong_FromUnsignedLongLong(a.dims[i]));
  nb::object arr = np.attr("empty")(shape, nb::arg("dtype") = dtype);
  PyBuf buf;
  // A C-contiguous, writable buffer lets one memcpy fill the array in row-major order. The byte
  // lengths must agree; otherwise the table's dims and its data disagree and the copy is refused.
  if (PyObject_GetBuffer(arr.ptr(), &buf.view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0) throw nb::python_error();
  if (static_cast<size_t>(buf.view.len) != a.data.size())
    qv::py::raise(PyExc_RuntimeError, "face coordinate table has an unexpected size");
  std::memcpy(buf.view.buf, a.data.data(), a.data.size());
  return arr;
}

nb::object load_video_inference_data_impl(nb::handle source) {
  NoGilHolder<fd::File> file;
  open_face_data(source, file);

  fd::NumericArray wh = without_gil([&] { return file->read_root_attribute("frame_wh"); });
  nb::object frame_wh = frame_wh_tuple(wh);

  nb::object box_type = global("BoundingBox");
  // Each row of the table becomes a tuple that is passed positionally to BoundingBox, so a row
  // must hold four values in the order x1, y1, x2, y2. The values are NumPy scalars of the table's
  // dtype, not Python ints.
  nb::object coords = numeric_to_array(without_gil([&] { return file->read_numeric_dataset("face_coords"); }));
  nb::list face_coords;
  nb::object it = nb::steal(PyObject_GetIter(coords.ptr()));
  if (!it.is_valid()) throw nb::python_error();
  while (PyObject* row = PyIter_Next(it.ptr())) {
    nb::object r = nb::steal(row);
    nb::object t = nb::steal(PySequence_Tuple(r.ptr()));
    if (!t.is_valid()) throw nb::python_error();
    PyObject* box = PyObject_Call(box_type.ptr(), t.ptr(), nullptr);
    if (!box) throw nb::python_error();
    face_coords.append(nb::steal(box));
  }
  // PyIter_Next returns null both at the end of the iteration and on an error; PyErr_Occurred
  // tells the two apart.
  if (PyErr_Occurred()) throw nb::python_error();

  nb::list face_masks;
  {
    // The inner block ends the mask holder's lifetime before VideoInferenceData is built. The mask
    // index passed to the callback is ignored, so masks are appended in the order the dataset
    // yields them.
    NoGilHolder<fd::MaskDataset> masks;
    masks.value.emplace(without_gil([&] { return file->open_masks("face_masks"); }));
    for_each_mask(*masks, [&](uint64_t, nb::object& b) { face_masks.append(b); });
  }
  return global("VideoInferenceData")(nb::arg("face_coords") = face_coords, nb::arg("face_masks") = face_masks,
                                      nb::arg("frame_wh") = frame_wh);
}

nb::object py_load_video_inference_data(nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("load_video_inference_data", args, kwargs, {{"h5_path"}});
  return load_video_inference_data_impl(a[0]);
}

nb::object py_detect(nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("detect", args, kwargs, {{"avatar_data_path"}});
  nb::handle path = exact_str(a[0], "avatar_data_path");
  // An empty path gives "none". Otherwise the path is searched for a substring, and
  // "feature-first" is tested first: a path containing both words gives "feature-first". Any other
  // path raises RuntimeError, with the path appended to the message.
  if (PyUnicode_GET_LENGTH(path.ptr()) == 0) return nb::str("none");
  auto contains = [&](const char* word) {
    int r = PyUnicode_Contains(path.ptr(), nb::str(word).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
  };
  if (contains("feature-first")) return nb::str("feature-first");
  if (contains("time-first")) return nb::str("time-first");
  nb::object message = nb::steal(PyUnicode_Concat(nb::str("Unknown avatar data format: ").ptr(), path.ptr()));
  if (!message.is_valid()) throw nb::python_error();
  PyErr_SetObject(PyExc_RuntimeError, message.ptr());
  throw nb::python_error();
}

// ---------------------------------------------------------------------------
// ClipData: loading

void install_avatar_reader(nb::handle self) {
  nb::object provided = get(self, "_provided_avatar_reader");
  // A reader passed to the constructor wins, and the avatar data path is then not read at all.
  if (!provided.is_none()) {
    set(self, "_avatar_reader", provided);
    return;
  }
  nb::object path = get(self, "_avatar_data_path");
  // With an empty path, _avatar_reader stays None. has_lip_data is then false and get_avatar_frame
  // raises.
  if (!truthy(path)) return;
  nb::object key = global("ENCRYPT_KEY");
  // A bytes or bytearray key is decoded as UTF-8 before it is handed to ClipReader; a key of any
  // other type is passed through unchanged.
  if (PyBytes_Check(key.ptr()) || PyByteArray_Check(key.ptr())) key = key.attr("decode")("utf-8");
  nb::object reader = global("ClipReader")(path, key, get(self, "_thread_count"));
  set(self, "_avatar_reader", reader);
}

nb::list read_video_frames(nb::handle self, int64_t frame_width, int64_t frame_height, int64_t num_frames) {
  // A count of 0 or less becomes -1, which is passed as the frame limit to iter_video_frames;
  // load_data passes -1 when there is no clip data.
  const int64_t max_frames = num_frames > 0 ? num_frames : -1;
  // Fitting happens only when both sizes are given. With the -1 sentinels from load_data, frames
  // keep their own size.
  const bool fit = frame_width != -1 && frame_height != -1;
  if (fit && (frame_width < 1 || frame_height < 1 || frame_width > img::kMaxSide || frame_height > img::kMaxSide))
    raise_bad_frame_size(py_int(frame_width), py_int(frame_height));
  nb::object ctype = get(self, "_compression_type");
  nb::object temp_dir = get(self, "_temp_dir");
  nb::object encode = global("encode_image");
  nb::object frames = global("iter_video_frames")(get(self, "_video_path"), "", 0, max_frames);
  nb::object it = nb::steal(PyObject_GetIter(frames.ptr()));
  if (!it.is_valid()) throw nb::python_error();
  nb::list result;
  nb::object fw = py_int(frame_width), fh = py_int(frame_height);
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    nb::object frame = nb::steal(raw);
    // Frames with no elements are skipped and do not appear in the result, so load_data's count
    // check sees fewer frames than the video holds.
    if (!truthy(get(frame, "size"))) continue;  // a frame without elements
    if (fit) {
      auto [h, w] = hw(frame);
      if (not_equal(w, fw) || not_equal(h, fh)) frame = call_resize(frame, frame_width, frame_height);
    }
    // Each kept frame is stored as encoded bytes of the clip's compression type. temp_dir is ""
    // unless the type is TEMP_FILE.
    nb::object stored = encode(frame, ctype, nb::arg("temp_dir") = temp_dir);
    expect_bytes(stored);
    result.append(stored);
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return result;
}

void load_data(nb::handle self) {
  // -1 marks "unknown": the sizes and box count stay -1 when there is no clip data path.
  int64_t frame_width = -1, frame_height = -1, boxes = -1;
  nb::object source = get(self, "_clip_data_path");
  if (truthy(source)) {
    // This goes through the module global, not the C++ function, so rebinding
    // load_video_inference_data changes what is loaded.
    nb::object data = global("load_video_inference_data")(source);
    set(self, "_data", data);
    nb::object wh = get(data, "frame_wh");
    frame_width = qv::py::arg_int(item(wh, 0), "frame_wh");
    frame_height = qv::py::arg_int(item(wh, 1), "frame_wh");
    boxes = length(get(data, "face_coords"));
  }
  // When an original frame reader was passed to the constructor, no frames are read here and
  // _frames stays an empty list.
  if (get(self, "_original_frame_reader").is_none()) {
    nb::object path = get(self, "_video_path");
    nb::object suffix = nb::str(".mp4");
    // The suffix test is case-sensitive (direction 1 means the match is at the end): "clip.MP4"
    // takes the frame-list branch. A path that is not a str counts as no match.
    Py_ssize_t tail = PyUnicode_Check(path.ptr()) ? PyUnicode_Tailmatch(path.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1) : 0;
    if (tail < 0) throw nb::python_error();
    if (truthy(path) && tail == 1) {
      // The reader gets the number of face boxes as frame_count, or 0 when there are none or the
      // count is unknown.
      nb::object reader = global("MP4ClipReader")(path, nb::arg("frame_count") = boxes > 0 ? boxes : 0);
      set(self, "_original_frame_reader", reader);
    } else {
      // Every other path decodes the whole video now. The clip data's frame size and box count act
      // as the target size and the frame limit.
      nb::list frames = read_video_frames(self, frame_width, frame_height, boxes);
      set(self, "_frames", frames);
      // Example: 100 face boxes but 98 stored frames raises. The check needs clip data and at
      // least one box.
      if (!get(self, "_data").is_none() && boxes >= 1 && static_cast<int64_t>(frames.size()) != boxes)
        qv::py::raise(PyExc_RuntimeError, "Video contains " + std::to_string(frames.size()) +
                                              " frames, but video data contains " + std::to_string(boxes) +
                                              " face coordinates");
    }
  }
  // The avatar reader is installed last, so an error earlier in the load leaves _avatar_reader as
  // None.
  install_avatar_reader(self);
}

void load_data_async(nb::handle self) {
  // _loaded is fetched before the try, so both handlers can set it even when load_data fails at
  // its first step.
  nb::object loaded = get(self, "_loaded");
  try {
    load_data(self);
  } catch (nb::python_error& e) {
    // Keep the error for the frame accessors, then let the thread report it.
    PyErr_Clear();
    set(self, "_load_error", e.value());
    loaded.attr("set")();
    // The rethrown error leaves the thread target, so the threading module reports it in the
    // loading thread.
    throw;
  } catch (...) {
    // Anything else still ends the load: waiters must never hang.
    loaded.attr("set")();
    throw;
  }
  loaded.attr("set")();
}

// Only the face data and the avatar reader load now; frames are read and encoded one at a time by
// get_frame_data. A reader given to the constructor is kept.
void load_data_on_demand(nb::handle self) {
  nb::object source = get(self, "_clip_data_path");
  if (truthy(source)) set(self, "_data", global("load_video_inference_data")(source));
  install_avatar_reader(self);
  set(self, "_on_demand_reader", nb::none());
  set(self, "_on_demand_cache", nb::dict());
}

void init_clip_data(nb::handle self, nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("ClipData", args, kwargs,
                              {{"video_path"},
                               {"clip_data_path"},
                               {"avatar_data_path"},
                               {"lip_format"},
                               {"compression_type"},
                               {"loading_mode"},
                               {"thread_count", false},
                               {"original_frame_reader", false, true},
                               {"avatar_reader", false, true}});
  // A thread_count that is left out becomes 0 and is passed on to ClipReader.
  const nb::object thread_count = a[6].ptr() ? int_arg(a[6], "thread_count") : py_int(0);
  // These three calls only validate the arguments; the attributes below store the original
  // argument objects.
  exact_str(a[0], "video_path");
  exact_str(a[2], "avatar_data_path");
  exact_str(a[3], "lip_format");
  nb::handle none = nb::none();

  set(self, "_video_path", a[0]);
  set(self, "_clip_data_path", a[1]);
  set(self, "_avatar_data_path", a[2]);
  set(self, "_lip_format", a[3]);
  set(self, "_compression_type", a[4]);
  set(self, "_loading_mode", a[5]);
  set(self, "_thread_count", thread_count);
  set(self, "_original_frame_reader", a[7].ptr() ? a[7] : none);
  set(self, "_provided_avatar_reader", a[8].ptr() ? a[8] : none);
  set(self, "_frames", nb::list());
  set(self, "_data", none);
  set(self, "_avatar_reader", none);
  set(self, "_cached_mask_idx", py_int(-1));
  set(self, "_cached_mask", none);
  nb::handle threading(g_threading);
  set(self, "_mask_lock", threading.attr("Lock")());
  set(self, "_temp_dir", nb::str(""));
  // A TEMP_FILE clip gets its own directory from create_temp_dir, and finalize removes it.
  if (equal(a[4], global("CompressionType").attr("TEMP_FILE"))) set(self, "_temp_dir", global("create_temp_dir")());
  set(self, "_loading_thread", none);
  set(self, "_loaded", threading.attr("Event")());

  nb::handle mode = a[5];
  if (equal(mode, loading_mode("SYNC"))) {
    // In SYNC mode a load failure propagates out of the constructor. The event is set only after a
    // successful load.
    load_data(self);
    get(self, "_loaded").attr("set")();
  } else if (equal(mode, loading_mode("ASYNC"))) {
    // A daemon thread does not keep the interpreter alive at exit. Its target is the bound method
    // _load_data_async, and _loading_thread is recorded before the thread starts.
    nb::object thread = threading.attr("Thread")(nb::arg("target") = get(self, "_load_data_async"),
                                                 nb::arg("daemon") = true);
    set(self, "_loading_thread", thread);
    thread.attr("start")();
  } else if (equal(mode, loading_mode("ON_DEMAND"))) {
    load_data_on_demand(self);
    get(self, "_loaded").attr("set")();
  }
}

// ---------------------------------------------------------------------------
// ClipData: frame access

nb::object get_frame_data(nb::handle self, nb::handle frame_idx) {
  wait_for_load(self);
  check_load_error(self);
  nb::object mode = get(self, "_loading_mode");
  nb::object key = nb::borrow(frame_idx);
  if (equal(mode, loading_mode("ON_DEMAND"))) {
    nb::object cache = get(self, "_on_demand_cache");
    // _on_demand_cache is a dict keyed by the frame_idx object, so this checks whether the key is
    // present.
    int has = PySequence_Contains(cache.ptr(), key.ptr());
    if (has < 0) throw nb::python_error();
    if (!has) {
      nb::object reader = get(self, "_on_demand_reader");
      if (reader.is_none()) {
        // The on-demand reader is created on the first cache miss, with the arguments (video path,
        // "", 1), and is reused after that.
        reader = global("ClipReader")(get(self, "_video_path"), "", 1);
        set(self, "_on_demand_reader", reader);
      }
      nb::object frame = reader.attr("get")(key);
      nb::object data = get(self, "_data");
      if (!data.is_none()) {
        nb::object wh = get(data, "frame_wh");
        nb::object w = item(wh, 0), h = item(wh, 1);
        // A frame is resized only when the data's width is positive. checked_size then validates
        // both sides before the frame is resized to (width, height).
        if (py_cmp(w, py_int(0), Py_GT)) {
          auto [fh, fw] = hw(frame);
          if (not_equal(fw, w) || not_equal(fh, h)) {
            auto [wi, hi] = checked_size(w, h);
            frame = call_resize(frame, wi, hi);
          }
        }
      }
      nb::object stored = global("encode_image")(frame, get(self, "_compression_type"),
                                                 nb::arg("temp_dir") = get(self, "_temp_dir"));
      expect_bytes(stored);
      // Nothing is ever evicted: each encoded frame stays in the cache for the lifetime of the
      // object.
      if (PyObject_SetItem(cache.ptr(), key.ptr(), stored.ptr()) != 0) throw nb::python_error();
      return stored;
    }
    nb::object stored = nb::steal(PyObject_GetItem(cache.ptr(), key.ptr()));
    if (!stored.is_valid()) throw nb::python_error();
    // A cached None is returned as it is; anything else must be bytes.
    if (!stored.is_none()) expect_bytes(stored);
    return stored;
  }
  nb::object frames = get(self, "_frames");
  // Indexes are checked against 0..len-1, so negative indexes raise here instead of counting from
  // the end. Example: with 10 stored frames, index 10 raises "Frame index out of range: 10".
  if (py_cmp(key, py_int(0), Py_LT) || py_cmp(key, py_int(length(frames)), Py_GE))
    qv::py::raise(PyExc_RuntimeError, "Frame index out of range: " + text(key));
  nb::object stored = item(frames, key);
  if (!stored.is_none()) expect_bytes(stored);
  return stored;
}

nb::object get_original_frame(nb::handle self, nb::handle frame_idx) {
  nb::object reader = get(self, "_original_frame_reader");
  // Only an ASYNC load can still install _original_frame_reader later, so only that mode waits
  // before deciding which path to take.
  if (reader.is_none() && equal(get(self, "_loading_mode"), loading_mode("ASYNC"))) {
    // The load may still install the clip's own reader: decide after it.
    wait_for_load(self);
    reader = get(self, "_original_frame_reader");
  }
  check_load_error(self);
  // With no reader, the stored bytes from get_frame_data are decoded using the clip's compression
  // type.
  if (reader.is_none())
    return global("decode_image")(get_frame_data(self, frame_idx), get(self, "_compression_type"));
  nb::object frame = reader.attr("get")(frame_idx);
  nb::object data = get(self, "_data");
  if (!data.is_none()) {
    nb::object wh = get(data, "frame_wh");
    nb::object w = item(wh, 0), h = item(wh, 1);
    auto [fh, fw] = hw(frame);
    // Example: a 1920×1080 frame with frame_wh (1280, 720) is resized to 1280×720; a frame that
    // already matches is returned untouched.
    if (not_equal(fw, w) || not_equal(fh, h)) {
      // A frame size that is not positive means "no size": keep the frame's own.
      if (py_cmp(w, py_int(0), Py_GT)) {
        auto [wi, hi] = checked_size(w, h);
        frame = call_resize(frame, wi, hi);
      }
    }
  }
  return frame;
}

// Integer arithmetic on Python ints: floor division, no overflow; a zero
// cluster count raises ZeroDivisionError.
nb::object get_avatar_frame(nb::handle self, nb::handle frame_idx, nb::handle cluster_idx, nb::handle num_clusters) {
  check_load_error(self);
  nb::object reader = get(self, "_avatar_reader");
  if (reader.is_none()) qv::py::raise(PyExc_RuntimeError, "Avatar reader not initialized");
  nb::object index;
  if (equal(get(self, "_lip_format"), nb::str("time-first"))) {
    nb::object size = int_arg(reader.attr("size")(), "size");
    index = py_add(py_floordiv(py_mul(cluster_idx, size), num_clusters), frame_idx);
  } else {
    index = py_add(py_mul(frame_idx, num_clusters), cluster_idx);
  }
  return reader.attr("get")(index);
}

// Releases a threading.Lock on every exit.
struct HeldLock {
  nb::object lock;
  explicit HeldLock(nb::object l) : lock(std::move(l)) { lock.attr("acquire")(); }
  ~HeldLock() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject* r = PyObject_CallMethod(lock.ptr(), "release", nullptr);
    if (!r) PyErr_WriteUnraisable(lock.ptr());
    Py_XDECREF(r);
    PyErr_Restore(t, v, tb);
  }
};

// The lock serialises threads around a one-entry cache that holds the last decoded mask and its
// index.
nb::object get_mask(nb::handle self, nb::handle frame_idx) {
  HeldLock held(get(self, "_mask_lock"));
  nb::object key = nb::borrow(frame_idx);
  nb::object cached = get(self, "_cached_mask");
  if (equal(get(self, "_cached_mask_idx"), key) && !cached.is_none()) return cached;
  nb::object data = get(self, "_data");
  if (!data.is_none()) {
    nb::object masks = get(data, "face_masks");
    // An empty mask list is not cached: each call returns a fresh empty mask. Indexing follows
    // Python rules, so a negative index counts from the end.
    if (truthy(masks)) {
      nb::object bytes = item(masks, key);
      // A frame whose mask bytes are empty gets a 0×0 mask, and that mask is cached like a decoded
      // one.
      nb::object mask = truthy(bytes) ? call_decode_jpeg(bytes) : empty_mask();
      set(self, "_cached_mask", mask);
      set(self, "_cached_mask_idx", key);
      return mask;
    }
  }
  return empty_mask();
}

bool is_shared_or_readonly(nb::handle frame) {
  // NumPy's writeable flag being false means the blend would fail in place, so a copy is used
  // instead.
  if (!truthy(get(get(frame, "flags"), "writeable"))) return true;
  // Another holder of this very array (a reader's cache) must not see our
  // writes: blend into a copy. `frame` is referenced once by the caller.
  return Py_REFCNT(frame.ptr()) > 1;
}

nb::object get_blended_frame(nb::handle self, nb::handle frame_idx, nb::handle cluster_idx, nb::handle num_clusters) {
  wait_for_load(self);
  check_load_error(self);
  nb::object frame = get_original_frame(self, frame_idx);
  // From here on, `frame` is an array that only this call writes to, so the blend below can work
  // in place.
  if (is_shared_or_readonly(frame)) frame = frame.attr("copy")();
  nb::object crop = get_avatar_frame(self, frame_idx, cluster_idx, num_clusters);
  // The face box comes from _data, which holds only after clip data has been loaded.
  nb::object box = item(get(get(self, "_data"), "face_coords"), frame_idx);
  nb::object x1 = get(box, "x1"), y1 = get(box, "y1");
  // Example: box (100, 50, 228, 178) gives a 128×128 face region, so the mask must be 128×128 as
  // well.
  nb::object face_width = get(box, "x2") - x1;
  nb::object face_height = get(box, "y2") - y1;
  nb::object mask = get_mask(self, frame_idx);
  auto [mh, mw] = hw(mask);
  if (not_equal(mw, face_width) || not_equal(mh, face_height))
    qv::py::raise(PyExc_RuntimeError, "Mask size does not match face region size: " + text(mw) + " != " +
                                          text(face_width) + " or " + text(mh) + " != " + text(face_height));
  call_blend(frame, x1, y1, face_width, face_height, crop, mask);

  // Without an original frame reader, the blended frame is returned at the clip data's size.
  nb::object reader = get(self, "_original_frame_reader");
  if (reader.is_none()) return frame;
  // _width and _height are optional on the reader; a missing one reads as 0 and disables the
  // scaling below.
  nb::object nw = get_opt(reader, "_width"), nh = get_opt(reader, "_height");
  const int64_t native_w = nw.is_valid() ? qv::py::arg_int(nw, "_width") : 0;
  const int64_t native_h = nh.is_valid() ? qv::py::arg_int(nh, "_height") : 0;
  if (native_w > 0 && native_h > 0) {
    auto [h, w] = hw(frame);
    // Scaling only goes up. Example: a blended frame of 1280×720 with a reader reporting 1920×1080
    // is resized to 1920×1080; larger frames are kept as they are.
    if (qv::py::arg_int(w, "width") < native_w || qv::py::arg_int(h, "height") < native_h) {
      if (native_w > img::kMaxSide || native_h > img::kMaxSide)
        qv::py::raise(PyExc_RuntimeError, "Reader reports an unsupported frame size: " + std::to_string(native_w) +
                                              "x" + std::to_string(native_h));
      frame = call_resize(frame, native_w, native_h);
    }
  }
  return frame;
}

// The count comes from the first source that applies: the reader's size, then the stored frames,
// then (in ON_DEMAND with data) the number of face boxes, else 0. It does not wait, so during an
// ASYNC load it reports 0 until _frames is set.
nb::object num_frames(nb::handle self) {
  nb::object reader = get(self, "_original_frame_reader");
  if (!reader.is_none()) return py_int(qv::py::arg_int(reader.attr("size")(), "size"));
  nb::object frames = get(self, "_frames");
  int64_t n = length(frames);
  if (n > 0) return py_int(n);
  nb::object data = get(self, "_data");
  if (equal(get(self, "_loading_mode"), loading_mode("ON_DEMAND")) && !data.is_none())
    return py_int(length(get(data, "face_coords")));
  return py_int(0);
}

bool has_lip_sync(nb::handle self) {
  // Unlike has_lip_data, this waits for an ASYNC or ON_DEMAND load before checking whether an
  // avatar reader exists.
  wait_for_load(self);
  return !get(self, "_avatar_reader").is_none();
}

// ---------------------------------------------------------------------------
// ClipData: destruction

// Runs every clean-up step; a failing step is reported and the next one runs.
void finalize(nb::handle self) {
  auto report = [&] { PyErr_WriteUnraisable(self.ptr()); };
  auto step = [&](auto&& fn) {
    try {
      fn();
    } catch (nb::python_error& e) {
      e.restore();
      report();
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
      report();
    }
  };
  // A missing attribute reads as None, so an object whose constructor failed part-way still
  // finalizes what it has.
  auto attr = [&](const char* name) {
    nb::object v;
    step([&] { v = get_opt(self, name); });
    return v.is_valid() ? v : nb::none();
  };
  nb::object avatar = attr("_avatar_reader");
  nb::object provided = attr("_provided_avatar_reader");
  nb::object original = attr("_original_frame_reader");
  nb::object temp_dir = attr("_temp_dir");

  // The identity checks close each distinct reader once: install_avatar_reader stores the provided
  // reader as _avatar_reader, so the two are normally the same object.
  if (!avatar.is_none()) step([&] { avatar.attr("close")(); });
  if (!provided.is_none() && !provided.is(avatar)) step([&] { provided.attr("close")(); });
  if (!original.is_none() && !original.is(avatar) && !original.is(provided))
    step([&] { original.attr("close")(); });
  bool has_dir = false;
  // Truth testing an arbitrary object can raise, so it also runs inside a step.
  step([&] { has_dir = truthy(temp_dir); });
  if (has_dir) {
    bool cleaned = false;
    step([&] {
      global("cleanup_temp_dir")(temp_dir);
      cleaned = true;
    });
    // When the helper failed, the directory (which may hold descrambled
    // frames) is removed here, so that it never outlives its owner.
    if (!cleaned) step([&] {
      // os.fsencode gives the path's bytes in the filesystem encoding, which std::filesystem then
      // uses exactly.
      nb::object encoded = nb::module_::import_("os").attr("fsencode")(temp_dir);
      std::string path(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
      std::error_code ec;
      {
        nb::gil_scoped_release release;
        // symlink_status does not follow a link, so a symlink at this path is not treated as a
        // directory and is left alone. A path that is not a directory clears the error, and
        // nothing is removed. The GIL is released during the removal.
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec)))
          std::filesystem::remove_all(path, ec);
        else
          ec.clear();
      }
      if (ec) raise_errno(PyExc_OSError, ec.value(), "Cannot remove temporary directory " + path + ": " + ec.message());
    });
  }
}

// A tp_finalize slot must not lose or leave behind an exception, so any pending error is saved
// around the clean-up and restored afterwards.
void tp_finalize_slot(PyObject* self) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  finalize(nb::handle(self));
  PyErr_Restore(t, v, tb);
}

void tp_dealloc_slot(PyObject* self) {
  // A negative result means the finalizer resurrected the object, and the deallocation must stop
  // there.
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  g_base_dealloc(self);
}

int tp_init_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
  try {
    nb::handle h(self);
    // The instance is marked ready on its first __init__ so that nanobind treats it as
    // constructed; a repeated __init__ skips this.
    if (!nb::inst_ready(h)) nb::inst_mark_ready(h);
    // CPython may pass null arguments; an empty tuple and an empty kwargs stand in for them so
    // that parse_args always gets both.
    nb::args a = args ? nb::borrow<nb::args>(args) : nb::steal<nb::args>(PyTuple_New(0));
    nb::kwargs k = kwargs ? nb::borrow<nb::kwargs>(kwargs) : nb::kwargs();
    init_clip_data(h, a, k);
    return 0;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return -1;
}

// Init and finalize are given as slots; tp_dealloc is patched separately after the type exists,
// because it has to chain to the dealloc nanobind creates.
PyType_Slot clip_data_slots[] = {
    {Py_tp_init, reinterpret_cast<void*>(tp_init_slot)},
    {Py_tp_finalize, reinterpret_cast<void*>(tp_finalize_slot)},
    {0, nullptr},
};

// Integer arguments of the methods, converted one after another, left to
// right, so that the first bad one is the one named.
int64_t idx_arg(const std::vector<nb::handle>& a, size_t i, const char* name) { return qv::py::arg_int(a[i], name); }

struct Indices {
  nb::object frame_idx, cluster_idx, num_clusters;
};

// Converted in argument order, so the first bad index is the one named in the error.
Indices index_args(const std::vector<nb::handle>& a) {
  Indices r;
  r.frame_idx = int_arg(a[0], "frame_idx");
  r.cluster_idx = int_arg(a[1], "cluster_idx");
  r.num_clusters = int_arg(a[2], "num_clusters");
  return r;
}

// Source run in a fresh namespace at import time. The boxes hold right-exclusive coordinates,
// which is why x2 - x1 is the width.
const char* kDataclasses = R"PY(
import dataclasses as _dataclasses
from typing import List as _List, Tuple as _Tuple


@_dataclasses.dataclass
class BoundingBox:
    """Face box of one video frame: columns x1..x2-1 and rows y1..y2-1."""
    x1: int
    y1: int
    x2: int
    y2: int


@_dataclasses.dataclass
class VideoInferenceData:
    """Per-video face data: one box and one JPEG mask per frame, and the frame size."""
    face_coords: _List[BoundingBox]
    face_masks: _List[bytes]
    frame_wh: _Tuple[int, int]
)PY";

}  // namespace

NB_MODULE(clip_data, m) {
  m.doc() = "Clip frame data: per-video face data, loading modes and compositing.";
  // The dictionary is borrowed; the existing comment explains why it stays valid.
  g_dict = PyModule_GetDict(m.ptr());

  nb::module_ np = nb::module_::import_("numpy");
  g_np_empty = nb::object(np.attr("empty")).release().ptr();
  g_np_uint8 = nb::object(np.attr("uint8")).release().ptr();
  g_threading = nb::module_::import_("threading").release().ptr();

  // Collaborators, bound at load.
  nb::module_ clip_reader = nb::module_::import_("quorvale.engine.clip_reader");
  // Copying the collaborators into this module's namespace is what global() reads, so each name
  // can be rebound here without touching the modules it came from.
  for (const char* name : {"ENCRYPT_KEY", "MP4ClipReader", "ClipReader", "iter_video_frames"})
    m.attr(name) = clip_reader.attr(name);
  nb::module_ compression = nb::module_::import_("quorvale.engine.compression");
  for (const char* name :
       {"decode_jpeg", "encode_image", "decode_image", "create_temp_dir", "cleanup_temp_dir", "CompressionType"})
    m.attr(name) = compression.attr(name);
  nb::module_ image_ops = nb::module_::import_("quorvale.engine.image_ops");
  for (const char* name : {"resize_image", "blend_face_region"}) m.attr(name) = image_ops.attr(name);
  m.attr("LoadingMode") = nb::module_::import_("quorvale.engine.enums").attr("LoadingMode");
  // Snapshotted after the copy, so these are the exact objects that the call_* wrappers compare
  // against.
  g_native_decode_jpeg = m.attr("decode_jpeg").inc_ref().ptr();
  g_native_resize_image = m.attr("resize_image").inc_ref().ptr();
  g_native_blend = m.attr("blend_face_region").inc_ref().ptr();

  // One HDF5 lock for the whole process, shared with quorvale.engine._facedata.
  nb::object facedata = nb::module_::import_("quorvale.engine._facedata");
  nb::object capsule = facedata.attr("_hdf5_mutex");
  // The capsule name must match exactly, or PyCapsule_GetPointer sets an error and the import
  // fails; the mutex is then handed to the face data reader.
  void* mutex = PyCapsule_GetPointer(capsule.ptr(), "quorvale.hdf5_mutex");
  if (!mutex) throw nb::python_error();
  fd::set_hdf5_mutex(static_cast<std::mutex*>(mutex));

  // The two records are plain data classes.
  nb::dict ns;
  // __name__ sets the classes' __module__ to this module; __builtins__ is needed for the import
  // statements in the source.
  ns["__name__"] = kModuleName;
  ns["__builtins__"] = nb::borrow(PyEval_GetBuiltins());
  PyObject* ran = PyRun_String(kDataclasses, Py_file_input, ns.ptr(), ns.ptr());
  if (!ran) throw nb::python_error();
  Py_DECREF(ran);
  m.attr("BoundingBox") = ns["BoundingBox"];
  m.attr("VideoInferenceData") = ns["VideoInferenceData"];

  m.def("load_video_inference_data", &py_load_video_inference_data,
        nb::sig("def load_video_inference_data(h5_path) -> VideoInferenceData"),
        "Reads a video's frame size, face boxes and JPEG face masks from an HDF5 path or io.BytesIO.");

  nb::class_<LipFormatTag> lip(m, "LipFormat", "Layouts of the avatar frame archive.");
  lip.def(nb::init<>());
  // The layout constants are plain strings, the same values that detect returns and that
  // get_avatar_frame compares against.
  lip.attr("TIME_FIRST") = "time-first";
  lip.attr("FEATURE_FIRST") = "feature-first";
  lip.attr("NONE") = "none";
  lip.def_static("detect", &py_detect, nb::sig("def detect(avatar_data_path: str) -> str"),
                 "The layout named in an avatar data path: 'none' for an empty path.");

  // dynamic_attr gives each instance the dictionary that holds all of ClipData's state.
  nb::class_<ClipDataState> cls(m, "ClipData", nb::dynamic_attr(), nb::type_slots(clip_data_slots),
                                "One avatar video's frames, face boxes and masks, and their compositing.");
  PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // The dealloc is swapped after nanobind has built the type; PyType_Modified invalidates the
  // interpreter's cached type lookups.
  g_base_dealloc = tp->tp_dealloc;
  tp->tp_dealloc = tp_dealloc_slot;
  PyType_Modified(tp);

  cls.def("_load_data", [](nb::handle self) { load_data(self); });
  // Exposed as a method because the ASYNC constructor passes this bound method as the thread
  // target.
  cls.def("_load_data_async", [](nb::handle self) { load_data_async(self); });
  cls.def("_load_data_on_demand", [](nb::handle self) { load_data_on_demand(self); });
  cls.def("_read_video_frames", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
    auto a = qv::py::parse_args("_read_video_frames", args, kwargs,
                                {{"frame_width"}, {"frame_height"}, {"num_frames"}});
    // Converted one at a time, so the first bad argument is the one reported.
    const int64_t frame_width = idx_arg(a, 0, "frame_width");
    const int64_t frame_height = idx_arg(a, 1, "frame_height");
    const int64_t num_frames = idx_arg(a, 2, "num_frames");
    return read_video_frames(self, frame_width, frame_height, num_frames);
  });
  cls.def("_get_frame_data", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
    auto a = qv::py::parse_args("_get_frame_data", args, kwargs, {{"frame_idx"}});
    return get_frame_data(self, int_arg(a[0], "frame_idx"));
  });
  cls.def("get_original_frame", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
    auto a = qv::py::parse_args("get_original_frame", args, kwargs, {{"frame_idx"}});
    return get_original_frame(self, int_arg(a[0], "frame_idx"));
  });
  cls.def("get_avatar_frame", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
    auto a = qv::py::parse_args("get_avatar_frame", args, kwargs, {{"frame_idx"}, {"cluster_idx"}, {"num_clusters"}});
    Indices i = index_args(a);
    return get_avatar_frame(self, i.frame_idx, i.cluster_idx, i.num_clusters);
  });
  cls.def("_get_mask", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
    auto a = qv::py::parse_args("_get_mask", args, kwargs, {{"frame_idx"}});
    return get_mask(self, int_arg(a[0], "frame_idx"));
  });
  cls.def("get_blended_frame", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
    auto a = qv::py::parse_args("get_blended_frame", args, kwargs, {{"frame_idx"}, {"cluster_idx"}, {"num_clusters"}});
    Indices i = index_args(a);
    return get_blended_frame(self, i.frame_idx, i.cluster_idx, i.num_clusters);
  });
  // Unlike has_lip_sync, this does not wait, so it reads false during an ASYNC load until the
  // reader is installed.
  cls.def("has_lip_data", [](nb::handle self) { return !get(self, "_avatar_reader").is_none(); });
  cls.def_prop_ro("num_frames", [](nb::handle self) { return num_frames(self); });
  cls.def_prop_ro("has_lip_sync", [](nb::handle self) { return has_lip_sync(self); });
  // __del__ runs the same clean-up as the tp_finalize slot, through finalize.
  cls.def("__del__", [](nb::handle self) { finalize(self); });
}
