# C++ declarations used by quorvale.engine._clip_decoder: the decoding layer
# over FFmpeg (cpp/decode).

from libc.stdint cimport uint8_t, int64_t
from libcpp cimport bool as cbool
from libcpp.memory cimport shared_ptr, unique_ptr
from libcpp.mutex cimport mutex
from libcpp.string cimport string
from libcpp.string_view cimport string_view
from libcpp.utility cimport pair
from libcpp.vector cimport vector

from quorvale._errors cimport ErrorDescription


cdef int raise_decode_error() except -1


cdef extern from "decode/error_info.hpp" namespace "qv::decode" nogil:
    cdef enum DecodeErrorKind "qv::decode::DecodeErrorInfo::Kind":
        ERR_SYSTEM "qv::decode::DecodeErrorInfo::System"
        ERR_INVALID_DATA "qv::decode::DecodeErrorInfo::InvalidData"
        ERR_NO_VIDEO_STREAM "qv::decode::DecodeErrorInfo::NoVideoStream"
        ERR_RANGE "qv::decode::DecodeErrorInfo::Range"
        ERR_EMPTY_KEY "qv::decode::DecodeErrorInfo::EmptyKey"
        ERR_TOO_LARGE "qv::decode::DecodeErrorInfo::TooLarge"
        ERR_CODEC "qv::decode::DecodeErrorInfo::Codec"
        ERR_OUT_OF_FRAMES "qv::decode::DecodeErrorInfo::OutOfFrames"
        ERR_END_OF_CLIP "qv::decode::DecodeErrorInfo::EndOfClip"
        ERR_NO_MEMORY "qv::decode::DecodeErrorInfo::NoMemory"
        ERR_OTHER "qv::decode::DecodeErrorInfo::Other"

    cdef cppclass DecodeErrorInfo(ErrorDescription):
        DecodeErrorKind kind
        int64_t index

    DecodeErrorInfo describe_decode_error()


cdef extern from "decode/clip_input.hpp" namespace "qv::decode" nogil:
    cdef cppclass ClipInput:
        pass

    shared_ptr[ClipInput] open_clip_file "qv::decode::ClipInput::open_file"(const string& path) \
        except +raise_decode_error
    shared_ptr[ClipInput] clip_from_vector "qv::decode::ClipInput::from_vector"(vector[uint8_t] data,
                                                                               string name) \
        except +raise_decode_error
    shared_ptr[ClipInput] borrow_clip "qv::decode::ClipInput::borrow"(const uint8_t* data, size_t size,
                                                                     string name) \
        except +raise_decode_error

    cdef cppclass FileRange:
        int64_t offset
        int64_t length

    FileRange check_file_range(const string& path, int64_t offset, int64_t size, const string& offset_text,
                               const string& size_text) except +raise_decode_error
    void read_file_range(const string& path, const FileRange& range, uint8_t* dst) except +raise_decode_error
    void require_regular_file(const string& path) except +raise_decode_error
    cbool is_scrambled_path(string_view path)
    vector[uint8_t] read_descrambled_file(const string& path, string_view key) except +raise_decode_error


cdef extern from "decode/video_decoder.hpp" namespace "qv::decode" nogil:
    cdef cppclass FrameBytes "std::unique_ptr<uint8_t[]>":
        uint8_t* get()

    cdef cppclass BgrFrame:
        int width
        int height
        FrameBytes data
        BgrFrame(int width, int height)
        size_t bytes()

    ctypedef shared_ptr[BgrFrame] BgrFramePtr


cdef extern from "decode/clip_frames.hpp" namespace "qv::decode" nogil:
    cdef cppclass DecodedClip:
        int width
        int height
        vector[BgrFramePtr] frames

    DecodedClip decode_all(shared_ptr[ClipInput] input) except +raise_decode_error

    cdef cppclass FrameStream:
        FrameStream(shared_ptr[ClipInput] input) except +raise_decode_error
        unique_ptr[BgrFrame] next() except +raise_decode_error


cdef extern from "decode/sequential_reader.hpp" namespace "qv::decode" nogil:
    cdef cppclass Stats "qv::decode::SequentialReader::Stats":
        int64_t decoded
        int64_t converted
        int64_t seeks
        int64_t rewinds
        int64_t cache_hits

    cdef cppclass SequentialReader:
        SequentialReader(shared_ptr[ClipInput] input, int64_t frame_count, cbool cache_frames) \
            except +raise_decode_error
        int64_t frame_count()
        int width()
        int height()
        cbool caching()
        cbool at_end()
        int64_t current_index()
        BgrFramePtr current()
        BgrFramePtr get(int64_t index) except +raise_decode_error
        BgrFramePtr advance_to(int64_t index) except +raise_decode_error
        pair[int64_t, BgrFramePtr] next() except +raise_decode_error
        void seek_to_start() except +raise_decode_error
        const Stats& stats()
        size_t cache_size()
        vector[pair[int64_t, BgrFramePtr]] cached_frames()
