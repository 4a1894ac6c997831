// Python module quorvale.engine.patch_store: BlobReader and PatchStore.
//
// File access, descrambling and non-JPEG decoding run without the GIL; JPEG
// entries go through the package's decode_jpeg, looked up in this module's
// namespace at each call. No C++ lock is waited for while the GIL is held.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "blob_archive.hpp"
#include "imaging.hpp"
#include "patch_paste.hpp"
#include "pyargs.hpp"

namespace nb = nanobind;
namespace py = qv::py;
using namespace qv::archive;

namespace {

// The module's namespace (kept for the process lifetime).
PyObject* g_module_dict = nullptr;

// Looked up in the module's namespace at every call, so replacing a module attribute such as
// decode_jpeg takes effect at once.
nb::object module_global(const char* name) { return qv::py::module_global(g_module_dict, name); }

using Array3 = nb::ndarray<nb::numpy, uint8_t, nb::ndim<3>>;
using ConstView3 = nb::ndarray<const uint8_t, nb::ndim<3>, nb::c_contig, nb::device::cpu>;

// A fresh, writeable H x W x C uint8 array over heap memory (uninitialised).
std::pair<nb::object, uint8_t*> new_frame(size_t rows, size_t cols, size_t channels) {
  const size_t n = rows * cols * channels;
  // An empty shape still gets a one-byte allocation, so the capsule always owns a non-null
  // pointer. The capsule frees the buffer with delete[] when the array dies.
  auto* buf = new uint8_t[n ? n : 1];
  nb::capsule owner(buf, [](void* p) noexcept { delete[] static_cast<uint8_t*>(p); });
  size_t shape[3] = {rows, cols, channels};
  return {Array3(buf, 3, shape, owner).cast(), buf};
}

nb::object image_to_frame(qv::imaging::Image&& img) {
  size_t shape[3] = {static_cast<size_t>(img.height()), static_cast<size_t>(img.width()),
                     static_cast<size_t>(img.channels())};
  // Ownership of the pixel buffer passes from the Image to the capsule, which deletes it along
  // with the array.
  uint8_t* buf = img.release();
  nb::capsule owner(buf, [](void* p) noexcept { delete[] static_cast<uint8_t*>(p); });
  return Array3(buf, 3, shape, owner).cast();
}

// Marks an array as not writeable; objects without setflags are left alone.
void make_read_only(nb::handle frame) {
  PyObject* fn = PyObject_GetAttrString(frame.ptr(), "setflags");
  if (!fn) {
    // A missing attribute raised an AttributeError, which is cleared so nothing is left pending.
    PyErr_Clear();
    return;
  }
  nb::object setflags = nb::steal(fn);
  setflags(nb::arg("write") = false);
}

nb::bytes to_bytes(const std::vector<uint8_t>& v) { return nb::bytes(v.data(), v.size()); }

// The type test of an integer parameter (see py::arg_int), without the
// conversion to 64 bits.
void check_number(nb::handle h, const char* name) {
  PyObject* o = h.ptr();
  // Exact ints pass, as does any number type except complex. Anything else raises the same type
  // error as py::raise_arg_type.
  if (!PyLong_CheckExact(o) && (!PyNumber_Check(o) || PyComplex_Check(o))) py::raise_arg_type(name, "int", h);
}

// A frame index argument: any number, converted as int() does. An index past
// the 64-bit range lies outside every reader, so it raises the same
// IndexError as any other index out of [0, count) (after the one adjustment
// of a negative index) rather than an overflow error.
int64_t index_arg(nb::handle h, nb::handle count) {
  check_number(h, "index");
  // int() conversion, so a float is truncated toward zero.
  PyObject* as_long = PyNumber_Long(h.ptr());
  if (!as_long) throw nb::python_error();
  nb::object v = nb::steal(as_long);
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (x == -1 && PyErr_Occurred()) throw nb::python_error();
  // A value that fits in 64 bits is returned unchanged; normalize_index applies the range check
  // later.
  if (overflow == 0) return x;
  nb::object shown = v;
  if (overflow < 0) {
    // A huge negative index is shifted by `count` once, as any negative index would be, so the
    // message shows the adjusted value.
    PyObject* sum = PyNumber_Add(v.ptr(), count.ptr());
    if (!sum) throw nb::python_error();
    shown = nb::steal(sum);
  }
  const int below = PyObject_RichCompareBool(shown.ptr(), nb::int_(0).ptr(), Py_LT);
  const int above = PyObject_RichCompareBool(shown.ptr(), count.ptr(), Py_GE);
  if (below < 0 || above < 0) throw nb::python_error();
  // Reachable only when `count` itself lies past the 64-bit range, as PatchStore's product of two
  // counts can.
  if (below == 0 && above == 0) {
    // Inside a range wider than 64 bits: no entry can be addressed there.
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long long");
    throw nb::python_error();
  }
  // %S formats both values with str(), matching the IndexError text thrown by the C++ side.
  PyErr_Format(PyExc_IndexError, "Frame index %S out of range [0, %S)", shown.ptr(), count.ptr());
  throw nb::python_error();
}

// ---------------------------------------------------------------------------

struct BlobReader {
  std::unique_ptr<BlobArchive> core;
  std::string decoder;
  bool jpeg = false;
  int64_t thread_count = 0;
  // Holds a dict only when the archive was preloaded; get() uses its presence to choose the
  // caching path.
  nb::object cache;  // dict of decoded frames in preload mode, else None
  std::string path;
  nb::object file = nb::none();  // file object handed out as `_file`, made on first use

