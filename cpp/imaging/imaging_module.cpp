// quorvale.engine._imaging: Python binding of the imaging core (qv_imaging).
//
// Private module behind quorvale.engine.compression and
// quorvale.engine.image_ops. Images cross as NumPy uint8 arrays of shape
// (height, width) or (height, width, channels); encoded data as bytes or any
// contiguous byte buffer. Decoding, encoding, resizing and blending run with
// the GIL released.
#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging.hpp"
#include "imaging_py.hpp"
#include "common/pyargs.hpp"

namespace nb = nanobind;
namespace img = qv::imaging;
using qv::imaging::py::Buffer;
using qv::imaging::py::to_array;
using qv::py::Param;

namespace {

// Encoded data: a bytes object (or subclass) or any contiguous buffer of bytes.
struct BytesArg {
  const uint8_t* data = nullptr;
  size_t size = 0;
  Buffer buffer;
};

// Accepts bytes without acquiring a buffer. Otherwise it asks any non-str exporter for one
// C-contiguous block and keeps it only if items are single bytes. For example, a bytearray or a
// memoryview over bytes is accepted, while array.array('i') (itemsize 4) is rejected.
void bytes_arg(nb::handle h, const char* name, BytesArg& out) {
  PyObject* o = h.ptr();
  if (PyBytes_Check(o)) {
    out.data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
    out.size = size_t(PyBytes_GET_SIZE(o));
    return;
  }
  if (!PyUnicode_Check(o) && PyObject_CheckBuffer(o)) {
    // PyBUF_C_CONTIGUOUS makes buf and len describe one dense block. A refusal leaves a Python
    // exception set, which is cleared below so that the type error raised at the end is the one
    // the caller sees.
    if (PyObject_GetBuffer(o, &out.buffer.view, PyBUF_C_CONTIGUOUS) == 0) {
      // `held` is set before the itemsize test, so a view with the wrong item size is still
      // released by the Buffer destructor when the type error propagates.
      out.buffer.held = true;
      if (out.buffer.view.itemsize == 1) {
        out.data = static_cast<const uint8_t*>(out.buffer.view.buf);
        out.size = size_t(out.buffer.view.len);
        return;
      }
    } else {
      PyErr_Clear();
    }
  }
  // Reached for str, objects without the buffer protocol, non-contiguous exporters and multi-byte
  // items. All of these report the same "bytes" expectation.
  qv::py::raise_arg_type(name, "bytes", h);
}

// A null format means unsigned bytes under the buffer protocol. One leading byte-order or
// alignment character is skipped. For example, "B", "<B" and "|B" pass, while "b" (signed) and
// "BB" fail.
bool is_uint8_format(const char* f) {
  if (!f) return true;
  if (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!' || *f == '|') ++f;
  return f[0] == 'B' && f[1] == '\0';
}

// An image array: uint8, 2 or 3 dimensions. `view` has packed pixels within
// rows; arrays laid out otherwise are copied into `packed` first.
struct ImageArg {
  // The acquired view is kept for the argument's lifetime, because `view` may point straight into
  // it and blend_face_region writes back through it.
  Buffer buffer;
  img::ImageView view;
  // Either 2 or 3 once image_arg succeeds. It is passed to store and to_array so that a 2-D input
  // comes back 2-D.
  int rank = 3;
  // blend_face_region refuses a frame whose exporter marked it read-only.
  bool readonly = true;
  // True when the pixels were copied into `packed` and `view` points there. Writes then need
  // copy_strided back into the array.
  bool copied = false;
  std::unique_ptr<uint8_t[]> packed;
  // Original layout (for writing back into a non-packed writeable array).
  Py_ssize_t strides[3] = {0, 0, 0};
};

// Moves pixels between a strided buffer and a dense block where (y, x, k) sits at (y*w + x)*c + k.
// With to_array true it writes dense into the array; with false it reads the array into dense. For
// example, h=2, w=3, c=3 puts pixel (1,2) at dense offset 15.
void copy_strided(const Py_buffer& v, int rank, uint8_t* dst, bool to_array) {
  // For a 2-D array c is 1 and s2 is 1, so the per-pixel branch below copies single bytes.
  const Py_ssize_t h = v.shape[0], w = v.shape[1], c = rank == 3 ? v.shape[2] : 1;
  const Py_ssize_t s0 = v.strides[0], s1 = v.strides[1], s2 = rank == 3 ? v.strides[2] : 1;
  uint8_t* base = static_cast<uint8_t*>(v.buf);
  // Handles views such as arr[:, ::2] of an (h, w, 3) array. There the strides are (row, 6, 1), so
  // each pixel's channels are still adjacent.
  if (s2 == 1) {  // channels adjacent: one small copy per pixel
    for (Py_ssize_t y = 0; y < h; ++y)
      for (Py_ssize_t x = 0; x < w; ++x) {
        uint8_t* p = base + y * s0 + x * s1;
        uint8_t* q = dst + (y * w + x) * c;
        if (to_array)
          std::memcpy(p, q, size_t(c));
        else
          std::memcpy(q, p, size_t(c));
      }
    return;
  }
  // The general path copies byte by byte. It serves layouts like arr[..., ::-1], whose channel
  // stride is -1; the offsets still work because buf addresses the first element.
  for (Py_ssize_t y = 0; y < h; ++y)
    for (Py_ssize_t x = 0; x < w; ++x)
      for (Py_ssize_t k = 0; k < c; ++k) {
        uint8_t* p = base + y * s0 + x * s1 + k * s2;
        uint8_t* q = dst + (y * w + x) * c + k;
        if (to_array)
          *p = *q;
        else
          *q = *p;
      }
}

// Asks for PyBUF_RECORDS_RO, which returns shape, strides and format for any layout and allows
// read-only arrays. It then checks dtype, rank, channel count and size, and either views the
// memory directly or makes one dense copy.
void image_arg(nb::handle h, const char* name, ImageArg& out) {
  PyObject* o = h.ptr();
  // bytes and bytearray do export buffers, but they hold encoded data rather than images. They are
  // refused up front with the ndarray expectation.
  if (PyBytes_Check(o) || PyByteArray_Check(o) || PyUnicode_Check(o) || !PyObject_CheckBuffer(o))
    qv::py::raise_arg_type(name, "numpy.ndarray", h);
  Py_buffer& v = out.buffer.view;
  if (PyObject_GetBuffer(o, &v, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    qv::py::raise_arg_type(name, "numpy.ndarray", h);
  }
  // Set right after a successful GetBuffer so that every later raise releases the view.
  out.buffer.held = true;
  // Only unsigned single-byte items pass. For example, an int8 ('b') or uint16 array fails here
  // with the "uint8 array" message.
  if (!is_uint8_format(v.format) || v.itemsize != 1) qv::py::raise_arg_type(name, "uint8 array", h);
  if (v.ndim != 2 && v.ndim != 3)
    qv::py::raise(PyExc_ValueError, std::string("Argument '") + name +
                                        "' must be an image of shape (height, width) or (height, width, channels), "
                                        "got " + std::to_string(v.ndim) + " dimension(s)");
  out.rank = v.ndim;
  const Py_ssize_t hh = v.shape[0], ww = v.shape[1], cc = v.ndim == 3 ? v.shape[2] : 1;
  if (cc < 1 || cc > 4)
    qv::py::raise(PyExc_ValueError, std::string("Argument '") + name + "' must have 1 to 4 channels, got " +
                                        std::to_string(cc));
  // ImageView takes int sizes. Channels are already bounded to 1..4, so only height and width need
  // this test.
  if (hh > INT_MAX || ww > INT_MAX) qv::py::raise(PyExc_ValueError, std::string("Argument '") + name + "' is too large");
  out.readonly = v.readonly != 0;
  for (int i = 0; i < v.ndim; ++i) out.strides[i] = v.strides[i];
  const int w = int(ww), hgt = int(hh), c = int(cc);
  // Packed means pixels are tight within a row (channel stride 1, pixel stride equal to the
  // channel count) and the row stride covers at least one row. For example, a C-contiguous (480,
  // 640, 3) array has strides (1920, 3, 1). Its crop arr[10:20, 5:50] keeps those strides with
  // width 45, and 1920 >= 135, so no copy is made. arr[::-1] has a row stride of -1920 and is
  // copied.
  const bool packed = (v.ndim == 2 ? v.strides[1] == 1 : (v.strides[2] == 1 && v.strides[1] == cc)) &&
                      v.strides[0] >= ww * cc;
  // An empty image has no pixels to gather, so it is viewed in place with a nominal stride of
  // width*channels.
  if (packed || hh == 0 || ww == 0) {
    out.view = img::ImageView(static_cast<const uint8_t*>(v.buf), w, hgt, c, packed ? v.strides[0] : ptrdiff_t(ww) * cc);
    return;
  }
  // The size is computed in size_t, so large dimensions do not overflow int arithmetic.
  out.packed.reset(new uint8_t[size_t(hh) * size_t(ww) * size_t(cc)]);
  copy_strided(v, v.ndim, out.packed.get(), false);
  out.view = img::ImageView(out.packed.get(), w, hgt, c);
  out.copied = true;
}

// Copies the encoded bytes into a new Python bytes object.
nb::bytes to_bytes(const std::vector<uint8_t>& v) { return nb::bytes(reinterpret_cast<const char*>(v.data()), v.size()); }

// An int argument that must lie in lo..hi (ValueError otherwise, also for
// values beyond 64 bits).
int int_in_range(nb::handle h, const char* name, int64_t lo, int64_t hi) {
  int64_t v = 0;
  bool beyond = false;
  // An OverflowError from arg_int only sets a flag, so a value beyond 64 bits gets the same
  // ValueError as any other out-of-range value. Any other error, such as a wrong type, propagates
  // unchanged.
  try {
    v = qv::py::arg_int(h, name);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_OverflowError)) throw;
    beyond = true;
  }
  if (beyond || v < lo || v > hi)
    qv::py::raise(PyExc_ValueError, std::string("Argument '") + name + "' must be in " + std::to_string(lo) + ".." +
                                        std::to_string(hi) + ", got " + std::string(nb::str(h).c_str()));
  // v lies within lo..hi at this point, so narrowing keeps it whenever those bounds fit in an int.
  return int(v);
}

// A face-box coordinate: any number, converted as int() does. A value beyond
// 64 bits sets `beyond` (the box cannot fit any frame) instead of raising.
int64_t box_int(nb::handle h, const char* name, bool& beyond) {
  PyObject* o = h.ptr();
  // Accepts int and other real numbers, such as a float or a NumPy scalar, and refuses complex
  // numbers and non-numbers with the "int" type error.
  if (!PyLong_Check(o) && (!PyNumber_Check(o) || PyComplex_Check(o))) qv::py::raise_arg_type(name, "int", h);
  try {
    return qv::py::arg_int(h, name);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_OverflowError)) throw;
    // One flag is shared by all four coordinates and is only ever set. This way every coordinate
    // is still type-checked before the combined error is raised.
    beyond = true;
    return 0;
  }
}

