// Developer measurements of the generative pipeline's speed on the machine at
// hand. Both print a report on standard output and return nothing.
#pragma once

#include <string>

#include "avatar/transformer.hpp"

namespace qv::avatar {

// Loads the transformer, warms up the compiled denoiser and times chunk
// generation end to end: 5 chunks one by one, then 10 steady-state chunks.
// The audio context file holds speech features [1, T, 5, layers, width] with
// T of 96 or more; windows past its end are filled with zeros.
void profileFullPipeline(const std::string& ditWeightsPath, const std::string& refLatentPath,
                         const std::string& audioContextPath);

// Times the transformer's forward passes (with and without the audio cache),
// one block, one large matrix product and graph construction. iterations
// must be at least 2 (PreconditionError).
void profileDiTForward(WanModelAudioProject& model, mx::Dtype dtype, int latHw, int iterations);

}  // namespace qv::avatar
