// The renderer on a one-second 400 Hz tone at 8000 Hz: 100 positions of 80
// frames. Lengths, copies and levels show each effect of the tables.
#include <gtest/gtest.h>
#include <unistd.h>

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
  // The same as a play hears them: faded where the play leaves the recording.
  std::vector<int16_t> Heard(int a, int b, bool in, bool out) const {
    return synth::Faded(Stretch(a, b), in, out, 8000);
  }
  static std::vector<int16_t> Join(std::initializer_list<std::vector<int16_t>> parts) {
    std::vector<int16_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }

  Recording tone;
  mireldon::Renderer renderer;
};

TEST_F(Render, PlaysTheStretchOfEachBlockOfTheRangeInOrder) {
  Tables t;
  t.Block(1, 0, 10).Block(2, 50, 60).Block(3, 20, 25).Block(4, 90, 100);
  // Each jump leaves the recording: faded out before it and in after it.
  auto out = Play(t, 1, 3);
  EXPECT_LE(synth::MaxDifference(
                out, Join({Heard(0, 10, false, true), Heard(50, 60, true, true), Heard(20, 25, true, true)})),
            1u);
  EXPECT_LE(synth::MaxDifference(Play(t, 2, 2), Heard(50, 60, true, true)), 1u);
}

// Long enough that the chunks have grown and whole pieces go on uncopied:
// still the recording's own frames, with the pause between in its place.
TEST_F(Render, LongStretchesAtNaturalSpeedAreTheRecordingsOwnFrames) {
  Recording minute(8000, synth::Tone(60 * 8000, 8000, 300, 12000));
  Tables t;
  t.Block(1, 0, 6000, 140, 2, 0, 1).Block(2, 1000, 4000);
  const std::vector<int16_t>& all = minute.samples;
  std::vector<int16_t> want = Join({synth::Faded(all, false, true, 8000), synth::Faded(all, true, false, 8000),
                                    std::vector<int16_t>(800, 0),
                                    synth::Faded({all.begin() + 80000, all.begin() + 320000}, true, true, 8000)});
  EXPECT_LE(synth::MaxDifference(Play(t, 1, 2, &minute), want), 1u);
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
      const size_t fade = size_t(rate) / 200;
      EXPECT_EQ(out[2 * block + silence + fade + 1], r.samples[block + fade + 1]);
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
    const size_t fade = 40;  // each repetition goes back: faded in and out
    double first = synth::Rms(out.data() + fade, one - 2 * fade);
    EXPECT_NEAR(first, 16000 / std::sqrt(2.0), 300);
    for (int k = 1; k < 3; ++k)
      EXPECT_NEAR(synth::Rms(out.data() + k * one + fade, one - 2 * fade) / first, std::pow(0.5, k), 0.005) << k;
  }
}

TEST_F(Render, TheEntry4321PlaysNothingNotEvenItsPause) {
  Tables t;
  t.Nothing(1, 5).Block(2, 0, 30, 140, 2);
  auto out = Play(t, 1, 2);
  EXPECT_EQ(out.size(), 2 * 2400u);
  EXPECT_LE(synth::MaxDifference(Part(out, 0, 2400), Heard(0, 30, false, true)), 1u);
}

TEST_F(Render, EmptyReversedAndOverlongStretches) {
  Tables t;
  t.Block(1, 40, 40, 140, 3, 0, 1)   // empty: only its pause
      .Block(2, 60, 50)              // reversed: nothing
      .Block(3, 95, 400);            // past the end: up to the end
  auto out = Play(t, 1, 3);
  ASSERT_EQ(out.size(), 800 + 400u);
  EXPECT_EQ(Part(out, 0, 800), std::vector<int16_t>(800, 0));
  EXPECT_LE(synth::MaxDifference(Part(out, 800, 400), Heard(95, 100, true, false)), 1u);
}

