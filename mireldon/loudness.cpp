/*
 * Measures how loud a recording is and turns that into a gain curve that brings its blocks towards
 * a target loudness. LoudnessMeter takes the frames in order and fills a profile: one K-weighted
 * power per 10 ms segment, and true peaks between cuts at segment ends and block bounds.
 * StretchLoudness and StretchPeak read a stretch from that profile without the samples; BlockGains
 * makes block gains from them, and GainsOver spreads these over the whole recording as a
 * GainCurve. Its Apply scales frames in place by their position in the recording, so pieces can be
 * scaled separately.
 */
#include "mireldon/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "mireldon/convert.h"
#include "mireldon/snap.h"
#include "mireldon/tables.h"
#include "mireldon/true_peak.h"

namespace mireldon {

namespace {

constexpr double kAbsoluteGate = -70.0;  // LUFS
constexpr double kRelativeGate = -10.0;  // LU
constexpr double kPeakMargin = 0.05;     // dB, for the ramps and the 16-bit rounding
constexpr double kMaxRamp = 0.05;       // s
constexpr size_t kGatingBlock = 40, kGatingStep = 10;  // segments: 400 ms every 100 ms

// Powers can be averaged where LUFS cannot, so the profile keeps powers.
double PowerOf(double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); }
double LoudnessOf(double power) { return power > 0 ? -0.691 + 10.0 * std::log10(power) : -HUGE_VAL; }

// The segments whose middle lies in [from, to).
std::pair<size_t, size_t> SegmentsIn(const LoudnessProfile& p, size_t from, size_t to) {
  const size_t count = p.power.size();
  auto middle = [&](size_t k) {
    return (SegmentStart(k, p.rate) + std::min(SegmentStart(k + 1, p.rate), p.samples)) / 2;
  };
  // The division lands near the first segment and the walks settle it. Going by middles gives a
  // segment that a bound splits to one side only, so adjoining stretches neither share nor skip
  // one.
  size_t k = std::min(count, from * 100 / size_t(p.rate));
  while (k > 0 && middle(k - 1) >= from) --k;
  while (k < count && middle(k) < from) ++k;
  size_t e = k;
  while (e < count && middle(e) < to) ++e;
  return {k, e};
}

// k must be an inner bound. At most a quarter of the shorter neighbour, so the two ramps of a
// block cannot meet: beside a block of 4800 frames at 48 kHz, 1200 frames rather than 2400.
size_t RampAt(const std::vector<size_t>& bounds, size_t k, int rate) {
  size_t shorter = std::min(bounds[k] - bounds[k - 1], bounds[k + 1] - bounds[k]);
  return std::min(size_t(kMaxRamp * rate), shorter / 4);
}

}  // namespace

std::vector<size_t> LoudnessGrid(size_t samples, int rate) {
  return BlockGrid(samples, rate, PositionUnit(samples, rate));
}

struct LoudnessMeter::State {
  explicit State(int rate) : truePeak(rate) {}
  ebur128_state* meter = nullptr;  // its momentary meter: the K-weighted power
  TruePeak truePeak;
  LoudnessProfile profile;
  size_t at = 0;       // frames added
  size_t segment = 0;  // the segment being filled
  double peak = 0;     // the piece's true peak so far
  std::vector<size_t> bounds;
  size_t bound = 0;  // the next of them
  size_t part = 0;   // the segment where the next part starts
  std::vector<int16_t> warm;  // the frames of the second before it, so far

  void Start() {
    if (meter) ebur128_destroy(&meter);
    meter = ebur128_init(1, unsigned(profile.rate), EBUR128_MODE_M);
    if (!meter) throw std::bad_alloc();
    truePeak = TruePeak(profile.rate);
  }
};

