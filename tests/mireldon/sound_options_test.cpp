// The renderer with the two sound options: --keep-pitch changes a stretch's
// speed and not its pitch, every length the same; --snap-to-pauses moves the
// block boundaries into silences and still plays every frame once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "contract/protocol.h"
#include "mireldon/plan.h"
#include "mireldon/render.h"
#include "mireldon/snap.h"
#include "mireldon/tables.h"
#include "synth.h"

namespace {

using mireldon::Recording;
using mireldon::Renderer;
using synth::Tables;

using synth::kClockBytes;
using synth::kNormalBytes;

std::vector<int16_t> Play(Renderer& r, const Recording& rec, const Tables& t, int first = 1,
                          int last = 64) {
  std::vector<int16_t> out;
  EXPECT_EQ(r.Play(rec, t.bytes, first, last,
                   [&](const int16_t* f, size_t n) {
                     out.insert(out.end(), f, f + n);
                     return true;
                   }),
            mireldon::Rendered::Whole);
  EXPECT_EQ(out.size(), Renderer::Length(rec, t.bytes, first, last));
  return out;
}

// All 64 blocks of the editor's equal grid over a recording, as F9 with no
// effects but a pause on every block sends them.
Tables Grid(const Recording& rec, uint8_t pause, uint8_t mode = 1, uint8_t speed = 140) {
  Tables t;
  t.Mode(mode);
  uint64_t end = mireldon::EndPosition(rec.Frames(), rec.rate, rec.unit);
  for (int k = 1; k <= 64; ++k)
    t.Block(k, uint16_t((k - 1) * end / 64), uint16_t(k * end / 64), speed, 1, 0, pause);
  return t;
}

Recording Load(const std::string& path) {
  Recording r = synth::LoadHeld(path);
  EXPECT_GT(r.rate, 0) << path;
  return r;
}

TEST(KeepPitch, EverySpeedDigitKeepsTheToneAt200HzAndTheLengthOfTheSpeed) {
  Recording tone{8000, synth::Tone(8000, 8000, 200, 16000)};
  // With workers ahead, and alone (each repetition stretched again).
  for (unsigned workers : {Renderer::DefaultWorkers(), 0u}) {
    Renderer keep(size_t(1) << 20, workers), tape(size_t(1) << 20, workers);
    keep.KeepPitch(true);
    for (uint8_t mode : {0, 1})
      for (uint8_t byte : mode ? kClockBytes : kNormalBytes) {
        double factor = mireldon::SpeedFactor(byte, mode);
        SCOPED_TRACE(testing::Message() << "workers " << workers << " mode " << int(mode)
                                        << " byte " << int(byte));
        Tables t;
        t.Mode(mode).Block(1, 0, 100, byte, 2);
        auto kept = Play(keep, tone, t, 1, 1), taped = Play(tape, tone, t, 1, 1);
        size_t length = mireldon::SpeedLength(8000, factor);
        ASSERT_EQ(kept.size(), 2 * length);
        ASSERT_EQ(taped.size(), 2 * length);
        size_t edge = length / 10;
        EXPECT_NEAR(synth::Frequency(kept.data() + edge, length - 2 * edge, 8000), 200, 2);
        EXPECT_NEAR(synth::Frequency(taped.data() + edge, length - 2 * edge, 8000), 200 * factor,
                    2 * factor);
        // The repetition is the same stretch again, but for the fades
        // where it goes back.
        const long fade = 40;
        EXPECT_EQ(std::vector<int16_t>(kept.begin() + fade, kept.begin() + long(length) - fade),
                  std::vector<int16_t>(kept.begin() + long(length) + fade, kept.end() - fade));
      }
  }
}

TEST(KeepPitch, NaturalSpeedAndEveryLengthStayAsWithout) {
  Recording tone{8000, synth::Tone(8000, 8000, 200, 16000)};
  Tables t;
  t.Mode(0).Block(1, 0, 30, 241, 2, 0, 1).Block(2, 30, 55, 225, 3, 1, 2).Block(3, 55, 90, 251)
      .Nothing(4, 3).Block(5, 10, 20, 241, 1, 0, 1);
  Renderer keep, tape;
  keep.KeepPitch(true);
  auto kept = Play(keep, tone, t, 1, 5), taped = Play(tape, tone, t, 1, 5);
  ASSERT_EQ(kept.size(), taped.size());
  // Block 1 (natural speed, twice, then a pause) is the same frames either way.
  size_t first = 2 * 2400 + 800;
  EXPECT_EQ(std::vector<int16_t>(kept.begin(), kept.begin() + long(first)),
            std::vector<int16_t>(taped.begin(), taped.begin() + long(first)));
  EXPECT_NE(kept, taped);
}

TEST(KeepPitch, TheSampleAtNormalDigitOneIsHalfAsFastInItsOwnVoice) {
  Recording speech = Load(SPEECH_SAMPLE);
  ASSERT_FALSE(speech.Empty());
  Renderer keep;
  keep.KeepPitch(true);
  auto out = Play(keep, speech, Grid(speech, 0, 0, 225));
  EXPECT_EQ(out.size(), 2 * speech.samples.size());
  auto in = synth::ToFloat(speech.samples.data(), speech.samples.size());
  auto slow = synth::ToFloat(out.data(), out.size());
  double pitch = synth::MedianPitch(in.data(), in.size(), speech.rate);
  ASSERT_GT(pitch, 60);
  EXPECT_NEAR(synth::MedianPitch(slow.data(), slow.size(), speech.rate), pitch, pitch / 100);
}

// 64 blocks of 800 ms at 8000 Hz: tone bursts, and near each inner boundary
// of the grid a silence of 80 ms that no boundary touches, 113 ms after it or
// before it in turn. The silences hold the faintest noise, never 0, so that
// the only runs of zeros in a play are its pauses.
struct Bursts {
  Recording rec;
  std::vector<std::pair<size_t, size_t>> silences;

