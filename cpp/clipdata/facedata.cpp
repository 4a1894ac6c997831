/*
 * Reads face data from HDF5 files, given either as a path or as a memory image: numeric root
 * attributes, numeric root datasets, and per-face masks stored in several layouts. Every HDF5 call
 * runs under one process-wide mutex, taken through Lock, which the caller may replace with
 * set_hdf5_mutex. Opening checks the raw bytes with check_root_group before HDF5 parses them.
 * Reads check links, storage and element counts against size limits before any buffer is
 * allocated. open_masks settles a mask dataset's layout once and hands its open handles to a
 * MaskDataset, whose read returns ranges of masks as byte strings.
 */
#include "facedata.hpp"

#include "facedata_checks.hpp"

#include <hdf5.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

static_assert(std::is_same_v<hid_t, int64_t>, "hid_t is expected to be 64-bit");

namespace qv::facedata {

using detail::check_link;
using detail::check_root_group;
using detail::check_self_contained;
using detail::check_storage;
using detail::check_vlen_claims;
using detail::dataset_access;
using detail::fail;
using detail::hdf5_reason;
using detail::Id;
using detail::RawFile;

namespace {

std::mutex g_default_mutex;
// The mutex every Lock takes; set_hdf5_mutex swaps it, and a null argument puts the built-in one
// back.
std::atomic<std::mutex*> g_mutex{&g_default_mutex};

// Holds the HDF5 mutex; the first holder also switches off HDF5's own
// printing of its error stack.
class Lock {
 public:
  // The pointer is loaded once here, and the lock_guard keeps a reference to that mutex, so
  // swapping the mutex while a Lock is alive still unlocks the right one.
  Lock() : guard_(*g_mutex.load()) {
    // A function-local static runs its initializer once, even under concurrent first calls, so
    // library start-up happens on the first lock only.
    static bool quiet = [] {
      // The library is initialised before its error-reporting setting is changed.
      H5open();
      H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
      return true;
    }();
    (void)quiet;
    // Serial builds keep one error-report setting for the process, but a
    // caller may have switched it back on: keep it off for our calls.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }

 private:
  std::lock_guard<std::mutex> guard_;
};

// Returns the product of dims, throwing Limit if it exceeds limit. Each factor is checked before
// it is multiplied, so the product never overflows; for example, with dims {1000, 1000} and limit
// 500000, the second step sees 1000 > 500000/1000 = 500 and throws.
uint64_t checked_product(const std::vector<uint64_t>& dims, uint64_t limit, const char* what) {
  uint64_t n = 1;
  for (uint64_t d : dims) {
    // A zero dimension skips the check and makes n zero, and every later test then passes.
    if (d != 0 && n > limit / d) throw Error(ErrorKind::Limit, std::string(what) + " is too large");
    n *= d;
  }
  // Catches a single dimension, or an empty list, that already exceeds the limit.
  if (n > limit) throw Error(ErrorKind::Limit, std::string(what) + " is too large");
  return n;
}

// A scalar dataspace has rank 0 and yields an empty vector, which count() treats as one element.
std::vector<uint64_t> space_dims(hid_t space, const char* what) {
  int rank = H5Sget_simple_extent_ndims(space);
  if (rank < 0) fail(ErrorKind::Read, std::string("Unable to read the shape of ") + what);
  std::vector<hsize_t> d(static_cast<size_t>(rank));
  if (rank > 0 && H5Sget_simple_extent_dims(space, d.data(), nullptr) < 0)
    fail(ErrorKind::Read, std::string("Unable to read the shape of ") + what);
  // A null dataspace (no data at all) comes back as one dimension of length 0, so its element
  // count is 0 and no read is attempted.
  if (H5Sget_simple_extent_type(space) == H5S_NULL) return {0};
  return std::vector<uint64_t>(d.begin(), d.end());
}

// Native numeric memory type for a numeric file type, with its kind.
hid_t native_numeric(hid_t ftype, char* kind, size_t* itemsize, const std::string& what) {
  // Sets kind to 'u', 'i' or 'f' and itemsize to the native width; the caller owns and must close
  // the returned type.
  H5T_class_t cls = H5Tget_class(ftype);
  if (cls == H5T_INTEGER) {
    *kind = H5Tget_sign(ftype) == H5T_SGN_NONE ? 'u' : 'i';
  } else if (cls == H5T_FLOAT) {
    *kind = 'f';
  } else {
    throw Error(ErrorKind::Type, what + " does not hold numbers");
  }
  hid_t native = H5Tget_native_type(ftype, H5T_DIR_ASCEND);
  if (native < 0) fail(ErrorKind::Type, "Unsupported number type in " + what);
  *itemsize = H5Tget_size(native);
  // Limits widths to 1 to 8 bytes and floats to 4 or 8, the only sizes the NumericArray accessors
  // decode.
  if (*itemsize == 0 || *itemsize > 8 || (*kind == 'f' && *itemsize != 4 && *itemsize != 8)) {
    H5Tclose(native);
    throw Error(ErrorKind::Type, "Unsupported number type in " + what);
  }
  return native;
}

// Memory manager for variable-length reads: every element's buffer comes from
// here, so a length claimed by a hostile file is refused before anything of
// that size is allocated or written.
struct VlenBudget {
  // Largest single element buffer allowed; remaining is the total still allowed across the whole
  // read.
  size_t per_element;
  size_t remaining;
  bool refused = false;
};

// HDF5 calls this for each variable-length element. A refusal returns null and makes the read
// fail; refused tells the caller that the cause was the budget rather than the file.
void* vlen_alloc(size_t size, void* info) {
  auto* b = static_cast<VlenBudget*>(info);
  if (size > b->per_element || size > b->remaining) {
    b->refused = true;
    return nullptr;
  }
  b->remaining -= size;
  // A zero-length request still gets a distinct non-null block, so it is not mistaken for a failed
  // allocation.
  return std::malloc(size ? size : 1);
}

void vlen_free(void* mem, void*) { std::free(mem); }


// The root group's dataset `name` with its stored type and dataspace (the
// caller holds the HDF5 lock).
struct DatasetHandles {
  Id dset, ftype, space;
  DatasetHandles(hid_t fid, const char* name) {
    // Checking existence first gives a missing name the NotFound kind rather than a generic open
    // failure.
    htri_t exists = H5Lexists(fid, name, H5P_DEFAULT);
    if (exists <= 0)
      throw Error(ErrorKind::NotFound, std::string("Unable to open object (object '") + name + "' doesn't exist)");
    check_link(fid, name);
    bool refused = false;
    // The access list sets refused when the open would follow an external link, which separates
    // that case from an ordinary open failure below.
    Id dapl(dataset_access(&refused));
    dset.reset(H5Dopen2(fid, name, dapl.id));
    if (!dset && refused) {
      H5Eclear2(H5E_DEFAULT);
      throw Error(ErrorKind::Read, std::string("'") + name +
                                       "' leads through an external link to another file; face data must not "
                                       "refer to other files");
    }
    if (!dset) fail(ErrorKind::NotFound, std::string("Unable to open object '") + name + "'");
    check_self_contained(dset.id, std::string("dataset '") + name + "'");
    ftype.reset(H5Dget_type(dset.id));
    space.reset(H5Dget_space(dset.id));
    if (!ftype || !space) fail(ErrorKind::Read, std::string("Unable to read dataset '") + name + "'");
  }
};

}  // namespace

std::mutex* hdf5_mutex() { return g_mutex.load(); }
void set_hdf5_mutex(std::mutex* m) { g_mutex.store(m ? m : &g_default_mutex); }

// ---------------------------------------------------------------------------
// NumericArray

uint64_t NumericArray::count() const {
  // Empty dims give 1, the single value of a scalar.
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

double NumericArray::as_double(size_t i) const {
  // Item i starts at byte i*itemsize; there is no bounds check, so i must be below count().
  const uint8_t* p = data.data() + i * itemsize;
  if (kind == 'f') {
    if (itemsize == 4) { float f; std::memcpy(&f, p, 4); return f; }
    double d; std::memcpy(&d, p, 8); return d;
  }
  if (kind == 'u') return static_cast<double>(as_uint64(i));
  return static_cast<double>(as_int64(i));
}

int64_t NumericArray::as_int64(size_t i) const {
  const uint8_t* p = data.data() + i * itemsize;
  // Floats are truncated toward zero by the cast.
  if (kind == 'f') return static_cast<int64_t>(as_double(i));
  if (kind == 'u') return static_cast<int64_t>(as_uint64(i));
  // Signed values are sign-extended from their stored width; width 8 takes the default branch.
  switch (itemsize) {
    case 1: { int8_t v; std::memcpy(&v, p, 1); return v; }
    case 2: { int16_t v; std::memcpy(&v, p, 2); return v; }
    case 4: { int32_t v; std::memcpy(&v, p, 4); return v; }
    default: { int64_t v; std::memcpy(&v, p, 8); return v; }
  }
}

uint64_t NumericArray::as_uint64(size_t i) const {
  const uint8_t* p = data.data() + i * itemsize;
  // Signed and float values pass through as_int64, so -1 becomes 18446744073709551615 by modular
  // conversion.
  if (kind != 'u') return static_cast<uint64_t>(as_int64(i));
  switch (itemsize) {
    case 1: { uint8_t v; std::memcpy(&v, p, 1); return v; }
    case 2: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case 4: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    default: { uint64_t v; std::memcpy(&v, p, 8); return v; }
  }
}

// ---------------------------------------------------------------------------
// File

File::File(File&& other) noexcept : fid_(other.fid_) { other.fid_ = -1; }

// A moved-from File holds -1 and closes nothing.
File::~File() {
  if (fid_ >= 0) {
    Lock lock;
    H5Fclose(fid_);
  }
}

File File::open_path(const std::string& path) {
  // c_str() would end the path at the first NUL and open some other file.
  if (path.find('\0') != std::string::npos)
    throw Error(ErrorKind::Open, "Unable to open file (embedded null byte in the path)");
  Lock lock;
  Id fapl(H5Pcreate(H5P_FILE_ACCESS));
  if (!fapl) fail(ErrorKind::Open, "Unable to open file");
  // The plain POSIX driver, whatever the environment asks for: drivers that
  // spread a file over several files are refused by the library when the
  // file's superblock names them.
  if (H5Pset_fapl_sec2(fapl.id) < 0) fail(ErrorKind::Open, "Unable to open file");
  // Read-only access needs no lock file; some file systems refuse locks.
  H5Pset_file_locking(fapl.id, false, true);
  {
    // This pre-check reads the file's bytes before HDF5 parses them; if ::open fails, it is
    // skipped and the error is classified after H5Fopen.
    RawFile raw;
    // Non-blocking, so that opening a named pipe does not wait for a writer.
    raw.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // st is filled by fstat only when the open succeeds.
    struct stat st;
    if (raw.fd >= 0) {
      struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
      } closer{raw.fd};
      // The Closer shuts the descriptor on every exit from this block, including throws, before
      // HDF5 opens the path itself.
      if (::fstat(raw.fd, &st) != 0)
        throw Error(ErrorKind::Open, "Unable to open file (unable to open file: name = '" + path + "', " +
                                         std::strerror(errno) + ")");
      if (S_ISDIR(st.st_mode))
        throw Error(ErrorKind::Open, "Unable to open file (unable to open file: name = '" + path + "', Is a directory)");
      // Devices, pipes and sockets are refused here, after the non-blocking open.
      if (!S_ISREG(st.st_mode))
        throw Error(ErrorKind::Open,
                    "Unable to open file (unable to open file: name = '" + path + "', not a regular file)");
      raw.size = static_cast<uint64_t>(st.st_size);
      check_root_group(raw);
    }
  }
  // The library reopens the path by name, so the file checked above and the file opened here are
  // two separate opens.
  hid_t fid = H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl.id);
  if (fid < 0) {
    // The HDF5 reason is captured before stat runs, because it reflects the failed H5Fopen.
    std::string reason = hdf5_reason();
    struct stat st;
    // errno from stat decides the kind: ENOENT or ENOTDIR gives FileNotFound and EACCES gives
    // PermissionDenied; anything else falls through to a generic Open error carrying the HDF5
    // reason.
    if (::stat(path.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR)
        throw Error(ErrorKind::FileNotFound,
                    "Unable to open file (unable to open file: name = '" + path + "', No such file or directory)");
      if (err == EACCES)
        throw Error(ErrorKind::PermissionDenied,
                    "Unable to open file (unable to open file: name = '" + path + "', Permission denied)");
    } else if (S_ISDIR(st.st_mode)) {
      throw Error(ErrorKind::Open, "Unable to open file (unable to open file: name = '" + path + "', Is a directory)");
    }
    throw Error(ErrorKind::Open, "Unable to open file (" + reason + ")");
  }
  // The File takes the handle only after success, so a throw above never leaves an open id behind.
  File f;
  f.fid_ = fid;
  return f;
}

File File::open_image(const void* data, size_t size) {
  Lock lock;
  // An empty buffer is refused before check_root_group examines it.
  if (size == 0) throw Error(ErrorKind::Open, "Unable to open file (the in-memory file is empty)");
  RawFile raw;
  raw.size = size;
  raw.mem = static_cast<const uint8_t*>(data);
  check_root_group(raw);
  Id fapl(H5Pcreate(H5P_FILE_ACCESS));
  if (!fapl) fail(ErrorKind::Open, "Unable to open file");
  // The core (memory) driver grows in 64 KiB steps and has no backing store, so nothing is written
  // to disk.
  if (H5Pset_fapl_core(fapl.id, 64 * 1024, false) < 0) fail(ErrorKind::Open, "Unable to open file");
  // H5Pset_file_image copies the buffer; the library never writes to it.
  if (H5Pset_file_image(fapl.id, const_cast<void*>(data), size) < 0) fail(ErrorKind::Open, "Unable to open file");
  // The name only labels the image; nothing is read from or written to disk.
  hid_t fid = H5Fopen("in-memory.h5", H5F_ACC_RDONLY, fapl.id);
  // fapl is closed by its Id on return, whether or not the open succeeded.
  if (fid < 0) fail(ErrorKind::Open, "Unable to open file");
  File f;
  f.fid_ = fid;
  return f;
}

NumericArray File::read_root_attribute(const char* name) const {
  Lock lock;
  // A negative result is a library error (Read); zero means the attribute is absent (NotFound).
  htri_t exists = H5Aexists(fid_, name);
  if (exists < 0) fail(ErrorKind::Read, std::string("Unable to open attribute '") + name + "'");
  if (exists == 0)
    throw Error(ErrorKind::NotFound, std::string("Can't open attribute (can't locate attribute: '") + name + "')");
  Id attr(H5Aopen(fid_, name, H5P_DEFAULT));
  if (!attr) fail(ErrorKind::Read, std::string("Unable to open attribute '") + name + "'");
  Id ftype(H5Aget_type(attr.id));
  Id space(H5Aget_space(attr.id));
  if (!ftype || !space) fail(ErrorKind::Read, std::string("Unable to read attribute '") + name + "'");
  NumericArray out;
  out.dims = space_dims(space.id, name);
  Id mtype(native_numeric(ftype.id, &out.kind, &out.itemsize, std::string("attribute '") + name + "'"));
  // For attributes the limit is an element count (kMaxAttrElements); datasets cap bytes instead.
  uint64_t n = checked_product(out.dims, kMaxAttrElements, (std::string("attribute '") + name + "'").c_str());
  // n*itemsize cannot overflow, because n is capped and itemsize is at most 8.
  out.data.resize(static_cast<size_t>(n * out.itemsize));
  // With no elements (a null space or a zero dimension), HDF5 is not called and data stays empty.
  if (n > 0 && H5Aread(attr.id, mtype.id, out.data.data()) < 0)
    fail(ErrorKind::Read, std::string("Unable to read attribute '") + name + "'");
  return out;
}

NumericArray File::read_numeric_dataset(const char* name) const {
  Lock lock;
  DatasetHandles handles(fid_, name);
  auto& [dset, ftype, space] = handles;
  NumericArray out;
  out.dims = space_dims(space.id, name);
  std::string what = std::string("dataset '") + name + "'";
  Id mtype(native_numeric(ftype.id, &out.kind, &out.itemsize, what));
  // Dividing the byte cap by itemsize turns it into an element cap; 8-byte items get half as many
  // as 4-byte items.
  uint64_t n = checked_product(out.dims, kMaxNumericBytes / out.itemsize, what.c_str());
  if (!out.dims.empty() && out.dims[0] > kMaxElements) throw Error(ErrorKind::Limit, what + " has too many rows");
  // Rows and storage are both checked before the buffer is sized, so a file cannot make the resize
  // huge.
  check_storage(dset.id, ftype.id, space.id, what);
  out.data.resize(static_cast<size_t>(n * out.itemsize));
  if (n > 0 && H5Dread(dset.id, mtype.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data.data()) < 0)
    fail(ErrorKind::Read, "Unable to read " + what);
  return out;
}

MaskDataset File::open_masks(const char* name) const {
  Lock lock;
  MaskDataset m;
  DatasetHandles handles(fid_, name);
  auto& [dset, ftype, space] = handles;
  std::string what = std::string("dataset '") + name + "'";
  std::vector<uint64_t> dims = space_dims(space.id, name);
  // The message follows the wording a len() call on a scalar would give.
  if (dims.empty()) throw Error(ErrorKind::Type, "Attempt to take len() of scalar dataset");
  m.rank_ = static_cast<int>(dims.size());
  m.count_ = dims[0];
  if (m.count_ > kMaxElements) throw Error(ErrorKind::Limit, what + " holds too many elements");

  Id mtype;
  H5T_class_t cls = H5Tget_class(ftype.id);
  // A two-dimensional numeric table stores one mask per row of cols items; any other type of rank
  // 2 ends at the next branch.
  if (m.rank_ == 2 && (cls == H5T_INTEGER || cls == H5T_FLOAT)) {
    char kind;
    size_t itemsize;
    mtype.reset(native_numeric(ftype.id, &kind, &itemsize, what));
    m.storage_ = MaskStorage::Rows;
    m.cols_ = dims[1];
    // Checking cols against kMaxMaskBytes/itemsize both caps a row at kMaxMaskBytes and keeps
    // row_bytes_ from overflowing.
    if (m.cols_ > kMaxMaskBytes / itemsize) throw Error(ErrorKind::Limit, what + ": a mask is too large");
    m.row_bytes_ = m.cols_ * itemsize;
  } else if (m.rank_ != 1) {
    throw Error(ErrorKind::Type, what + " is not one-dimensional");
  } else if (cls == H5T_VLEN) {
    Id base(H5Tget_super(ftype.id));
    H5T_class_t bcls = base ? H5Tget_class(base.id) : H5T_NO_CLASS;
    if (bcls != H5T_INTEGER && bcls != H5T_FLOAT) throw Error(ErrorKind::Type, what + ": unsupported mask element type");
    char kind;
    size_t itemsize;
    Id nbase(native_numeric(base.id, &kind, &itemsize, what));
    mtype.reset(H5Tvlen_create(nbase.id));
    m.storage_ = MaskStorage::VlenSequence;
    // For this layout row_bytes_ is the size of one item, not of a mask; read multiplies it by
    // each sequence's length.
    m.row_bytes_ = itemsize;  // bytes per sequence item
  } else if (cls == H5T_STRING) {
    htri_t var = H5Tis_variable_str(ftype.id);
    if (var < 0) fail(ErrorKind::Type, what + ": unsupported string type");
    mtype.reset(H5Tcopy(H5T_C_S1));
    if (var > 0) {
      H5Tset_size(mtype.id, H5T_VARIABLE);
      m.storage_ = MaskStorage::VlenString;
    } else {
      size_t size = H5Tget_size(ftype.id);
      if (size == 0 || size > kMaxMaskBytes) throw Error(ErrorKind::Limit, what + ": a mask is too large");
      H5Tset_size(mtype.id, size);
      // Null padding lets read strip the trailing NULs of shorter masks.
      H5Tset_strpad(mtype.id, H5T_STR_NULLPAD);
      m.storage_ = MaskStorage::FixedString;
      m.row_bytes_ = size;
    }
  } else if (cls == H5T_OPAQUE) {
    size_t size = H5Tget_size(ftype.id);
    if (size == 0 || size > kMaxMaskBytes) throw Error(ErrorKind::Limit, what + ": a mask is too large");
    // Opaque bytes are read in their stored type, unconverted.
    mtype.reset(H5Tcopy(ftype.id));
    m.storage_ = MaskStorage::Opaque;
    m.row_bytes_ = size;
  } else if (cls == H5T_ARRAY) {
    Id base(H5Tget_super(ftype.id));
    H5T_class_t bcls = base ? H5Tget_class(base.id) : H5T_NO_CLASS;
    if (bcls != H5T_INTEGER && bcls != H5T_FLOAT) throw Error(ErrorKind::Type, what + ": unsupported mask element type");
    int ar = H5Tget_array_ndims(ftype.id);
    if (ar < 1 || ar > H5S_MAX_RANK) throw Error(ErrorKind::Type, what + ": unsupported mask element type");
    std::vector<hsize_t> ad(static_cast<size_t>(ar));
    H5Tget_array_dims2(ftype.id, ad.data());
    char kind;
    size_t itemsize;
    Id nbase(native_numeric(base.id, &kind, &itemsize, what));
    std::vector<uint64_t> adims(ad.begin(), ad.end());
    // The item cap is kMaxMaskBytes/itemsize, so items*itemsize stays within kMaxMaskBytes.
    uint64_t items = checked_product(adims, kMaxMaskBytes / itemsize, (what + ": a mask").c_str());
    if (items == 0) throw Error(ErrorKind::Type, what + ": unsupported mask element type");
    mtype.reset(H5Tarray_create2(nbase.id, static_cast<unsigned>(ar), ad.data()));
    m.storage_ = MaskStorage::FixedArray;
    m.row_bytes_ = items * itemsize;
  } else {
    throw Error(ErrorKind::Type, what + ": unsupported mask element type");
  }
  if (!mtype) fail(ErrorKind::Type, what + ": unsupported mask element type");
  // Fixed layouts get a cap on count*row_bytes_, written as a division to avoid overflow; variable
  // layouts are limited per read by the budget, and zero-width rows are exempt.
  if (m.storage_ != MaskStorage::VlenSequence && m.storage_ != MaskStorage::VlenString &&
      m.row_bytes_ > 0 && m.count_ > kMaxFixedMaskTotal / m.row_bytes_)
    throw Error(ErrorKind::Limit, what + ": the masks are too large");
  check_storage(dset.id, ftype.id, space.id, what);
  // release hands each id to the MaskDataset; until this point, any throw closes them through
  // their Id wrappers.
  m.dset_ = dset.release();
  m.file_type_ = ftype.release();
  m.mem_type_ = mtype.release();
  return m;
}

// ---------------------------------------------------------------------------
// MaskDataset

MaskDataset::MaskDataset(MaskDataset&& o) noexcept
    : dset_(o.dset_), file_type_(o.file_type_), mem_type_(o.mem_type_), storage_(o.storage_), count_(o.count_),
      row_bytes_(o.row_bytes_), rank_(o.rank_), cols_(o.cols_) {
  // -1 in all three ids makes the moved-from destructor return without locking.
  o.dset_ = o.file_type_ = o.mem_type_ = -1;
}

MaskDataset::~MaskDataset() {
  // A fully moved-from object needs no lock.
  if (dset_ < 0 && file_type_ < 0 && mem_type_ < 0) return;
  Lock lock;
  if (mem_type_ >= 0) H5Tclose(mem_type_);
  if (file_type_ >= 0) H5Tclose(file_type_);
  if (dset_ >= 0) H5Dclose(dset_);
}

// Rows per read call; fixed rows are at most kMaxMaskBytes wide, so this gives at least 4 and
// never exceeds read's own limit of 4*kMaxMaskBytes/row_bytes_.
uint64_t MaskDataset::batch_size() const {
  if (storage_ == MaskStorage::VlenSequence || storage_ == MaskStorage::VlenString) return 64;
  if (row_bytes_ == 0) return 64;  // a table without columns: empty masks
  // For example, rows of kMaxMaskBytes/2 bytes give min(64, 8) = 8.
  return std::max<uint64_t>(1, std::min<uint64_t>(64, (kMaxMaskBytes * 4) / row_bytes_));
}

// Appends n masks starting at start to out without clearing it; each mask becomes a byte string.
void MaskDataset::read(uint64_t start, uint64_t n, std::vector<std::string>& out) const {
  // An empty request returns before the range check, so start may be anything when n is 0.
  if (n == 0) return;
  // Written as n > count_ - start, so start + n cannot overflow.
  if (start > count_ || n > count_ - start) throw Error(ErrorKind::Read, "mask index out of range");
  Lock lock;
  Id fspace(H5Dget_space(dset_));
  if (!fspace) fail(ErrorKind::Read, "Unable to read masks");
  hsize_t fstart[2] = {start, 0};
  // Rank-2 tables select whole rows; for rank 1 the second entry is ignored, since both spaces use
  // rank_.
  hsize_t fcount[2] = {n, rank_ == 2 ? cols_ : 1};
  if (H5Sselect_hyperslab(fspace.id, H5S_SELECT_SET, fstart, nullptr, fcount, nullptr) < 0)
    fail(ErrorKind::Read, "Unable to read masks");
  Id mspace(H5Screate_simple(rank_, fcount, nullptr));
  if (!mspace) fail(ErrorKind::Read, "Unable to read masks");

  switch (storage_) {
    case MaskStorage::VlenSequence:
    case MaskStorage::VlenString: {
      // The per-item size (1 for strings) lets the claimed lengths be checked before any
      // allocation.
      check_vlen_claims(dset_, start, n, storage_ == MaskStorage::VlenSequence ? row_bytes_ : 1);
      // Each element may take up to kMaxMaskBytes, and the whole call up to four times that.
      VlenBudget budget{static_cast<size_t>(kMaxMaskBytes), static_cast<size_t>(kMaxMaskBytes) * 4};
      Id dxpl(H5Pcreate(H5P_DATASET_XFER));
      if (!dxpl || H5Pset_vlen_mem_manager(dxpl.id, vlen_alloc, &budget, vlen_free, nullptr) < 0)
        fail(ErrorKind::Read, "Unable to read masks");
      const bool seq = storage_ == MaskStorage::VlenSequence;
      // Only one of the two buffers is used, and the other stays empty, so only one of the loops
      // below produces output.
      std::vector<hvl_t> seqs(seq ? static_cast<size_t>(n) : 0, hvl_t{0, nullptr});
      std::vector<char*> strs(seq ? 0 : static_cast<size_t>(n), nullptr);
      void* buf = seq ? static_cast<void*>(seqs.data()) : static_cast<void*>(strs.data());
      herr_t rc = H5Dread(dset_, mem_type_, mspace.id, fspace.id, dxpl.id, buf);
      if (rc < 0) {
        // Whatever was allocated before the failure goes back.
        for (hvl_t& v : seqs) std::free(v.p);
        for (char* p : strs) std::free(p);
        if (budget.refused) {
          // The HDF5 error stack is cleared because the Limit error already explains the failure.
          H5Eclear2(H5E_DEFAULT);
          throw Error(ErrorKind::Limit, "a face mask is too large");
        }
        fail(ErrorKind::Read, "Unable to read masks");
      }
      for (const hvl_t& v : seqs) {
        // Length times item size gives the mask's bytes; a null pointer gives an empty mask.
        size_t bytes = v.p ? v.len * row_bytes_ : 0;
        out.emplace_back(static_cast<const char*>(v.p), bytes);
        std::free(v.p);
      }
      for (char* p : strs) {
        // A null string pointer becomes an empty mask.
        out.emplace_back(p ? p : "");
        std::free(p);
      }
      break;
    }
    default: {
      // One row is always allowed; beyond that, a call may hold at most 4*kMaxMaskBytes bytes.
      if (row_bytes_ > 0 && n > (kMaxMaskBytes * 4) / row_bytes_ && n > 1) throw Error(ErrorKind::Limit, "face masks are too large");
      std::vector<uint8_t> buf(static_cast<size_t>(n * row_bytes_));
      if (H5Dread(dset_, mem_type_, mspace.id, fspace.id, H5P_DEFAULT, buf.data()) < 0)
        fail(ErrorKind::Read, "Unable to read masks");
      // Row i begins at byte i*row_bytes_ of the packed buffer.
      for (uint64_t i = 0; i < n; ++i) {
        const char* p = reinterpret_cast<const char*>(buf.data() + i * row_bytes_);
        size_t len = static_cast<size_t>(row_bytes_);
        // Only fixed strings drop trailing NULs: with 8-byte rows, "ab" followed by six NULs
        // yields "ab". Other layouts keep every byte.
        if (storage_ == MaskStorage::FixedString)
          while (len > 0 && p[len - 1] == '\0') --len;
        out.emplace_back(p, len);
      }
      break;
    }
  }
}

}  // namespace qv::facedata