  BlobReader(std::unique_ptr<BlobArchive> c, std::string dec, int64_t threads)
      : core(std::move(c)), decoder(std::move(dec)), jpeg(decoder == "jpeg"), thread_count(threads) {
    cache = core->preloaded() ? nb::object(nb::dict()) : nb::none();
  }

  // Runs while the instance is being destroyed (GIL held, no other users).
  ~BlobReader() {
    // Releases the descriptor and block even if close() was never called.
    if (core) core->close();
    close_file();
  }

  void close_file() noexcept {
    if (file.is_none()) return;
    // Cleared before the call, so a re-entrant close_file finds None. Errors raised by the file's
    // own close are swallowed.
    nb::object f = std::exchange(file, nb::none());
    nb::error_scope keep;  // never clobber an error being raised
    PyObject* r = PyObject_CallMethod(f.ptr(), "close", nullptr);
    if (r)
      Py_DECREF(r);
    else
      PyErr_Clear();
  }

  // The archive file as a file object open for reading bytes (a descriptor
  // of its own over the same file, named by the path), or None once the
  // reader holds no file (preloaded or closed). Entries are read with
  // positioned reads, so using this object does not disturb them.
  // close() drops the object, so one that exists is still current.
  nb::object file_object() {
    // The cached object is returned as is; close() drops it, so it is never stale.
    if (!file.is_none()) return file;
    int fd = -1;
    {
      // dup_file takes the archive's shared lock, so the GIL is released while waiting for it.
      nb::gil_scoped_release release;
      fd = core->dup_file();
    }
    if (fd < 0) return nb::none();
    // closefd is 1, so the file object owns the descriptor from here on; it is closed by hand only
    // when creation fails.
    PyObject* f = PyFile_FromFd(fd, nullptr, "rb", -1, nullptr, nullptr, nullptr, 1);
    if (!f) {
      ::close(fd);
      throw nb::python_error();
    }
    file = nb::steal(f);
    nb::object raw = nb::getattr(file, "raw", nb::none());
    // Sets the raw file's name to the archive path instead of the descriptor number; a failure
    // here is ignored.
    if (!raw.is_none() && PyObject_SetAttrString(raw.ptr(), "name", nb::str(path.data(), path.size()).ptr()) != 0)
      PyErr_Clear();
    return file;
  }

  std::vector<uint8_t> read(int64_t index) const {
    // read_entry may wait for the lock or the disk, so it runs without the GIL.
    nb::gil_scoped_release release;
    return core->read_entry(index);
  }

  // `blob_obj` may carry the same bytes as a Python object already.
  nb::object decode(const uint8_t* data, size_t size, int64_t index, nb::handle blob_obj = {}) const {
    if (jpeg) {
      // Reuses the caller's bytes object when one is given, which avoids a second copy.
      nb::object blob = blob_obj.is_valid() ? nb::borrow(blob_obj) : nb::object(nb::bytes(data, size));
      return module_global("decode_jpeg")(blob);
    }
    qv::imaging::Image img;
    {
      nb::gil_scoped_release release;
      // Only the OpenCV decode runs without the GIL; building the array needs it again.
      img = qv::imaging::opencv_imdecode(data, size);
    }
    // The message shows the index as passed in.
    if (img.empty()) py::raise(PyExc_RuntimeError, "Failed to decode blob at index " + std::to_string(index));
    return image_to_frame(std::move(img));
  }