// --- functions ---------------------------------------------------------------

// Decodes the one `data` argument of function `fname` with `decode`, without
// the GIL; an empty result (a decoder that found no image) gives None.
template <class F>
nb::object decode_data_arg(const char* fname, const nb::args& args, const nb::kwargs& kwargs, F&& decode) {
  // Parses the single `data` argument, decodes with the GIL released, and builds the result after
  // the GIL is retaken. The data buffer is released when `data` leaves scope at return.
  auto a = qv::py::parse_args(fname, args, kwargs, {{"data"}});
  BytesArg data;
  bytes_arg(a[0], "data", data);
  img::Image out;
  {
    nb::gil_scoped_release release;
    out = decode(data.data, data.size);
  }
  if (out.empty()) return nb::none();
  return to_array(std::move(out), 3);
}

nb::object py_decode_jpeg(nb::args args, nb::kwargs kwargs) {
  return decode_data_arg("decode_jpeg", args, kwargs,
                         [](const uint8_t* d, size_t n) { return img::decode_jpeg(d, n); });
}

nb::object py_decode_any(nb::args args, nb::kwargs kwargs) {
  return decode_data_arg("decode_any", args, kwargs, [](const uint8_t* d, size_t n) { return img::decode_any(d, n); });
}

nb::object py_encode_jpeg(nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("encode_jpeg", args, kwargs, {{"image"}, {"quality", false}, {"subsample", false}});
  ImageArg image;
  image_arg(a[0], "image", image);
  // An omitted optional argument arrives as a null handle. quality then defaults to 95 and
  // subsample to true, as the docstring states.
  const int quality = a[1].ptr() ? int_in_range(a[1], "quality", 1, 100) : 95;
  const bool subsample = a[2].ptr() ? qv::py::arg_bool(a[2]) : true;
  std::vector<uint8_t> out;
  {
    nb::gil_scoped_release release;
    out = img::encode_jpeg(image.view, quality, subsample);
  }
  return to_bytes(out);
}

