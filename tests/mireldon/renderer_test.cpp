// The renderer on a one-second 400 Hz tone at 8000 Hz: 100 positions of 80
// frames. Lengths, copies and levels show each effect of the tables.
#include <gtest/gtest.h>

#include <cmath>

#include "mireldon/render.h"
#include "mireldon/tables.h"
#include "synth.h"

namespace {

using mireldon::Recording;
using synth::Tables;

class Render : public ::testing::Test {
 protected:
  Render() {
    tone.rate = 8000;
    tone.samples = synth::Tone(8000, 8000, 400, 16000);
  }

  std::vector<int16_t> Play(const Tables& t, int first, int last, const Recording* r = nullptr) {
    std::vector<int16_t> out;
    auto how = renderer.Play(r ? *r : tone, t.bytes, first, last, [&](const int16_t* f, size_t n) {
      out.insert(out.end(), f, f + n);
      return true;
    });
    EXPECT_EQ(how, mireldon::Rendered::Whole);
    EXPECT_EQ(out.size(), mireldon::Renderer::Length(r ? *r : tone, t.bytes, first, last));
    return out;
  }
  // The tone's frames from position a to position b.
  std::vector<int16_t> Stretch(int a, int b) const {
    return {tone.samples.begin() + a * 80, tone.samples.begin() + b * 80};
  }
  static std::vector<int16_t> Part(const std::vector<int16_t>& v, size_t from, size_t n) {
    return {v.begin() + long(from), v.begin() + long(std::min(v.size(), from + n))};
  }

