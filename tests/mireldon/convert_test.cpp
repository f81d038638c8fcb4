// The conversion of every frame played to 16 bits: scaled, rounded half to
// even, clipped.
#include <gtest/gtest.h>

#include <vector>

#include "mireldon/convert.h"

namespace {

struct Case {
  float in;
  int16_t out;
};

// At full scale (x 32768): ties go to the even neighbour on both sides of 0,
// and what lies past 16 bits is clipped.
const Case kCases[] = {
    {0.0f, 0},
    {-0.0f, 0},
    {0.5f / 32768, 0},      // a tie: to even, 0
    {1.5f / 32768, 2},      // a tie: to even, 2
    {2.5f / 32768, 2},      // a tie: to even, 2
    {-0.5f / 32768, 0},
    {-1.5f / 32768, -2},
    {-2.5f / 32768, -2},
    {0.6f / 32768, 1},
    {-0.6f / 32768, -1},
    {32766.5f / 32768, 32766},  // the last tie below the top
    {32767.4f / 32768, 32767},
    {1.0f, 32767},              // full scale clips to the top
    {2.0f, 32767},
    {-1.0f, -32768},
    {-1.5f, -32768},
    {-32767.5f / 32768, -32768},  // a tie at the bottom: to even
};

// Every case at every position of a vector longer than a vector
// register's stride, so that the compiler's vector loop and its tail both
// see each.
std::vector<float> Inputs(size_t& n) {
  std::vector<float> in;
  for (size_t shift = 0; shift < 33; ++shift)
    for (size_t i = 0; i < std::size(kCases); ++i) in.push_back(kCases[(i + shift) % std::size(kCases)].in);
  n = in.size();
  return in;
}

int16_t Want(size_t k) {
  size_t per = std::size(kCases), shift = k / per, i = k % per;
  return kCases[(i + shift) % per].out;
}

TEST(Convert, FloatsRoundHalfToEvenAndClip) {
  size_t n;
  std::vector<float> in = Inputs(n);
  std::vector<int16_t> out(n);
  mireldon::Convert(in.data(), n, 32768.0f, out.data());
  for (size_t k = 0; k < n; ++k) ASSERT_EQ(out[k], Want(k)) << "input " << in[k] * 32768 << " at " << k;
}

TEST(Convert, SixteenBitFramesAtAGainRoundAndClip) {
  const struct {
    int16_t in;
    float gain;
    int16_t out;
  } cases[] = {
      {3, 0.5f, 2},  {5, 0.5f, 2},      {-3, 0.5f, -2}, {-5, 0.5f, -2},  {7, 0.25f, 2},
      {20000, 2.0f, 32767}, {-20000, 2.0f, -32768}, {-32768, 1.0f, -32768}, {1, 0.0f, 0},
  };
  for (const auto& c : cases) {
    int16_t out = 0;
    mireldon::Convert(&c.in, 1, c.gain, &out);
    EXPECT_EQ(out, c.out) << c.in << " x " << c.gain;
  }
}

}  // namespace
