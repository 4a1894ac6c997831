// The identity swap over any maker of the reference video: encodes it with
// the VAE encoder (loaded on first use), installs the latent, empties the
// chunk queue and renders a new idle image. Runs on the box's queue and waits
// for it (call it from any other thread). Throws PipelineError.
#pragma once

#include <functional>

#include "avatar/pipeline.hpp"

namespace qv::avatar::PipelineOps {

// (resolution R, frame count N) -> video [1, 3, N, R, R] in [−1, 1].
using ReferenceVideoMaker = std::function<array(int resolution, int frameCount)>;

LoadResult swapIdentityWith(PipelineBox& box, const ReferenceVideoMaker& makeVideo);

}  // namespace qv::avatar::PipelineOps
