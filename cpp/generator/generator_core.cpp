/*
 * Integer helpers for frame playback: floored modulo underlies both index wrapping and the
 * substitute counter, and output heights are computed in double precision with ties rounded to the
 * even neighbour.
 */
#include "generator_core.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qv::gen {

int64_t floor_mod(int64_t a, int64_t n) {
  int64_t r = a % n;
  // C++ % truncates toward zero, so -1 % 100 gives -1; a nonzero remainder whose sign differs from
  // n is shifted by n, giving 99.
  if (r != 0 && ((r < 0) != (n < 0))) r += n;
  return r;
}

int64_t wrap_frame_index(int64_t frame_idx, int64_t num_frames) {
  return num_frames > 0 ? floor_mod(frame_idx, num_frames) : frame_idx;
}

int64_t scaled_height(int64_t height, int64_t width, int64_t out_width) {
  const double scale = static_cast<double>(out_width) / static_cast<double>(width);
  const double h = static_cast<double>(height) * scale;
  // Round half to even, whatever rounding mode the process runs in.
  double r = std::round(h);  // halves away from zero
  // Only an exact .5 fraction takes this branch: for 2.5, std::round gives 3, and 2 * round(1.25)
  // gives 2.
  if (std::fabs(h - r) == 0.5) r = 2.0 * std::round(h / 2.0);
  if (!(r >= -9.2e18 && r <= 9.2e18)) throw std::overflow_error("scaled frame height out of range");
  return static_cast<int64_t>(r);
}

int64_t fallback_step(int64_t counter, int64_t num_frames, int64_t& next) {
  const int64_t n = std::max<int64_t>(1, num_frames);
  const int64_t idx = floor_mod(counter, n);
  next = (idx + 1) % n;
  return idx;
}

}  // namespace qv::gen