  Bursts() {
    constexpr size_t kBlock = 6400, kMs = 8;
    rec.rate = 8000;
    rec.samples.resize(64 * kBlock);
    for (size_t i = 0; i < rec.samples.size(); ++i) {
      double level = 6000 + 3000 * std::sin(2 * M_PI * double(i) / 2960);
      rec.samples[i] = int16_t(std::lrint(level * std::sin(2 * M_PI * 300 * double(i) / 8000 + 0.3)));
    }
    const int16_t faint[] = {1, -2, 2, -1, -1, 2};
    for (size_t k = 1; k < 64; ++k) {
      size_t from = k % 2 ? k * kBlock + 113 * kMs : k * kBlock - 193 * kMs, to = from + 80 * kMs;
      for (size_t i = from; i < to; ++i) rec.samples[i] = faint[i % 6];
      silences.push_back({from, to});
    }
  }
};

// Where a play of all 64 blocks with a pause after each cut the recording:
// each stretch between two pauses must be the recording going on where the
// last one ended (faded in and out where it meets a pause). Returns where
// each starts in the recording, and the recording's end.
std::vector<size_t> Cuts(const std::vector<int16_t>& out, const Recording& rec, const Tables& t,
                         size_t pause) {
  std::vector<size_t> cuts{0};
  size_t at = 0;
  for (const mireldon::Pass& p : mireldon::PlanPlay(rec, t.bytes, 1, 64, 0)) {
    EXPECT_EQ(p.from, cuts.back());
    EXPECT_EQ(p.pause, pause);
    std::vector<int16_t> piece(rec.samples.begin() + long(p.from), rec.samples.begin() + long(p.from + p.n));
    piece = synth::Faded(piece, p.from > 0, p.from + p.n < rec.samples.size(), rec.rate);
    std::vector<int16_t> heard(out.begin() + long(at), out.begin() + long(std::min(out.size(), at + p.n)));
    EXPECT_LE(synth::MaxDifference(heard, piece), 1u) << "the piece at " << at;
    at += p.n;
    EXPECT_TRUE(std::all_of(out.begin() + long(at), out.begin() + long(std::min(out.size(), at + pause)),
                            [](int16_t s) { return s == 0; }));
    at += pause;
    cuts.push_back(p.from + p.n);
  }
  EXPECT_EQ(at, out.size());
  EXPECT_EQ(cuts.back(), rec.samples.size());
  return cuts;
}

TEST(SnapToPauses, EveryPauseOfAPlayFollowsASilenceAndEveryFramePlaysOnce) {
  Bursts b;
  Renderer r;
  Tables t = Grid(b.rec, 1);
  // Without snapping, the cuts are the grid.
  auto grid = mireldon::BlockGrid(b.rec.samples.size(), b.rec.rate);
  EXPECT_EQ(Cuts(Play(r, b.rec, t), b.rec, t, 800), grid);

  b.rec.pauses = mireldon::FindPauses(b.rec.samples.data(), b.rec.samples.size(), b.rec.rate);
  auto snapped = Play(r, b.rec, t);
  auto cuts = Cuts(snapped, b.rec, t, 800);
  ASSERT_EQ(cuts.size(), 65u);
  EXPECT_EQ(snapped.size(), b.rec.samples.size() + 64 * 800);
  for (size_t k = 1; k < 64; ++k) {
    EXPECT_GE(cuts[k], b.silences[k - 1].first) << k;
    EXPECT_LT(cuts[k], b.silences[k - 1].second) << k;
  }
}

TEST(SnapToPauses, ARepeatGroupIsHeardWholeBetweenItsMovedBoundaries) {
  Bursts b;
  b.rec.pauses = mireldon::FindPauses(b.rec.samples.data(), b.rec.samples.size(), b.rec.rate);
  const auto& at = b.rec.pauses.Snapped();
  ASSERT_NE(at, b.rec.pauses.Grid());
  // Blocks 3..5 repeated 3 times, as the editor writes it: 3 and 4 once on
  // their own, then 5's entry spans the group with the count less one.
  Tables t = Grid(b.rec, 0);
  t.Block(5, 2 * 80, 5 * 80, 140, 2);
  Renderer r;
  auto out = Play(r, b.rec, t, 3, 5);
  std::vector<int16_t> group(b.rec.samples.begin() + long(at[2]), b.rec.samples.begin() + long(at[5]));
  ASSERT_EQ(out.size(), 3 * group.size());
  // Each round leaves the recording at both ends: faded in and out.
  group = synth::Faded(group, true, true, b.rec.rate);
  for (int k = 0; k < 3; ++k)
    EXPECT_LE(synth::MaxDifference(std::vector<int16_t>(out.begin() + long(k * group.size()),
                                                        out.begin() + long((k + 1) * group.size())),
                                   group),
              1u)
        << k;
}

TEST(SnapToPauses, TheSamplesPlayIsAsLongAsWithout) {
  // As the player holds it: the headerless file's own bytes.
  Recording speech;
  ASSERT_EQ(mireldon::DecodeRecording(SPEECH_SAMPLE, speech), mireldon::status::Done);
  Recording snapping = speech;
  snapping.pauses = mireldon::FindPauses(speech);
  ASSERT_EQ(snapping.pauses.Snapped(),
            mireldon::FindPauses(synth::FramesOf(speech).data(), size_t(speech.Frames()), speech.rate).Snapped());
  ASSERT_NE(snapping.pauses.Snapped(), snapping.pauses.Grid());  // some boundary moved
  Renderer r;
  for (uint8_t pause : {0, 1, 4}) {
    Tables t = Grid(speech, pause);
    auto with = Play(r, snapping, t), without = Play(r, speech, t);
    EXPECT_EQ(with.size(), without.size()) << int(pause);
    EXPECT_EQ(with.size(), speech.Frames() + 64 * mireldon::PauseFrames(pause, 8000));
  }
}

}  // namespace

