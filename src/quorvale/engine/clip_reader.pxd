# C++ declarations used by quorvale.engine.clip_reader: the container core
# (cpp/container): scrambling, the key setting, file access, the .imx format.

from libc.stdint cimport uint8_t, uint16_t, uint64_t, int64_t
from libcpp cimport bool as cbool
from libcpp.string cimport string
from libcpp.string_view cimport string_view
from libcpp.vector cimport vector

from quorvale._errors cimport ErrorDescription


cdef extern from "container/scramble.hpp" namespace "qv" nogil:
    void xor_scramble(uint8_t* data, size_t n, uint64_t pos, string_view key)
    void xor_scramble_copy(const uint8_t* src, uint8_t* dst, size_t n, uint64_t pos, string_view key)


cdef extern from "container/encrypt_key.hpp" namespace "qv":
    string configured_encrypt_key() except +


cdef extern from "container/error_info.hpp" namespace "qv" nogil:
    cdef enum ContainerErrorKind "qv::ContainerErrorInfo::Kind":
        ERR_FILE "qv::ContainerErrorInfo::File"
        ERR_TOO_SMALL "qv::ContainerErrorInfo::TooSmall"
        ERR_LEGACY "qv::ContainerErrorInfo::LegacyFormat"
        ERR_BAD_MAGIC "qv::ContainerErrorInfo::BadMagic"
        ERR_FORMAT "qv::ContainerErrorInfo::Format"
        ERR_SAME_FILE "qv::ContainerErrorInfo::SameFile"
        ERR_EMPTY_KEY "qv::ContainerErrorInfo::EmptyKey"
        ERR_NO_MEMORY "qv::ContainerErrorInfo::NoMemory"
        ERR_OTHER "qv::ContainerErrorInfo::Other"

    cdef cppclass ContainerErrorInfo(ErrorDescription):
        ContainerErrorKind kind

    ContainerErrorInfo describe_container_error()


cdef int raise_container_error() except -1


cdef extern from "container/file_io.hpp" namespace "qv" nogil:
    cdef cppclass Fd:
        Fd()

    Fd open_for_reading(const string& path) except +raise_container_error
    uint64_t file_size(const Fd& fd, const string& path) except +raise_container_error
    size_t read_at(const Fd& fd, uint64_t offset, void* out, size_t n, const string& path) \
        except +raise_container_error
    size_t read_some(const Fd& fd, void* out, size_t n, const string& path) except +raise_container_error


cdef extern from "container/scramble_file.hpp" namespace "qv" nogil:
    void scramble_file(const string& src, const string& dst, string_view key, int64_t chunk_size) \
        except +raise_container_error


cdef extern from "container/imx.hpp" namespace "qv::imx" nogil:
    cdef cppclass Magic "std::array<uint8_t, 4>":
        const uint8_t* data()
        size_t size()

    const Magic kMagic
    const Magic kLegacyMagic
    const char* kManifestName
    uint16_t kVersion
    size_t kMaxEntries
    size_t kMaxNameLength

    cdef cppclass Record:
        string name
        uint64_t offset
        uint64_t size

    cdef cppclass Table:
        vector[Record] records
        cbool truncated
        size_t wanted
        string partial
        string partial_name
        cbool has_partial_name

    cdef cppclass Item:
        string_view name
        const void* data
        size_t size

    Table read_table(const string& path) except +raise_container_error
    cbool has_magic(const string& path)
    void write_container(const string& path, const vector[Item]& items) except +raise_container_error