nb::object py_encode_png(nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("encode_png", args, kwargs, {{"image"}});
  ImageArg image;
  image_arg(a[0], "image", image);
  std::vector<uint8_t> out;
  {
    nb::gil_scoped_release release;
    out = img::encode_png(image.view);
  }
  return to_bytes(out);
}

nb::object py_store(nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("store", args, kwargs, {{"frame"}, {"codec"}});
  ImageArg frame;
  image_arg(a[0], "frame", frame);
  // Only 0..2 can be requested here. The file form is produced solely by store_to_file.
  const int codec = int_in_range(a[1], "codec", 0, 2);
  std::vector<uint8_t> out;
  {
    nb::gil_scoped_release release;
    // The rank is passed along so the stored frame records whether the input was 2-D. py_load
    // hands it back through info.rank.
    out = img::store(frame.view, img::StoredCodec(codec), frame.rank);
  }
  return to_bytes(out);
}

nb::object py_store_to_file(nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("store_to_file", args, kwargs, {{"frame"}, {"temp_dir"}});
  ImageArg frame;
  image_arg(a[0], "frame", frame);
  // The directory is converted to a std::string while the GIL is held, since the release block
  // must not touch Python objects.
  const std::string dir = qv::py::arg_str(a[1], "temp_dir");
  std::vector<uint8_t> out;
  {
    nb::gil_scoped_release release;
    out = img::store_to_file(frame.view, dir, frame.rank);
  }
  return to_bytes(out);
}

