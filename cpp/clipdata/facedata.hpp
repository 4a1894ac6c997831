// Reading of the per-video face data file (HDF5): the root attribute
// `frame_wh`, the face-box table `face_coords` and the JPEG face masks
// `face_masks`.
//
// Plain C++ over the HDF5 C library. Every HDF5 call runs under one mutex
// (the library is not assumed to be thread-safe) and HDF5 never prints its
// own error stack. Every size read from the file is outside input: counts and
// element sizes are checked against fixed limits before anything is sized by
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::facedata {

// What went wrong, so that a binding can pick a fitting exception type.
enum class ErrorKind {
  FileNotFound,      // the path does not exist
  PermissionDenied,  // the path exists but cannot be read
  Open,              // not an HDF5 file, truncated, unreadable
  NotFound,          // a named dataset or attribute is missing
  Read,              // the library failed while reading
  Type,              // an element type this reader does not handle
  Limit,             // a count or size beyond the reader's limits
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

// Limits on what a file may declare.
inline constexpr uint64_t kMaxElements = uint64_t{1} << 20;       // frames: rows of a table, masks
inline constexpr uint64_t kMaxNumericBytes = uint64_t{256} << 20;  // one numeric read
inline constexpr uint64_t kMaxMaskBytes = uint64_t{64} << 20;      // one mask
inline constexpr uint64_t kMaxFixedMaskTotal = uint64_t{1} << 30; // all masks of a fixed-size type
inline constexpr uint64_t kMaxAttrElements = uint64_t{1} << 16;

// The mutex that serialises HDF5 calls. Modules that link this library
// statically share one mutex by handing its address to the others.
std::mutex* hdf5_mutex();
void set_hdf5_mutex(std::mutex* m);

// A numeric array in native byte order, as read from the file.
struct NumericArray {
  char kind = 'i';            // 'i' signed, 'u' unsigned, 'f' floating point
  size_t itemsize = 0;        // bytes per element
  std::vector<uint64_t> dims; // empty for a scalar
  std::vector<uint8_t> data;  // itemsize * product(dims) bytes

  uint64_t count() const;
  // Element i converted to double / int64 / uint64 (i < count()).
  double as_double(size_t i) const;
  int64_t as_int64(size_t i) const;
  uint64_t as_uint64(size_t i) const;
};

// How the elements of `face_masks` are stored.
enum class MaskStorage {
  VlenSequence,   // variable-length sequences of numbers (raw bytes)
  VlenString,     // variable-length strings (bytes up to the terminator)
  FixedString,    // fixed-size strings (trailing zero bytes dropped)
  Opaque,         // fixed-size opaque blobs (raw bytes)
  FixedArray,     // fixed-size arrays of numbers (raw bytes)
  Rows,           // a two-dimensional table of numbers, one row per mask
};

class File;

// The `face_masks` dataset, read element by element (or in small batches).
class MaskDataset {
 public:
  MaskDataset(MaskDataset&& other) noexcept;
  MaskDataset& operator=(MaskDataset&&) = delete;
  ~MaskDataset();

  uint64_t size() const { return count_; }
  // How many elements one read() should take at most.
  uint64_t batch_size() const;
  MaskStorage storage() const { return storage_; }
  // Reads elements [start, start + n) and appends their bytes to `out`.
  void read(uint64_t start, uint64_t n, std::vector<std::string>& out) const;

 private:
  friend class File;
  MaskDataset() = default;
  int64_t dset_ = -1;
  int64_t file_type_ = -1;
  int64_t mem_type_ = -1;
  MaskStorage storage_ = MaskStorage::Opaque;
  uint64_t count_ = 0;
  uint64_t row_bytes_ = 0;  // fixed element size in memory (not for vlen)
  int rank_ = 1;
  uint64_t cols_ = 0;       // Rows: numbers per row
};

class File {
 public:
  // Opens a file read-only; throws Error.
  static File open_path(const std::string& path);
  // Opens an HDF5 file image held in memory (copied; `data` may go after).
  static File open_image(const void* data, size_t size);

  File(File&& other) noexcept;
  File& operator=(File&&) = delete;
  ~File();

  // The root group's numeric attribute `name`.
  NumericArray read_root_attribute(const char* name) const;
  // A whole numeric dataset of the root group, in one read.
  NumericArray read_numeric_dataset(const char* name) const;
  // The mask dataset of the root group.
  MaskDataset open_masks(const char* name) const;

 private:
  File() = default;
  int64_t fid_ = -1;
};

}  // namespace qv::facedata
