#pragma once
// Joins the passes of a play into the sound that is heard: cuts each pass's
// sound out of the frames it was made with, fades it where the play leaves
// the recording, and crossfades it into the next where the next continues
// the recording.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "mireldon/plan.h"

namespace mireldon {

// Takes frames that are ready to be heard; false to stop the play.
using Emit = std::function<bool(const int16_t* frames, size_t count)>;

class Joiner {
 public:
  explicit Joiner(int rate);

  // One pass after another: Begin, then its pass.Made() frames (at its
  // gain) through Take in order, then End. Each hands on through `emit`
  // what can be heard; false when emit said stop.
  // `anchor`: for a pass that is aligned but not crossed, the recording's
  // own frames around its first (len.window of them), to place it by.
  void Begin(const Pass& pass, const int16_t* anchor = nullptr);
  bool Take(const int16_t* frames, size_t count, const Emit& emit);
  bool End(const Emit& emit);
  // The play ends before the next pass: what was kept back for its
  // crossfade is heard, faded out.
  bool Close(const Emit& emit);

  const SeamLengths& Lengths() const { return len_; }

 private:
  bool Place(const Emit& emit);
  bool Run(const int16_t* frames, size_t count, const Emit& emit);
  bool Out(const int16_t* frames, size_t count, const Emit& emit);

  SeamLengths len_;
  const Pass* pass_ = nullptr;
  size_t taken_ = 0;      // frames of the pass's made sound seen so far
  size_t start_ = 0;      // where its own sound starts among them
  bool placed_ = false;   // start_ is known
  std::vector<int16_t> head_;  // the first frames, until the pass is placed
  // The end of the pass before, either side of it, for the crossfade and
  // the match: its frames [end - reach, end + reach).
  std::vector<int16_t> before_, after_;
  size_t beforeReach_ = 0, pending_ = 0;  // pending_: its half of the crossfade, not yet heard
  std::vector<int16_t> scratch_;
};

// How well each shift of `b` matches `a` over `window` frames: the shift
// d in [-search, search] whose frames b[centre + d - window/2 ...] best
// match a (normalised cross-correlation), the smallest on a tie; 0 for
// silence. `b` holds frames [0, centre + search + window/2).
long BestShift(const int16_t* a, const int16_t* b, size_t centre, size_t window, size_t search);

}  // namespace mireldon