LoudnessMeter::LoudnessMeter(size_t samples, int rate, std::vector<size_t> bounds, size_t first,
                             size_t last)
    : state_(new State(rate)) {
  state_->bounds = std::move(bounds);
  state_->segment = first;
  // The first multiple of kPartSegments above `first`: a restart on the very first segment would
  // throw away what Warm had fed the meter.
  state_->part = (first / kPartSegments + 1) * kPartSegments;
  state_->at = SegmentStart(first, rate);
  state_->profile.rate = rate;
  try {
    state_->Start();
  } catch (...) {
    // The destructor does not run when the constructor throws.
    delete state_;
    throw;
  }
  state_->profile.samples = samples;
  const size_t segments = (samples * 100 + size_t(rate) - 1) / size_t(rate);
  // Reserved once: a long streamed recording's profile is tens of MB, which
  // growing would hold twice over.
  const size_t count = std::min(last, segments) - std::min(first, std::min(last, segments));
  state_->profile.power.reserve(count);
  state_->profile.cuts.reserve(count + state_->bounds.size() + 1);
  state_->profile.peaks.reserve(count + state_->bounds.size());
  // cuts holds one entry more than peaks: peaks[k] belongs to [cuts[k], cuts[k + 1]).
  state_->profile.cuts.push_back(state_->at);
}

// Gives the filters their history before the first Add; the position, powers and peaks of the
// profile stay as they are.
void LoudnessMeter::Warm(const int16_t* frames, size_t n) {
  ebur128_add_frames_short(state_->meter, frames, n);
  state_->truePeak.Add(frames, n);
}

LoudnessMeter::~LoudnessMeter() {
  ebur128_destroy(&state_->meter);
  delete state_;
}

// The frames must not run past profile.samples. Each round stops at the nearest of the segment's
// end, the next bound and the end of the input, so calls may split the recording anywhere.
void LoudnessMeter::Add(const int16_t* frames, size_t n) {
  State& s = *state_;
  const int rate = s.profile.rate;
  while (n > 0) {
    if (s.segment == s.part && s.at == SegmentStart(s.segment, rate)) {
      // A part starts: afresh, as a part measured on a thread of its own.
      s.Start();
      Warm(s.warm.data(), s.warm.size());
      s.warm.clear();
      s.part += kPartSegments;
    }
    const size_t end = std::min(SegmentStart(s.segment + 1, rate), s.profile.samples);
    while (s.bound < s.bounds.size() && s.bounds[s.bound] <= s.at) ++s.bound;
    // Cutting at bounds too keeps a peak on its own side: at 48 kHz a bound at 500 gives cuts at
    // 480, 500 and 960.
    const size_t cut = s.bound < s.bounds.size() ? std::min(end, s.bounds[s.bound]) : end;
    const size_t take = std::min(n, cut - s.at);
    ebur128_add_frames_short(s.meter, frames, take);
    s.peak = std::max(s.peak, double(s.truePeak.Add(frames, take)));
    // Keeps the last kWarmSegments before the next part, which the restart above feeds to the new
    // meter.
    const size_t warmFrom = SegmentStart(s.part - std::min(s.part, kWarmSegments), rate);
    if (s.at + take > warmFrom)
      s.warm.insert(s.warm.end(), frames + (std::max(s.at, warmFrom) - s.at), frames + take);
    s.at += take, frames += take, n -= take;
    if (s.at == cut) {
      s.profile.cuts.push_back(cut);
      s.profile.peaks.push_back(float(s.peak));
      s.peak = 0;
    }
    if (s.at == end) {
      // The last 10 ms: the segment itself, give or take a frame.
      double lufs = -HUGE_VAL;
      ebur128_loudness_window(s.meter, 10, &lufs);
      // Silence measures as minus infinity and is stored as power 0.
      s.profile.power.push_back(std::isfinite(lufs) ? PowerOf(lufs) : 0.0);
      ++s.segment;
    }
  }
}

LoudnessProfile LoudnessMeter::Take() { return std::move(state_->profile); }

