// Checks of a face data file's own structures, made before the HDF5 library
// is trusted with them, and the HDF5 helpers the reader and the checks share.
//
// The library follows addresses and sizes it finds in a file without
// checking them against the file, and sizes its buffers by lengths the file
// claims; these checks refuse such files with an Error first. Every function
// here is called with the HDF5 mutex held.
#pragma once

#include "facedata.hpp"

#include <hdf5.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv::facedata::detail {

// The most specific description on the current HDF5 error stack (cleared).
std::string hdf5_reason();

// Throws Error(kind) with `what` and the HDF5 library's reason.
[[noreturn]] void fail(ErrorKind kind, const std::string& what);

// Closes an HDF5 identifier of any kind when it leaves scope.
struct Id {
  hid_t id = -1;
  Id() = default;
  explicit Id(hid_t i) : id(i) {}
  Id(const Id&) = delete;
  Id& operator=(const Id&) = delete;
  ~Id() { reset(); }
  void reset(hid_t next = -1) {
    if (id >= 0) {
      switch (H5Iget_type(id)) {
        case H5I_FILE: H5Fclose(id); break;
        case H5I_DATASET: H5Dclose(id); break;
        case H5I_ATTR: H5Aclose(id); break;
        case H5I_DATASPACE: H5Sclose(id); break;
        case H5I_DATATYPE: H5Tclose(id); break;
        case H5I_GENPROP_LST: H5Pclose(id); break;
        default: H5Idec_ref(id); break;
      }
    }
    id = next;
  }
  hid_t release() {
    hid_t r = id;
    id = -1;
    return r;
  }
  explicit operator bool() const { return id >= 0; }
};

// Raw bytes of a file before the library opens it: a path read with pread
// or an in-memory image.
struct RawFile {
  uint64_t size = 0;
  int fd = -1;
  const uint8_t* mem = nullptr;
  // Bytes [addr, addr + len) into `out`; false when they are not all there.
  bool read(uint64_t addr, uint64_t len, std::vector<uint8_t>& out) const;
};

// Checks the root group's structures of a file with the original superblock
// (what writers produce by default) before the library opens it.
void check_root_group(const RawFile& f);

// Dataset access that refuses to follow links into other files (a soft link
// may lead through one); `*refused` is set when one was refused. The caller
// closes the returned property list.
hid_t dataset_access(bool* refused);

// Refuses a root-group link `name` that leads out of the file (an external
// link, or a link of a user-defined class); hard and soft links pass.
void check_link(hid_t fid, const char* name);

// Refuses a dataset whose data lies outside the file's own bytes (external
// storage, a virtual dataset) or needs code from outside the HDF5 library
// (a filter that is not built in). Called right after the dataset is opened,
// before its shape, type or data are asked for: the library opens the source
// files of some virtual datasets as soon as the shape is asked for.
void check_self_contained(hid_t dset, const std::string& what);

// Checks that the stored bytes of a dataset match its shape and element type.
void check_storage(hid_t dset, hid_t ftype, hid_t space, const std::string& what);

// Checks the lengths and heap objects that the stored descriptors of
// variable-length elements [start, start + n) claim, before the library
// converts them.
void check_vlen_claims(hid_t dset, uint64_t start, uint64_t n, uint64_t item_size);

}  // namespace qv::facedata::detail
