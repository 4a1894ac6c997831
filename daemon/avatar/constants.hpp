// Numbers that fix the size and timing of the generative model.
#pragma once

#include <cstdint>

namespace qv::avatar {

inline constexpr int64_t FRAME_NUM = 33;               // video frames per generated window
inline constexpr int64_t MOTION_FRAMES_LATENT_NUM = 2;  // latent frames carried into the next chunk
inline constexpr float SAMPLE_SHIFT = 5.0f;             // shift of the timestep schedule
inline constexpr int64_t TGT_FPS = 25;                  // video frame rate
inline constexpr int64_t SAMPLE_RATE = 16000;           // speech encoder input rate
inline constexpr int64_t NUM_TIMESTEPS = 1000;          // scale of the timestep axis
inline constexpr int64_t VAE_STRIDE_T = 8;              // temporal compression of the latent
inline constexpr int64_t MOTION_FRAMES_NUM = 9;         // video frames carried from the previous window
inline constexpr int64_t NEW_FRAMES_PER_CHUNK = 24;     // new video frames per later window
inline constexpr int64_t DIT_DIM = 1536;
inline constexpr int64_t DIT_NUM_HEADS = 12;
inline constexpr int64_t DIT_HEAD_DIM = 128;
inline constexpr int64_t DIT_NUM_LAYERS = 30;
inline constexpr int64_t DIT_FFN_DIM = 8960;
inline constexpr int64_t DIT_OUT_DIM = 128;
inline constexpr int64_t AUDIO_CONTEXT_TOKENS = 32;
inline constexpr int64_t AUDIO_EMB_DIM = 768;
inline constexpr int64_t AUDIO_NUM_LAYERS = 12;
inline constexpr int64_t AUDIO_WINDOW_SIZE = 5;

// Speech and windows of the streaming pipeline. Speech arrives at
// SAMPLE_RATE for the speech encoder and at OUTPUT_SAMPLE_RATE for the audio
// sent back with the frames; one window covers FRAME_NUM frames, and later
// windows advance by the NEW_FRAMES_PER_CHUNK frames they add.
inline constexpr int64_t OUTPUT_SAMPLE_RATE = 24000;
inline constexpr int64_t MAX_PENDING_SECONDS = 10;  // speech kept waiting at most, per rate

// Samples of `frames` video frames at `rate`.
inline constexpr int64_t samplesForFrames(int64_t frames, int64_t rate) { return frames * rate / TGT_FPS; }

inline constexpr int64_t OUTPUT_SAMPLES_PER_FRAME = samplesForFrames(1, OUTPUT_SAMPLE_RATE);

static_assert(SAMPLE_RATE % TGT_FPS == 0 && OUTPUT_SAMPLE_RATE % TGT_FPS == 0,
              "every frame holds a whole number of samples at both rates");
static_assert(NEW_FRAMES_PER_CHUNK == FRAME_NUM - MOTION_FRAMES_NUM,
              "a later window adds the frames that are not carried over");

}  // namespace qv::avatar