  nb::object get(nb::handle index_h) {
    // The count is passed as a Python int, so an index past 64 bits reports against the real frame
    // count.
    const int64_t index = index_arg(index_h, nb::int_(core->size()));
    const int64_t n = core->normalize_index(index);
    // A local reference keeps the dict alive even if close() swaps cache for None while the GIL is
    // released.
    nb::object cache_ref = cache;
    if (!PyDict_Check(cache_ref.ptr())) {
      auto blob = read(n);
      return decode(blob.data(), blob.size(), index);
    }
    nb::object key = nb::int_(n);
    PyObject* hit = PyDict_GetItemWithError(cache_ref.ptr(), key.ptr());
    // A None value counts as a miss.
    if (hit && hit != Py_None) return nb::borrow(hit);
    if (PyErr_Occurred()) throw nb::python_error();
    auto blob = read(n);
    nb::object frame = decode(blob.data(), blob.size(), n);
    // Cached frames are shared by every caller, so nobody may write into them.
    make_read_only(frame);
    // The frame is stored only if the dict is still the reader's cache. A frame decoded across a
    // close() is returned but never put into a cleared dict.
    if (cache.ptr() == cache_ref.ptr()) {
      // Another thread may have decoded the same entry meanwhile; keep one.
      PyObject* prev = PyDict_GetItemWithError(cache_ref.ptr(), key.ptr());
      if (prev && prev != Py_None) return nb::borrow(prev);
      if (PyErr_Occurred()) throw nb::python_error();
      if (PyDict_SetItem(cache_ref.ptr(), key.ptr(), frame.ptr()) != 0) throw nb::python_error();
    }
    return frame;
  }

  nb::bytes get_blob(nb::handle index_h) {
    const int64_t n = core->normalize_index(index_arg(index_h, nb::int_(core->size())));
    return to_bytes(read(n));
  }

  void close() {
    {
      nb::gil_scoped_release release;
      // close() waits for reads in progress, which themselves run without the GIL, so it must
      // release the GIL too.
      core->close();
    }
    // Cleared as well as dropped, so anyone still holding the dict no longer finds frames in it.
    if (PyDict_Check(cache.ptr())) PyDict_Clear(cache.ptr());
    cache = nb::none();
    close_file();
  }
};

BlobReader* as_reader(nb::handle h) { return nb::inst_ptr<BlobReader>(h); }

// ---------------------------------------------------------------------------

struct PatchStore {
  // Converted to a tuple when the store is built. Its elements are turned into integers on each
  // paste, in box().
  nb::object crop_bbox;  // tuple, elements as given
  int64_t num_source_frames = 0;
  int64_t num_clusters = 0;
  nb::object base_reader;   // BlobReader or None
  nb::object patch_reader;  // BlobReader or None
  int64_t width = 0;
  int64_t height = 0;
  // -1 means no base frame is cached.
  int64_t cached_idx = -1;
  nb::object cached_base;
  // Guards cached_idx and cached_base, and the swap of both readers in close().
  std::mutex cache_mu;

  ~PatchStore() {
    // Destruction closes both readers, as close() does; nobody else can be
    // inside this store's get(), so its own lock is not needed.
    for (nb::object* r : {&base_reader, &patch_reader})
      if (r->is_valid() && !r->is_none()) as_reader(*r)->close();
  }

  // The lock is waited for with the GIL released. A thread holding cache_mu may need the GIL
  // (load_base calls into Python), so waiting with the GIL held could deadlock. The GIL is taken
  // back before returning, with the lock held.
  std::unique_lock<std::mutex> lock_cache() {
    std::unique_lock<std::mutex> lk(cache_mu, std::defer_lock);
    nb::gil_scoped_release release;
    lk.lock();
    return lk;
  }

  [[noreturn]] static void raise_closed() {
    // Raised whenever a reader has already been set to None by close().
    py::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get' (the patch store is closed)");
  }

  // Reads a base frame through the bases reader and makes it the cache.
  nb::object load_base(int64_t frame_idx) {
    if (base_reader.is_none()) raise_closed();
    nb::object reader = base_reader;
    // In preload mode this frame comes from the reader's cache and is already read-only; other
    // objects are marked below.
    nb::object base = as_reader(reader)->get(nb::int_(frame_idx));
    // The cached base is handed out for cluster 0; keep it unwritable.
    make_read_only(base);
    // Callers hold cache_mu, which makes this update of the cached pair atomic for other get()
    // calls.
    cached_idx = frame_idx;
    cached_base = base;
    return base;
  }

  static nb::object copy_frame(nb::handle src) {
    ConstView3 view;
    // The fast path needs a C-contiguous CPU uint8 3-D array. It copies into a fresh buffer this
    // module owns, which paste may then write into; any other object uses its own copy().
    if (nb::try_cast(src, view, false)) {
      auto [obj, buf] = new_frame(view.shape(0), view.shape(1), view.shape(2));
      if (view.size()) std::memcpy(buf, view.data(), view.size());
      return obj;
    }
    return src.attr("copy")();
  }

