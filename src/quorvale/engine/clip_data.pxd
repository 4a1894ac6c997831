# C++ declarations used by quorvale.engine.clip_data: the face-data reader
# (cpp/clipdata), the compositing of the imaging core (cpp/imaging) and the
# one place that tells their errors apart.

from libc.stdint cimport int64_t, uint8_t, uint64_t
from libcpp.string cimport string
from libcpp.vector cimport vector


# Raises the Python exception for the C++ error in flight (clip_data.pyx).
cdef int raise_core_error() except -1 with gil


cdef extern from "<mutex>" namespace "std" nogil:
    cdef cppclass mutex:
        pass


cdef extern from "facedata.hpp" namespace "qv::facedata" nogil:
    cdef enum class ErrorKind:
        FileNotFound
        PermissionDenied
        Open
        NotFound
        Read
        Type
        Limit

    void set_hdf5_mutex(mutex* m)

    cdef cppclass NumericArray:
        char kind
        size_t itemsize
        vector[uint64_t] dims
        vector[uint8_t] data
        uint64_t count()
        double as_double(size_t i)
        int64_t as_int64(size_t i)
        uint64_t as_uint64(size_t i)


cdef extern from "facedata_session.hpp" namespace "qv::facedata" nogil:
    cdef cppclass Session:
        void open_path(const string& path) except +raise_core_error
        void open_image(const void* data, size_t size) except +raise_core_error
        NumericArray root_attribute(const char* name) except +raise_core_error
        NumericArray numeric_dataset(const char* name) except +raise_core_error
        void open_masks(const char* name) except +raise_core_error
        uint64_t mask_count() except +raise_core_error
        uint64_t mask_batch() except +raise_core_error
        void read_masks(uint64_t start, uint64_t n, vector[string]& out) except +raise_core_error
        void close()


cdef extern from "imaging.hpp" namespace "qv::imaging" nogil:
    const int kMaxSide

    cdef enum class ImagingErrorKind "qv::imaging::ErrorKind":
        kInvalidArgument
        kBadData
        kIo

    cdef cppclass ImageView:
        ImageView()
        ImageView(const uint8_t* data, int width, int height, int channels, ptrdiff_t row_stride)

    cdef cppclass MutableImageView:
        MutableImageView()
        MutableImageView(uint8_t* data, int width, int height, int channels, ptrdiff_t row_stride)

    void core_blend_face_region "qv::imaging::blend_face_region" (const MutableImageView& frame, int64_t x1, int64_t y1, int64_t width,
                                                                   int64_t height, const ImageView& crop, const ImageView& mask) except +raise_core_error


cdef extern from "core_error.hpp" namespace "qv::clipdata" nogil:
    cdef enum class CoreErrorSource:
        FaceData
        Imaging
        NoMemory
        Other

    cdef struct CoreError:
        CoreErrorSource source
        int kind
        int sys_errno
        string message

    CoreError current_core_error()
