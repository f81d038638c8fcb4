#pragma once
// What a play is made of: the passes over the recording that the tables
// describe, and how each pass meets the sound on either side of it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mireldon/recording.h"

namespace mireldon {

// How a pass meets its neighbour in the play.
//  Plain: nothing is done (the play starts or ends with the recording, or
//         two passes at natural speed continue each other frame for frame).
//  Fade:  the next frame of the play is not the recording's next frame (a
//         pause, a repeat going back, a play that starts or ends inside the
//         recording): a raised-cosine fade inside the pass's own frames.
//  Cross: the next pass continues the recording: the two meet in a short
//         crossfade of their sounds made with the frames on both sides.
enum class Join : uint8_t { Plain, Fade, Cross };

// One pass over a stretch of the recording: what a play is made of. A
// block's repetitions are passes of their own; a repeat group's last entry
// begins with the pass that completes the group's first round (the pass
// rule in docs/mireldon.md).
struct Pass {
  int block = 0;
  uint64_t from = 0;  // frames of the recording
  size_t n = 0;
  double speed = 1;
  float gain = 1;
  size_t pause = 0;       // frames of silence after it
  int keptFrom = -1;      // a repetition whose sound is that pass's, kept
  bool keep = false;      // keep the sound for the repetitions after it
  bool tape = false;      // resampled even when pitch is kept: a pause lengthened
  size_t Sound() const;   // frames of sound, without the pause

  // The seams, set by PlanSeams. The pass's sound is made with `lead` frames
  // before its own and `tail` after (from the recording around it), so that
  // a crossfade has both sides; `cross*` are the half lengths of the
  // crossfades, `fade*` the lengths of the fades. `align`: the pass's sound
  // may start up to `shift` frames early or late, wherever it best matches
  // the sound before it (a time stretcher's sound has no exact phase).
  Join in = Join::Plain, out = Join::Plain;
  size_t lead = 0, tail = 0;
  size_t crossIn = 0, crossOut = 0, fadeIn = 0, fadeOut = 0;
  bool align = false;
  size_t shift = 0;
  size_t Made() const { return lead + Sound() + tail; }  // frames the pass's sound is made of
};

// The passes of blocks first..last (1 <= first <= last <= 64) of `area`
// (the 832 area bytes); repetitions whose sound takes at most `keepFrames`
// frames are kept rather than resampled again.
std::vector<Pass> PlanPlay(const Recording& recording, const uint8_t* area, int first, int last,
                           size_t keepFrames);

// --slow-pauses: a pass slower than natural speed gets the time it needs
// first from the pauses inside it (`recording`'s envelope), each at most
// three times its own length, and only what is still missing from slower
// words. Such a pass becomes passes over its words and its pauses, each at
// its own speed, their lengths adding up to the pass's exactly. A pause is
// lengthened like a tape even when the pitch is kept: its sound is only
// the room's, and a time stretcher could not end it exactly where the
// next word starts. A pass
// without pauses, or before the envelope is measured, stays as it is.
void SlowPauses(std::vector<Pass>& passes, const Recording& recording);

// --turn-pauses: every pause lengthens by the sound heard since the pause
// before it (or the play's start), so that the listener has as long to
// repeat it as it took to hear. A block with no pause gets none.
void TurnPauses(std::vector<Pass>& passes);

// Lengths of the seams at a rate, in frames.
struct SeamLengths {
  size_t fade, cross, window, search;
  explicit SeamLengths(int rate);
};

// Decides how each pass meets the next (`frames`: the recording's length):
// a pass whose next frame in the play is the recording's next frame meets
// it in a crossfade (or plainly, at natural speed on both sides); every
// other edge is faded, except the recording's own first and last frame at
// the play's start and end or before a silence. `stretched`: passes at
// other speeds than 1 are time-stretched, and are aligned at their crossfades.
void PlanSeams(std::vector<Pass>& passes, uint64_t frames, int rate, bool stretched);

}  // namespace mireldon
