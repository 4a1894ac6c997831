// Timestep schedule of the sampler and the three-axis rotary position tables.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "avatar/module.hpp"

namespace qv::avatar {

using GridSizes = std::array<int, 3>;  // (latent frames, rows, columns)
using FreqTables = std::pair<array, array>;  // (cos, sin)

// Largest step count getTimesteps accepts: beyond it the float32 steps no
// longer move the timestep and the schedule would never end.
inline constexpr int64_t MAX_TIMESTEP_STEPS = 1000000;

// The sampler's descending timesteps on the 0..1000 scale, ending in 0.
// Throws PreconditionError for nSteps above MAX_TIMESTEP_STEPS.
std::vector<float> getTimesteps(int64_t nSteps);

// Shift transform of one timestep: s = t / N; s·shift / (s·(shift − 1) + 1) · N.
float timestepTransform(float t, float shift, int64_t numTimesteps);

// (cos, sin), each [end, dim / 2] float32.
FreqTables precomputeFreqsCis(int dim, int end, float theta);
// Time, height and width tables of one head width side by side: [end, P].
FreqTables precomputeFreqsCis3D(int dim, int end, float theta);
// Per-token tables [f·h·w, 1, headDim / 2] for a latent grid.
FreqTables buildGridFreqs(const array& cosFreqs, const array& sinFreqs, GridSizes gridSizes, int headDim);
// Rotary embedding of x [B, L, n, d]; the tables are per-token ([L, 1, d / 2])
// or three-part tables from which the per-token ones are built.
array ropeApply(const array& x, const array& cosFreqs, const array& sinFreqs, GridSizes gridSizes);

}  // namespace qv::avatar
