// The source's frames as the takes cut them: by the times they were
// captured, with what a back end lost filled by silence of its length.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "mireldon/capture.h"

namespace {

using mireldon::CaptureFrames;
using mireldon::TakeClock;
using std::chrono::milliseconds;

constexpr int kRate = 1000;  // a frame a millisecond

std::vector<int16_t> Filled(size_t n, int16_t value) { return std::vector<int16_t>(n, value); }

size_t Count(const std::vector<int16_t>& frames, int16_t value) {
  return size_t(std::count(frames.begin(), frames.end(), value));
}

TEST(CaptureFrames, ATakeIsTheFramesCapturedBetweenItsTimesAndWhatHasComeOfThem) {
  CaptureFrames c(kRate);
  const auto t0 = TakeClock::now();
  EXPECT_FALSE(c.Reached(t0));
  EXPECT_TRUE(c.Between(t0, t0 + milliseconds(10)).empty());
  c.Add(Filled(100, 1).data(), 100, t0 + milliseconds(100));
  c.Add(Filled(100, 2).data(), 100, t0 + milliseconds(200));
  EXPECT_TRUE(c.Reached(t0 + milliseconds(200)));
  EXPECT_FALSE(c.Reached(t0 + milliseconds(201)));
  const std::vector<int16_t> take = c.Between(t0 + milliseconds(80), t0 + milliseconds(130));
  ASSERT_EQ(take.size(), 50u);
  EXPECT_EQ(Count(take, 1), 20u);
  EXPECT_EQ(Count(take, 2), 30u);
  // Its end has not come: as far as it has.
  EXPECT_EQ(c.Between(t0 + milliseconds(150), t0 + milliseconds(400)).size(), 50u);
  // A hole in the source's sound is silence.
  c.Add(nullptr, 50, t0 + milliseconds(250));
  EXPECT_EQ(Count(c.Between(t0 + milliseconds(200), t0 + milliseconds(250)), 0), 50u);
}

TEST(CaptureFrames, FramesLostInAnOverrunAreSilenceAsLongAsTheyWere) {
  CaptureFrames c(kRate);
  const auto t0 = TakeClock::now();
  c.Add(Filled(100, 1).data(), 100, t0 + milliseconds(100));
  c.Lost();  // 100 ms never came
  c.Add(Filled(100, 2).data(), 100, t0 + milliseconds(300));
  const std::vector<int16_t> take = c.Between(t0 + milliseconds(50), t0 + milliseconds(250));
  ASSERT_EQ(take.size(), 200u);
  EXPECT_EQ(Count(take, 1), 50u);
  EXPECT_EQ(Count(take, 0), 100u);
  EXPECT_EQ(Count(take, 2), 50u);
  EXPECT_EQ(take[149], 0);
  EXPECT_EQ(take[150], 2) << "the frames after the overrun where they were captured";
}

TEST(CaptureFrames, ASourceThatFailedIsReachedAtOnceAndSaysWhyOnce) {
  CaptureFrames c(kRate);
  const auto t0 = TakeClock::now();
  c.Add(Filled(100, 1).data(), 100, t0 + milliseconds(100));
  EXPECT_EQ(c.Failure(), "");
  c.Fail("the source mic is gone");
  c.Fail("and then something else");
  EXPECT_EQ(c.Failure(), "the source mic is gone");
  EXPECT_TRUE(c.Reached(t0 + milliseconds(5000))) << "nothing more is waited for";
  EXPECT_EQ(c.Between(t0 + milliseconds(50), t0 + milliseconds(500)).size(), 50u) << "what came is kept";
}

}  // namespace
