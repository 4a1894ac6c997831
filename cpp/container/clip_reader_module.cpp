// Python binding of quorvale.engine.clip_reader: the .imx container, the
// scrambled data-file helpers and the scrambling key setting.
//
// The file-format work is done by the C++ core (imx.hpp, scramble.hpp,
// scramble_file.hpp). The public functions and the ImxContainer class are thin
// Python shells around it, created here when the module loads: callers rely
// on properties of real Python functions and classes (docstrings, argument
// defaults bound at definition time and reported by __defaults__, instance
// dicts, and look-ups of module globals at call time), which those shells
// give exactly.

#include <nanobind/nanobind.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "encrypt_key.hpp"
#include "file_io.hpp"
#include "imx.hpp"
#include "pyargs.hpp"
#include "scramble.hpp"
#include "scramble_file.hpp"

namespace nb = nanobind;
using qv::py::arg_bytes;
using qv::py::arg_int;
using qv::py::raise;
using qv::py::raise_arg_type;

namespace {

// Buffers at least this large are scrambled with the GIL released.
constexpr size_t kReleaseGilBytes = size_t{64} << 10;

// --------------------------------------------------------------------------
// Small helpers

// Exactly `str` (any text, lone surrogates included).
void check_str(nb::handle h, const char* name) {
  if (!PyUnicode_CheckExact(h.ptr())) raise_arg_type(name, "str", h);
}

// A path object for the file system, as open() takes it (str -> bytes with
// the file-system encoding; an embedded NUL raises ValueError).
std::string fs_path(nb::handle path) {
  PyObject* converted = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &converted)) throw nb::python_error();
  nb::object bytes = nb::steal(converted);
  return std::string(PyBytes_AS_STRING(converted), static_cast<size_t>(PyBytes_GET_SIZE(converted)));
}

// Raises the OSError subclass that matches `err`, naming `filename`.
[[noreturn]] void raise_os_error(int err, nb::handle filename, const char* reason = nullptr) {
  PyObject* exc = PyObject_CallFunction(PyExc_OSError, "isO", err, reason ? reason : std::strerror(err), filename.ptr());
  if (!exc) throw nb::python_error();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
  throw nb::python_error();
}

// Lets the host raise its own ZeroDivisionError for `a // 0` or `a % 0`, so
// an empty key fails exactly as integer arithmetic on its length does.
[[noreturn]] void raise_zero_division(bool modulo) {
  nb::object a = nb::int_(0), zero = nb::int_(0);
  PyObject* r = modulo ? PyNumber_Remainder(a.ptr(), zero.ptr()) : PyNumber_FloorDivide(a.ptr(), zero.ptr());
  Py_XDECREF(r);
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
  throw nb::python_error();
}

nb::object new_bytes(size_t n) {
  PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (!b) throw nb::python_error();
  return nb::steal(b);
}

uint64_t as_u64(nb::handle h) {
  unsigned long long v = PyLong_AsUnsignedLongLong(h.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return v;
}

uint8_t* bytes_data(nb::handle b) { return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(b.ptr())); }

// XOR `src` into a new bytes object, from key phase `phase`.
nb::object scramble_to_bytes(std::string_view src, uint64_t phase, std::string_view key) {
  nb::object out = new_bytes(src.size());
  const auto* in = reinterpret_cast<const uint8_t*>(src.data());
  uint8_t* dst = bytes_data(out);
  if (src.size() >= kReleaseGilBytes) {
    nb::gil_scoped_release nogil;
    qv::xor_scramble_copy(in, dst, src.size(), phase, key);
  } else {
    qv::xor_scramble_copy(in, dst, src.size(), phase, key);
  }
  return out;
}

// Calls struct.<func>(fmt, arg), which is expected to raise the struct
// module's own error; raises RuntimeError with `fallback` if it does not.
[[noreturn]] void raise_struct_error(const char* func, const char* fmt, nb::handle arg, const char* fallback) {
  nb::object mod = nb::module_::import_("struct");
  mod.attr(func)(fmt, arg);
  raise(PyExc_RuntimeError, fallback);
}

// --------------------------------------------------------------------------
// Scrambled data files

