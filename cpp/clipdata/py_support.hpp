// Binding-side helpers of quorvale.engine._facedata: opening face data from
// Python objects, mapping core errors to Python exceptions, and views of
// NumPy images.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "facedata.hpp"
#include "imaging.hpp"
#include "imaging_py.hpp"
#include "pyargs.hpp"

namespace qv::clipdata {

namespace nb = nanobind;
namespace fd = qv::facedata;
namespace img = qv::imaging;

// ---------------------------------------------------------------------------
// Errors

[[noreturn]] inline void raise_errno(PyObject* type, int err, const std::string& message) {
  PyObject* a = Py_BuildValue("(is)", err, message.c_str());
  if (a) {
    PyErr_SetObject(type, a);
    Py_DECREF(a);
  }
  throw nb::python_error();
}

[[noreturn]] inline void raise_facedata(const fd::Error& e) {
  switch (e.kind()) {
    case fd::ErrorKind::FileNotFound: raise_errno(PyExc_FileNotFoundError, 2, e.what());
    case fd::ErrorKind::PermissionDenied: raise_errno(PyExc_PermissionError, 13, e.what());
    case fd::ErrorKind::NotFound: qv::py::raise(PyExc_KeyError, e.what());
    case fd::ErrorKind::Type: qv::py::raise(PyExc_TypeError, e.what());
    case fd::ErrorKind::Limit: qv::py::raise(PyExc_RuntimeError, e.what());
    default: qv::py::raise(PyExc_OSError, e.what());
  }
}

// The exception the image helpers' own binding raises for a core error.
[[noreturn]] inline void raise_imaging(const img::Error& e) {
  img::py::set_error(e);
  throw nb::python_error();
}

// Runs `f` without the GIL; core errors become Python exceptions once the
// GIL is held again.
template <class F>
void run_without_gil(F&& f) {
  std::optional<fd::Error> fde;
  std::optional<img::Error> ime;
  std::optional<std::string> other;
  {
    nb::gil_scoped_release release;
    try {
      f();
    } catch (const fd::Error& e) {
      fde.emplace(e);
    } catch (const img::Error& e) {
      ime.emplace(e);
    } catch (const std::bad_alloc&) {
      other.emplace("out of memory");
    } catch (const std::exception& e) {
      other.emplace(e.what());
    }
  }
  if (fde) raise_facedata(*fde);
  if (ime) raise_imaging(*ime);
  if (other) qv::py::raise(PyExc_RuntimeError, *other);
}

// The same, returning what `f` returns.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    run_without_gil(std::forward<F>(f));
  } else {
    std::optional<R> result;
    run_without_gil([&] { result.emplace(f()); });
    return std::move(*result);
  }
}