nb::object py_stored_codec(nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("stored_codec", args, kwargs, {{"stored"}});
  BytesArg data;
  bytes_arg(a[0], "stored", data);
  // stored_info runs with the GIL held. A core Error thrown for malformed data becomes a Python
  // exception through the translator registered in the module init.
  return nb::int_(int(img::stored_info(data.data, data.size).codec));
}

nb::object py_load(nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("load", args, kwargs, {{"stored"}, {"codec", false}});
  BytesArg data;
  bytes_arg(a[0], "stored", data);
  const img::StoredInfo info = img::stored_info(data.data, data.size);
  // If `codec` is given and not None, the header's codec must match it before any decoding work
  // starts. For example, loading an LZ4 frame with codec=1 fails with "codec 2, expected 1".
  if (a[1].ptr() && !a[1].is_none()) {
    const int64_t expected = qv::py::arg_int(a[1], "codec");
    if (expected != int64_t(info.codec))
      qv::py::raise(PyExc_ValueError, "Stored frame was made with another compression type (codec " +
                                          std::to_string(int(info.codec)) + ", expected " + std::to_string(expected) +
                                          ")");
  }
  img::Image out;
  {
    nb::gil_scoped_release release;
    out = img::load(data.data, data.size);
  }
  // info.rank restores a 2-D shape for frames that were stored from 2-D arrays.
  return to_array(std::move(out), info.rank);
}

nb::object py_resize(nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("resize", args, kwargs, {{"image"}, {"width"}, {"height"}, {"interpolation", false}});
  ImageArg image;
  image_arg(a[0], "image", image);
  const int width = int_in_range(a[1], "width", 1, img::kMaxSide);
  const int height = int_in_range(a[2], "height", 1, img::kMaxSide);
  const int interp = a[3].ptr() ? int_in_range(a[3], "interpolation", 0, 3) : 0;
  // Empty sources are refused here with both sides in the message. For example, a (0, 5, 3) array
  // gives "Cannot resize an empty image (5x0)".
  if (image.view.empty())
    qv::py::raise(PyExc_ValueError, "Cannot resize an empty image (" + std::to_string(image.view.width) + "x" +
                                        std::to_string(image.view.height) + ")");
  img::Image out;
  {
    nb::gil_scoped_release release;
    out = img::resize(image.view, width, height, img::Interpolation(interp));
  }
  return to_array(std::move(out), image.rank);
}