bool is_encrypted_file(nb::handle path) {
  check_str(path, "path");
  static const char kSuffix[] = ".qvtensor";
  nb::object suffix = nb::steal(PyUnicode_FromString(kSuffix));
  Py_ssize_t r = PyUnicode_Tailmatch(path.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, +1);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object xor_bytes(nb::handle data, nb::handle key) {
  std::string_view d = arg_bytes(data, "data");
  std::string_view k = arg_bytes(key, "key");
  if (k.empty()) raise_zero_division(false);
  return scramble_to_bytes(d, 0, k);
}

// Any number, converted as int() does, kept as a Python int of any size
// (a position only matters modulo the key length).
nb::object arg_any_int(nb::handle h, const char* name) {
  PyObject* o = h.ptr();
  if (PyLong_CheckExact(o)) return nb::borrow(h);
  if (!PyNumber_Check(o) || PyComplex_Check(o)) raise_arg_type(name, "int", h);
  PyObject* as_long = PyNumber_Long(o);
  if (!as_long) throw nb::python_error();
  return nb::steal(as_long);
}

void write_xor(nb::handle f, nb::handle file_offset, nb::handle data, nb::handle key) {
  nb::object offset = arg_any_int(file_offset, "file_offset");
  std::string_view d = arg_bytes(data, "data");
  std::string_view k = arg_bytes(key, "key");
  if (k.empty()) raise_zero_division(true);
  // Floor modulo on the host's ints: any offset, and -1 uses the last key byte.
  nb::object len = nb::steal(PyLong_FromSize_t(k.size()));
  PyObject* rem = PyNumber_Remainder(offset.ptr(), len.ptr());
  if (!rem) throw nb::python_error();
  nb::object phase_obj = nb::steal(rem);
  uint64_t phase = as_u64(phase_obj);
  nb::object out = scramble_to_bytes(d, phase, k);
  f.attr("write")(out);
}

// Opens `p` for reading and takes its size, without the GIL.
std::pair<qv::Fd, uint64_t> open_sized(const std::string& p) {
  nb::gil_scoped_release nogil;
  qv::Fd fd = qv::open_for_reading(p);
  const uint64_t size = qv::file_size(fd, p);
  return {std::move(fd), size};
}

nb::object read_whole_impl(nb::handle path, const std::string& p);

// The whole content of a file, read with the GIL released; with `descramble`
// true it is also descrambled in place (the new bytes object is not shared
// yet), which spares a second copy of a large file.
nb::object read_whole(nb::handle path, nb::handle key, nb::handle descramble) {
  check_str(path, "path");
  std::string_view k = arg_bytes(key, "key");
  std::string p = fs_path(path);
  nb::object out = read_whole_impl(path, p);
  if (!qv::py::arg_bool(descramble)) return out;
  if (k.empty()) raise_zero_division(false);
  size_t n = static_cast<size_t>(PyBytes_GET_SIZE(out.ptr()));
  if (n >= kReleaseGilBytes) {
    nb::gil_scoped_release nogil;
    qv::xor_scramble(bytes_data(out), n, 0, k);
  } else {
    qv::xor_scramble(bytes_data(out), n, 0, k);
  }
  return out;
}

nb::object read_whole_impl(nb::handle path, const std::string& p) {
  try {
    auto [fd, hint] = open_sized(p);
    // The size is a hint only: the file may change, or be a pipe or device.
    size_t first = static_cast<size_t>(std::min<uint64_t>(hint, uint64_t{1} << 40));
    nb::object out = new_bytes(first);
    size_t got = 0;
    std::string more;
    {
      nb::gil_scoped_release nogil;
      got = qv::read_some(fd, bytes_data(out), first, p);
      if (got == first) {
        char buf[1 << 16];
        while (size_t n = qv::read_some(fd, buf, sizeof buf, p)) more.append(buf, n);
      }
    }
    if (!more.empty()) {
      nb::object all = new_bytes(got + more.size());
      std::memcpy(bytes_data(all), bytes_data(out), got);
      std::memcpy(bytes_data(all) + got, more.data(), more.size());
      return all;
    }
    if (got < first) return nb::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(out.ptr()), got));
    return out;
  } catch (const qv::FileError& e) {
    raise_os_error(e.sys_errno(), path, e.reason().c_str());
  }
}

