// Where the passes of a play meet. A steady tone whose blocks hold no whole
// number of periods shows every fault of a join: a resampler started from
// silence clicks, a stretcher flushed into silence drops out, a pause that
// cuts the sound steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "mireldon/plan.h"
#include "mireldon/render.h"
#include "mireldon/tables.h"
#include "synth.h"

namespace {

using mireldon::Join;
using mireldon::Pass;
using mireldon::Recording;
using mireldon::Renderer;
using synth::Tables;

constexpr int kRate = 16000;
constexpr double kHz = 197, kAmplitude = 8000;
constexpr uint8_t kHalf = synth::kNormalBytes[0], kSlow = synth::kNormalBytes[2],
                  kNatural = synth::kNormalBytes[4], kFast = synth::kNormalBytes[6];

constexpr size_t kEdge = kRate / 200;  // the recording's own fade in and out

// 6.4 s: 64 blocks of 0.1 s (10 positions, 1600 frames, 19.7 periods),
// which begins and ends as a recording does, not with a kink from silence.
const Recording& Tone() {
  static const Recording tone = [] {
    Recording r{kRate, synth::Tone(64 * 1600, kRate, kHz, kAmplitude)};
    for (size_t i = 0; i < kEdge; ++i) {
      double g = 0.5 - 0.5 * std::cos(M_PI * (double(i) + 0.5) / kEdge);
      r.samples[i] = int16_t(std::lrint(r.samples[i] * g));
      r.samples[r.samples.size() - 1 - i] = int16_t(std::lrint(r.samples[r.samples.size() - 1 - i] * g));
    }
    return r;
  }();
  return tone;
}

struct Case {
  const char* name;
  int first, last;
  void (*fill)(Tables&, uint8_t speed);
};

// Block k at its own place on the grid.
void Own(Tables& t, int k, uint8_t speed, uint8_t count = 1, uint8_t echo = 0, uint8_t pause = 0) {
  t.Block(k, uint16_t((k - 1) * 10), uint16_t(k * 10), speed, count, echo, pause);
}

const Case kCases[] = {
    {"blocks at one speed", 1, 12,
     [](Tables& t, uint8_t s) {
       for (int k = 1; k <= 12; ++k) Own(t, k, s);
     }},
    {"a change of speed at every boundary", 1, 12,
     [](Tables& t, uint8_t s) {
       const uint8_t speeds[] = {s, kNatural, kFast, s, kSlow, kNatural};
       for (int k = 1; k <= 12; ++k) Own(t, k, speeds[k % 6]);
     }},
    {"a repeat group going back", 1, 8,
     [](Tables& t, uint8_t s) {
       for (int k = 1; k <= 8; ++k) Own(t, k, s);
       t.Block(4, 20, 40, s, 2);  // blocks 3 and 4 heard three times
     }},
    {"an echo group", 1, 8,
     [](Tables& t, uint8_t s) {
       for (int k = 1; k <= 8; ++k) Own(t, k, s);
       t.Nothing(4).Block(5, 30, 50, s, 3, 1);
     }},
    {"pauses", 1, 8,
     [](Tables& t, uint8_t s) {
       for (int k = 1; k <= 8; ++k) Own(t, k, s, 1, 0, k % 3 == 0 ? 4 : 0);
     }},
    {"a play that starts and ends inside the recording", 20, 31,
     [](Tables& t, uint8_t s) {
       for (int k = 20; k <= 31; ++k) Own(t, k, s);
     }},
};

struct Heard {
  std::vector<int16_t> frames;
  std::vector<bool> exempt;  // inside a pause or a fade, or the recording's own edges
  std::vector<float> gain;   // the lowest gain of the passes heard at each frame
  double topHz = 0;          // the highest frequency played
};

Heard Play(const Case& c, uint8_t speed, bool keepPitch) {
  Tables t;
  t.Mode(0);
  c.fill(t, speed);
  const Recording& tone = Tone();
  Renderer renderer;
  renderer.KeepPitch(keepPitch);
  Heard h;
  EXPECT_EQ(renderer.Play(tone, t.bytes, c.first, c.last,
                          [&](const int16_t* f, size_t n) {
                            h.frames.insert(h.frames.end(), f, f + n);
                            return true;
                          }),
            mireldon::Rendered::Whole);
  EXPECT_EQ(h.frames.size(), Renderer::Length(tone, t.bytes, c.first, c.last));
  std::vector<Pass> passes = mireldon::PlanPlay(tone, t.bytes, c.first, c.last, 0);
  mireldon::PlanSeams(passes, tone.Frames(), kRate, keepPitch);
  h.exempt.assign(h.frames.size(), false);
  h.gain.assign(h.frames.size(), 1.0f);
  auto exempt = [&](size_t from, size_t n) {
    for (size_t i = from; i < std::min(from + n, h.frames.size()); ++i) h.exempt[i] = true;
  };
  size_t at = 0;
  for (const Pass& p : passes) {
    const size_t sound = p.Sound();
    if (p.in == Join::Fade) exempt(at, p.fadeIn);
    if (p.out == Join::Fade) exempt(at + sound - p.fadeOut, p.fadeOut);
    if (p.from == 0) exempt(at, 2 * kEdge);
    if (p.from + p.n == tone.Frames()) exempt(at + sound - 2 * kEdge, 2 * kEdge);
    exempt(at + sound, p.pause);
    // A crossfade reaches into the pass on either side.
    const size_t reach = std::max(p.crossIn, p.crossOut);
    for (size_t i = at >= reach ? at - reach : 0; i < std::min(at + sound + reach, h.gain.size()); ++i)
      h.gain[i] = std::min(h.gain[i], p.gain);
    at += sound + p.pause;
    h.topHz = std::max(h.topHz, keepPitch ? kHz : kHz * p.speed);
  }
  return h;
}

TEST(Seams, ASteadyToneStaysSteadyAcrossEveryJoin) {
  for (const Case& c : kCases)
    for (uint8_t speed : {kHalf, kSlow, kFast})
      for (bool keepPitch : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.name << ", speed byte " << int(speed)
                                        << (keepPitch ? ", keeping the pitch" : ", by tape"));
        Heard h = Play(c, speed, keepPitch);
        // No step between two samples larger than the tone's own.
        const double bound = 1.15 * 2 * M_PI * h.topHz * kAmplitude / kRate + 2;
        size_t worst = 0;
        for (size_t i = 1; i < h.frames.size(); ++i)
          if (std::abs(h.frames[i] - h.frames[i - 1]) > std::abs(h.frames[worst + 1] - h.frames[worst]))
            worst = i - 1;
        EXPECT_LE(std::abs(h.frames[worst + 1] - h.frames[worst]), bound) << "at frame " << worst;
        // No 10 ms frame that drops out, outside the pauses and the fades.
        const size_t frame = kRate / 100;
        std::vector<double> levels;
        std::vector<size_t> starts;
        for (size_t f = 0; f + frame <= h.frames.size(); f += frame) {
          if (std::any_of(h.exempt.begin() + long(f), h.exempt.begin() + long(f + frame),
                          [](bool b) { return b; }))
            continue;
          float gain = *std::min_element(h.gain.begin() + long(f), h.gain.begin() + long(f + frame));
          levels.push_back(synth::Rms(h.frames.data() + f, frame) / gain);
          starts.push_back(f);
        }
        ASSERT_GT(levels.size(), 20u);
        std::vector<double> sorted = levels;
        std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
        const double median = sorted[sorted.size() / 2];
        for (size_t i = 0; i < levels.size(); ++i)
          EXPECT_GE(levels[i], 0.7 * median) << "10 ms frame at " << starts[i];
      }
}

