#pragma once
// Moves the boundaries of the equal blocks into the pauses of the speech, for
// the player's --snap-to-pauses.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mireldon {

// The short-time energy of a recording: one byte per 10 ms frame (frame j
// holds samples floor(j * rate / 100) up to the next frame's first), the
// level in half decibels above -127.5 dB of full scale; 0 for silence.
using Envelope = std::vector<uint8_t>;

// The first sample of envelope frame j.
inline size_t EnvelopeFrameStart(size_t j, int rate) {
  return size_t(uint64_t(j) * uint64_t(rate) / 100);
}

// Frames of the envelope of n samples: ceil(n * 100 / rate).
inline size_t EnvelopeFrames(size_t n, int rate) {
  return rate > 0 ? size_t((uint64_t(n) * 100 + uint64_t(rate) - 1) / uint64_t(rate)) : 0;
}

Envelope ComputeEnvelope(const int16_t* samples, size_t n, int rate);
// The levels of frames [first, last) of a recording of n samples into
// out[0..last - first); `at` holds its samples from frame first's start on.
void MeasureFrames(const int16_t* at, size_t first, size_t last, size_t n, int rate, uint8_t* out);

// The level of a recording's loud frames: the 95th percentile (nearest
// rank) of the levels of its frames that are not silent; 0 when all are.
uint8_t LoudLevel(const Envelope& envelope);

// The envelope of a loaded recording, measured from its first frame on,
// perhaps on a thread of its own: readers on any thread see the frames
// before Ready(), and the whole once Complete(). A measure that stopped
// short (the file could not be read) never completes.
class EnvelopeState {
 public:
  EnvelopeState(size_t samples, int rate)
      : samples_(samples), rate_(rate), levels_(EnvelopeFrames(samples, rate)) {}

  size_t Frames() const { return levels_.size(); }
  size_t Samples() const { return samples_; }
  int Rate() const { return rate_; }
  size_t Ready() const { return ready_.load(std::memory_order_acquire); }
  bool Complete() const { return Ready() == Frames(); }
  // Frames [0, Ready()) may be read.
  const uint8_t* Data() const { return levels_.data(); }
  // Once Complete():
  const Envelope& Levels() const { return levels_; }
  uint8_t Loud() const { return loud_; }
  bool StoppedShort() const { return over_.load(std::memory_order_acquire) == 2; }
  // Until the measure is over; true when it completed.
  bool Wait() const;

  // The measure's side: frames [0, ready) are written.
  uint8_t* Writable() { return levels_.data(); }
  void Publish(size_t ready);
  void StopShort();

 private:
  size_t samples_;
  int rate_;
  Envelope levels_;
  uint8_t loud_ = 0;
  std::atomic<size_t> ready_{0};
  std::atomic<int> over_{0};  // 1 complete, 2 stopped short
};

// A pause: a run of at least 5 consecutive frames (50 ms) each silent or at
// least 30 dB (60 steps) below the loud level. Runs are whole-recording
// runs, so a pause is the same whichever stretch looks at it.
struct PauseRun {
  size_t from, to;  // samples [from, to)
  bool operator==(const PauseRun&) const = default;
};
constexpr size_t kPauseFrames = 5;
constexpr int kPauseDepth = 60;  // half decibels below the loud level

// The pauses that overlap samples [from, from + n), clipped to them, in
// order: a pause that reaches over an edge is cut there and may then be
// shorter than 50 ms.
std::vector<PauseRun> FindPauseRuns(const Envelope& envelope, uint8_t loud, int rate, size_t from,
                                    size_t n);
// A loaded recording's; none until its envelope is complete.
std::vector<PauseRun> FindPauseRuns(const EnvelopeState& envelope, size_t from, size_t n);

// Where each boundary of a grid of blocks goes. `grid` holds the boundaries
// as sample numbers in ascending order, the recording's start and end first
// and last. Each boundary inside moves to the middle of the quietest 10 ms
// frame whose middle lies within a quarter of the shorter neighbouring block
// (at most 300 ms) either side of it; on a tie the nearest frame wins, the
// earlier if two are as near, and a boundary stays where it is when a frame
// it touches is among the quietest. The first and last boundaries stay, and no
// boundary passes a neighbour, so that consecutive blocks still cover every
// sample once.
std::vector<size_t> SnapBoundaries(const std::vector<size_t>& grid, const Envelope& envelope,
                                   int rate);

// The boundaries of one recording's grid and where they went.
class PauseSnap {
 public:
  PauseSnap() = default;
  PauseSnap(std::vector<size_t> grid, const Envelope& envelope, int rate);
  PauseSnap(std::vector<size_t> grid, std::vector<size_t> snapped);

  // Where a stretch's start or end at sample `frame` goes: a boundary of the
  // grid goes where it was snapped to, anything else stays.
  size_t Move(size_t frame) const;

  bool Empty() const { return grid_.empty(); }
  const std::vector<size_t>& Grid() const { return grid_; }
  const std::vector<size_t>& Snapped() const { return snapped_; }

 private:
  std::vector<size_t> grid_, snapped_;
};

// The grid of a recording of n samples at `rate` with positions of `unit`
// hundredths: the first sample of each block boundary k = 0..64 of the equal
// blocks that the editor makes from the positions 0 to the recording's end,
// ending with n.
std::vector<size_t> BlockGrid(size_t n, int rate, uint32_t unit = 1);

// Where the boundaries of a recording's grid go: SnapBoundaries over its
// envelope.
PauseSnap FindPauses(const int16_t* samples, size_t n, int rate);
// A loaded recording's, on the grid of its unit, from its envelope: waits
// for a measure in the background to end; empty when it stopped short.
struct Recording;
PauseSnap FindPauses(const Recording& recording);
// Sets the recording's `pauses` once its envelope is complete and they are
// not set yet, without waiting: until then its boundaries stay on the grid.
void SnapWhenMeasured(Recording& recording);

}  // namespace mireldon