TEST_F(Render, WorkersKeptStretchesAndStretchesResampledAgainSoundTheSame) {
  // Resampled by workers ahead of time, here with the stretch kept for its
  // repetitions, or here again for each repetition: the same sound.
  Tables t;
  t.Block(1, 0, 50, 210, 3, 1).Block(2, 50, 60, 70, 2).Block(3, 60, 70).Block(4, 70, 90, 100, 1, 0, 2);
  // Here too with a budget so tight that the workers wait for every piece.
  mireldon::Renderer workers(size_t(1) << 20, 2), alone(size_t(1) << 20, 0), forgetful(100, 2),
      tight(size_t(1) << 20, 3, nullptr, 3000);
  std::vector<int16_t> out[4];
  mireldon::Renderer* renderers[4] = {&workers, &alone, &forgetful, &tight};
  for (int i = 0; i < 4; ++i)
    renderers[i]->Play(tone, t.bytes, 1, 4, [&](const int16_t* f, size_t n) {
      out[i].insert(out[i].end(), f, f + n);
      return true;
    });
  EXPECT_EQ(out[0].size(), size_t(3 * 2667 + 2 * 1600 + 800 + 2240 + 1600));
  EXPECT_EQ(out[1], out[0]);
  EXPECT_EQ(out[2], out[0]);
  EXPECT_EQ(out[3], out[0]);
}

// A minute of the dense list, with kept and repeated stretches, echoes,
// groups and pauses: however many threads render it, and however little
// may wait, the same frames in the same order.
TEST_F(Render, ADenseListSoundsTheSameHoweverManyThreadsRenderIt) {
  Recording minute(8000, synth::Tone(60 * 8000, 8000, 300, 12000));
  const Tables t = synth::Dense(6000);
  mireldon::Renderer alone(size_t(1) << 20, 0), three(size_t(1) << 20, 3),
      tight(size_t(1) << 20, 3, nullptr, 5000), forgetful(100, 2);
  std::vector<int16_t> want;
  for (mireldon::Renderer* r : {&alone, &three, &tight, &forgetful}) {
    std::vector<int16_t> out;
    for (int first : {1, 6}) {
      EXPECT_EQ(r->Play(minute, t.bytes, first, 64, [&](const int16_t* f, size_t n) {
        out.insert(out.end(), f, f + n);
        return true;
      }), mireldon::Rendered::Whole);
    }
    if (want.empty()) {
      want = out;
      EXPECT_EQ(want.size(), mireldon::Renderer::Length(minute, t.bytes, 1, 64) +
                                 mireldon::Renderer::Length(minute, t.bytes, 6, 64));
    } else {
      EXPECT_TRUE(out == want);
    }
  }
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
    // What came before the block, its end faded out, and nothing after.
    ASSERT_EQ(out.size(), 800u);
    EXPECT_EQ(Part(out, 0, 760), Part(Stretch(0, 10), 0, 760));
    EXPECT_LT(std::abs(out.back()), 100);
  }
}

// A repeat group F..L of count c comes as the builder writes it: blocks
// F..L-1 with their own stretch once, block L spanning F..L with c - 1. The
// player completes the first round with block L's own part, so the group is
// heard c times whole; its pause follows once, after the last round.
TEST_F(Render, RepeatGroupsAreHeardAsOftenAsTheirCount) {
  for (int size : {1, 2, 4}) {
    for (int c = 2; c <= 9; ++c) {
      SCOPED_TRACE(testing::Message() << size << " blocks, count " << c);
      const int F = 2, L = F + size - 1;
      Tables t;
      t.Block(1, 0, 10);
      if (size == 1) {
        t.Block(F, 10, 20, 140, uint8_t(c), 0, 1);
      } else {
        for (int k = F; k < L; ++k) t.Block(k, uint16_t(10 * (k - 1)), uint16_t(10 * k));
        t.Block(L, uint16_t(10 * (F - 1)), uint16_t(10 * L), 140, uint8_t(c - 1), 0, 1);
      }
      t.Block(L + 1, 90, 100);
      auto out = Play(t, 1, L + 1);
      // The first round follows block 1; each round after it goes back.
      std::vector<int16_t> want = Join({Stretch(0, 10), Heard(10 * (F - 1), 10 * L, false, true)});
      for (int k = 1; k < c; ++k) want = Join({want, Heard(10 * (F - 1), 10 * L, true, true)});
      want = Join({want, std::vector<int16_t>(800, 0), Heard(90, 100, true, false)});
      ASSERT_EQ(out.size(), want.size());
      EXPECT_LE(synth::MaxDifference(out, want), 1u);
    }
  }
}