void stream_xor(nb::handle src_path, nb::handle dst_path, nb::handle key, nb::handle chunk_size) {
  check_str(src_path, "src_path");
  check_str(dst_path, "dst_path");
  std::string_view k = arg_bytes(key, "key");
  int64_t chunk = arg_int(chunk_size, "chunk_size");
  std::string src = fs_path(src_path), dst = fs_path(dst_path);
  std::string key_copy(k);  // the copy runs without the GIL
  try {
    nb::gil_scoped_release nogil;
    qv::scramble_file(src, dst, key_copy, chunk);
  } catch (const qv::FileError& e) {
    raise_os_error(e.sys_errno(), e.path() == src ? src_path : dst_path, e.reason().c_str());
  } catch (const qv::SameFileError&) {
    nb::object msg = nb::steal(PyUnicode_FromFormat(
        "source and destination are the same file (%R and %R); refusing to overwrite the source",
        src_path.ptr(), dst_path.ptr()));
    if (!msg) throw nb::python_error();
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    throw nb::python_error();
  } catch (const qv::EmptyKeyError&) {
    raise_zero_division(true);
  }
}

// --------------------------------------------------------------------------
// .imx container

nb::object entries_of(nb::handle self) { return nb::getattr(self, "_entries"); }

[[noreturn]] void raise_missing_entry(nb::handle name) {
  nb::object msg = nb::steal(PyUnicode_FromFormat("File not found in IMX container: %R", name.ptr()));
  if (!msg) throw nb::python_error();
  PyErr_SetObject(PyExc_KeyError, msg.ptr());
  throw nb::python_error();
}

// The stored (offset, size) of `name`, or KeyError.
nb::object lookup_entry(nb::handle self, nb::handle name) {
  nb::object entries = entries_of(self);
  int has = PySequence_Contains(entries.ptr(), name.ptr());
  if (has < 0) throw nb::python_error();
  if (!has) raise_missing_entry(name);
  return entries[name];
}

// Reads the entry `name` in place (KeyError when it is not in the table).
nb::object read_entry(nb::handle self, nb::handle name) {
  nb::object range = lookup_entry(self, name);
  uint64_t offset = as_u64(range[0]);
  uint64_t size = as_u64(range[1]);
  nb::object path = nb::getattr(self, "path");
  std::string p = fs_path(path);
  try {
    auto [fd, fsize] = open_sized(p);
    // Checked before allocating: the table is outside input.
    if (offset > fsize || size > fsize - offset) {
      nb::object msg = nb::steal(PyUnicode_FromFormat(
          "IMX container %R is truncated or corrupt: entry %R (offset %llu, size %llu) runs past the end "
          "of the file (%llu bytes)",
          path.ptr(), name.ptr(), (unsigned long long)offset, (unsigned long long)size,
          (unsigned long long)fsize));
      if (!msg) throw nb::python_error();
      PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
      throw nb::python_error();
    }
    nb::object out = new_bytes(static_cast<size_t>(size));
    size_t got = 0;
    {
      nb::gil_scoped_release nogil;
      got = qv::read_at(fd, offset, bytes_data(out), static_cast<size_t>(size), p);
    }
    if (got < size) {
      nb::object msg = nb::steal(PyUnicode_FromFormat(
          "IMX container %R changed while reading: entry %R ends past the end of the file", path.ptr(),
          name.ptr()));
      if (!msg) throw nb::python_error();
      PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
      throw nb::python_error();
    }
    return out;
  } catch (const qv::FileError& e) {
    raise_os_error(e.sys_errno(), path, e.reason().c_str());
  }
}

nb::object decode_name(const std::string& raw) {
  PyObject* s = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict");
  if (!s) throw nb::python_error();
  return nb::steal(s);
}