namespace {

TEST(SoundOptions, ARecordingReadFromItsFileSoundsAsOneHeldWhole) {
  Bursts b;
  synth::TempDir dir;
  synth::WriteSound(dir / "B.WAV", b.rec.samples, b.rec.rate);
  Recording held = Load(dir / "B.WAV"), streamed;
  ASSERT_EQ(mireldon::DecodeRecording(dir / "B.WAV", streamed, 1000), mireldon::status::Done);
  ASSERT_TRUE(streamed.Streamed());
  held.pauses = mireldon::FindPauses(held);
  streamed.pauses = mireldon::FindPauses(streamed);
  EXPECT_EQ(streamed.pauses.Snapped(), held.pauses.Snapped());
  EXPECT_NE(held.pauses.Snapped(), held.pauses.Grid());
  Tables t = Grid(held, 1, 0, 229);  // Normal digit 2 on every block
  Renderer r;
  r.KeepPitch(true);
  EXPECT_EQ(Play(r, streamed, t), Play(r, held, t));
}

}  // namespace

namespace {

// 300 ms bursts of a 220 Hz tone with 200 ms of silence between, at 16 kHz.
Recording BurstsAndGaps(size_t bursts) {
  constexpr int kRate = 16000;
  Recording r;
  r.rate = kRate;
  for (size_t k = 0; k < bursts; ++k) {
    auto burst = synth::Tone(kRate * 3 / 10, kRate, 220, 10000);
    r.samples.insert(r.samples.end(), burst.begin(), burst.end());
    r.samples.insert(r.samples.end(), kRate / 5, 0);
  }
  mireldon::MeasureEnvelope(r);
  return r;
}

// The lengths of the sounding runs and the silent runs of a play, in frames
// (5 ms frames, sounding where louder than 1000).
void Runs(const std::vector<int16_t>& out, std::vector<size_t>& loud, std::vector<size_t>& quiet) {
  const size_t step = 80;
  bool on = false;
  size_t run = 0;
  for (size_t at = 0; at + step <= out.size(); at += step) {
    bool now = synth::Rms(out.data() + at, step) > 1000;
    if (now != on && run) (on ? loud : quiet).push_back(run), run = 0;
    on = now;
    run += step;
  }
  if (run) (on ? loud : quiet).push_back(run);
}

}  // namespace

