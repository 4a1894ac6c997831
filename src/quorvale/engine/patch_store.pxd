# C++ declarations used by quorvale.engine.patch_store: the blob archive core
# and patch pasting (cpp/archive), and image decoding (cpp/imaging).

from libc.stdint cimport uint8_t, uint16_t, uint32_t, uint64_t, int64_t
from libcpp cimport bool as cbool
from libcpp.optional cimport optional
from libcpp.string cimport string
from libcpp.string_view cimport string_view
from libcpp.vector cimport vector

from quorvale._errors cimport ErrorDescription
from quorvale.engine._imaging cimport Image


cdef int raise_archive_error() except -1


cdef extern from "archive/error_info.hpp" namespace "qv::archive" nogil:
    cdef enum ArchiveErrorKind "qv::archive::ArchiveErrorInfo::Kind":
        ERR_BAD_MAGIC "qv::archive::ArchiveErrorInfo::BadMagic"
        ERR_CORRUPT "qv::archive::ArchiveErrorInfo::Corrupt"
        ERR_INDEX "qv::archive::ArchiveErrorInfo::IndexOutOfRange"
        ERR_CLOSED "qv::archive::ArchiveErrorInfo::ReaderClosed"
        ERR_OS "qv::archive::ArchiveErrorInfo::Os"
        ERR_INVALID_ARGUMENT "qv::archive::ArchiveErrorInfo::InvalidArgument"
        ERR_OVERFLOW "qv::archive::ArchiveErrorInfo::Overflow"
        ERR_NO_MEMORY "qv::archive::ArchiveErrorInfo::NoMemory"
        ERR_OTHER "qv::archive::ArchiveErrorInfo::Other"

    cdef cppclass ArchiveErrorInfo(ErrorDescription):
        ArchiveErrorKind kind

    ArchiveErrorInfo describe_archive_error()


cdef extern from "archive/blob_archive.hpp" namespace "qv::archive" nogil:
    const string_view kBlobMagic
    const uint16_t kBlobVersion
    const size_t kBlobHeaderSize

    cdef cppclass Header:
        uint16_t version
        uint32_t frame_count
        uint16_t width
        uint16_t height
        uint8_t quality
        uint64_t data_offset

    cdef cppclass Options "qv::archive::BlobArchive::Options":
        int64_t base_offset
        int64_t file_size
        cbool preload

    void descramble(uint8_t* data, size_t n, int64_t pos, string_view key)

    cdef cppclass BlobArchive:
        BlobArchive(const string& path, string key, Options options) except +raise_archive_error
        const Header& header()
        uint32_t size()
        const string& key()
        int64_t base_offset()
        uint64_t file_size()
        uint64_t preload_base()
        cbool preloaded()
        int64_t normalize_index(int64_t index) except +raise_archive_error
        vector[uint8_t] read_entry(int64_t index) except +raise_archive_error
        int dup_file() except +raise_archive_error
        optional[vector[uint64_t]] offsets() except +raise_archive_error
        optional[vector[uint8_t]] preloaded_block() except +raise_archive_error
        void close() except +raise_archive_error


cdef extern from "archive/patch_paste.hpp" namespace "qv::archive" nogil:
    cdef cppclass Box:
        int64_t x1, y1, x2, y2

    cdef cppclass Shape3:
        int64_t rows, cols, channels

    string check_patch_fits(const Box& box, const Shape3& frame, const Shape3& patch) except +raise_archive_error
    void paste_patch(uint8_t* frame, const Shape3& frame_shape, const uint8_t* patch, const Box& box)


cdef extern from "imaging/imaging.hpp" namespace "qv::imaging" nogil:
    Image opencv_imdecode(const uint8_t* data, size_t size) except +raise_archive_error