void imx_init(nb::handle self, nb::handle path) {
  check_str(path, "path");
  nb::dict entries;
  nb::setattr(self, "path", path);
  nb::setattr(self, "_entries", entries);
  nb::setattr(self, "_metadata", nb::none());

  std::string p = fs_path(path);
  qv::imx::Table table;
  try {
    nb::gil_scoped_release nogil;
    table = qv::imx::read_table(p);
  } catch (const qv::FileError& e) {
    raise_os_error(e.sys_errno(), path, e.reason().c_str());
  } catch (const qv::imx::FormatError& e) {
    using Kind = qv::imx::FormatError::Kind;
    switch (e.kind()) {
      case Kind::TooSmall:
        raise(PyExc_RuntimeError, "File too small to be an IMX container");
      case Kind::LegacyFormat: {
        nb::object msg = nb::steal(PyUnicode_FromFormat(
            "This model uses an outdated container format (IMX v1). Please upgrade:\n"
            "  pip install --upgrade quorvale\n"
            "  quorvale convert %U",
            path.ptr()));
        if (!msg) throw nb::python_error();
        PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
        throw nb::python_error();
      }
      default: {
        nb::bytes magic(e.magic().data(), e.magic().size());
        nb::object msg =
            nb::steal(PyUnicode_FromFormat("Not an IMX file: bad magic %R", magic.ptr()));
        if (!msg) throw nb::python_error();
        PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
        throw nb::python_error();
      }
    }
  }

  for (const auto& r : table.records) {
    nb::object name = decode_name(r.name);
    nb::object range = nb::make_tuple(nb::steal(PyLong_FromUnsignedLongLong(r.offset)),
                                      nb::steal(PyLong_FromUnsignedLongLong(r.size)));
    entries[name] = range;
  }
  if (table.truncated) {
    if (table.has_partial_name) decode_name(table.partial_name);
    nb::bytes partial(table.partial.data(), table.partial.size());
    raise_struct_error("unpack", table.wanted == 2 ? "<H" : "<QQ", partial, "IMX file table is truncated");
  }

  nb::str manifest(qv::imx::kManifestName);
  if (PyDict_Contains(entries.ptr(), manifest.ptr()) == 1) {
    nb::object raw = read_entry(self, manifest);
    nb::object loads = nb::module_::import_("json").attr("loads");
    nb::setattr(self, "_metadata", loads(raw));
  }
}

nb::object imx_read_file(nb::handle self, nb::handle name) {
  check_str(name, "name");
  return read_entry(self, name);
}

nb::object imx_get_entry(nb::handle self, nb::handle name) {
  check_str(name, "name");
  return lookup_entry(self, name);
}

bool imx_has_file(nb::handle self, nb::handle name) {
  check_str(name, "name");
  int has = PySequence_Contains(entries_of(self).ptr(), name.ptr());
  if (has < 0) throw nb::python_error();
  return has == 1;
}

nb::object imx_list_files(nb::handle self) {
  PyObject* names = PySequence_List(entries_of(self).ptr());
  if (!names) throw nb::python_error();
  return nb::steal(names);
}

nb::object imx_find_files(nb::handle self, nb::handle pattern) {
  check_str(pattern, "pattern");
  nb::object names = imx_list_files(self);
  return nb::module_::import_("fnmatch").attr("filter")(names, pattern);
}

bool imx_has_metadata(nb::handle self) { return !nb::getattr(self, "_metadata").is_none(); }

nb::object imx_metadata(nb::handle self) {
  nb::object md = nb::getattr(self, "_metadata");
  if (md.is_none() || PyDict_CheckExact(md.ptr())) return md;
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(md.ptr())->tp_name);
  throw nb::python_error();
}

nb::object imx_format_version(nb::handle self) {
  nb::object md = nb::getattr(self, "_metadata");
  if (md.is_none()) return nb::int_(0);
  nb::object get = nb::getattr(md, "get");  // AttributeError for a manifest that is not an object
  nb::object missing = nb::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  nb::object v = get("format_version", missing);
  if (v.is(missing)) v = get("version", missing);
  if (v.is(missing)) return nb::int_(1);
  if (v.is_none() || PyLong_CheckExact(v.ptr())) return v;
  if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) {  // bool, float: as int() does
    PyObject* as_int = PyNumber_Long(v.ptr());
    if (!as_int) throw nb::python_error();
    return nb::steal(as_int);
  }
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int", Py_TYPE(v.ptr())->tp_name);
  throw nb::python_error();
}

// Buffers of the values being written; released when the write is over.
struct BufferViews {
  std::vector<Py_buffer> views;
  ~BufferViews() {
    for (auto& v : views) PyBuffer_Release(&v);
  }
};

