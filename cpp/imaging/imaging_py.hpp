// Binding-side helpers for the modules that hand images to Python
// (quorvale.engine._imaging and the clip-data modules): buffer views,
// NumPy arrays from core images and the exceptions for core errors.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "imaging.hpp"

namespace qv::imaging::py {

namespace nb = nanobind;

// A Py_buffer released when it goes (the GIL must be held then).
struct Buffer {
  Py_buffer view{};
  bool held = false;
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (held) PyBuffer_Release(&view);
  }
};

// Sets the Python exception for a core error: ValueError for a bad argument,
// OSError (with its errno) for a failed file operation, RuntimeError else.
inline void set_error(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::kInvalidArgument:
      PyErr_SetString(PyExc_ValueError, e.what());
      break;
    case ErrorKind::kIo: {
      PyObject* a = Py_BuildValue("(is)", e.sys_errno(), e.what());
      if (a) {
        PyErr_SetObject(PyExc_OSError, a);
        Py_DECREF(a);
      }
      break;
    }
    default:
      PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

// A new NumPy array that takes over the image's buffer (no copy): shape
// (height, width, channels), or (height, width) for a one-channel image when
// `rank` is 2.
inline nb::object to_array(Image&& image, int rank = 3) {
  size_t shape[3] = {size_t(image.height()), size_t(image.width()), size_t(image.channels())};
  if (rank == 2 && image.channels() != 1) rank = 3;
  uint8_t* p = image.release();
  nb::capsule owner(p, [](void* q) noexcept { delete[] static_cast<uint8_t*>(q); });
  return nb::cast(nb::ndarray<nb::numpy, uint8_t>(p, size_t(rank), shape, owner), nb::rv_policy::reference);
}

}  // namespace qv::imaging::py
