#pragma once
// Moves the boundaries of the equal blocks into the pauses of the speech, for
// the player's --snap-to-pauses.
#include <cstddef>
#include <cstdint>
#include <functional>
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

Envelope ComputeEnvelope(const int16_t* samples, size_t n, int rate);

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

// The recording's `count` samples from `from` on: where they are held, or
// read into `scratch`; null when they cannot be read.
using ReadSamples =
    std::function<const int16_t*(size_t from, size_t count, std::vector<int16_t>& scratch)>;

// Where the boundaries of a recording's grid go: SnapBoundaries over its
// envelope, worked out only for the frames within reach of a boundary (all
// that can matter: at most 63 windows of 600 ms, whatever the length).
PauseSnap FindPauses(const ReadSamples& read, size_t n, int rate, uint32_t unit = 1);
PauseSnap FindPauses(const int16_t* samples, size_t n, int rate);
// A loaded recording's, held or read from its file; on the grid of its unit.
struct Recording;
PauseSnap FindPauses(const Recording& recording);

}  // namespace mireldon