void write_container(nb::handle output_path, nb::handle files) {
  check_str(output_path, "output_path");
  if (!PyDict_CheckExact(files.ptr())) raise_arg_type("files", "dict", files);
  nb::dict d = nb::borrow<nb::dict>(files);

  // Everything is checked before the file system is touched.
  Py_ssize_t count = PyDict_Size(d.ptr());
  if (static_cast<size_t>(count) > qv::imx::kMaxEntries)
    raise_struct_error("pack", "<H", nb::int_(count), "too many entries for an IMX container");

  std::vector<std::pair<nb::object, nb::object>> items;  // (name as UTF-8 bytes, value)
  items.reserve(static_cast<size_t>(count));
  {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d.ptr(), &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "IMX entry names must be str, not %.200s", Py_TYPE(key)->tp_name);
        throw nb::python_error();
      }
      PyObject* utf8 = PyUnicode_AsUTF8String(key);
      if (!utf8) throw nb::python_error();
      items.emplace_back(nb::steal(utf8), nb::borrow(value));
    }
  }

  BufferViews views;
  views.views.reserve(items.size());
  std::vector<std::string> contiguous_copies;  // for strided buffers
  contiguous_copies.reserve(items.size());
  std::vector<qv::imx::Item> out;
  out.reserve(items.size());
  // The table comes first, entry by entry: the name's length, then the
  // value's (a value without a length fails with the host's len() error).
  // A value that has a length but holds no bytes (text, say) fails after
  // that, as writing it to a binary file would, but still before the file
  // system is touched.
  for (auto& [name, value] : items) {
    Py_ssize_t name_len = PyBytes_GET_SIZE(name.ptr());
    if (static_cast<size_t>(name_len) > qv::imx::kMaxNameLength)
      raise_struct_error("pack", "<H", nb::int_(name_len), "IMX entry name too long");
    if (!PyObject_CheckBuffer(value.ptr()) && PyObject_Length(value.ptr()) < 0) throw nb::python_error();
  }
  for (auto& [name, value] : items) {
    Py_ssize_t name_len = PyBytes_GET_SIZE(name.ptr());
    Py_buffer view;
    // Any bytes-like object; its byte count (not its len()) is the entry size.
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_FULL_RO) != 0) throw nb::python_error();
    views.views.push_back(view);
    Py_buffer& v = views.views.back();
    qv::imx::Item item;
    item.name = std::string_view(PyBytes_AS_STRING(name.ptr()), static_cast<size_t>(name_len));
    if (PyBuffer_IsContiguous(&v, 'C')) {
      item.data = v.buf;
      item.size = static_cast<size_t>(v.len);
    } else {
      std::string& copy = contiguous_copies.emplace_back(static_cast<size_t>(v.len), '\0');
      if (PyBuffer_ToContiguous(copy.data(), &v, v.len, 'C') != 0) throw nb::python_error();
      item.data = copy.data();
      item.size = copy.size();
    }
    out.push_back(item);
  }

  std::string p = fs_path(output_path);
  try {
    nb::gil_scoped_release nogil;
    qv::imx::write_container(p, out);
  } catch (const qv::FileError& e) {
    raise_os_error(e.sys_errno(), output_path, e.reason().c_str());
  } catch (const qv::imx::FormatError& e) {
    raise(PyExc_ValueError, e.what());
  }
}

bool is_imx(nb::handle path) {
  check_str(path, "path");
  std::string p = fs_path(path);
  nb::gil_scoped_release nogil;
  return qv::imx::has_magic(p);
}

// --------------------------------------------------------------------------
// The public shells. `_build` receives the native functions and returns the
// module's public objects; it runs once, in the module's namespace, so
// argument defaults take the module's values at load and names used in the
// bodies (such as xor_decrypt_bytes) are looked up in the module at call
// time.