LoudnessProfile MeasureLoudness(const int16_t* samples, size_t n, int rate,
                                std::vector<size_t> bounds) {
  LoudnessMeter meter(n, rate, std::move(bounds));
  meter.Add(samples, n);
  return meter.Take();
}

float StretchPeak(const LoudnessProfile& p, size_t from, size_t to) {
  float peak = 0;
  // Starts at the piece that holds `from`. Pieces count whole, so the peak is exact when both ends
  // are cuts and may otherwise include a louder neighbour: with cuts 0, 480, 500, 960, the stretch
  // 490 to 700 takes in all of 480 to 960.
  auto i = std::upper_bound(p.cuts.begin(), p.cuts.end(), from);
  for (size_t k = size_t(std::max<long>(0, long(i - p.cuts.begin()) - 1));
       k < p.peaks.size() && p.cuts[k] < to; ++k)
    peak = std::max(peak, p.peaks[k]);
  return peak;
}

double StretchLoudness(const LoudnessProfile& p, size_t from, size_t to) {
  auto [k, e] = SegmentsIn(p, from, to);
  if (k == e) return -HUGE_VAL;
  const double absolute = PowerOf(kAbsoluteGate);
  std::vector<double> blocks;
  auto mean = [&](size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += p.power[i];
    return sum / double(to - from);
  };
  // Under 400 ms there is no full gating block: the whole stretch is one block, and only the
  // absolute gate applies.
  const bool gated = e - k >= kGatingBlock;
  if (!gated) blocks.push_back(mean(k, e));
  // Blocks overlap, and a tail too short for another step is left out: 55 segments give blocks 0
  // to 40 and 10 to 50.
  for (size_t i = k; gated && i + kGatingBlock <= e; i += kGatingStep)
    blocks.push_back(mean(i, i + kGatingBlock));
  auto gatedMean = [&](double gate) {
    double sum = 0;
    size_t count = 0;
    for (double b : blocks)
      if (b >= gate) sum += b, ++count;
    return count ? sum / double(count) : 0.0;
  };
  const double passed = gatedMean(absolute);
  if (passed == 0) return -HUGE_VAL;
  if (!gated) return LoudnessOf(passed);
  // The relative gate lies 10 LU under the mean of the blocks that passed the absolute one, a
  // tenth of its power.
  return LoudnessOf(gatedMean(std::max(absolute, passed * std::pow(10.0, kRelativeGate / 10))));
}

std::vector<float> BlockGains(const LoudnessProfile& p, const std::vector<size_t>& bounds,
                              double target) {
  std::vector<float> gains(bounds.size() > 1 ? bounds.size() - 1 : 0, 1.0f);
  if (p.power.empty()) return gains;
  if (gains.empty()) return gains;
  const double whole = StretchLoudness(p, bounds.front(), bounds.back());
  for (size_t k = 0; k < gains.size(); ++k) {
    const size_t a = bounds[k], b = bounds[k + 1];
    const double lufs = StretchLoudness(p, a, b);
    // Silence, and blocks more than kSpeechGate below the whole, keep gain 1, so that pauses are
    // not raised to speech level.
    if (!std::isfinite(lufs) || lufs < whole - kSpeechGate) continue;
    const float peak = StretchPeak(p, a, b);
    double db = std::min(target - lufs, kMaxRaise);
    // The peak after the gain has to stay under the ceiling, so this can also turn a raise into a
    // cut. A peak of 0.5 leaves about 6 dB more room than one of 1.
    if (peak > 0) db = std::min(db, kTruePeakCeiling - kPeakMargin - 20.0 * std::log10(peak));
    gains[k] = float(std::pow(10.0, db / 20.0));
  }
  return gains;
}

