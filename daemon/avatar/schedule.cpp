/*
 * Builds the sampler's descending timestep list, each value passed through a shift transform, and
 * the rotary tables: per-axis cos/sin tables are built once, cut into per-token tables for a
 * latent grid, and applied to adjacent channel pairs.
 */
#include "avatar/schedule.hpp"

#include <cmath>
#include <string>

#include "avatar/constants.hpp"
#include "avatar/errors.hpp"

namespace qv::avatar {

std::vector<float> getTimesteps(int64_t nSteps) {
  require(nSteps <= MAX_TIMESTEP_STEPS,
          "getTimesteps: step count above " + std::to_string(MAX_TIMESTEP_STEPS));
  std::vector<float> values;
  // Fixed lists for 1, 2 and 4 steps; other counts count down from 1000 by 999 / (nSteps − 1)
  // until reaching 1.
  if (nSteps == 4) {
    values = {1000.0f, 750.0f, 500.0f, 250.0f};
  } else if (nSteps == 2) {
    values = {1000.0f, 500.0f};
  } else if (nSteps == 1) {
    values = {1000.0f};
  } else {
    // nSteps - 1 cannot overflow: the smallest integer would need it, and
    // nSteps <= 0 yields a positive step and an empty list anyway.
    const float denominator = nSteps <= 0 ? 1.0f : static_cast<float>(nSteps - 1);
    const float step = nSteps <= 0 ? 1.0f : -999.0f / denominator;
    if (step < 0.0f) {
      for (int64_t i = 0;; ++i) {
        // For nSteps 3 the step is −499.5, giving 1000, 500.5 and exactly 1, which is kept before
        // stopping.
        const float v = std::fma(static_cast<float>(i), step, 1000.0f);
        if (v > 1.0f) {
          values.push_back(v);
        } else {
          if (v == 1.0f) values.push_back(v);
          break;
        }
      }
    }
  }
  values.push_back(0.0f);
  // The appended 0 stays 0 under the transform.
  for (float& t : values) t = timestepTransform(t, SAMPLE_SHIFT, NUM_TIMESTEPS);
  return values;
}

float timestepTransform(float t, float shift, int64_t numTimesteps) {
  const float n = static_cast<float>(numTimesteps);
  const float s = t / n;
  const float num = s * shift;
  const float den = s * (shift - 1.0f) + 1.0f;
  // Fixes 0 and N and raises values in between when shift > 1: with shift 5 and N 1000, t 500
  // gives s 0.5, 2.5 / 3, about 833.3.
  return num / den * n;
}

FreqTables precomputeFreqsCis(int dim, int end, float theta) {
  require(dim >= 2 && end >= 0, "precomputeFreqsCis: dim must be at least 2");
  // Even indices 0, 2, 4, … cut to dim / 2 entries; frequency i is theta^(−2i / dim), so dim 4
  // gives 1 and theta^−0.5.
  array k = mx::arange(0.0, static_cast<double>(dim), 2.0, mx::float32);
  k = mx::slice(k, {0}, {dim / 2});
  array exponent = mx::divide(k, array(static_cast<float>(dim)));
  array freqs = mx::divide(array(1.0f), mx::power(array(theta), exponent));
  array pos = mx::arange(0.0, static_cast<double>(end), 1.0, mx::float32);
  array angles = mx::multiply(mx::reshape(pos, {end, 1}), mx::reshape(freqs, {1, dim / 2}));
  return {mx::cos(angles), mx::sin(angles)};
}

FreqTables precomputeFreqsCis3D(int dim, int end, float theta) {
  // Head width 128 gives c 42 and a time part of 44, so the tables have 22 + 21 + 21 = 64 columns.
  const int c = dim / 3;
  require(dim - 2 * c >= 2 && c >= 2, "precomputeFreqsCis3D: head width too small");
  auto t = precomputeFreqsCis(dim - 2 * c, end, theta);
  auto h = precomputeFreqsCis(c, end, theta);
  auto w = precomputeFreqsCis(c, end, theta);
  return {mx::concatenate({t.first, h.first, w.first}, 1), mx::concatenate({t.second, h.second, w.second}, 1)};
}

FreqTables buildGridFreqs(const array& cosFreqs, const array& sinFreqs, GridSizes g, int headDim) {
  const int f = g[0], h = g[1], w = g[2];
  require(f > 0 && h > 0 && w > 0, "buildGridFreqs: grid sizes must be positive");
  const int L = checkedDim(checkedDim(f, h, "buildGridFreqs"), w, "buildGridFreqs");
  // Column counts of the time, height and width parts, matching the 3D tables: 22, 21, 21 for head
  // width 128.
  const int ct = (headDim - 2 * (headDim / 3)) / 2;
  const int ch = headDim / 6;
  require(cosFreqs.ndim() == 2 && sinFreqs.ndim() == 2 && cosFreqs.shape() == sinFreqs.shape(),
          "buildGridFreqs: tables must be two-dimensional and of equal shape");
  require(cosFreqs.shape(1) >= ct + 2 * ch, "buildGridFreqs: tables too narrow for the head width");
  require(f <= cosFreqs.shape(0) && h <= cosFreqs.shape(0) && w <= cosFreqs.shape(0),
          "buildGridFreqs: grid larger than the rotary tables");
  auto build = [&](const array& table) {
    array tt = mx::slice(table, {0, 0}, {f, ct});
    array th = mx::slice(table, {0, ct}, {h, ct + ch});
    array tw = mx::slice(table, {0, ct + ch}, {w, ct + 2 * ch});
    tt = mx::broadcast_to(mx::reshape(tt, {f, 1, 1, ct}), {f, h, w, ct});
    th = mx::broadcast_to(mx::reshape(th, {1, h, 1, ch}), {f, h, w, ch});
    tw = mx::broadcast_to(mx::reshape(tw, {1, 1, w, ch}), {f, h, w, ch});
    // Token (fi, hi, wi) sits at row (fi·h + hi)·w + wi and joins time row fi, height row hi and
    // width row wi.
    return mx::reshape(mx::concatenate({tt, th, tw}, -1), {L, 1, headDim / 2});
  };
  return {build(cosFreqs), build(sinFreqs)};
}

array ropeApply(const array& x, const array& cosFreqs, const array& sinFreqs, GridSizes gridSizes) {
  require(x.ndim() >= 4, "ropeApply: input needs 4 dimensions [B, L, n, d]");
  const int B = x.shape(0), L = x.shape(1), n = x.shape(2), d = x.shape(3);
  require(d % 2 == 0, "ropeApply: head width must be even");
  array c = cosFreqs, s = sinFreqs;
  if (cosFreqs.ndim() != 3) {
    auto tables = buildGridFreqs(cosFreqs, sinFreqs, gridSizes, d);
    c = tables.first;
    s = tables.second;
  }
  require(c.size() == static_cast<size_t>(L) * (d / 2) && s.size() == c.size(),
          "ropeApply: tables do not fit the token count");
  // Channels 2i and 2i + 1 form one pair, rotated as a complex number by that token's angle i.
  array xr = mx::reshape(x, {B, L, n, d / 2, 2});
  array x0 = mx::slice(xr, {0, 0, 0, 0, 0}, {B, L, n, d / 2, 1});
  array x1 = mx::slice(xr, {0, 0, 0, 0, 1}, {B, L, n, d / 2, 2});
  c = mx::reshape(c, {1, L, 1, d / 2, 1});
  s = mx::reshape(s, {1, L, 1, d / 2, 1});
  array out0 = mx::subtract(mx::multiply(x0, c), mx::multiply(x1, s));
  array out1 = mx::add(mx::multiply(x0, s), mx::multiply(x1, c));
  // Concatenating the two halves on the last axis restores the interleaved pair order.
  return mx::reshape(mx::concatenate({out0, out1}, -1), {B, L, n, d});
}

}  // namespace qv::avatar
