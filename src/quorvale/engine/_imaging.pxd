# C++ declarations used by quorvale.engine._imaging: the imaging core
# (cpp/imaging): codecs, stored frame forms, resizing and compositing.

from libc.stddef cimport ptrdiff_t
from libc.stdint cimport int64_t, uint8_t
from libcpp cimport bool as cbool
from libcpp.string cimport string
from libcpp.vector cimport vector

from quorvale._errors cimport ErrorDescription


cdef int raise_imaging_error() except -1


cdef extern from "imaging/error_info.hpp" namespace "qv::imaging" nogil:
    cdef enum ImagingErrorKind "qv::imaging::ImagingErrorInfo::Kind":
        ERR_INVALID_ARGUMENT "qv::imaging::ImagingErrorInfo::InvalidArgument"
        ERR_BAD_DATA "qv::imaging::ImagingErrorInfo::BadData"
        ERR_IO "qv::imaging::ImagingErrorInfo::Io"
        ERR_NO_MEMORY "qv::imaging::ImagingErrorInfo::NoMemory"
        ERR_OTHER "qv::imaging::ImagingErrorInfo::Other"

    cdef cppclass ImagingErrorInfo(ErrorDescription):
        ImagingErrorKind kind

    ImagingErrorInfo describe_imaging_error()


cdef extern from "imaging/imaging.hpp" namespace "qv::imaging" nogil:
    const int kMaxSide
    const int kStoredJpegQuality

    cdef cppclass ImageView:
        const uint8_t* data
        int width
        int height
        int channels
        ptrdiff_t row_stride
        ImageView()
        ImageView(const uint8_t* data, int width, int height, int channels, ptrdiff_t row_stride)
        cbool empty()

    cdef cppclass MutableImageView:
        MutableImageView()
        MutableImageView(uint8_t* data, int width, int height, int channels, ptrdiff_t row_stride)

    cdef cppclass Image:
        int width()
        int height()
        int channels()
        uint8_t* data()
        size_t size_bytes()
        cbool empty()

    cdef enum class StoredCodec "qv::imaging::StoredCodec":
        kRaw
        kJpeg
        kLz4
        kFile

    cdef enum class Interpolation "qv::imaging::Interpolation":
        kAuto
        kLinear
        kArea
        kNearest

    cdef cppclass StoredInfo:
        StoredCodec codec
        int width
        int height
        int channels
        int rank

    Image core_decode_jpeg "qv::imaging::decode_jpeg"(const uint8_t* data, size_t size) \
        except +raise_imaging_error
    Image core_decode_any "qv::imaging::decode_any"(const uint8_t* data, size_t size) \
        except +raise_imaging_error
    Image core_opencv_imdecode "qv::imaging::opencv_imdecode"(const uint8_t* data, size_t size) \
        except +raise_imaging_error
    vector[uint8_t] core_encode_jpeg "qv::imaging::encode_jpeg"(const ImageView& image, int quality,
                                                                 cbool subsample_420) except +raise_imaging_error
    vector[uint8_t] core_encode_png "qv::imaging::encode_png"(const ImageView& image) \
        except +raise_imaging_error
    vector[uint8_t] core_store "qv::imaging::store"(const ImageView& image, StoredCodec codec, int rank) \
        except +raise_imaging_error
    vector[uint8_t] core_store_to_file "qv::imaging::store_to_file"(const ImageView& image, const string& dir,
                                                                     int rank) except +raise_imaging_error
    StoredInfo core_stored_info "qv::imaging::stored_info"(const uint8_t* data, size_t size) \
        except +raise_imaging_error
    Image core_load "qv::imaging::load"(const uint8_t* data, size_t size) except +raise_imaging_error
    Image core_resize "qv::imaging::resize"(const ImageView& src, int width, int height, Interpolation interp) \
        except +raise_imaging_error
    void core_blend_face_region "qv::imaging::blend_face_region"(
        const MutableImageView& frame, int64_t x1, int64_t y1, int64_t width, int64_t height, const ImageView& crop,
        const ImageView& mask) except +raise_imaging_error


# A new writeable NumPy array that takes over an image's pixels (also used by
# quorvale.engine.patch_store).
cdef object image_array(Image& image, int rank)
