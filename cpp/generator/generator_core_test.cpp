/*
 * Unit tests that pin the arithmetic helpers to Python's semantics: floored modulo, pass-through
 * for clips without frames, ties-to-even height rounding, the resize predicate and the substitute
 * counter's cycle.
 */
#include "generator_core.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <vector>

using namespace qv::gen;

TEST(GeneratorCore, FloorModMatchesPython) {
  // (a, n, a % n as Python computes it)
  const std::vector<std::tuple<int64_t, int64_t, int64_t>> cases = {
      {0, 100, 0},     {99, 100, 99}, {100, 100, 0},   {250, 100, 50},        {-1, 100, 99},
      {-100, 100, 0},  {-101, 100, 99}, {-250, 100, 50}, {5, 1, 0},           {-5, 1, 0},
      {INT64_MAX, 7, INT64_MAX % 7}, {INT64_MIN, 7, 6}, {INT64_MIN, 1, 0}, {1000000000000LL, 3, 1}};
  // INT64_MIN % 7 is -1 in C++ because 2^63 leaves remainder 1 modulo 7, so adding 7 gives 6
  // without overflowing.
  for (auto [a, n, want] : cases) EXPECT_EQ(floor_mod(a, n), want) << a << " % " << n;
}

TEST(GeneratorCore, WrapFrameIndexPassesThroughWithoutFrames) {
  EXPECT_EQ(wrap_frame_index(250, 100), 50);
  EXPECT_EQ(wrap_frame_index(-1, 100), 99);
  EXPECT_EQ(wrap_frame_index(-7, 0), -7);
  EXPECT_EQ(wrap_frame_index(12345, -1), 12345);
}

TEST(GeneratorCore, ScaledHeightRoundsHalfToEven) {
  // Scaling 1280 to 512 is a factor of 0.4, so 720 becomes exactly 288; 1080 * 512 / 1920 is also
  // exactly 288.
  EXPECT_EQ(scaled_height(720, 1280, 512), 288);
  EXPECT_EQ(scaled_height(1080, 1920, 512), 288);
  EXPECT_EQ(scaled_height(5, 10, 3), 2);   // 1.5 -> 2
  EXPECT_EQ(scaled_height(5, 2, 1), 2);    // 2.5 -> 2
  EXPECT_EQ(scaled_height(7, 2, 1), 4);    // 3.5 -> 4
  EXPECT_EQ(scaled_height(100, 3, 1), 33); // 33.33
  EXPECT_EQ(scaled_height(200, 3, 1), 67); // 66.67
  EXPECT_EQ(scaled_height(1, 1000, 512), 1);  // 0.512
  // 512 / 1024 is exactly 0.5, a tie, and its even neighbour is 0.
  EXPECT_EQ(scaled_height(1, 1024, 512), 0);  // 0.5 -> 0
  // INT64_MAX as a double is about 9.22e18, above the 9.2e18 bound, so the range check throws
  // before the cast.
  EXPECT_THROW(scaled_height(INT64_MAX, 1, INT64_MAX), std::overflow_error);
}

TEST(GeneratorCore, NeedsResize) {
  EXPECT_FALSE(needs_resize(512, 0));
  EXPECT_FALSE(needs_resize(512, -1));
  EXPECT_FALSE(needs_resize(512, 512));
  EXPECT_TRUE(needs_resize(1280, 512));
  EXPECT_TRUE(needs_resize(256, 512));
}

TEST(GeneratorCore, FallbackCounterCyclesThroughTheClip) {
  int64_t counter = 0;
  std::vector<int64_t> played;
  for (int i = 0; i < 7; ++i) {
    int64_t next = 0;
    played.push_back(fallback_step(counter, 3, next));
    counter = next;
  }
  EXPECT_EQ(played, (std::vector<int64_t>{0, 1, 2, 0, 1, 2, 0}));
}

TEST(GeneratorCore, FallbackCounterWrapsIntoAShorterClip) {
  // A counter left at 57 by a 100-frame substitute, now playing a 10-frame one.
  int64_t next = 0;
  // 57 mod 10 is 7, and next becomes 8, so playback continues inside the shorter clip.
  EXPECT_EQ(fallback_step(57, 10, next), 7);
  EXPECT_EQ(next, 8);
  EXPECT_EQ(fallback_step(9, 10, next), 9);
  EXPECT_EQ(next, 0);
}

TEST(GeneratorCore, FallbackCounterStaysAtZeroForTinyClips) {
  for (int64_t frames : {1, 0, -1}) {
    int64_t next = 99;
    // The frame count is clamped to at least 1, so every counter wraps to 0 and next is (0 + 1) %
    // 1, which is 0.
    EXPECT_EQ(fallback_step(42, frames, next), 0) << frames;
    EXPECT_EQ(next, 0) << frames;
  }
}