const char* const kShells = R"PY(
def _build(native):
    _is_encrypted = native["is_encrypted_file"]
    _xor = native["xor_bytes"]
    _write_xor = native["write_xor"]
    _read_whole = native["read_whole"]
    _stream_xor = native["stream_xor"]
    _write_imx = native["write_imx"]
    _is_imx = native["is_imx"]
    _imx_init = native["imx_init"]
    _imx_read_file = native["imx_read_file"]
    _imx_get_entry = native["imx_get_entry"]
    _imx_has_file = native["imx_has_file"]
    _imx_list_files = native["imx_list_files"]
    _imx_find_files = native["imx_find_files"]
    _imx_format_version = native["imx_format_version"]
    _imx_has_metadata = native["imx_has_metadata"]
    _imx_metadata = native["imx_metadata"]

    # -- scrambled data files -------------------------------------------

    def is_encrypted_file(path: str) -> bool:
        """Check if a path names a scrambled data file (.qvtensor).

        Only the name is examined (case-sensitively), never the content.
        """
        return _is_encrypted(path)

    def xor_decrypt_bytes(data: bytes, key: bytes = ENCRYPT_KEY) -> bytes:
        """Descramble (or scramble) bytes with a repeating XOR key.

        Byte i of the result is data[i] ^ key[i % len(key)]; the operation
        is its own inverse. Returns a new bytes object.
        """
        return _xor(data, key)

    _xor_decrypt_bytes = xor_decrypt_bytes

    def _write_xor_encrypted(f, file_offset: int, data: bytes, key: bytes) -> None:
        """Scramble data that starts at position file_offset of the unit and write it to f.

        One f.write call; the file position is not changed otherwise.
        """
        _write_xor(f, file_offset, data, key)

    def read_and_decrypt_file(path: str, key: bytes = ENCRYPT_KEY) -> bytes:
        """Read a scrambled file whole and return its descrambled content."""
        global xor_decrypt_bytes  # the module's binding at call time
        descramble = xor_decrypt_bytes
        if descramble is _xor_decrypt_bytes:
            return _read_whole(path, key, True)  # same result, without a second copy
        return descramble(_read_whole(path, key, False), key)

    def _streaming_xor_decrypt_file(src_path: str, dst_path: str, key: bytes, chunk_size: int = 262144) -> None:
        """Write the descrambled copy of src_path to dst_path, chunk by chunk.

        The source and the destination must be different files.
        """
        _stream_xor(src_path, dst_path, key, chunk_size)

    # -- .imx container ---------------------------------------------------

    def write_imx_v2_container(output_path: str, files: dict) -> None:
        """Write files into an IMX v2 binary container.

        files maps entry names to bytes-like contents, in table order. The
        container is written to a temporary file beside output_path and
        renamed into place, so a failure never leaves a partial container.
        """
        _write_imx(output_path, files)

    def is_imx_file(path: str) -> bool:
        """Check if a file is an IMX binary container."""
        return _is_imx(path)

    def is_imx_v2_file(path: str) -> bool:
        """Check if a file is an IMX v2 container."""
        return _is_imx(path)

    class ImxContainer:
        """Virtual filesystem over an IMX binary container.

        The header, the file table and the manifest are read when the
        container is opened; entries are read in place on demand.
        """

        def __init__(self, path: str):
            _imx_init(self, path)

        def read_file(self, name: str) -> bytes:
            """Read an embedded file by name."""
            return _imx_read_file(self, name)

        def get_entry(self, name: str) -> tuple:
            """Return (offset, size) for an embedded file."""
            return _imx_get_entry(self, name)

        def has_file(self, name: str) -> bool:
            """Check if a file exists in the container."""
            return _imx_has_file(self, name)

        def list_files(self) -> list:
            """Return all file names in the container."""
            return _imx_list_files(self)

        def find_files(self, pattern: str) -> list:
            """Return file names matching a glob pattern."""
            return _imx_find_files(self, pattern)

        @property
        def format_version(self) -> int:
            """Return the format version from metadata (2 for v2, 1 for v1, 0 if no metadata)."""
            return _imx_format_version(self)

        @property
        def has_metadata(self) -> bool:
            """Whether the container includes manifest.json."""
            return _imx_has_metadata(self)

        @property
        def metadata(self):
            """Parsed manifest.json contents, or None."""
            return _imx_metadata(self)

    # -- readers loaded on first use ---------------------------------------

    _lazy = {
        "ClipReader": "quorvale.engine._clip_decoder",
        "MP4ClipReader": "quorvale.engine._clip_decoder",
        "iter_video_frames": "quorvale.engine._clip_decoder",
        "compute_mask_bbox": "quorvale.engine._facedata",
    }

    def __getattr__(name):
        source = _lazy.get(name)
        if source is None:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        import importlib
        value = getattr(importlib.import_module(source), name)
        globals()[name] = value
        return value

    def __dir__():
        return sorted(set(globals()) | set(_lazy))

    public = {
        # What a star import takes: the public names, the lazily loaded
        # readers included (each is fetched through __getattr__), whether or
        # not they have been used yet.
        "__all__": [
            "ENCRYPT_KEY", "IMX_MAGIC", "IMX_VERSION",
            "is_encrypted_file", "xor_decrypt_bytes", "read_and_decrypt_file",
            "is_imx_file", "is_imx_v2_file", "write_imx_v2_container", "ImxContainer",
            "ClipReader", "MP4ClipReader", "iter_video_frames", "compute_mask_bbox",
        ],
    }
    for obj in (is_encrypted_file, xor_decrypt_bytes, _write_xor_encrypted, read_and_decrypt_file,
                _streaming_xor_decrypt_file, write_imx_v2_container, is_imx_file, is_imx_v2_file,
                ImxContainer, __getattr__, __dir__):
        obj.__qualname__ = obj.__name__
        public[obj.__name__] = obj
    for attr, member in vars(ImxContainer).items():
        target = member.fget if isinstance(member, property) else member
        if hasattr(target, "__qualname__") and callable(target):
            target.__qualname__ = "ImxContainer." + attr
    return public
)PY";

}  // namespace

