// One open face-data file read step by step: the root attribute, the box
// table, then the masks in batches. Default-constructible, so that a caller
// can hold one, open it, read what it needs and close it at the points it
// chooses (for instance each step without the GIL of a Python caller).
// Plain C++ over facedata.hpp; every method may throw qv::facedata::Error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "facedata.hpp"

namespace qv::facedata {

class Session {
 public:
  void open_path(const std::string& path) { file_.emplace(File::open_path(path)); }
  // The bytes are copied; `data` may go once this returns.
  void open_image(const void* data, size_t size) { file_.emplace(File::open_image(data, size)); }

  NumericArray root_attribute(const char* name) const { return file().read_root_attribute(name); }
  NumericArray numeric_dataset(const char* name) const { return file().read_numeric_dataset(name); }

  // Opens the mask dataset `name`; the mask calls below read it.
  void open_masks(const char* name) { masks_.emplace(file().open_masks(name)); }
  uint64_t mask_count() const { return masks().size(); }
  uint64_t mask_batch() const { return masks().batch_size(); }
  void read_masks(uint64_t start, uint64_t n, std::vector<std::string>& out) const { masks().read(start, n, out); }

  // Closes the masks, then the file (both take the HDF5 lock).
  void close() {
    masks_.reset();
    file_.reset();
  }

 private:
  const File& file() const {
    if (!file_) throw Error(ErrorKind::Open, "face data file is not open");
    return *file_;
  }
  const MaskDataset& masks() const {
    if (!masks_) throw Error(ErrorKind::NotFound, "face mask dataset is not open");
    return *masks_;
  }

  std::optional<File> file_;
  std::optional<MaskDataset> masks_;
};

}  // namespace qv::facedata
