#include "audio_resampler.hpp"

#include <algorithm>
#include <soxr.h>

#include "domain_error.hpp"

namespace qv::daemon {

namespace {

constexpr const char* kDomain = "AudioResampler";
// Rates beyond this are refused like a rate of 0: no audio device or file
// format comes near it, and the converter's filter design degenerates.
constexpr int64_t kMaxRate = 100'000'000;

}  // namespace

AudioResampler::AudioResampler(int64_t sourceRate, int64_t targetRate)
    : sourceRate_(sourceRate), targetRate_(targetRate) {
  if (sourceRate <= 0 || targetRate <= 0 || sourceRate > kMaxRate || targetRate > kMaxRate)
    throw DomainError(kDomain, 1, "AVAudioConverter init failed");
  soxr_error_t err = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  converter_ = soxr_create(double(sourceRate), double(targetRate), 1, &err, &io, &q, nullptr);
  if (err || !converter_) {
    if (converter_) soxr_delete(converter_);
    converter_ = nullptr;
    throw DomainError(kDomain, 1, "AVAudioConverter init failed");
  }
}

AudioResampler::~AudioResampler() {
  if (converter_) soxr_delete(converter_);
}

uint64_t AudioResampler::outputCount(uint64_t n) const {
  unsigned __int128 num = (unsigned __int128)n * (unsigned __int128)targetRate_;
  return uint64_t(num / (unsigned __int128)sourceRate_);
}

std::vector<float> AudioResampler::convert(std::span<const float> samples) {
  const uint64_t n = samples.size();
  if (n == 0) return {};
  if (n > kMaxInputSamples) throw DomainError(kDomain, 2, "input buffer alloc failed");
  const uint64_t exact = outputCount(n);
  if (exact > kMaxOutputSamples) throw DomainError(kDomain, 3, "output buffer alloc failed");
  const size_t want = size_t(exact);

  std::vector<float> out;
  try {
    out.assign(want, 0.0f);
  } catch (const std::bad_alloc&) {
    throw DomainError(kDomain, 3, "output buffer alloc failed");
  }

  // A fresh stream: present the whole block, then signal its end so the
  // filter drains its tail. The filter's own count may differ from `want`
  // by a sample or so: what it leaves short is padded with silence, what it
  // gives beyond is dropped.
  soxr_clear(converter_);
  size_t produced = 0;
  std::vector<float> spill(4096);
  auto take = [&](const float* in, size_t inLen, bool final) {
    for (;;) {
      size_t idone = 0, odone = 0;
      float* dst = produced < want ? out.data() + produced : spill.data();
      size_t room = produced < want ? want - produced : spill.size();
      soxr_error_t err = soxr_process(converter_, in, inLen, &idone, dst, room, &odone);
      if (err) throw DomainError(kDomain, 4, std::string("conversion failed: ") + err);
      if (produced < want) produced += odone;
      if (in) {
        in += idone;
        inLen -= idone;
        if (inLen == 0) return;
      } else if (odone == 0 && final) {
        return;
      }
    }
  };
  take(samples.data(), n, false);
  take(nullptr, 0, true);
  return out;
}

}  // namespace qv::daemon
