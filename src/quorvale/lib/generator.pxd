# C++ declarations used by quorvale.lib.generator: the frame generator's index
# and size arithmetic (cpp/generator/generator_core.hpp). scaled_height throws
# std::overflow_error, which `except +` raises as OverflowError.

from libc.stdint cimport int64_t


cdef extern from "generator/generator_core.hpp" namespace "qv::gen" nogil:
    int64_t wrap_frame_index(int64_t frame_idx, int64_t num_frames)
    int64_t scaled_height(int64_t height, int64_t width, int64_t out_width) except +
    bint needs_resize(int64_t width, int64_t out_width)
    int64_t fallback_step(int64_t counter, int64_t num_frames, int64_t& next)
