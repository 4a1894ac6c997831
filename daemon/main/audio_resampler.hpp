// Sample-rate conversion of mono float32 audio between two fixed rates.
// Every call converts one block as a complete stream of its own (the filter
// starts fresh and drains its tail), and returns exactly
// floor(n * targetRate / sourceRate) samples, so that pushes of the same
// speech at different rates give windows of the same length.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct soxr;

namespace qv::daemon {

class AudioResampler {
 public:
  // Largest block a conversion accepts (the frame counts are 32-bit).
  static constexpr uint64_t kMaxInputSamples = 0xFFFFFFFFull;
  // Largest output a conversion produces: 2^26 samples (256 MiB of floats),
  // far above what the largest protocol payload needs at sane rates.
  static constexpr uint64_t kMaxOutputSamples = uint64_t(1) << 26;

  // Throws DomainError("AudioResampler", 1, "AVAudioConverter init failed")
  // when a rate is 0 or less or the converter cannot be created.
  AudioResampler(int64_t sourceRate, int64_t targetRate);
  ~AudioResampler();
  AudioResampler(const AudioResampler&) = delete;
  AudioResampler& operator=(const AudioResampler&) = delete;

  int64_t sourceRate() const { return sourceRate_; }
  int64_t targetRate() const { return targetRate_; }

  // Output sample count for an input of n samples.
  uint64_t outputCount(uint64_t n) const;

  // Converts one block. Code 2 when the block is too large, code 3 when
  // the output would exceed kMaxOutputSamples; a conversion failure is
  // reported with code 4 and the converter's message.
  std::vector<float> convert(std::span<const float> samples);

 private:
  int64_t sourceRate_;
  int64_t targetRate_;
  soxr* converter_ = nullptr;
};

}  // namespace qv::daemon