  Recording tone;
  mireldon::Renderer renderer;
};

TEST_F(Render, PlaysTheStretchOfEachBlockOfTheRangeInOrder) {
  Tables t;
  t.Block(1, 0, 10).Block(2, 50, 60).Block(3, 20, 25).Block(4, 90, 100);
  auto out = Play(t, 1, 3);
  std::vector<int16_t> want = Stretch(0, 10);
  for (auto part : {Stretch(50, 60), Stretch(20, 25)}) want.insert(want.end(), part.begin(), part.end());
  EXPECT_EQ(out, want);
  EXPECT_EQ(Play(t, 2, 2), Stretch(50, 60));
}

TEST_F(Render, RepeatCountPlaysTheStretchThatManyTimes) {
  for (uint8_t speed : {140, 70}) {
    for (uint8_t count : {0, 1, 2, 5}) {
      SCOPED_TRACE(testing::Message() << "speed " << int(speed) << " count " << int(count));
      Tables once, t;
      once.Block(1, 10, 20, speed);
      t.Block(1, 10, 20, speed, count);
      auto single = Play(once, 1, 1);
      auto out = Play(t, 1, 1);
      ASSERT_EQ(out.size(), count * single.size());
      for (int k = 0; k < count; ++k) EXPECT_EQ(Part(out, k * single.size(), single.size()), single);
    }
  }
}

TEST_F(Render, PauseDigitAddsTenthsOfASecondOfSilenceAfterTheBlock) {
  for (int rate : {8000, 11025, 22050}) {
    for (uint8_t pause : {1, 3, 9}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, pause " << int(pause));
      Recording r{rate, synth::Tone(size_t(rate), rate, 400, 16000)};
      Tables t;
      t.Block(1, 0, 10, 140, 2, 0, pause).Block(2, 10, 20);
      auto out = Play(t, 1, 2, &r);
      size_t block = mireldon::FrameAt(10, rate, r.samples.size());
      size_t second = mireldon::FrameAt(20, rate, r.samples.size()) - block;
      size_t silence = (size_t(pause) * size_t(rate) + 5) / 10;
      ASSERT_EQ(out.size(), 2 * block + silence + second);
      EXPECT_EQ(Part(out, 2 * block, silence), std::vector<int16_t>(silence, 0));
      EXPECT_EQ(out[2 * block + silence + 1], r.samples[block + 1]);
    }
  }
}

TEST_F(Render, SpeedByteResamplesTheStretchToItsLengthAndPitch) {
  struct Case {
    uint8_t mode, speed;
    double factor;
  } cases[] = {
      {1, 140, 1.0},          {1, 70, 0.5},       {1, 210, 1.5},  {1, 255, 255 / 140.0},
      {1, 100, 100 / 140.0},  {0, 241, 1.0},      {0, 225, 0.5},  {0, 255, std::exp2(14 / 16.0)},
      {0, 140, 1 / 16.0},     {2, 140, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " speed " << int(c.speed));
    Tables t;
    t.Mode(c.mode).Block(1, 20, 70, c.speed);
    auto out = Play(t, 1, 1);
    ASSERT_EQ(out.size(), size_t(std::llround(4000 / c.factor)));
    // Away from the ends, the tone is 400 Hz times the factor.
    size_t edge = out.size() / 8;
    EXPECT_NEAR(synth::Frequency(out.data() + edge, out.size() - 2 * edge, 8000), 400 * c.factor,
                4 * c.factor);
    EXPECT_NEAR(synth::Rms(out.data() + edge, out.size() - 2 * edge), 16000 / std::sqrt(2.0), 300);
  }
}

TEST_F(Render, EchoMakesEachRepetitionQuieterThanTheOneBefore) {
  for (uint8_t speed : {140, 100}) {
    SCOPED_TRACE(int(speed));
    Tables t;
    t.Block(1, 30, 40, speed, 3, 1);
    auto out = Play(t, 1, 1);
    size_t one = mireldon::SpeedLength(800, mireldon::SpeedFactor(speed, 1));
    ASSERT_EQ(out.size(), 3 * one);
    double first = synth::Rms(out.data(), one);
    EXPECT_NEAR(first, 16000 / std::sqrt(2.0), 300);
    for (int k = 1; k < 3; ++k)
      EXPECT_NEAR(synth::Rms(out.data() + k * one, one) / first, std::pow(0.5, k), 0.005) << k;
  }
}

TEST_F(Render, TheEntry4321PlaysNothingNotEvenItsPause) {
  Tables t;
  t.Nothing(1, 5).Block(2, 0, 30, 140, 2);
  auto out = Play(t, 1, 2);
  EXPECT_EQ(out.size(), 2 * 2400u);
  EXPECT_EQ(Part(out, 0, 2400), Stretch(0, 30));
}

TEST_F(Render, EmptyReversedAndOverlongStretches) {
  Tables t;
  t.Block(1, 40, 40, 140, 3, 0, 1)   // empty: only its pause
      .Block(2, 60, 50)              // reversed: nothing
      .Block(3, 95, 400);            // past the end: up to the end
  auto out = Play(t, 1, 3);
  ASSERT_EQ(out.size(), 800 + 400u);
  EXPECT_EQ(Part(out, 0, 800), std::vector<int16_t>(800, 0));
  EXPECT_EQ(Part(out, 800, 400), Stretch(95, 100));
}

TEST_F(Render, WorkersKeptStretchesAndStretchesResampledAgainSoundTheSame) {
  // Resampled by workers ahead of time, here with the stretch kept for its
  // repetitions, or here again for each repetition: the same sound.
  Tables t;
  t.Block(1, 0, 50, 210, 3, 1).Block(2, 50, 60, 70, 2).Block(3, 60, 70).Block(4, 70, 90, 100, 1, 0, 2);
  mireldon::Renderer workers(size_t(1) << 20, 2), alone(size_t(1) << 20, 0), forgetful(100, 2);
  std::vector<int16_t> out[3];
  mireldon::Renderer* renderers[3] = {&workers, &alone, &forgetful};
  for (int i = 0; i < 3; ++i)
    renderers[i]->Play(tone, t.bytes, 1, 4, [&](const int16_t* f, size_t n) {
      out[i].insert(out[i].end(), f, f + n);
      return true;
    });
  EXPECT_EQ(out[0].size(), size_t(3 * 2667 + 2 * 1600 + 800 + 2240 + 1600));
  EXPECT_EQ(out[1], out[0]);
  EXPECT_EQ(out[2], out[0]);
}

TEST_F(Render, ASinkThatRefusesStopsThePlay) {
  Tables t;
  for (int b = 1; b <= 64; ++b) t.Block(b, 0, 100, 70, 9);
  int calls = 0;
  auto how = renderer.Play(tone, t.bytes, 1, 64, [&](const int16_t*, size_t) {
    ++calls;
    return false;
  });
  EXPECT_EQ(how, mireldon::Rendered::Stopped);
  EXPECT_EQ(calls, 1);
}

// A resampler that cannot be made ends the play with its status and reason,
// whether the block is resampled here or by a worker: never silence.
TEST_F(Render, AResamplerThatCannotBeMadeFailsThePlay) {
  auto refuse = [](double, const char** error) -> soxr_t {
    *error = "refused";
    return nullptr;
  };
  for (unsigned workers : {0u, 2u}) {
    SCOPED_TRACE(workers);
    mireldon::Renderer broken(size_t(1) << 20, workers, refuse);
    Tables t;
    t.Block(1, 0, 10).Block(2, 10, 20, 70).Block(3, 20, 30);
    std::vector<int16_t> out;
    auto how = broken.Play(tone, t.bytes, 1, 3, [&](const int16_t* f, size_t n) {
      out.insert(out.end(), f, f + n);
      return true;
    });
    EXPECT_EQ(how, mireldon::Rendered::Failed);
    EXPECT_EQ(broken.Failure(), mireldon::status::ResamplerFailed);
    EXPECT_NE(broken.Error().find("refused"), std::string::npos) << broken.Error();
    EXPECT_EQ(out, Stretch(0, 10));  // what came before the block, and nothing after
  }
}

}  // namespace