  static Shape3 shape_of(nb::handle arr, const char* what) {
    nb::object shape = nb::getattr(arr, "shape", nb::none());
    if (shape.is_none() || nb::len(shape) != 3)
      py::raise(PyExc_ValueError, std::string(what) + " is not a height x width x channels image");
    // Each dimension must convert to int64, or the cast raises.
    return Shape3{nb::cast<int64_t>(shape[0]), nb::cast<int64_t>(shape[1]), nb::cast<int64_t>(shape[2])};
  }

  Box box() const {
    nb::tuple t = nb::borrow<nb::tuple>(crop_bbox);
    const size_t n = nb::len(t);
    // The messages match Python's tuple-unpacking errors.
    if (n > 4) py::raise(PyExc_ValueError, "too many values to unpack (expected 4)");
    if (n < 4) py::raise(PyExc_ValueError, "not enough values to unpack (expected 4, got " + std::to_string(n) + ")");
    int64_t v[4];
    for (size_t i = 0; i < 4; ++i) {
      // Box values are used as slice bounds: integers only.
      PyObject* as_index = PyNumber_Index(t[i].ptr());
      if (!as_index) throw nb::python_error();
      nb::object idx = nb::steal(as_index);
      v[i] = PyLong_AsLongLong(idx.ptr());
      if (v[i] == -1 && PyErr_Occurred()) throw nb::python_error();
    }
    return Box{v[0], v[1], v[2], v[3]};
  }

  void paste(nb::handle frame, nb::handle patch) const {
    const Box b = box();
    ConstView3 fview, pview;
    // Fast only when both objects cast without conversion; otherwise shapes come from `.shape`,
    // and the copy uses slice assignment.
    const bool fast = nb::try_cast(frame, fview, false) && nb::try_cast(patch, pview, false);
    const Shape3 fs = fast ? Shape3{(int64_t)fview.shape(0), (int64_t)fview.shape(1), (int64_t)fview.shape(2)}
                           : shape_of(frame, "base frame");
    const Shape3 ps = fast ? Shape3{(int64_t)pview.shape(0), (int64_t)pview.shape(1), (int64_t)pview.shape(2)}
                           : shape_of(patch, "patch");
    const std::string why = check_patch_fits(b, fs, ps);
    if (!why.empty()) py::raise(PyExc_ValueError, why);
    if (fast) {
      // `frame` is our own fresh copy, so writing through the view is fine.
      paste_patch(const_cast<uint8_t*>(fview.data()), fs, pview.data(), b);
      return;
    }
    // Slow path: frame[y1:y2, x1:x2] = patch, leaving dtype and broadcasting to the frame object.
    nb::object rows = nb::steal(PySlice_New(nb::int_(b.y1).ptr(), nb::int_(b.y2).ptr(), nullptr));
    nb::object cols = nb::steal(PySlice_New(nb::int_(b.x1).ptr(), nb::int_(b.x2).ptr(), nullptr));
    if (PyObject_SetItem(frame.ptr(), nb::make_tuple(rows, cols).ptr(), patch.ptr()) != 0) throw nb::python_error();
  }

