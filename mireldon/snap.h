#pragma once
// Moves the boundaries of the equal blocks into the pauses of the speech, for
// the player's --snap-to-pauses.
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

// A long recording's envelope is worked out by a few threads at once.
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

  // Where a stretch's start or end at sample `frame` goes: a boundary of the
  // grid goes where it was snapped to, anything else stays.
  size_t Move(size_t frame) const;

  const std::vector<size_t>& Grid() const { return grid_; }
  const std::vector<size_t>& Snapped() const { return snapped_; }

 private:
  std::vector<size_t> grid_, snapped_;
};

}  // namespace mireldon