// The play's edges that leave the recording are faded, inside the frames:
// the sound goes down to silence before a pause and comes up after it.
TEST(Seams, APauseFadesTheSoundOutAndBackIn) {
  Tables t;
  t.Mode(0);
  Own(t, 1, kNatural, 1, 0, 2);
  Own(t, 2, kNatural);
  std::vector<int16_t> out;
  Renderer renderer;
  ASSERT_EQ(renderer.Play(Tone(), t.bytes, 1, 2,
                          [&](const int16_t* f, size_t n) {
                            out.insert(out.end(), f, f + n);
                            return true;
                          }),
            mireldon::Rendered::Whole);
  const size_t pause = 3200, fade = kRate / 200;
  ASSERT_EQ(out.size(), 1600 + pause + 1600);
  const std::vector<int16_t>& tone = Tone().samples;
  // Untouched away from the fades: the recording's own frames.
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1600 - fade, tone.begin()));
  EXPECT_TRUE(std::equal(out.begin() + 1600 + pause + fade, out.end() - fade, tone.begin() + 1600 + fade));
  // The last frame before the pause and the first after it are near silence.
  EXPECT_LT(std::abs(out[1599]), 50);
  EXPECT_LT(std::abs(out[1600 + pause]), 50);
  EXPECT_TRUE(std::all_of(out.begin() + 1600, out.begin() + 1600 + pause, [](int16_t x) { return x == 0; }));
}

TEST(Seams, TheWholeRecordingAtNaturalSpeedIsItsOwnFrames) {
  Tables t;
  for (int k = 1; k <= 64; ++k) Own(t, k, 140);
  for (bool keepPitch : {false, true}) {
    Renderer renderer;
    renderer.KeepPitch(keepPitch);
    std::vector<int16_t> out;
    renderer.Play(Tone(), t.bytes, 1, 64, [&](const int16_t* f, size_t n) {
      out.insert(out.end(), f, f + n);
      return true;
    });
    EXPECT_TRUE(out == Tone().samples);
  }
}

}  // namespace
