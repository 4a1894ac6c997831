/*
 * Tests of the face-data reader and of how clip-data core failures are described. Each reader test
 * writes a small HDF5 file with the C API, reads it back by path and as an in-memory image, and
 * expects every failure to be an fd::Error with the right kind or message: missing entries,
 * truncated images, and data held in other files. One test runs readers on several threads at
 * once. The last test throws each kind of exception and checks the kind, errno and message that
 * describe_core_error reports for it.
 */
#include "facedata.hpp"
#include "core_error.hpp"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace fd = qv::facedata;

namespace {

// The process id in the name keeps test processes that share the temp directory from writing the
// same file.
std::string temp_path(const char* name) {
  return (testing::TempDir() + "/" + name + "_" + std::to_string(::getpid()) + ".h5");
}

// Writes a face data file with the HDF5 C API: frame_wh, a face_coords table
// of `n` rows and `n` variable-length byte masks (mask i has i + 1 bytes of i).
void write_file(const std::string& path, int n, bool with_masks = true) {
  // H5F_ACC_TRUNC overwrites any file left over from an earlier run.
  hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  hsize_t two = 2;
  hid_t s = H5Screate_simple(1, &two, nullptr);
  hid_t a = H5Acreate2(f, "frame_wh", H5T_STD_I64LE, s, H5P_DEFAULT, H5P_DEFAULT);
  int64_t wh[2] = {640, 360};
  H5Awrite(a, H5T_NATIVE_INT64, wh);
  H5Aclose(a);
  H5Sclose(s);

  hsize_t dims[2] = {hsize_t(n), 4};
  s = H5Screate_simple(2, dims, nullptr);
  hid_t d = H5Dcreate2(f, "face_coords", H5T_STD_I32LE, s, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  std::vector<int32_t> coords;
  for (int i = 0; i < n * 4; ++i) coords.push_back(i);
  // With n == 0 there is nothing to write, so the write is skipped and the dataset stays with zero
  // rows.
  if (n) H5Dwrite(d, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, coords.data());
  H5Dclose(d);
  H5Sclose(s);

  if (with_masks) {
    hsize_t count = hsize_t(n);
    s = H5Screate_simple(1, &count, nullptr);
    hid_t vt = H5Tvlen_create(H5T_NATIVE_UINT8);
    d = H5Dcreate2(f, "face_masks", vt, s, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<hvl_t> v;
    // Mask i is i + 1 copies of the byte i; for example, mask 2 is {2, 2, 2}.
    for (int i = 0; i < n; ++i) bufs.emplace_back(size_t(i + 1), uint8_t(i));
    // Each hvl_t points into bufs, which must stay alive until H5Dwrite has run.
    for (auto& b : bufs) v.push_back(hvl_t{b.size(), b.data()});
    if (n) H5Dwrite(d, vt, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
    H5Dclose(d);
    H5Tclose(vt);
    H5Sclose(s);
  }
  H5Fclose(f);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The expected values are the ones write_file stores: frame 640x360, coords that count 0, 1, 2,
// ... in row-major order, and mask i as i + 1 bytes of i.
void check_content(const fd::File& file, int n) {
  fd::NumericArray wh = file.read_root_attribute("frame_wh");
  ASSERT_EQ(wh.count(), 2u);
  EXPECT_EQ(wh.as_int64(0), 640);
  EXPECT_EQ(wh.as_int64(1), 360);
  fd::NumericArray coords = file.read_numeric_dataset("face_coords");
  ASSERT_EQ(coords.dims, (std::vector<uint64_t>{uint64_t(n), 4}));
  EXPECT_EQ(coords.kind, 'i');
  EXPECT_EQ(coords.itemsize, 4u);
  for (int i = 0; i < n * 4; ++i) EXPECT_EQ(coords.as_int64(size_t(i)), i);
  fd::MaskDataset masks = file.open_masks("face_masks");
  ASSERT_EQ(masks.size(), uint64_t(n));
  std::vector<std::string> out;
  masks.read(0, masks.size(), out);
  ASSERT_EQ(out.size(), size_t(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(out[size_t(i)], std::string(size_t(i + 1), char(i)));
}

TEST(FaceData, ReadsFromPathAndFromMemory) {
  std::string path = temp_path("facedata_ok");
  write_file(path, 5);
  check_content(fd::File::open_path(path), 5);
  // The in-memory image is the exact bytes of the file, so both ways of opening must give the same
  // content.
  std::string image = slurp(path);
  check_content(fd::File::open_image(image.data(), image.size()), 5);
  std::remove(path.c_str());
}

TEST(FaceData, MissingThingsAreReportedByKind) {
  try {
    // A path in a directory that does not exist must give FileNotFound, not a generic open error.
    fd::File::open_path("/nonexistent/dir/x.h5");
    FAIL();
  } catch (const fd::Error& e) {
    EXPECT_EQ(e.kind(), fd::ErrorKind::FileNotFound);
  }
  std::string junk = "this is not an HDF5 file at all";
  try {
    fd::File::open_image(junk.data(), junk.size());
    FAIL();
  } catch (const fd::Error& e) {
    EXPECT_EQ(e.kind(), fd::ErrorKind::Open);
  }
  std::string path = temp_path("facedata_nomasks");
  write_file(path, 2, false);
  fd::File f = fd::File::open_path(path);
  try {
    f.open_masks("face_masks");
    FAIL();
  } catch (const fd::Error& e) {
    EXPECT_EQ(e.kind(), fd::ErrorKind::NotFound);
  }
  try {
    f.read_root_attribute("nope");
    FAIL();
  } catch (const fd::Error& e) {
    EXPECT_EQ(e.kind(), fd::ErrorKind::NotFound);
  }
  std::remove(path.c_str());
}

TEST(FaceData, TruncatedImagesNeverCrash) {
  std::string path = temp_path("facedata_trunc");
  write_file(path, 20);
  std::string image = slurp(path);
  std::remove(path.c_str());
  // Every prefix of the file is tried in steps of 97 bytes, starting with the empty image. Each
  // one must either read fully or throw fd::Error; any other exception or a crash fails the test.
  for (size_t cut = 0; cut < image.size(); cut += 97) {
    try {
      fd::File f = fd::File::open_image(image.data(), cut);
      std::vector<std::string> out;
      f.read_root_attribute("frame_wh");
      f.read_numeric_dataset("face_coords");
      fd::MaskDataset m = f.open_masks("face_masks");
      m.read(0, m.size(), out);
    } catch (const fd::Error&) {
    }
  }
}

// A face data file whose `face_coords` takes its data from `outside`: as
// external storage, or through an external link.
void write_reaching_out(const std::string& path, const std::string& outside, bool link) {
  // Either way, the file itself stores no data for face_coords.
  hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  hsize_t dims[2] = {2, 4};
  hid_t s = H5Screate_simple(2, dims, nullptr);
  if (link) {
    // This is an external link named face_coords that leads to /face_coords in the other file.
    ASSERT_GE(H5Lcreate_external(outside.c_str(), "/face_coords", f, "face_coords", H5P_DEFAULT, H5P_DEFAULT), 0);
  } else {
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    // The raw data of the 2x4 int32 dataset lives in `outside` from offset 0: 2 * 4 * 4 = 32
    // bytes.
    ASSERT_GE(H5Pset_external(dcpl, outside.c_str(), 0, 32), 0);
    hid_t d = H5Dcreate2(f, "face_coords", H5T_STD_I32LE, s, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    H5Dclose(d);
    H5Pclose(dcpl);
  }
  H5Sclose(s);
  H5Fclose(f);
}

// Both kinds of reaching out are tried, each through both a path and an image. Each read must be
// refused with the "must not refer to other files" message and must not return the other file's
// data.
TEST(FaceData, DataOutsideTheFileIsRefused) {
  std::string outside = temp_path("facedata_outside");
  write_file(outside, 2);
  for (bool link : {false, true}) {
    std::string path = temp_path(link ? "facedata_elink" : "facedata_efl");
    write_reaching_out(path, outside, link);
    std::string image = slurp(path);
    fd::File from_path = fd::File::open_path(path);
    fd::File from_memory = fd::File::open_image(image.data(), image.size());
    for (const fd::File* f : {&from_path, &from_memory}) {
      try {
        f->read_numeric_dataset("face_coords");
        FAIL() << "read data of another file";
      } catch (const fd::Error& e) {
        EXPECT_NE(std::string(e.what()).find("must not refer to other files"), std::string::npos) << e.what();
      }
    }
    std::remove(path.c_str());
  }
  std::remove(outside.c_str());
}

// Six threads each open and fully check the same file ten times. The test depends on the reader
// serialising its HDF5 calls on one mutex.
TEST(FaceData, ConcurrentReadersAreSerialised) {
  std::string path = temp_path("facedata_threads");
  write_file(path, 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k) check_content(fd::File::open_path(path), 50);
    });
  for (auto& th : threads) th.join();
  std::remove(path.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// Failures of the clip-data cores as data (core_error.hpp)

namespace {

// describe_core_error is called inside the catch, while the exception is still current. If nothing
// is thrown, a failure is recorded and a default info is returned.
template <class F>
qv::clipdata::CoreErrorInfo described(F&& fail) {
  try {
    fail();
  } catch (...) {
    return qv::clipdata::describe_core_error();
  }
  ADD_FAILURE() << "nothing was thrown";
  return {};
}

}  // namespace

TEST(CoreError, EveryFailureIsDescribedByKind) {
  using K = qv::clipdata::CoreErrorInfo;
  namespace img = qv::imaging;
  struct Case {
    std::function<void()> fail;
    K::Kind kind;
    int sys_errno;
    std::string message;
  };
  // Only the filesystem kinds and the imaging Io kind carry an errno (ENOENT, EACCES, ENOSPC).
  // bad_alloc gives an empty message, and a thrown non-exception value gives "unknown error".
  const Case cases[] = {
      {[] { throw fd::Error(fd::ErrorKind::FileNotFound, "gone"); }, K::FileNotFound, ENOENT, "gone"},
      {[] { throw fd::Error(fd::ErrorKind::PermissionDenied, "no"); }, K::PermissionDenied, EACCES, "no"},
      {[] { throw fd::Error(fd::ErrorKind::Open, "open"); }, K::FaceDataOpen, 0, "open"},
      {[] { throw fd::Error(fd::ErrorKind::NotFound, "face_masks"); }, K::EntryNotFound, 0, "face_masks"},
      {[] { throw fd::Error(fd::ErrorKind::Read, "read"); }, K::FaceDataRead, 0, "read"},
      {[] { throw fd::Error(fd::ErrorKind::Type, "type"); }, K::WrongType, 0, "type"},
      {[] { throw fd::Error(fd::ErrorKind::Limit, "big"); }, K::Limit, 0, "big"},
      {[] { throw img::Error(img::ErrorKind::kInvalidArgument, "arg"); }, K::InvalidArgument, 0, "arg"},
      {[] { throw img::Error(img::ErrorKind::kBadData, "bad"); }, K::BadData, 0, "bad"},
      {[] { throw img::Error(img::ErrorKind::kIo, "full", ENOSPC); }, K::Io, ENOSPC, "full"},
      {[] { throw std::bad_alloc(); }, K::NoMemory, 0, ""},
      {[] { throw std::runtime_error("other"); }, K::Other, 0, "other"},
      {[] { throw 5; }, K::Other, 0, "unknown error"},
  };
  for (const Case& c : cases) {
    const K info = described(c.fail);
    EXPECT_EQ(info.kind, c.kind) << c.message;
    EXPECT_EQ(info.sys_errno, c.sys_errno) << c.message;
    EXPECT_EQ(info.message, c.message);
  }
}