TEST(SlowPauses, TheGapsTakeTheAddedTimeBeforeTheWordsSlow) {
  Recording r = BurstsAndGaps(6);
  // At 0.71 the gaps take all the added time; at 0.5 they can take only
  // twice their length, and the bursts the rest.
  struct Case {
    uint8_t speed;
    double burstStretch, gapStretch;
  } cases[] = {{kNormalBytes[2], 1.0, 1 + (3000 / 0.7071 - 3000) / 1200}, {kNormalBytes[0], 1 + 600.0 / 1800, 3.0}};
  for (const Case& c : cases)
    for (bool keepPitch : {false, true}) {
      SCOPED_TRACE(testing::Message() << "speed byte " << int(c.speed) << (keepPitch ? ", keeping the pitch" : ", by tape"));
      Tables t;
      t.Mode(0);
      const uint16_t end = uint16_t(mireldon::EndPosition(r.Frames(), r.rate));
      t.Block(1, 0, end, c.speed);
      Renderer slow, plain;
      slow.SlowPauses(true);
      slow.KeepPitch(keepPitch);
      plain.KeepPitch(keepPitch);
      auto out = Play(slow, r, t, 1, 1), before = Play(plain, r, t, 1, 1);
      ASSERT_EQ(out.size(), before.size());
      std::vector<size_t> loud, quiet, inLoud, inQuiet;
      Runs(out, loud, quiet);
      Runs(r.samples, inLoud, inQuiet);
      ASSERT_EQ(loud.size(), 6u);
      ASSERT_EQ(quiet.size(), inQuiet.size());
      const double added = double(out.size()) - double(r.samples.size());
      double addedToGaps = 0;
      for (size_t k = 0; k < quiet.size(); ++k) addedToGaps += double(quiet[k]) - double(inQuiet[k]);
      EXPECT_GE(addedToGaps, 0.5 * added);
      // Runs are measured in 5 ms steps: a step either way; and a slowed
      // burst kept at its pitch may end up to 25 ms early or late (where
      // the stretcher placed its last sequence).
      const double slack = 80 + (keepPitch && c.burstStretch > 1 ? 400 : 0);
      for (size_t k = 0; k < loud.size(); ++k)
        EXPECT_NEAR(double(loud[k]), c.burstStretch * double(inLoud[k]), 0.05 * double(inLoud[k]) + slack) << k;
      for (size_t k = 0; k + 1 < quiet.size(); ++k)
        EXPECT_NEAR(double(quiet[k]), c.gapStretch * double(inQuiet[k]), 0.05 * double(inQuiet[k]) + slack) << k;
    }
}

TEST(SlowPauses, AStretchWithoutPausesSoundsAsWithout) {
  Recording tone{16000, synth::Tone(16000 * 2, 16000, 220, 10000)};
  mireldon::MeasureEnvelope(tone);
  Tables t;
  t.Mode(0).Block(1, 10, 190, kNormalBytes[0]).Block(2, 0, 100, kNormalBytes[6]);
  Renderer slow, plain;
  slow.SlowPauses(true);
  EXPECT_EQ(Play(slow, tone, t, 1, 2), Play(plain, tone, t, 1, 2));
}

TEST(TurnPauses, EachPauseGrowsByTheSoundSinceThePauseBeforeAndNothingElseChanges) {
  Recording tone{8000, synth::Tone(8000, 8000, 200, 16000)};
  Tables t;
  // 2 x 2400 frames, pause 800; 2000 without a pause; 2800, pause 1600; no sound, pause 2400.
  t.Mode(0).Block(1, 0, 30, 241, 2, 0, 1).Block(2, 30, 55, 241).Block(3, 55, 90, 241, 1, 0, 2).Nothing(4, 3);
  Renderer plain, turns;
  turns.TurnPauses(true);
  const std::vector<int16_t> before = Play(plain, tone, t, 1, 4);
  std::vector<int16_t> after;
  ASSERT_EQ(turns.Play(tone, t.bytes, 1, 4,
                       [&](const int16_t* f, size_t n) {
                         after.insert(after.end(), f, f + n);
                         return true;
                       }),
            mireldon::Rendered::Whole);
  EXPECT_EQ(after.size(), Renderer::Length(tone, t.bytes, 1, 4, true));
  // The turns: 4800 more after block 1, 2000 + 2800 after block 3, none after 4.
  std::vector<int16_t> expected = before;
  expected.insert(expected.begin() + 4800 + 800 + 2000 + 2800 + 1600, 4800, int16_t(0));
  expected.insert(expected.begin() + 4800 + 800, 4800, int16_t(0));
  ASSERT_EQ(after.size(), expected.size());
  EXPECT_EQ(after, expected);
}