  nb::object get(nb::handle index_h) {
    // The size is passed as a Python int, so an index past 64 bits is compared against the true
    // product.
    const int64_t given = index_arg(index_h, size_obj());
    // 128 bits, so the product of two int64 counts cannot overflow.
    const __int128 total = static_cast<__int128>(num_source_frames) * num_clusters;
    __int128 index = given;
    if (index < 0) index += total;
    if (index < 0 || index >= total) {
      nb::object shown = nb::int_(given);
      // For the message, a negative index is shown after the same single shift by the size.
      if (given < 0) shown = nb::steal(PyNumber_Add(shown.ptr(), size_obj().ptr()));
      PyErr_Format(PyExc_IndexError, "Frame index %S out of range [0, %S)", shown.ptr(), size_obj().ptr());
      throw nb::python_error();
    }
    // Python's floor division and modulo (total > 0, so the counts share a sign).
    const __int128 ncl = num_clusters;
    // C++ division truncates toward zero, and the fix-up below turns it into Python's floor
    // division. Example with 3 clusters: index 7 gives frame 2, cluster 1. With -2 clusters and
    // index 3: truncation gives -1 and 1, and the fix-up gives frame -2, cluster -1, as Python
    // does.
    __int128 frame_idx = index / ncl;
    __int128 cluster = index % ncl;
    if (cluster != 0 && ((cluster < 0) != (ncl < 0))) {
      cluster += ncl;
      frame_idx -= 1;
    }

    nb::object copy;
    {
      auto lk = lock_cache();
      // Cluster 0 is the base frame itself. It is returned read-only and becomes the new cached
      // base.
      if (cluster == 0) return load_base(static_cast<int64_t>(frame_idx));
      // The bases archive is read only when the cached frame index differs.
      if (cached_idx != frame_idx || cached_base.is_none()) load_base(static_cast<int64_t>(frame_idx));
      // Copied under the lock, so another thread cannot replace cached_base during the copy.
      copy = copy_frame(cached_base);
    }
    // Each source frame has ncl - 1 patches, for clusters 1 to ncl - 1. Example: 3 clusters, frame
    // 2, cluster 1 gives patch 2 × 2 + 0 = 4.
    const __int128 patch_index = frame_idx * (ncl - 1) + (cluster - 1);
    if (patch_reader.is_none()) raise_closed();
    // A local reference keeps the reader alive if close() swaps it out while the patch is read.
    nb::object reader = patch_reader;
    if (patch_index > INT64_MAX || patch_index < INT64_MIN)
      py::raise(PyExc_IndexError, "Patch index out of range");
    nb::object patch = as_reader(reader)->get(nb::int_(static_cast<int64_t>(patch_index)));
    paste(copy, patch);
    return copy;
  }

  nb::object size_obj() const {
    // Python integer multiplication, so the size is exact even past 64 bits.
    return nb::steal(PyNumber_Multiply(nb::int_(num_source_frames).ptr(), nb::int_(num_clusters).ptr()));
  }

  void close() {
    auto lk = lock_cache();
    // Swapped out under the lock, so later get() calls see None and raise the closed error.
    nb::object readers[2] = {std::exchange(base_reader, nb::none()), std::exchange(patch_reader, nb::none())};
    cached_base = nb::none();
    cached_idx = -1;
    for (auto& r : readers)
      if (!r.is_none()) as_reader(r)->close();
  }
};

// ---------------------------------------------------------------------------

nb::object meta_value(nb::handle meta, const char* key) {
  // Subscripting works for both a dict and the object returned by numpy.load.
  PyObject* v = PyObject_GetItem(meta.ptr(), nb::str(key).ptr());
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

// int() of a metadata count; a one-element array counts as its element.
int64_t meta_count(nb::object v) {
  // A one-element array of any rank becomes its single element. Scalars and 0-d arrays (ndim 0) go
  // straight to int().
  PyObject* ndim = PyObject_GetAttrString(v.ptr(), "ndim");
  if (ndim) {
    nb::object nd = nb::steal(ndim);
    if (PyLong_Check(nd.ptr()) && PyLong_AsLong(nd.ptr()) > 0 && nb::cast<int64_t>(v.attr("size")) == 1)
      v = v.attr("reshape")(-1)[nb::int_(0)];
  } else {
    // Objects without `ndim` are treated as plain numbers.
    PyErr_Clear();
  }
  PyObject* as_int = PyNumber_Long(v.ptr());
  if (!as_int) throw nb::python_error();
  nb::object i = nb::steal(as_int);
  // A count past 64 bits raises OverflowError here.
  long long r = PyLong_AsLongLong(i.ptr());
  if (r == -1 && PyErr_Occurred()) throw nb::python_error();
  return r;
}

struct Meta {
  nb::object crop_bbox;
  int64_t num_source_frames = 0;
  int64_t num_clusters = 0;
};

void read_meta(Meta& s, nb::handle meta) {
  nb::object source;
  bool opened = false;
  // A dict is used as given. Bytes are wrapped in BytesIO, and anything else is passed to
  // numpy.load as a path or file.
  if (PyDict_Check(meta.ptr())) {
    source = nb::borrow(meta);
  } else {
    nb::object np = nb::module_::import_("numpy");
    if (PyBytes_Check(meta.ptr())) {
      nb::object buf = nb::module_::import_("io").attr("BytesIO")(meta);
      source = np.attr("load")(buf);
    } else {
      source = np.attr("load")(meta);
    }
    // Only an object loaded here is closed again afterwards.
    opened = true;
  }
  auto release = [&] {
    if (opened && PyObject_HasAttrString(source.ptr(), "close")) source.attr("close")();
  };
  try {
    nb::object bbox = meta_value(source, "crop_bbox");
    // Any sequence is accepted; its length is checked only when box() unpacks it.
    PyObject* t = PySequence_Tuple(bbox.ptr());
    if (!t) throw nb::python_error();
    s.crop_bbox = nb::steal(t);
    s.num_source_frames = meta_count(meta_value(source, "num_source_frames"));
    s.num_clusters = meta_count(meta_value(source, "num_clusters"));
  } catch (...) {
    // Preserves the pending Python error while the loaded object is closed; errors raised by close
    // are dropped.
    nb::error_scope keep;  // closing must not clobber the pending error
    try {
      release();
    } catch (...) {
    }
    throw;
  }
  release();
}

void register_translator() {
  // Exceptions not listed here leave the lambda again. nanobind takes that as "not handled" and
  // tries its other translators.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const BadMagic& e) {
      nb::object found = nb::steal(PyBytes_FromStringAndSize(e.found.data(), (Py_ssize_t)e.found.size()));
      // %R shows the found bytes as a bytes literal.
      PyErr_Format(PyExc_RuntimeError, "Invalid blob archive: bad magic %R", found.ptr());
    } catch (const UnsupportedVersion& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const CorruptArchive& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const IndexOutOfRange& e) {
      PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const ReaderClosed&) {
      PyErr_SetString(PyExc_TypeError, "BlobReader is closed: its offset table has been released");
    } catch (const OsError& e) {
      // errno is set so PyErr_SetFromErrnoWithFilename builds the matching OSError subclass, with
      // the system message and the path.
      errno = e.err;
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path.c_str());
    }
  });
}

