#pragma once
// Even loudness block by block, for the player's --loudness: each block's
// speech is brought to a target loudness (EBU R128, measured with
// libebur128), its true peak kept at or below -1 dBTP, and the gains ramped
// across each boundary so that the recording itself never steps.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mireldon {

// A recording's loudness, measured once at load: per 10 ms segment
// (segment k holds samples floor(k * rate / 100) up to the next one's first)
// its K-weighted mean square, and the true peak of each piece between the
// segments' starts and the block boundaries.
struct LoudnessProfile {
  int rate = 0;
  size_t samples = 0;
  std::vector<double> power;  // linear: loudness = -0.691 + 10 log10(power)
  std::vector<size_t> cuts;   // where each piece starts, then the end
  std::vector<float> peaks;   // of each piece; linear, full scale 1
};

// The boundaries where a load measures the true peaks: the grid of the
// whole recording. Other blocks (a window, moved boundaries) take the peak
// of every piece they touch.
std::vector<size_t> LoudnessGrid(size_t samples, int rate);

inline size_t SegmentStart(size_t k, int rate) { return size_t(uint64_t(k) * uint64_t(rate) / 100); }

// The measure starts afresh every 10 s, after hearing the second before
// (in which its filters forget that they started from silence): parts
// measured on threads at once are then the measure in one pass, to the bit.
constexpr size_t kPartSegments = 1000, kWarmSegments = 100;

// Measures a recording piece by piece from its first frame on, so that a
// recording read from its file needs no more than one piece at a time.
class LoudnessMeter {
 public:
  // The pieces whose peaks are kept end at `bounds` too. A meter of a part
  // of the recording starts at segment `first` (a part's start), after
  // Warm() has given it the second just before, and ends before `last`.
  LoudnessMeter(size_t samples, int rate, std::vector<size_t> bounds = {}, size_t first = 0,
                size_t last = SIZE_MAX);
  void Warm(const int16_t* frames, size_t n);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;
  // The next n frames of the recording.
  void Add(const int16_t* frames, size_t n);
  // Once every frame was added.
  LoudnessProfile Take();

 private:
  struct State;
  State* state_;
};

LoudnessProfile MeasureLoudness(const int16_t* samples, size_t n, int rate,
                                std::vector<size_t> bounds = {});
// The same, in parts measured on up to `threads` threads at once (a file of
// its own: loudness_threads.cpp).
LoudnessProfile MeasureLoudnessOnThreads(const int16_t* samples, size_t n, int rate,
                                         const std::vector<size_t>& bounds, unsigned threads);
unsigned LoudnessThreads();  // what a load uses
// The true peak of the pieces in [from, to) (linear).
float StretchPeak(const LoudnessProfile& profile, size_t from, size_t to);

// The loudness of samples [from, to) in LUFS, or -HUGE_VAL when nothing of
// it passes the gates. A stretch of at least 400 ms is gated as R128 gates a
// programme: 400 ms blocks every 100 ms from its start, an absolute gate at
// -70 LUFS and a relative one 10 LU below what passes it. A shorter one is a single block
// over its own segments, gated at -70 LUFS only. A segment belongs to the
// stretch that holds its middle.
double StretchLoudness(const LoudnessProfile& profile, size_t from, size_t to);

constexpr double kTruePeakCeiling = -1.0;  // dBTP
// Blocks quieter than this below the whole recording's loudness hold no
// speech of their own (a pause, hiss, a breath) and keep their level.
constexpr double kSpeechGate = 25.0;  // LU
constexpr double kMaxRaise = 20.0;    // dB: no block is raised more than this

// The gain of each block [bounds[k], bounds[k + 1]) towards `target` LUFS,
// as a linear factor: 1 for a block without speech (measured against the
// loudness of all the blocks together), never more than the true peak of
// the profile's pieces under the block allows.
std::vector<float> BlockGains(const LoudnessProfile& profile, const std::vector<size_t>& bounds,
                              double target);

// A gain for every sample of a recording: each block's own, with a raised
// cosine from one to the next over at most 50 ms and a quarter of the
// shorter block. The ramp lies in the block with the higher gain: its own
// peak allows every gain the ramp passes through.
class GainCurve {
 public:
  GainCurve() = default;
  GainCurve(std::vector<size_t> bounds, std::vector<float> gains, int rate);
  bool Empty() const { return gains_.empty(); }
  // Frames [from, from + n) of the recording, made louder or quieter in place.
  void Apply(int16_t* frames, size_t from, size_t n) const;
  // The frames of the ramp at inner boundary k.
  size_t Ramp(size_t k) const;

 private:
  float At(size_t k, size_t i) const;  // the gain of sample i, which block k holds
  float Across(size_t k, size_t i) const;  // in the ramp at boundary k
  std::vector<size_t> bounds_;
  std::vector<float> gains_;
  int rate_ = 0;
};

// The curve of BlockGains over a whole recording: before the first block
// and after the last (outside a window) the gains of those blocks go on.
GainCurve GainsOver(const LoudnessProfile& profile, const std::vector<size_t>& bounds, double target);

}  // namespace mireldon
