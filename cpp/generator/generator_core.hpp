// Frame-generator arithmetic: index wrapping, output sizes and the substitute
// playback counter. Plain C++, shared by the Python binding and its tests.
#pragma once

#include <cstdint>

namespace qv::gen {

// Floored modulo (the result has the sign of n): floor_mod(-1, 100) == 99.
// n must be positive.
int64_t floor_mod(int64_t a, int64_t n);

// Index of a frame in a clip of `num_frames` frames: wrapped into
// [0, num_frames) when the clip has frames, passed through unchanged otherwise.
int64_t wrap_frame_index(int64_t frame_idx, int64_t num_frames);

// Height of a `width` x `height` frame scaled to `out_width` columns, keeping
// the aspect ratio: round(height * (out_width / width)) in double precision,
// halves to the even neighbour. width must not be 0; a result outside the
// 64-bit range throws std::overflow_error.
int64_t scaled_height(int64_t height, int64_t width, int64_t out_width);

// True when a frame `width` columns wide must be resized for an output width
// of `out_width` (0 or less keeps frames at their own size).
inline bool needs_resize(int64_t width, int64_t out_width) { return out_width > 0 && width != out_width; }

// One step of the substitute playback counter. `counter` is the stored value
// (it may come from an earlier, longer substitute); `num_frames` is the frame
// count of the clip now being played. Returns the frame to play, wrapped into
// the clip (modulo the larger of 1 and num_frames), and sets `next` to the
// value to store for the following call.
int64_t fallback_step(int64_t counter, int64_t num_frames, int64_t& next);

}  // namespace qv::gen
