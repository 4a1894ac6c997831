// Argument checking of the nanobind image module.
//
// Functions take their arguments as Python handles and convert them here, so
// that it refuses a wrong argument the way the Cython modules do:
//   TypeError: Argument 'name' has incorrect type (expected str, got int)
// Text, bytes and dict parameters accept exactly that type (no subclass, no
// None unless the parameter is optional, no path object); integer parameters
// accept any number and convert it the way int() does (floats truncate toward
// zero); truth-value parameters take the object's truth value.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::py {

namespace nb = nanobind;

// Raise the shared TypeError for parameter `name`.
[[noreturn]] inline void raise_arg_type(const char* name, const char* expected, nb::handle got) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               name, expected, Py_TYPE(got.ptr())->tp_name);
  throw nb::python_error();
}

// Raise a Python exception of `type` with `message` (no formatting applied).
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

// Exactly `str`; returns its UTF-8 text.
inline std::string arg_str(nb::handle h, const char* name) {
  if (!PyUnicode_CheckExact(h.ptr())) raise_arg_type(name, "str", h);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
  if (!data) throw nb::python_error();
  return std::string(data, static_cast<size_t>(size));
}

// Any number, converted as int() does (floats truncate toward zero). Values
// outside the 64-bit range raise OverflowError, as a C integer would.
inline int64_t arg_int(nb::handle h, const char* name) {
  PyObject* o = h.ptr();
  if (PyLong_CheckExact(o)) {
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
  }
  if (!PyNumber_Check(o) || PyComplex_Check(o)) raise_arg_type(name, "int", h);
  PyObject* as_long = PyNumber_Long(o);
  if (!as_long) throw nb::python_error();
  long long v = PyLong_AsLongLong(as_long);
  Py_DECREF(as_long);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

// The object's truth value.
inline bool arg_bool(nb::handle h) {
  int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// ---------------------------------------------------------------------------
// Signature matching for functions bound as (nb::args, nb::kwargs).

struct Param {
  const char* name;
  bool required = true;      // false: the parameter has a default
  bool keyword_only = false; // true: may only be passed by keyword
};

// Matches positional and keyword arguments against `params` and returns one
// handle per parameter (a null handle for an omitted optional one). Raises
// TypeError with the interpreter's own wording for arity errors.
inline std::vector<nb::handle> parse_args(const char* func, const nb::args& args, const nb::kwargs& kwargs,
                                          std::initializer_list<Param> params) {
  std::vector<Param> ps(params);
  std::vector<nb::handle> out(ps.size());
  size_t max_positional = 0;
  size_t required_positional = 0;
  for (const auto& p : ps) {
    if (p.keyword_only) break;
    ++max_positional;
    if (p.required) required_positional = max_positional;
  }
  size_t npos = args.size();
  if (npos > max_positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes %s %zd positional argument%s (%zd given)", func,
                 (required_positional == max_positional) ? "exactly" : "at most", (Py_ssize_t)max_positional,
                 max_positional == 1 ? "" : "s", (Py_ssize_t)npos);
    throw nb::python_error();
  }
  for (size_t i = 0; i < npos; ++i) out[i] = args[i];
  for (auto item : kwargs) {
    nb::handle key = item.first;
    if (!PyUnicode_Check(key.ptr())) {
      PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", func);
      throw nb::python_error();
    }
    const char* k = PyUnicode_AsUTF8(key.ptr());
    if (!k) throw nb::python_error();
    size_t idx = ps.size();
    for (size_t i = 0; i < ps.size(); ++i)
      if (std::string_view(ps[i].name) == k) { idx = i; break; }
    if (idx == ps.size()) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", func, k);
      throw nb::python_error();
    }
    if (out[idx].ptr()) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%s'", func, k);
      throw nb::python_error();
    }
    out[idx] = item.second;
  }
  for (size_t i = 0; i < ps.size(); ++i) {
    if (ps[i].required && !out[i].ptr()) {
      if (ps[i].keyword_only)
        PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %s", func, ps[i].name);
      else
        PyErr_Format(PyExc_TypeError, "%s() takes %s %zd positional argument%s (%zd given)", func,
                     (required_positional == max_positional) ? "exactly" : "at least",
                     (Py_ssize_t)required_positional, required_positional == 1 ? "" : "s", (Py_ssize_t)npos);
      throw nb::python_error();
    }
  }
  return out;
}

}  // namespace qv::py