nb::object py_blend_face_region(nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("blend_face_region", args, kwargs,
                              {{"frame"}, {"x1"}, {"y1"}, {"face_width"}, {"face_height"}, {"avatar_frame"}, {"mask"}});
  // Arguments are parsed in order: frame, the four coordinates, crop, then mask. A type error
  // therefore names the first bad argument. The writeability and fit checks run only after all
  // seven parse.
  ImageArg frame, crop, mask;
  image_arg(a[0], "frame", frame);
  bool beyond = false;
  const int64_t x1 = box_int(a[1], "x1", beyond);
  const int64_t y1 = box_int(a[2], "y1", beyond);
  const int64_t fw = box_int(a[3], "face_width", beyond);
  const int64_t fh = box_int(a[4], "face_height", beyond);
  image_arg(a[5], "avatar_frame", crop);
  image_arg(a[6], "mask", mask);
  if (frame.readonly) qv::py::raise(PyExc_ValueError, "Argument 'frame' must be a writeable array");
  if (beyond) {
    // A coordinate beyond 64 bits never fits a frame: same error as any box outside it.
    auto text = [](nb::handle h) { return std::string(nb::str(h).c_str()); };
    // The message uses str() of the caller's values, because the flagged coordinate itself was
    // returned as 0.
    qv::py::raise(PyExc_RuntimeError, "Face region (x1=" + text(a[1]) + ", y1=" + text(a[2]) + ", width=" +
                                          text(a[3]) + ", height=" + text(a[4]) + ") does not fit in the " +
                                          std::to_string(frame.view.width) + "x" +
                                          std::to_string(frame.view.height) + " frame");
  }
  // A frame that is not laid out with packed rows is blended in a packed copy
  // and written back only when the blend succeeded.
  uint8_t* target = frame.copied ? frame.packed.get() : const_cast<uint8_t*>(frame.view.data);
  // The stride is the array's own row stride when packed, and width*channels for the dense copy.
  img::MutableImageView out(target, frame.view.width, frame.view.height, frame.view.channels, frame.view.row_stride);
  {
    nb::gil_scoped_release release;
    // If the blend throws, control leaves the block before the write-back. The release guard
    // retakes the GIL while unwinding, before the exception translator runs.
    img::blend_face_region(out, x1, y1, fw, fh, crop.view, mask.view);
    if (frame.copied) copy_strided(frame.buffer.view, frame.rank, frame.packed.get(), true);
  }
  return nb::none();
}

// OpenCV's own imdecode (IMREAD_COLOR), or None when it yields no image.
nb::object py_opencv_imdecode(nb::args args, nb::kwargs kwargs) {
  return decode_data_arg("opencv_imdecode", args, kwargs,
                         [](const uint8_t* d, size_t n) { return img::opencv_imdecode(d, n); });
}

}  // namespace
NB_MODULE(_imaging, m) {
  m.doc() = "Image codecs, stored frame forms, resizing and face compositing (native core).";

  // Only img::Error is translated, into the Python exception chosen by set_error. Any other
  // exception leaves this translator unhandled and falls to nanobind's built-in translation.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const img::Error& e) {
      qv::imaging::py::set_error(e);
    }
  });

  m.def("decode_jpeg", &py_decode_jpeg, "decode_jpeg(data) -> (h, w, 3) BGR uint8 array (libjpeg-turbo)");
  m.def("decode_any", &py_decode_any, "decode_any(data) -> (h, w, 3) BGR uint8 array from JPEG, PNG or WebP");
  m.def("encode_jpeg", &py_encode_jpeg, "encode_jpeg(image, quality=95, subsample=True) -> JPEG bytes");
  m.def("encode_png", &py_encode_png, "encode_png(image) -> PNG bytes");
  m.def("store", &py_store, "store(frame, codec) -> stored frame bytes (codec 0 raw, 1 JPEG, 2 LZ4)");
  m.def("store_to_file", &py_store_to_file,
        "store_to_file(frame, temp_dir) -> stored frame bytes naming a new file in temp_dir");
  m.def("stored_codec", &py_stored_codec, "stored_codec(stored) -> codec number of a stored frame");
  m.def("load", &py_load, "load(stored, codec=None) -> a new array holding the stored frame");
  m.def("resize", &py_resize,
        "resize(image, width, height, interpolation=0) -> new array (0 auto, 1 linear, 2 area, 3 nearest)");
  m.def("blend_face_region", &py_blend_face_region,
        "blend_face_region(frame, x1, y1, face_width, face_height, avatar_frame, mask) -> None (in place)");
  m.def("opencv_imdecode", &py_opencv_imdecode, "opencv_imdecode(data) -> OpenCV's IMREAD_COLOR decode, or None");

  m.attr("CODEC_RAW") = int(img::StoredCodec::kRaw);
  m.attr("CODEC_JPEG") = int(img::StoredCodec::kJpeg);
  m.attr("CODEC_LZ4") = int(img::StoredCodec::kLz4);
  // Exported although store refuses it, because stored_codec can report this value for frames made
  // by store_to_file.
  m.attr("CODEC_FILE") = int(img::StoredCodec::kFile);
  m.attr("INTER_AUTO") = int(img::Interpolation::kAuto);
  m.attr("INTER_LINEAR") = int(img::Interpolation::kLinear);
  m.attr("INTER_AREA") = int(img::Interpolation::kArea);
  m.attr("INTER_NEAREST") = int(img::Interpolation::kNearest);
  // The same bound that resize enforces for width and height.
  m.attr("MAX_SIDE") = img::kMaxSide;
  m.attr("STORED_JPEG_QUALITY") = img::kStoredJpegQuality;
}
