#include "facedata_checks.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace qv::facedata::detail {

// The most specific description on the current HDF5 error stack.
std::string hdf5_reason() {
  struct Walk {
    std::string first;
  } w;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned n, const H5E_error2_t* e, void* data) -> herr_t {
        auto* w = static_cast<Walk*>(data);
        if (n == 0 && e && e->desc) w->first = e->desc;
        return 0;
      },
      &w);
  H5Eclear2(H5E_DEFAULT);
  return w.first.empty() ? std::string("HDF5 error") : w.first;
}

[[noreturn]] void fail(ErrorKind kind, const std::string& what) {
  throw Error(kind, what + " (" + hdf5_reason() + ")");
}

namespace {

// Fills `out` with the bytes of `fd` from `addr` on; false when the file ends
// first or a read fails.
bool pread_all(int fd, uint64_t addr, std::vector<uint8_t>& out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t r = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(addr + done));
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool RawFile::read(uint64_t addr, uint64_t len, std::vector<uint8_t>& out) const {
  if (addr > size || len > size - addr) return false;
  out.resize(static_cast<size_t>(len));
  if (mem) {
    std::memcpy(out.data(), mem + addr, out.size());
    return true;
  }
  return pread_all(fd, addr, out);
}

namespace {

// Raw bytes [addr, addr + len) of the file behind `fid` (files opened by
// this reader use the sec2 or the core driver); false when unavailable.
bool read_raw(hid_t fid, uint64_t addr, uint64_t len, std::vector<uint8_t>& out) {
  hsize_t file_size = 0;
  if (H5Fget_filesize(fid, &file_size) < 0 || addr > file_size || len > file_size - addr) return false;
  Id fapl(H5Fget_access_plist(fid));
  if (!fapl) return false;
  hid_t driver = H5Pget_driver(fapl.id);
  void* handle = nullptr;
  if (H5Fget_vfd_handle(fid, H5P_DEFAULT, &handle) < 0 || !handle) return false;
  out.resize(static_cast<size_t>(len));
  if (driver == H5FD_CORE) {
    const uint8_t* mem = *static_cast<uint8_t**>(handle);
    if (!mem) return false;
    std::memcpy(out.data(), mem + addr, out.size());
    return true;
  }
  if (driver == H5FD_SEC2) return pread_all(*static_cast<int*>(handle), addr, out);
  return false;
}

uint64_t le_uint(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// The objects of the global heap collections that variable-length elements
// point into, walked the way the library walks them when it loads a
// collection. The library trusts the sizes it finds there (a zero or wrapping
// object size loops forever, an index or size beyond the collection is read
// out of bounds), so every collection an element names is checked first.
class HeapObjects {
 public:
  HeapObjects(hid_t file, size_t sizeof_addr, size_t sizeof_size)
      : file_(file), sizeof_addr_(sizeof_addr), sizeof_size_(sizeof_size) {}

  // Throws unless object `index` of the collection at `addr` exists and
  // holds at most `bytes` bytes (what the library makes room for).
  void check(uint64_t addr, uint64_t index, uint64_t bytes) {
    auto it = heaps_.find(addr);
    if (it == heaps_.end()) it = heaps_.emplace(addr, load(addr)).first;
    auto obj = it->second.find(index);
    if (index == 0 || obj == it->second.end())
      throw Error(ErrorKind::Read, "a face mask names a missing heap object");
    if (obj->second > bytes) throw Error(ErrorKind::Read, "a face mask's heap object is larger than its length");
  }

 private:
  std::map<uint64_t, uint64_t> load(uint64_t addr) {
    const uint64_t head = 8 + sizeof_size_;          // "GCOL", version, reserved, collection size
    const uint64_t obj_head = 8 + sizeof_size_;      // index, references, reserved, object size
    std::vector<uint8_t> raw;
    if (sizeof_size_ == 0 || sizeof_size_ > 8 || !read_raw(file_, addr, head, raw) ||
        std::memcmp(raw.data(), "GCOL", 4) != 0 || raw[4] != 1)
      throw Error(ErrorKind::Read, "a face mask points outside the file's heap");
    const uint64_t size = le_uint(raw.data() + 8, sizeof_size_);
    if (size < head || !read_raw(file_, addr, size, raw))
      throw Error(ErrorKind::Read, "a face mask's heap lies beyond the end of the file");
    std::map<uint64_t, uint64_t> objects;
    uint64_t p = head;
    while (p < size) {
      if (size - p < obj_head) break;  // a tail too small for an object is free space
      const uint64_t index = le_uint(raw.data() + p, 2);
      const uint64_t bytes = le_uint(raw.data() + p + 8, sizeof_size_);
      uint64_t need = bytes;
      if (index > 0) {
        if (bytes > size) throw Error(ErrorKind::Read, "a face mask's heap is corrupt");
        need = obj_head + ((bytes + 7) & ~uint64_t{7});
        objects[index] = bytes;
      }
      if (need == 0 || need > size - p) throw Error(ErrorKind::Read, "a face mask's heap is corrupt");
      p += need;
    }
    return objects;
  }

  hid_t file_;
  size_t sizeof_addr_, sizeof_size_;
  std::map<uint64_t, std::map<uint64_t, uint64_t>> heaps_;
};

[[noreturn]] void corrupt(const char* what) {
  throw Error(ErrorKind::Open, std::string("Unable to open file (") + what + ")");
}

// The library follows the addresses of a group's structures (its object
// header, the local heap holding the link names, the B-tree over the symbol
// table nodes, the links' object headers) without checking them against the
// file: an address that wraps around reads far out of bounds, and a name
// offset past the heap is read past it. For files with the original
// superblock (versions 0 and 1, what writers produce by default) the root
// group's structures are checked here before the library opens the file.
class RootGroupCheck {
 public:
  explicit RootGroupCheck(const RawFile& f) : f_(f) {}

  void run() {
    std::vector<uint8_t> b;
    uint64_t at = 0;
    for (;;) {  // the superblock sits at 0, 512, 1024, 2048, ...
      if (!f_.read(at, 8, b)) return;
      if (std::memcmp(b.data(), "\x89HDF\r\n\x1a\n", 8) == 0) break;
      at = at ? at * 2 : 512;
      if (at >= f_.size) return;
    }
    if (!f_.read(at, 16, b) || b[8] > 1) return;
    so_ = b[13];
    sl_ = b[14];
    if ((so_ != 2 && so_ != 4 && so_ != 8) || (sl_ != 2 && sl_ != 4 && sl_ != 8)) return;
    // Base, free-space, end-of-file and driver addresses, then the root entry:
    // name offset, header address, cache type, reserved, scratch pad.
    if (!f_.read(at + (b[8] == 0 ? 24 : 28), 4 * so_ + 2 * so_ + 8 + 16, b)) return;
    base_ = le_uint(b.data(), so_);
    const uint8_t* entry = b.data() + 4 * so_;
    const uint64_t header = le_uint(entry + so_, so_);
    std::vector<std::pair<uint64_t, uint64_t>> tables;  // (B-tree, heap) addresses
    if (le_uint(entry + 2 * so_, 4) == 1)
      tables.emplace_back(le_uint(entry + 2 * so_ + 8, so_), le_uint(entry + 2 * so_ + 8 + so_, so_));
    uint64_t hdr = 0;
    if (!inside(header, 16, &hdr)) corrupt("the root group's header lies outside the file");
    walk_header(hdr, "the root group's header lies outside the file", [&](uint64_t type, const uint8_t* data, uint64_t size) {
      if (type == 0x11 && size >= 2 * so_) tables.emplace_back(le_uint(data, so_), le_uint(data + so_, so_));
    });
    for (const auto& [btree, heap] : tables) {
      heap_size_ = check_heap(heap);
      nodes_ = 0;
      check_btree(btree, 0);
    }
  }

 private:
  // Calls `message(type, data, size)` for each message of the version 1
  // object header at absolute address `hdr`: its first chunk, then the
  // chunks continuation messages name (checked against the file).
  template <class F>
  void walk_header(uint64_t hdr, const char* outside, F&& message) {
    std::vector<uint8_t> oh;
    if (!f_.read(hdr, 16, oh) || oh[0] != 1) return;
    std::vector<std::pair<uint64_t, uint64_t>> chunks{{hdr + 16, le_uint(oh.data() + 8, 4)}};
    for (size_t c = 0; c < chunks.size() && c < 64; ++c) {
      const uint64_t chunk = chunks[c].second;
      if (!f_.read(chunks[c].first, chunk, oh)) return;
      for (uint64_t p = 0; p + 8 <= chunk;) {
        const uint64_t type = le_uint(oh.data() + p, 2), size = le_uint(oh.data() + p + 2, 2);
        if (size > chunk - p - 8) break;
        const uint8_t* data = oh.data() + p + 8;
        if (type == 0x10 && size >= so_ + sl_) {
          const uint64_t len = le_uint(data + so_, sl_);
          uint64_t at = 0;
          if (!inside(le_uint(data, so_), len, &at)) corrupt(outside);
          chunks.emplace_back(at, len);
        }
        if (oh[p + 4] & 0x02) check_shared(data, size);
        else message(type, data, size);
        p += 8 + size;
      }
    }
  }

  // A message stored elsewhere: in the shared-message heap (which files with
  // this superblock never have: the library reads a table that is not there)
  // or in another object header, whose address must lie inside the file.
  void check_shared(const uint8_t* data, uint64_t size) const {
    if (size < 2) corrupt("a shared message is truncated");
    const unsigned version = data[0];
    uint64_t addr_at = 0;
    if (version == 1) {
      addr_at = 8 + so_;  // 8 bytes, then a symbol table entry: name offset, header address
    } else if (version == 2 || version == 3) {
      if (data[1] == 1) corrupt("a message points into a shared-message heap the file does not have");
      addr_at = 2;
    } else {
      return;  // the library refuses other versions
    }
    uint64_t abs = 0;
    if (addr_at + so_ > size || !inside(le_uint(data + addr_at, so_), 16, &abs))
      corrupt("a shared message points outside the file");
  }

  // A chunked layout with a zero chunk dimension, or with fewer dimensions
  // than the dataset's rank + 1 (the last is the element size), makes the
  // library divide by zero when it opens the dataset.
  void check_layout(const uint8_t* data, uint64_t size, int rank) const {
    if (size < 3) return;
    uint64_t ndims = 0, dims = 0;
    if (data[0] == 3 && data[1] == 2) {  // version 3: version, class, rank, address, dimensions
      ndims = data[2];
      dims = 3 + so_;
    } else if ((data[0] == 1 || data[0] == 2) && data[2] == 2) {  // rank, class, 5 reserved, address, dimensions
      ndims = data[1];
      dims = 8 + so_;
    } else {
      return;
    }
    if (ndims < 2 || (rank >= 0 && ndims != static_cast<uint64_t>(rank) + 1))
      corrupt("a dataset's chunk rank does not match its shape");
    if (dims + 4 * ndims > size) corrupt("a dataset's layout is truncated");
    for (uint64_t i = 0; i < ndims; ++i)
      if (le_uint(data + dims + 4 * i, 4) == 0) corrupt("a dataset's chunk size is zero");
  }

  bool inside(uint64_t rel, uint64_t len, uint64_t* abs) const {
    return !__builtin_add_overflow(base_, rel, abs) && *abs <= f_.size && len <= f_.size - *abs;
  }

  // "HEAP", version, reserved, data size, free list offset, data address.
  uint64_t check_heap(uint64_t rel) {
    std::vector<uint8_t> b;
    uint64_t abs = 0;
    if (!inside(rel, 8 + 2 * sl_ + so_, &abs)) corrupt("the root group's name heap lies outside the file");
    if (!f_.read(abs, 8 + 2 * sl_ + so_, b) || std::memcmp(b.data(), "HEAP", 4) != 0) return UINT64_MAX;
    const uint64_t data_size = le_uint(b.data() + 8, sl_);
    uint64_t data = 0;
    if (!inside(le_uint(b.data() + 8 + 2 * sl_, so_), data_size, &data))
      corrupt("the root group's name heap lies outside the file");
    return data_size;
  }

  void check_name(uint64_t offset) const {
    if (heap_size_ != UINT64_MAX && offset >= heap_size_) corrupt("a name of the root group lies outside its heap");
  }

  // Group B-tree node: "TREE", type, level, entries used, two sibling
  // addresses, then key, child, key, child, ..., key.
  void check_btree(uint64_t rel, int depth) {
    if (depth > 16 || ++nodes_ > 4096) return;
    std::vector<uint8_t> b;
    uint64_t abs = 0;
    if (!inside(rel, 8 + 2 * so_, &abs)) corrupt("the root group's index lies outside the file");
    if (!f_.read(abs, 8 + 2 * so_, b) || std::memcmp(b.data(), "TREE", 4) != 0 || b[4] != 0) return;
    const int level = b[5];
    const uint64_t used = le_uint(b.data() + 6, 2);
    const uint64_t bytes = 8 + 2 * so_ + used * (sl_ + so_) + sl_;
    if (!f_.read(abs, bytes, b)) corrupt("the root group's index lies outside the file");
    uint64_t p = 8 + 2 * so_;
    for (uint64_t i = 0; i < used; ++i, p += sl_ + so_) {
      check_name(le_uint(b.data() + p, sl_));
      const uint64_t child = le_uint(b.data() + p + sl_, so_);
      if (level > 0) check_btree(child, depth + 1);
      else check_symbols(child);
    }
    check_name(le_uint(b.data() + p, sl_));
  }

  // Symbol table node: "SNOD", version, reserved, symbol count, then entries
  // of name offset, header address, cache type, reserved and scratch pad.
  void check_symbols(uint64_t rel) {
    std::vector<uint8_t> b;
    uint64_t abs = 0;
    if (!inside(rel, 8, &abs)) corrupt("the root group's index lies outside the file");
    if (!f_.read(abs, 8, b) || std::memcmp(b.data(), "SNOD", 4) != 0) return;
    const uint64_t count = le_uint(b.data() + 6, 2), entry = 2 * so_ + 8 + 16;
    if (!f_.read(abs + 8, count * entry, b)) corrupt("the root group's index lies outside the file");
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t* e = b.data() + i * entry;
      check_name(le_uint(e, so_));
      if (le_uint(e + 2 * so_, 4) == 2) {
        // A soft link: no object header; the scratch pad names its target's
        // path in the heap.
        check_name(le_uint(e + 2 * so_ + 8, 4));
        continue;
      }
      uint64_t h = 0;
      if (!inside(le_uint(e + so_, so_), 16, &h)) corrupt("a link of the root group points outside the file");
      if (++headers_ > 64) continue;
      int rank = -1;
      std::vector<uint8_t> layout;
      walk_header(h, "a dataset's header lies outside the file", [&](uint64_t type, const uint8_t* data, uint64_t size) {
        if (type == 0x01 && size >= 2 && (data[0] == 1 || data[0] == 2)) rank = data[1];  // dataspace
        if (type == 0x08) layout.assign(data, data + size);
      });
      if (!layout.empty()) check_layout(layout.data(), layout.size(), rank);
    }
  }

  const RawFile& f_;
  size_t so_ = 8, sl_ = 8;
  uint64_t base_ = 0, heap_size_ = UINT64_MAX;
  int nodes_ = 0, headers_ = 0;
};

}  // namespace

void check_root_group(const RawFile& f) { RootGroupCheck(f).run(); }

namespace {

constexpr const char* kOutside = "; face data must not refer to other files";

// Traversal callback for external links: refuses every one.
herr_t refuse_external_link(const char*, const char*, const char*, const char*, unsigned*, hid_t, void* refused) {
  *static_cast<bool*>(refused) = true;
  return -1;
}

}  // namespace

hid_t dataset_access(bool* refused) {
  Id dapl(H5Pcreate(H5P_DATASET_ACCESS));
  if (!dapl || H5Pset_elink_cb(dapl.id, refuse_external_link, refused) < 0 || H5Pset_nlinks(dapl.id, 16) < 0)
    fail(ErrorKind::Open, "Unable to set up dataset access");
  return dapl.release();
}

void check_link(hid_t fid, const char* name) {
  H5L_info_t info;
  if (H5Lget_info(fid, name, &info, H5P_DEFAULT) < 0)
    fail(ErrorKind::NotFound, std::string("Unable to open object '") + name + "'");
  if (info.type == H5L_TYPE_EXTERNAL)
    throw Error(ErrorKind::Read, std::string("'") + name + "' is an external link to another file" + kOutside);
  if (info.type != H5L_TYPE_HARD && info.type != H5L_TYPE_SOFT)
    throw Error(ErrorKind::Read, std::string("'") + name + "' is a link of an unsupported kind" + kOutside);
}

void check_self_contained(hid_t dset, const std::string& what) {
  Id dcpl(H5Dget_create_plist(dset));
  if (!dcpl) fail(ErrorKind::Read, "Unable to read " + what);
  const H5D_layout_t layout = H5Pget_layout(dcpl.id);
  if (layout == H5D_VIRTUAL)
    throw Error(ErrorKind::Read, what + " is a virtual dataset that maps data of other datasets" + kOutside);
  if (layout != H5D_COMPACT && layout != H5D_CONTIGUOUS && layout != H5D_CHUNKED)
    throw Error(ErrorKind::Read, what + " has a storage layout this reader does not handle");
  const int external = H5Pget_external_count(dcpl.id);
  if (external != 0)
    throw Error(ErrorKind::Read, what + " keeps its data in external files" + kOutside);
  const int filters = H5Pget_nfilters(dcpl.id);
  if (filters < 0) fail(ErrorKind::Read, "Unable to read " + what);
  for (int i = 0; i < filters; ++i) {
    unsigned flags = 0;
    size_t nvalues = 0;
    unsigned config = 0;
    const H5Z_filter_t id = H5Pget_filter2(dcpl.id, static_cast<unsigned>(i), &flags, &nvalues, nullptr, 0,
                                           nullptr, &config);
    if (id < 0) fail(ErrorKind::Read, "Unable to read " + what);
    // Only the library's own filters: any other would be loaded as a plugin.
    if (id < H5Z_FILTER_DEFLATE || id > H5Z_FILTER_SCALEOFFSET)
      throw Error(ErrorKind::Read, what + " needs filter " + std::to_string(id) +
                                       ", which is not built into the HDF5 library");
  }
}

// Checks that the stored bytes of a dataset match its shape and element
// type: the library copies compact data by the shape, whatever the size of
// the buffer the file holds, and contiguous data must lie inside the file.
void check_storage(hid_t dset, hid_t ftype, hid_t space, const std::string& what) {
  Id dcpl(H5Dget_create_plist(dset));
  if (!dcpl) fail(ErrorKind::Read, "Unable to read " + what);
  const H5D_layout_t layout = H5Pget_layout(dcpl.id);
  if (layout != H5D_COMPACT && layout != H5D_CONTIGUOUS) return;
  const hssize_t points = H5Sget_simple_extent_npoints(space);
  const size_t item = H5Tget_size(ftype);
  uint64_t need = 0;
  if (points < 0 || item == 0 || __builtin_mul_overflow(static_cast<uint64_t>(points), uint64_t{item}, &need))
    fail(ErrorKind::Read, "Unable to read " + what);
  const uint64_t stored = H5Dget_storage_size(dset);
  if (layout == H5D_COMPACT) {
    if (stored != need) throw Error(ErrorKind::Read, what + ": stored data does not match its shape");
    return;
  }
  const haddr_t addr = H5Dget_offset(dset);
  if (addr == HADDR_UNDEF) {
    H5Eclear2(H5E_DEFAULT);
    return;  // nothing written yet: the library reads fill values
  }
  Id file(H5Iget_file_id(dset));
  hsize_t file_size = 0;
  if (!file || H5Fget_filesize(file.id, &file_size) < 0) fail(ErrorKind::Read, "Unable to read " + what);
  if (stored < need || addr > file_size || need > file_size - addr)
    throw Error(ErrorKind::Read, what + ": stored data does not match its shape");
}

// Checks the lengths that the stored descriptors of variable-length elements
// [start, start + n) claim, before the library converts them: it would size
// its buffers by those claims. Each descriptor on disk is a 4-byte length
// followed by a global heap id (an address and a 4-byte index), whose heap
// object is checked too. Storage that cannot be inspected (compact or
// filtered) is left to the library.
void check_vlen_claims(hid_t dset, uint64_t start, uint64_t n, uint64_t item_size) {
  Id file(H5Iget_file_id(dset));
  Id fcpl(file ? H5Fget_create_plist(file.id) : -1);
  Id dcpl(H5Dget_create_plist(dset));
  if (!file || !fcpl || !dcpl) return;
  size_t sizeof_addr = 0, sizeof_size = 0;
  if (H5Pget_sizes(fcpl.id, &sizeof_addr, &sizeof_size) < 0 || sizeof_addr == 0 || sizeof_addr > 16) return;
  const uint64_t elem = 4 + sizeof_addr + 4;
  uint64_t total = 0;
  HeapObjects heap(file.id, sizeof_addr, sizeof_size);
  auto check = [&](const std::vector<uint8_t>& raw, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t* p = raw.data() + i * elem;
      uint64_t len = le_uint(p, 4);
      uint64_t bytes = len * item_size;
      if (bytes > kMaxMaskBytes) throw Error(ErrorKind::Limit, "a face mask is too large");
      total += bytes;
      if (total > kMaxMaskBytes * 4) throw Error(ErrorKind::Limit, "face masks are too large");
      // An address of zero marks an empty element; the library reads any other.
      const uint64_t addr = sizeof_addr <= 8 ? le_uint(p + 4, sizeof_addr) : ~uint64_t{0};
      if (addr != 0) heap.check(addr, le_uint(p + 4 + sizeof_addr, 4), bytes);
    }
  };
  std::vector<uint8_t> raw;
  H5D_layout_t layout = H5Pget_layout(dcpl.id);
  if (layout == H5D_CONTIGUOUS) {
    haddr_t addr = H5Dget_offset(dset);
    if (addr == HADDR_UNDEF) {
      H5Eclear2(H5E_DEFAULT);
      return;  // nothing stored: every element is empty
    }
    if (read_raw(file.id, addr + start * elem, n * elem, raw)) check(raw, n);
    return;
  }
  if (layout != H5D_CHUNKED || H5Pget_nfilters(dcpl.id) != 0) return;
  hsize_t chunk = 0;
  if (H5Pget_chunk(dcpl.id, 1, &chunk) != 1 || chunk == 0) return;
  for (uint64_t c0 = start - start % chunk; c0 < start + n; c0 += chunk) {
    hsize_t coord = c0;
    unsigned filter_mask = 0;
    haddr_t addr = HADDR_UNDEF;
    hsize_t size = 0;
    if (H5Dget_chunk_info_by_coord(dset, &coord, &filter_mask, &addr, &size) < 0 || addr == HADDR_UNDEF) {
      H5Eclear2(H5E_DEFAULT);
      continue;  // a chunk never written holds empty elements
    }
    const uint64_t first = std::max<uint64_t>(start, c0), last = std::min<uint64_t>(start + n, c0 + chunk);
    if ((last - c0) * elem > size) throw Error(ErrorKind::Read, "a chunk of the face masks is truncated");
    if (read_raw(file.id, addr + (first - c0) * elem, (last - first) * elem, raw)) check(raw, last - first);
  }
}

}  // namespace qv::facedata::detail
