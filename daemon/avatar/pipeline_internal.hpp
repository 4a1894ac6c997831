// The identity swap over any maker of the reference video (the image file
// reader in the system, synthetic videos in tests).
#pragma once

#include <functional>

#include "avatar/pipeline.hpp"

namespace qv::avatar::PipelineOps {

// (resolution R, frame count N) -> video [1, 3, N, R, R] in [−1, 1].
using ReferenceVideoMaker = std::function<array(int resolution, int frameCount)>;

LoadResult swapIdentityWith(PipelineBox& box, const ReferenceVideoMaker& makeVideo);

}  // namespace qv::avatar::PipelineOps
