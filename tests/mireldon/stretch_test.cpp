// Time stretching at the stretch's own pitch: a 200 Hz tone at every speed
// digit of both modes keeps its pitch and takes round(frames / factor).
#include <gtest/gtest.h>

#include <cmath>

#include "mireldon/stretch.h"
#include "mireldon/tables.h"
#include "synth.h"

namespace {

using mireldon::PitchKeeper;
using mireldon::SpeedFactor;
using mireldon::SpeedLength;

using synth::kClockBytes;
using synth::kNormalBytes;

std::vector<int16_t> ToInt16(const std::vector<float>& f) {
  std::vector<int16_t> s(f.size());
  for (size_t i = 0; i < f.size(); ++i) s[i] = int16_t(std::lrint(std::clamp(f[i], -1.0f, 1.0f) * 32767));
  return s;
}

TEST(Stretch, EverySpeedDigitKeepsThePitchAndTakesTheSpeedsLength) {
  for (int rate : {8000, 22050}) {
    auto tone = synth::Tone(size_t(rate), rate, 200, 16000);
    for (uint8_t mode : {0, 1}) {
      for (uint8_t byte : mode ? kClockBytes : kNormalBytes) {
        double factor = SpeedFactor(byte, mode);
        SCOPED_TRACE(testing::Message() << "rate " << rate << " mode " << int(mode) << " byte "
                                        << int(byte) << " factor " << factor);
        auto out = ToInt16(mireldon::KeepPitch(tone.data(), tone.size(), rate, factor));
        ASSERT_EQ(out.size(), SpeedLength(tone.size(), factor));
        size_t edge = out.size() / 10;
        EXPECT_NEAR(synth::Frequency(out.data() + edge, out.size() - 2 * edge, rate), 200, 2);
        // Not silence, nor a level that changes: the tone goes on at its level.
        EXPECT_NEAR(synth::Rms(out.data() + edge, out.size() - 2 * edge), 16000 / std::sqrt(2.0),
                    1600);
      }
    }
  }
}

TEST(Stretch, ALowVoiceKeepsItsPitchFrameByFrame) {
  for (int rate : {8000, 16000}) {
    std::vector<float> in = synth::LowVoice(rate, size_t(2 * rate));
    size_t len = size_t(rate / 25), hop = size_t(rate / 100);
    auto pitch = [&](const std::vector<float>& x, long at) {
      return at >= 0 && size_t(at) + len <= x.size() ? synth::FramePitch(x.data() + at, len, rate) : 0;
    };
    for (double factor : {0.5, 0.71, 1.41, 1.83}) {
      std::vector<float> out;
      PitchKeeper().Stretch(in.data(), in.size(), rate, factor, [&](const float* f, size_t k) {
        out.insert(out.end(), f, f + k);
        return true;
      });
      // Each 40 ms of the output against the input within 30 ms of the
      // matching time: the voice glides, and pieces come a little early or late.
      size_t voiced = 0, held = 0;
      for (size_t t = size_t(rate / 10); t + len + size_t(rate / 10) < out.size(); t += hop) {
        long at = long(std::llround(double(t + len / 2) * factor)) - long(len / 2);
        if (pitch(in, at) <= 0) continue;
        ++voiced;
        double p = pitch(out, long(t));
        bool near = false;
        for (long k = -3; k <= 3 && !near; ++k) {
          double q = pitch(in, at + k * long(hop));
          near = p > 0 && q > 0 && std::fabs(p / q - 1) <= 0.01;
        }
        held += near;
      }
      SCOPED_TRACE(testing::Message() << "rate " << rate << " factor " << factor);
      ASSERT_GT(voiced, 50u);
      // Broken up (pieces of 25 ms, a seek window of 12 ms), it holds under
      // two thirds of its frames.
      EXPECT_GE(double(held) / double(voiced), 0.7);
    }
  }
}

TEST(Stretch, NaturalSpeedIsTheStretchItself) {
  auto tone = synth::Tone(3000, 8000, 200, 16000);
  auto out = mireldon::KeepPitch(tone.data(), tone.size(), 8000, 1);
  ASSERT_EQ(out.size(), tone.size());
  for (size_t i = 0; i < tone.size(); ++i) ASSERT_EQ(out[i], tone[i] / 32768.0f) << i;
}

TEST(Stretch, ShortStretchesAndExtremeFactorsStillTakeTheirExactLength) {
  auto tone = synth::Tone(5000, 8000, 200, 16000);
  PitchKeeper keeper;  // one stretcher for all: nothing of a stretch stays for the next
  for (double factor : {1 / 16.0, 0.5, 0.71, 1.41, 1.83, 4.0})
    for (size_t n : {size_t(1), size_t(7), size_t(80), size_t(1500), size_t(5000)}) {
      SCOPED_TRACE(testing::Message() << "factor " << factor << " frames " << n);
      size_t got = 0;
      keeper.Stretch(tone.data(), n, 8000, factor, [&](const float*, size_t k) {
        got += k;
        return true;
      });
      EXPECT_EQ(got, SpeedLength(n, factor));
    }
}

TEST(Stretch, FloatAndSixteenBitInputSoundTheSame) {
  auto tone = synth::Tone(4000, 8000, 200, 16000);
  std::vector<float> f(tone.begin(), tone.end());
  for (float& x : f) x /= 32768;
  PitchKeeper keeper;
  std::vector<float> a, b;
  keeper.Stretch(tone.data(), tone.size(), 8000, 0.71, [&](const float* p, size_t k) {
    a.insert(a.end(), p, p + k);
    return true;
  });
  keeper.Stretch(f.data(), f.size(), 8000, 0.71, [&](const float* p, size_t k) {
    b.insert(b.end(), p, p + k);
    return true;
  });
  EXPECT_EQ(a, b);
}

TEST(Stretch, APutThatRefusesStopsTheStretch) {
  auto tone = synth::Tone(40000, 8000, 200, 16000);
  PitchKeeper keeper;
  for (double factor : {1.0, 0.5}) {
    size_t calls = 0;
    EXPECT_FALSE(keeper.Stretch(tone.data(), tone.size(), 8000, factor, [&](const float*, size_t) {
      ++calls;
      return false;
    }));
    EXPECT_EQ(calls, 1u);
  }
}

}  // namespace