nb::object import_name(const char* module, const char* name) { return qv::py::import_from(module, name); }

}  // namespace

NB_MODULE(patch_store, m) {
  m.attr("np") = nb::module_::import_("numpy");
  // Stored as a module attribute and looked up again at each JPEG decode, so it can be replaced at
  // run time.
  m.attr("decode_jpeg") = import_name("quorvale.engine.compression", "decode_jpeg");
  m.attr("ENCRYPT_KEY") = import_name("quorvale.engine.clip_reader", "ENCRYPT_KEY");
  m.attr("BLOB_MAGIC") = nb::bytes("QJPG", 4);
  m.attr("BLOB_VERSION") = kBlobVersion;
  m.attr("BLOB_HEADER_SIZE") = kBlobHeaderSize;
  g_module_dict = m.attr("__dict__").ptr();
  // The extra reference keeps the namespace alive for the raw pointer held in g_module_dict.
  Py_INCREF(g_module_dict);
  register_translator();

  nb::class_<BlobReader>(m, "BlobReader", nb::dynamic_attr(),
                         "Random access to the frames of a scrambled blob archive.")
      .def("__init__",
           [](BlobReader* self, nb::args args, nb::kwargs kwargs) {
             auto a = py::parse_args("BlobReader", args, kwargs,
                                     {{"path"},
                                      {"key", false},
                                      {"thread_count", false},
                                      {"decoder", false, true},
                                      {"base_offset", false, true},
                                      {"file_size", false, true},
                                      {"preload", false, true}});
             const std::string path = py::arg_str(a[0], "path");
             // A missing or empty key falls back to the module's ENCRYPT_KEY.
             std::string key = a[1].ptr() ? py::arg_str(a[1], "key") : std::string();
             const int64_t threads = a[2].ptr() ? py::arg_int(a[2], "thread_count") : 0;
             std::string decoder = a[3].ptr() ? py::arg_str(a[3], "decoder") : std::string("jpeg");
             BlobArchive::Options opt;
             opt.base_offset = a[4].ptr() ? py::arg_int(a[4], "base_offset") : 0;
             opt.file_size = a[5].ptr() ? py::arg_int(a[5], "file_size") : 0;
             opt.preload = a[6].ptr() ? py::arg_bool(a[6]) : false;
             if (key.empty()) {
               nb::object k = module_global("ENCRYPT_KEY");
               if (!PyBytes_Check(k.ptr())) py::raise_arg_type("ENCRYPT_KEY", "bytes", k);
               key.assign(PyBytes_AS_STRING(k.ptr()), (size_t)PyBytes_GET_SIZE(k.ptr()));
               // Refused here with ZeroDivisionError, before the archive constructor would reject
               // the empty key with invalid_argument.
               if (key.empty()) py::raise(PyExc_ZeroDivisionError, "integer modulo by zero (empty ENCRYPT_KEY)");
             }
             std::unique_ptr<BlobArchive> core;
             {
               nb::gil_scoped_release release;
               // The file is opened and validated without the GIL.
               core = std::make_unique<BlobArchive>(path, std::move(key), opt);
             }
             // Constructs the reader in the instance storage that nanobind has allocated.
             auto* r = new (self) BlobReader(std::move(core), std::move(decoder), threads);
             r->path = path;
           })
      .def("get", &BlobReader::get, nb::arg("index").none(), "The decoded frame at `index` (negative counts from the end).")
      .def("get_blob", &BlobReader::get_blob, nb::arg("index").none(), "The descrambled, still encoded bytes of an entry.")
      .def("size", [](const BlobReader& r) { return r.core->size(); })
      .def_prop_ro("width", [](const BlobReader& r) { return r.core->header().width; })
      .def_prop_ro("height", [](const BlobReader& r) { return r.core->header().height; })
      .def("close", &BlobReader::close)
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__exit__", [](BlobReader& r, nb::args) { r.close(); })
      .def("_xor_decrypt_range",
           [](const BlobReader& r, nb::handle off_h, nb::handle data_h) {
             // The offset may be any integer size; only its type is checked here.
             check_number(off_h, "file_offset");
             std::string_view data = py::arg_bytes(data_h, "data");
             // The key phase is the position modulo the key length (a floor
             // modulo), taken on the whole integer so any position works.
             nb::object off = nb::steal(PyNumber_Long(off_h.ptr()));
             if (!off.is_valid()) throw nb::python_error();
             // The remainder is taken on Python integers, so offsets past 64 bits work. The result
             // lies in [0, key size), which int64 holds. Example: offset -1 with a 21-byte key
             // gives phase 20.
             nb::object phase = nb::steal(PyNumber_Remainder(off.ptr(), nb::int_(r.core->key().size()).ptr()));
             if (!phase.is_valid()) throw nb::python_error();
             // Work on a private copy: short bytes objects are shared singletons.
             std::vector<uint8_t> buf(data.begin(), data.end());
             descramble(buf.data(), buf.size(), nb::cast<int64_t>(phase), r.core->key());
             return to_bytes(buf);
           },
           nb::arg("file_offset").none(), nb::arg("data").none())
      .def("_decode_blob",
           [](const BlobReader& r, nb::args args, nb::kwargs kwargs) {
             auto a = py::parse_args("_decode_blob", args, kwargs, {{"blob"}, {"index", false}});
             std::string_view blob = py::arg_bytes(a[0], "blob");
             // Defaults to -1; the index only appears in the decode error message.
             const int64_t index = a[1].ptr() ? py::arg_int(a[1], "index") : -1;
             // Passes the original object, so the JPEG path hands it to decode_jpeg without
             // copying.
             return r.decode(reinterpret_cast<const uint8_t*>(blob.data()), blob.size(), index, a[0]);
           })
      .def_prop_ro("_width", [](const BlobReader& r) { return r.core->header().width; })
      .def_prop_ro("_height", [](const BlobReader& r) { return r.core->header().height; })
      .def_prop_ro("_frame_count", [](const BlobReader& r) { return r.core->header().frame_count; })
      .def_prop_ro("_quality", [](const BlobReader& r) { return r.core->header().quality; })
      .def_prop_ro("_data_offset", [](const BlobReader& r) { return r.core->header().data_offset; })
      .def_prop_ro("_base_offset", [](const BlobReader& r) { return r.core->base_offset(); })
      .def_prop_ro("_file_size", [](const BlobReader& r) { return r.core->file_size(); })
      .def_prop_ro("_decoder", [](const BlobReader& r) { return nb::str(r.decoder.data(), r.decoder.size()); })
      .def_prop_ro("_thread_count", [](const BlobReader& r) { return r.thread_count; })
      .def_prop_ro("_file", [](BlobReader& r) { return r.file_object(); })
      .def_prop_ro("_key", [](const BlobReader& r) { return nb::bytes(r.core->key().data(), r.core->key().size()); })
      .def_prop_ro("_preload_base", [](const BlobReader& r) { return r.core->preload_base(); })
      .def_prop_ro("_decoded_cache", [](const BlobReader& r) { return r.cache; })
      .def_prop_ro("_offsets",
                   [](const BlobReader& r) -> nb::object {
                     std::optional<std::vector<uint64_t>> offs;
                     {
                       nb::gil_scoped_release release;
                       // offsets() takes the shared lock, so the GIL is released while it waits.
                       offs = r.core->offsets();
                     }
                     if (!offs) return nb::none();
                     nb::list l;
                     for (uint64_t o : *offs) l.append(nb::int_(o));
                     return nb::tuple(l);
                   })
      .def_prop_ro("_preloaded", [](const BlobReader& r) -> nb::object {
        std::optional<std::vector<uint8_t>> block;
        {
          nb::gil_scoped_release release;
          block = r.core->preloaded_block();
        }
        if (!block) return nb::none();
        // A full copy of the block as a bytes object.
        return to_bytes(*block);
      });

  nb::class_<PatchStore>(m, "PatchStore", nb::dynamic_attr(),
                         "Avatar frames rebuilt from a bases archive and a mouth-patch archive.")
      .def("__init__",
           [](PatchStore* self, nb::args args, nb::kwargs kwargs) {
             auto a = py::parse_args("PatchStore", args, kwargs,
                                     {{"bases_path"},
                                      {"patches_path"},
                                      {"meta"},
                                      {"decode_fn", false},
                                      {"bases_offset", false, true},
                                      {"bases_size", false, true},
                                      {"patches_offset", false, true},
                                      {"patches_size", false, true},
                                      {"preload", false, true}});
             // The caller's own text objects go on to the readers unchanged.
             py::arg_str(a[0], "bases_path");
             py::arg_str(a[1], "patches_path");
             nb::object bases_path = nb::borrow(a[0]);
             nb::object patches_path = nb::borrow(a[1]);
             nb::handle meta = a[2];
             // The store defaults to "webp", which decodes through OpenCV rather than decode_jpeg.
             nb::object decode_fn = nb::str("webp");
             if (a[3].ptr()) {
               py::arg_str(a[3], "decode_fn");
               decode_fn = nb::borrow(a[3]);
             }
             const int64_t bases_offset = a[4].ptr() ? py::arg_int(a[4], "bases_offset") : 0;
             const int64_t bases_size = a[5].ptr() ? py::arg_int(a[5], "bases_size") : 0;
             const int64_t patches_offset = a[6].ptr() ? py::arg_int(a[6], "patches_offset") : 0;
             const int64_t patches_size = a[7].ptr() ? py::arg_int(a[7], "patches_size") : 0;
             const bool preload = a[8].ptr() ? py::arg_bool(a[8]) : false;

             Meta tmp;
             // The metadata is read before either archive is opened, so bad metadata fails without
             // touching the files.
             read_meta(tmp, meta);
             // The reader type is taken from the module namespace, so it may have been replaced.
             // The isinstance check below guards the direct access to its C++ fields.
             nb::object reader_type = module_global("BlobReader");
             nb::object bases = reader_type(bases_path, nb::arg("decoder") = decode_fn,
                                            nb::arg("base_offset") = bases_offset, nb::arg("file_size") = bases_size,
                                            nb::arg("preload") = preload);
             nb::object patches = reader_type(patches_path, nb::arg("decoder") = decode_fn,
                                              nb::arg("base_offset") = patches_offset,
                                              nb::arg("file_size") = patches_size, nb::arg("preload") = preload);
             if (!nb::isinstance<BlobReader>(bases) || !nb::isinstance<BlobReader>(patches))
               py::raise(PyExc_TypeError, "BlobReader must build BlobReader instances");
             BlobReader* br = as_reader(bases);
             PatchStore* s = new (self) PatchStore();
             s->crop_bbox = std::move(tmp.crop_bbox);
             s->num_source_frames = tmp.num_source_frames;
             s->num_clusters = tmp.num_clusters;
             // The store's dimensions come from the bases archive header.
             s->width = br->core->header().width;
             s->height = br->core->header().height;
             s->base_reader = std::move(bases);
             s->patch_reader = std::move(patches);
             s->cached_base = nb::none();
           })
      .def("get", &PatchStore::get, nb::arg("index").none(),
           "The frame at a flat index (source frame x clusters + cluster); negative counts from the end.")
      .def("size", &PatchStore::size_obj)
      .def_prop_ro("width", [](const PatchStore& s) { return s.width; })
      .def_prop_ro("height", [](const PatchStore& s) { return s.height; })
      .def("close", &PatchStore::close)
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__exit__", [](PatchStore& s, nb::args) { s.close(); })
      .def_prop_ro("_width", [](const PatchStore& s) { return s.width; })
      .def_prop_ro("_height", [](const PatchStore& s) { return s.height; })
      .def_prop_ro("_crop_bbox", [](const PatchStore& s) { return s.crop_bbox; })
      .def_prop_ro("_num_source_frames", [](const PatchStore& s) { return s.num_source_frames; })
      .def_prop_ro("_num_clusters", [](const PatchStore& s) { return s.num_clusters; })
      .def_prop_ro("_base_reader", [](const PatchStore& s) { return s.base_reader; })
      .def_prop_ro("_patch_store", [](const PatchStore& s) { return s.patch_reader; })
      .def_prop_ro("_cached_base_idx", [](const PatchStore& s) { return s.cached_idx; })
      .def_prop_ro("_cached_base", [](const PatchStore& s) { return s.cached_base; });
}
