// Module quorvale.engine._facedata: the union box of a video's face masks
// (re-exported by quorvale.engine.clip_reader), and the HDF5 mutex that every
// module reading face data shares.
#include <Python.h>
#include <nanobind/nanobind.h>

#include <algorithm>
#include <mutex>

#include "py_support.hpp"

namespace nb = nanobind;
namespace fd = qv::facedata;
namespace img = qv::imaging;
using namespace qv::clipdata;

namespace {

// decode_jpeg of the image helpers as it was when this module was loaded:
// while the helpers still hand out that function, masks are decoded by the
// same native decoder directly, without the GIL.
PyObject* g_native_decode_jpeg = nullptr;

nb::object py_compute_mask_bbox(nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("compute_mask_bbox", args, kwargs,
                              {{"h5_data"}, {"frame_w"}, {"frame_h"}, {"padding", false}});
  // Python ints of any size, as int() gives them.
  const nb::object frame_w = int_arg(a[1], "frame_w");
  const nb::object frame_h = int_arg(a[2], "frame_h");
  const nb::object padding = a[3].ptr() ? int_arg(a[3], "padding") : py_int(16);

  nb::object decode_jpeg = nb::module_::import_("quorvale.engine.compression").attr("decode_jpeg");
  const bool native = decode_jpeg.ptr() == g_native_decode_jpeg;

  // Union of the masks' own boxes; the frame size joins in at the end.
  bool found = false;
  int64_t mx1 = INT64_MAX, my1 = INT64_MAX, mx2 = 0, my2 = 0;
  {
    NoGilHolder<fd::File> file;
    open_face_data(a[0], file);
    NoGilHolder<fd::MaskDataset> masks;
    masks.value.emplace(without_gil([&] { return file->open_masks("face_masks"); }));
    for_each_mask(*masks, [&](uint64_t, nb::object& data) {
      if (PyBytes_GET_SIZE(data.ptr()) == 0) return;
      int64_t x0, y0, x1, y1;
      bool any;
      if (native) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data.ptr()));
        size_t n = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
        any = without_gil([&] {
          img::Image m = img::decode_jpeg(p, n, img::PixelFormat::kBGR);
          return nonzero_box(m.view(), x0, y0, x1, y1);
        });
      } else {
        nb::object arr = decode_jpeg(data);
        PyBuf buf;
        img::ImageView view;
        if (!packed_view(arr, buf, view, false)) {
          // Any other array: reduce it to a packed uint8 map of non-zero pixels.
          nb::module_ np = nb::module_::import_("numpy");
          nb::object mx = arr.attr("max")(nb::arg("axis") = 2);
          nb::object nz = nb::steal(PyObject_RichCompare(mx.ptr(), nb::int_(0).ptr(), Py_GT));
          if (!nz.is_valid()) throw nb::python_error();
          nb::object packed = np.attr("ascontiguousarray")(nz, nb::arg("dtype") = np.attr("uint8"));
          packed = packed.attr("reshape")(nb::make_tuple(nz.attr("shape")[nb::int_(0)], nz.attr("shape")[nb::int_(1)], 1));
          if (!packed_view(packed, buf, view, false)) qv::py::raise(PyExc_RuntimeError, "Cannot read a decoded mask");
          arr = packed;
        }
        any = without_gil([&] { return nonzero_box(view, x0, y0, x1, y1); });
      }
      if (!any) return;
      found = true;
      mx1 = std::min(mx1, x0);
      my1 = std::min(my1, y0);
      mx2 = std::max(mx2, x1);
      my2 = std::max(my2, y1);
    });
  }  // the file is closed here, before the result is judged
  // The box starts at (frame_w, frame_h, 0, 0) and takes in every mask.
  const nb::object zero = py_int(0);
  nb::object gx1 = found ? py_min(frame_w, py_int(mx1)) : frame_w;
  nb::object gy1 = found ? py_min(frame_h, py_int(my1)) : frame_h;
  nb::object gx2 = found ? py_int(mx2) : zero;
  nb::object gy2 = found ? py_int(my2) : zero;
  if (py_cmp(gx2, gx1, Py_LE) || py_cmp(gy2, gy1, Py_LE))
    qv::py::raise(PyExc_RuntimeError, "No non-zero mask pixels found");
  return nb::make_tuple(py_max(zero, py_sub(gx1, padding)), py_max(zero, py_sub(gy1, padding)),
                        py_min(frame_w, py_add(gx2, padding)), py_min(frame_h, py_add(gy2, padding)));
}

}  // namespace

NB_MODULE(_facedata, m) {
  m.doc() = "Per-video face data: union box of the face masks; the shared HDF5 lock.";
  // Other modules that read HDF5 take this mutex (through the capsule) so that
  // the whole process serialises its HDF5 calls on one lock.
  static std::mutex hdf5_lock;
  fd::set_hdf5_mutex(&hdf5_lock);
  m.attr("_hdf5_mutex") = nb::capsule(&hdf5_lock, "quorvale.hdf5_mutex");

  try {
    nb::object f = nb::module_::import_("quorvale.engine.compression").attr("decode_jpeg");
    g_native_decode_jpeg = f.release().ptr();
  } catch (nb::python_error&) {
    // Without the image helpers the function raises ImportError at its call.
  }

  m.def("compute_mask_bbox", &py_compute_mask_bbox,
        nb::sig("def compute_mask_bbox(h5_data, frame_w: int, frame_h: int, padding: int = 16) "
                "-> tuple[int, int, int, int]"),
        "Union box (x1, y1, x2, y2) of every face mask's non-zero pixels, padded and clamped to the frame.");
}