NB_MODULE(clip_reader, m) {
  m.doc() =
      "Model containers (.imx) and scrambled data files.\n\n"
      "Clip readers (ClipReader, MP4ClipReader, iter_video_frames) and compute_mask_bbox\n"
      "are loaded on first use.";

  // The scrambling key is a deployment setting, read once here. A malformed
  // value makes the import fail with a message that names the variable
  // (never the value).
  const std::string key = qv::configured_encrypt_key();
  m.attr("ENCRYPT_KEY") = nb::bytes(key.data(), key.size());
  m.attr("IMX_MAGIC") = nb::bytes(qv::imx::kMagic.data(), qv::imx::kMagic.size());
  m.attr("IMX_VERSION") = nb::int_(qv::imx::kVersion);
  m.attr("_OLD_IMX_V1_MAGIC") = nb::bytes(qv::imx::kLegacyMagic.data(), qv::imx::kLegacyMagic.size());

  // Arguments arrive as they are (None included) and are checked in C++.
  auto a = [](const char* name) { return nb::arg(name).none(); };
  nb::dict native;
  native["is_encrypted_file"] = nb::cpp_function(&is_encrypted_file, a("path"));
  native["xor_bytes"] = nb::cpp_function(&xor_bytes, a("data"), a("key"));
  native["write_xor"] = nb::cpp_function(&write_xor, a("f"), a("file_offset"), a("data"), a("key"));
  native["read_whole"] = nb::cpp_function(&read_whole, a("path"), a("key"), a("descramble"));
  native["stream_xor"] = nb::cpp_function(&stream_xor, a("src_path"), a("dst_path"), a("key"), a("chunk_size"));
  native["write_imx"] = nb::cpp_function(&write_container, a("output_path"), a("files"));
  native["is_imx"] = nb::cpp_function(&is_imx, a("path"));
  native["imx_init"] = nb::cpp_function(&imx_init, a("self"), a("path"));
  native["imx_read_file"] = nb::cpp_function(&imx_read_file, a("self"), a("name"));
  native["imx_get_entry"] = nb::cpp_function(&imx_get_entry, a("self"), a("name"));
  native["imx_has_file"] = nb::cpp_function(&imx_has_file, a("self"), a("name"));
  native["imx_list_files"] = nb::cpp_function(&imx_list_files, a("self"));
  native["imx_find_files"] = nb::cpp_function(&imx_find_files, a("self"), a("pattern"));
  native["imx_format_version"] = nb::cpp_function(&imx_format_version, a("self"));
  native["imx_has_metadata"] = nb::cpp_function(&imx_has_metadata, a("self"));
  native["imx_metadata"] = nb::cpp_function(&imx_metadata, a("self"));

  nb::object code = nb::steal(Py_CompileString(kShells, "<quorvale.engine.clip_reader>", Py_file_input));
  if (!code) throw nb::python_error();
  nb::dict globals = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
  if (!globals.contains("__builtins__")) globals["__builtins__"] = nb::borrow(PyEval_GetBuiltins());
  nb::object result = nb::steal(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
  if (!result) throw nb::python_error();
  nb::object build = globals["_build"];
  nb::dict shells = nb::cast<nb::dict>(build(native));
  PyDict_DelItemString(globals.ptr(), "_build");
  for (auto [name, obj] : shells) globals[name] = obj;
}