// Resampled, the completing part is block L's stretch at block L's speed;
// echo groups, whose earlier blocks are the entry 4, 3, 2, 1, are unchanged.
TEST_F(Render, AGroupRoundIsCompletedAtItsSpeedAndEchoGroupsAreUnchanged) {
  Tables group, last, echo;
  group.Block(1, 0, 20, 70).Block(2, 0, 40, 70, 1);
  last.Block(1, 20, 40, 70);
  auto out = Play(group, 1, 2);
  auto a = Play(Tables().Block(1, 0, 20, 70), 1, 1), b = Play(last, 1, 1),
       ab = Play(Tables().Block(1, 0, 40, 70), 1, 1);
  // The first round is block 1 joined to the rest of block 2, the second
  // the whole group again, faded in where it goes back.
  ASSERT_EQ(out.size(), a.size() + b.size() + ab.size());
  EXPECT_LE(synth::MaxDifference(Part(out, 0, a.size() - 40), Part(a, 0, a.size() - 40)), 1u);
  EXPECT_EQ(Part(out, a.size() + b.size() + 40, ab.size()), Part(ab, 40, ab.size()));

  echo.Block(1, 0, 10).Nothing(2).Block(3, 10, 30, 140, 3, 1);
  auto heard = Play(echo, 1, 3);
  ASSERT_EQ(heard.size(), 800u + 3 * 1600u);
  EXPECT_EQ(Part(heard, 800, 1560), Part(Stretch(10, 30), 0, 1560));
}

// With a position unit of several hundredths, a position stands for that
// many: the tables of a long recording address it whole.
TEST_F(Render, PositionsFollowTheRecordingsUnit) {
  Recording r{8000, tone.samples};
  r.unit = 3;
  Tables t;
  t.Block(1, 2, 4).Block(2, 30, 40, 140, 2);
  auto out = Play(t, 1, 2, &r);
  EXPECT_LE(synth::MaxDifference(Part(out, 0, 480), Heard(6, 12, true, true)), 1u);
  EXPECT_EQ(out.size(), 480u + 2 * 800u);  // block 2 ends at the recording's end
  EXPECT_LE(synth::MaxDifference(Part(out, 480, 800), Heard(90, 100, true, true)), 1u);
  EXPECT_LE(synth::MaxDifference(Part(out, 1280, 800), Heard(90, 100, true, false)), 1u);
}

// A recording read from its file plays exactly as the same one held.
TEST_F(Render, AStreamedRecordingPlaysAsTheHeldOne) {
  synth::TempDir dir;
  synth::WriteSound(dir / "tone.wav", tone.samples, 8000);
  Recording streamed;
  ASSERT_EQ(mireldon::DecodeRecording(dir / "tone.wav", streamed, 1000), mireldon::status::Done);
  ASSERT_TRUE(streamed.Streamed());
  Tables t;
  t.Block(1, 0, 30, 210, 2, 1).Block(2, 30, 60, 70, 3).Block(3, 60, 100, 140, 2, 0, 1);
  for (unsigned workers : {0u, 2u}) {
    SCOPED_TRACE(workers);
    mireldon::Renderer r(size_t(1) << 20, workers);
    std::vector<int16_t> held, read;
    r.Play(tone, t.bytes, 1, 3, [&](const int16_t* f, size_t n) {
      held.insert(held.end(), f, f + n);
      return true;
    });
    r.Play(streamed, t.bytes, 1, 3, [&](const int16_t* f, size_t n) {
      read.insert(read.end(), f, f + n);
      return true;
    });
    EXPECT_EQ(read, held);
  }
}

// A streamed recording whose file is cut short under the player ends the
// play with "not readable" rather than playing the missing part as silence.
TEST_F(Render, AStreamedFileCutShortFailsThePlay) {
  synth::TempDir dir;
  synth::WriteSound(dir / "tone.wav", tone.samples, 8000);
  Recording streamed;
  ASSERT_EQ(mireldon::DecodeRecording(dir / "tone.wav", streamed, 1000), mireldon::status::Done);
  ASSERT_EQ(truncate((dir / "tone.wav").c_str(), 44 + 2 * 4000), 0);
  for (uint8_t speed : {140, 70}) {
    SCOPED_TRACE(int(speed));
    Tables t;
    t.Block(1, 0, 100, speed);
    mireldon::Renderer r(size_t(1) << 20, 0);
    size_t heard = 0;
    auto how = r.Play(streamed, t.bytes, 1, 1, [&](const int16_t*, size_t n) {
      heard += n;
      return true;
    });
    EXPECT_EQ(how, mireldon::Rendered::Failed);
    EXPECT_EQ(r.Failure(), mireldon::status::NotReadable);
    // Ended at the piece that could not be read, not after a pass of
    // silence; and said where.
    EXPECT_LT(heard, 4000u);
    EXPECT_NE(r.Error().find("cannot be read between 0.00 s and"), std::string::npos) << r.Error();
  }
}

}  // namespace