GainCurve GainsOver(const LoudnessProfile& p, const std::vector<size_t>& bounds, double target) {
  std::vector<float> gains = BlockGains(p, bounds, target);
  if (gains.empty()) return {};
  std::vector<size_t> all = bounds;
  // The outer gains reach on to the recording's ends; equal gains on both sides of a bound make no
  // ramp there.
  if (all.front() > 0) all.insert(all.begin(), 0), gains.insert(gains.begin(), gains.front());
  if (all.back() < p.samples) all.push_back(p.samples), gains.push_back(gains.back());
  return GainCurve(std::move(all), std::move(gains), p.rate);
}

GainCurve::GainCurve(std::vector<size_t> bounds, std::vector<float> gains, int rate) : rate_(rate) {
  // An empty block has no frames to ramp over: it goes.
  for (size_t k = 0; k + 1 < bounds.size(); ++k) {
    if (bounds[k + 1] == bounds[k]) continue;
    if (bounds_.empty()) bounds_.push_back(bounds[k]);
    bounds_.push_back(bounds[k + 1]);
    gains_.push_back(gains[k]);
  }
}

size_t GainCurve::Ramp(size_t k) const { return RampAt(bounds_, k, rate_); }

// The ramp lies in the block with the higher gain, before the bound when falling and after it when
// rising, so no frame gets more than its own block's gain and the peak limit holds. From 1 to 2
// over 4 frames, the half-cosine starts near 1.04 and ends near 1.96.
float GainCurve::Across(size_t k, size_t i) const {
  const float from = gains_[k - 1], to = gains_[k];
  const size_t r = Ramp(k), start = from > to ? bounds_[k] - r : bounds_[k];
  const double t = (double(i - start) + 0.5) / double(r);
  return float(from + (to - from) * (0.5 - 0.5 * std::cos(M_PI * t)));
}

// Block k must hold frame i. A ramp of length 0 meets neither condition, so Across does not divide
// by zero.
float GainCurve::At(size_t k, size_t i) const {
  if (k > 0 && gains_[k] > gains_[k - 1] && i < bounds_[k] + Ramp(k)) return Across(k, i);
  if (k + 2 < bounds_.size() && gains_[k] > gains_[k + 1] && i + Ramp(k + 1) >= bounds_[k + 1])
    return Across(k + 1, i);
  return gains_[k];
}

void GainCurve::Apply(int16_t* frames, size_t from, size_t n) const {
  if (gains_.empty()) return;
  auto put = [&](size_t i, float g) {
    const long v = std::lrint(float(frames[i - from]) * g);
    frames[i - from] = int16_t(std::clamp(v, -32768L, 32767L));
  };
  const size_t to = from + n;
  // The block that holds `from`, or the first one; frames outside the bounds stay unchanged.
  size_t k = size_t(std::upper_bound(bounds_.begin(), bounds_.end(), from) - bounds_.begin());
  for (k = k == 0 ? 0 : k - 1; k + 1 < bounds_.size() && bounds_[k] < to; ++k) {
    const size_t a = std::max(from, bounds_[k]), b = std::min(to, bounds_[k + 1]);
    // The ramps that lie in this block, and its own gain between them.
    const size_t rampIn = k > 0 && gains_[k] > gains_[k - 1] ? bounds_[k] + Ramp(k) : bounds_[k];
    const size_t rampOut = k + 2 < bounds_.size() && gains_[k] > gains_[k + 1]
                               ? bounds_[k + 1] - Ramp(k + 1)
                               : bounds_[k + 1];
    // Clamped to the piece, which may start or stop inside a ramp: with ramps ending at 1200 and
    // starting at 8800, a piece from 500 to 1500 has its flat part from 1200 to 1500.
    const size_t flatFrom = std::clamp(rampIn, a, b), flatTo = std::clamp(rampOut, flatFrom, b);
    for (size_t i = a; i < flatFrom; ++i) put(i, At(k, i));
    if (gains_[k] != 1.0f)
      Convert(frames + (flatFrom - from), flatTo - flatFrom, gains_[k], frames + (flatFrom - from));
    for (size_t i = flatTo; i < b; ++i) put(i, At(k, i));
  }
}

}  // namespace mireldon