// int() of an integer argument, kept as a Python int of any size: any
// number is accepted (a float truncates toward zero), anything else raises
// the shared TypeError naming the argument.
inline nb::object int_arg(nb::handle h, const char* name) {
  PyObject* o = h.ptr();
  if (PyLong_CheckExact(o)) return nb::borrow(h);
  if (!PyNumber_Check(o) || PyComplex_Check(o)) qv::py::raise_arg_type(name, "int", h);
  PyObject* r = PyNumber_Long(o);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// Arithmetic and comparisons of Python numbers.
inline nb::object py_op(PyObject* (*op)(PyObject*, PyObject*), nb::handle a, nb::handle b) {
  PyObject* r = op(a.ptr(), b.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}
inline nb::object py_add(nb::handle a, nb::handle b) { return py_op(PyNumber_Add, a, b); }
inline nb::object py_sub(nb::handle a, nb::handle b) { return py_op(PyNumber_Subtract, a, b); }
inline bool py_cmp(nb::handle a, nb::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw nb::python_error();
  return r == 1;
}
// min / max as the builtins pick them (the first of equal values).
inline nb::object py_min(nb::handle a, nb::handle b) { return nb::borrow(py_cmp(b, a, Py_LT) ? b : a); }
inline nb::object py_max(nb::handle a, nb::handle b) { return nb::borrow(py_cmp(b, a, Py_GT) ? b : a); }
inline nb::object py_int(int64_t v) {
  PyObject* r = PyLong_FromLongLong(v);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// ---------------------------------------------------------------------------
// Opening face data

// Destroys the core objects without the GIL (their destructors take the
// HDF5 mutex).
template <class T>
struct NoGilHolder {
  std::optional<T> value;
  NoGilHolder() = default;
  NoGilHolder(const NoGilHolder&) = delete;
  ~NoGilHolder() {
    if (value) {
      nb::gil_scoped_release release;
      value.reset();
    }
  }
  T* operator->() { return &*value; }
  T& operator*() { return *value; }
};

// A Py_buffer released when it leaves scope.
using PyBuf = img::py::Buffer;

// Opens per-video face data given as a path (str, bytes, path object), an
// io.BytesIO (read from its first byte whatever its position; the stream is
// neither moved nor closed) or another binary stream with read and seek.
inline void open_face_data(nb::handle source, NoGilHolder<fd::File>& out) {
  nb::module_ io = nb::module_::import_("io");
  PyObject* src = source.ptr();
  int is_bytesio = PyObject_IsInstance(src, io.attr("BytesIO").ptr());
  if (is_bytesio < 0) throw nb::python_error();
  if (is_bytesio) {
    nb::object mv = nb::steal(PyObject_CallMethod(src, "getbuffer", nullptr));
    if (!mv.is_valid()) throw nb::python_error();
    {
      PyBuf buf;
      if (PyObject_GetBuffer(mv.ptr(), &buf.view, PyBUF_SIMPLE) != 0) throw nb::python_error();
      buf.held = true;
      const void* data = buf.view.buf;
      size_t size = static_cast<size_t>(buf.view.len);
      out.value.emplace(without_gil([&] { return fd::File::open_image(data, size); }));
    }
    // Drop the export at once so that the caller may write to the stream.
    nb::object r = nb::steal(PyObject_CallMethod(mv.ptr(), "release", nullptr));
    if (!r.is_valid()) throw nb::python_error();
    return;
  }
  bool pathlike = PyUnicode_Check(src) || PyBytes_Check(src) || PyObject_HasAttrString(src, "__fspath__");
  if (!pathlike && PyObject_HasAttrString(src, "read") && PyObject_HasAttrString(src, "seek")) {
    // Another binary stream: read it whole from its first byte, then put its
    // position back.
    nb::object pos = nb::steal(PyObject_CallMethod(src, "tell", nullptr));
    if (!pos.is_valid()) throw nb::python_error();
    nb::object r = nb::steal(PyObject_CallMethod(src, "seek", "i", 0));
    if (!r.is_valid()) throw nb::python_error();
    nb::object data = nb::steal(PyObject_CallMethod(src, "read", nullptr));
    if (!data.is_valid()) throw nb::python_error();
    r = nb::steal(PyObject_CallMethod(src, "seek", "O", pos.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    PyBuf buf;
    if (PyObject_GetBuffer(data.ptr(), &buf.view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    buf.held = true;
    const void* p = buf.view.buf;
    size_t size = static_cast<size_t>(buf.view.len);
    out.value.emplace(without_gil([&] { return fd::File::open_image(p, size); }));
    return;
  }
  nb::object encoded = nb::module_::import_("os").attr("fsencode")(source);
  if (!PyBytes_Check(encoded.ptr())) qv::py::raise_arg_type("h5_path", "str", source);
  std::string path(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  out.value.emplace(without_gil([&] { return fd::File::open_path(path); }));
}

// Reads every mask of `masks`, in order, in small batches, calling
// `each(index, bytes_object)` under the GIL.
template <class F>
void for_each_mask(fd::MaskDataset& masks, F&& each) {
  const uint64_t n = masks.size();
  const uint64_t batch = masks.batch_size();
  std::vector<std::string> chunk;
  for (uint64_t start = 0; start < n; start += batch) {
    const uint64_t count = std::min(batch, n - start);
    chunk.clear();
    without_gil([&] { masks.read(start, count, chunk); });
    for (uint64_t k = 0; k < chunk.size(); ++k) {
      nb::object b = nb::steal(PyBytes_FromStringAndSize(chunk[k].data(), static_cast<Py_ssize_t>(chunk[k].size())));
      if (!b.is_valid()) throw nb::python_error();
      std::string().swap(chunk[k]);
      each(start + k, b);
    }
  }
}

// ---------------------------------------------------------------------------
// Images

// A view of a uint8 (height, width, channels) array whose pixels are packed
// within rows; false (nothing held) for anything else.
inline bool packed_view(nb::handle h, PyBuf& buf, img::ImageView& view, bool writeable) {
  PyObject* o = h.ptr();
  if (PyBytes_Check(o) || PyByteArray_Check(o) || PyUnicode_Check(o) || !PyObject_CheckBuffer(o)) return false;
  if (PyObject_GetBuffer(o, &buf.view, writeable ? PyBUF_RECORDS : PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  buf.held = true;
  const Py_buffer& v = buf.view;
  const char* f = v.format ? v.format : "B";
  if (f[0] == '=' || f[0] == '<' || f[0] == '>' || f[0] == '@' || f[0] == '|') ++f;
  bool ok = v.itemsize == 1 && std::strcmp(f, "B") == 0 && v.ndim == 3 && v.shape[2] >= 1 && v.shape[2] <= 4 &&
            v.shape[0] <= img::kMaxSide * 4 && v.shape[1] <= img::kMaxSide * 4 && v.strides[2] == 1 &&
            v.strides[1] == v.shape[2] && v.strides[0] >= v.shape[1] * v.shape[2];
  if (!ok) {
    PyBuffer_Release(&buf.view);
    buf.held = false;
    return false;
  }
  view = img::ImageView(static_cast<const uint8_t*>(v.buf), int(v.shape[1]), int(v.shape[0]), int(v.shape[2]),
                        v.strides[0]);
  return true;
}

// Union box of the pixels of a uint8 image that have a channel above 0:
// rows [y0, y1) and columns [x0, x1); false when there is none.
inline bool nonzero_box(const img::ImageView& m, int64_t& x0, int64_t& y0, int64_t& x1, int64_t& y1) {
  int64_t minx = INT64_MAX, maxx = -1, miny = INT64_MAX, maxy = -1;
  const int row_len = m.width * m.channels;
  for (int y = 0; y < m.height; ++y) {
    const uint8_t* r = m.row(y);
    int first = -1, last = -1;
    for (int i = 0; i < row_len; ++i)
      if (r[i]) {
        first = i;
        break;
      }
    if (first < 0) continue;
    for (int i = row_len - 1; i >= first; --i)
      if (r[i]) {
        last = i;
        break;
      }
    minx = std::min<int64_t>(minx, first / m.channels);
    maxx = std::max<int64_t>(maxx, last / m.channels);
    if (miny == INT64_MAX) miny = y;
    maxy = y;
  }
  if (maxy < 0) return false;
  x0 = minx;
  x1 = maxx + 1;
  y0 = miny;
  y1 = maxy + 1;
  return true;
}

}  // namespace qv::clipdata
