#pragma once
// One play call from the tables to an output: renders blocks first..last and
// writes them, and can be stopped and watched while it runs.
//
// For the call server:
//  - Stop: set `stop` (from another thread, or a signal handler) or have
//    `keepGoing` return false. The loop looks at both before every piece it
//    writes, at most PieceFrames() (10 ms of sound) apart on a sound server
//    or device, then Drops the output instead of draining it: the sound ends
//    within the output's reaction time (PulseAudio: a flush and a
//    disconnect, a few ms), and the call ends with status Done, `stopped`.
//  - Progress: `progress(block)` is called at the start and then every
//    kProgressMs (contract/protocol.h) with the block being played, from the calling
//    thread, between two writes.
//  - Heard: on a sound server or device, `heard(block, position)` is called
//    at most every kHeardMilliseconds between two writes, and while a
//    write or the drain waits, with what reaches the sink now: the frames
//    written less the output's latency, placed on the play's passes (a
//    pause is heard as its pass's last position). Never into a file.
//  - Failures: an output that cannot be opened gives SoundFailed; one that
//    fails or stalls while playing gives OutputFailed or OutputStalled
//    (after kStallMilliseconds at most, never longer); a block that cannot
//    be resampled gives ResamplerFailed. Every failure is logged; what was
//    written stays written (a WAV file is finished for it).
#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "mireldon/output.h"
#include "mireldon/recording.h"
#include "mireldon/render.h"
#include "mireldon/takes.h"

namespace mireldon {

constexpr int kHeardMilliseconds = 5;

struct PlayControl {
  const std::atomic<bool>* stop = nullptr;
  std::function<bool()> keepGoing;
  std::function<void(int block)> progress;
  // Counted up at every piece written and at every look for a stop while
  // the output waits for room: the play is moving. A read that blocks, or a
  // render that hangs, stops it.
  std::atomic<uint64_t>* moved = nullptr;
  // Takes in the pauses (on a sound server or device only): `notice` hears
  // why none can be made, `turn` each change of where the listener is.
  const TakeSettings* takes = nullptr;
  std::function<void(const std::string&)> notice;
  std::function<void(TakeSession::Turn)> turn;
};
using Heard = std::function<void(int block, uint16_t position)>;

// Where the sound of a play comes from in the recording: its passes as
// stretches of play frames.
class PlayTimeline {
 public:
  PlayTimeline(const Recording& recording, const uint8_t* area, int first, int last,
               bool turnPauses = false);
  // The block and the position (in the recording's unit) of play frame `at`;
  // past the end, the last pass's last.
  std::pair<int, uint16_t> At(uint64_t at) const;
  // The play's pauses, in play frames.
  std::vector<PauseWindow> Pauses() const;

 private:
  struct Stretch {
    uint64_t start;  // play frame
    size_t sound, pause;
    uint64_t from;  // recording frame
    size_t n;
    int block;
  };
  std::vector<Stretch> stretches_;
  int rate_;
  uint32_t unit_;
  uint64_t origin_;  // the window's first frame: position 0
};

struct PlayOutcome {
  uint8_t status = 0;    // status::Done or the failure
  bool stopped = false;  // ended early by `stop` or `keepGoing`
  uint64_t frames = 0;   // written to the output
};

// `area` is a copy of the 832 area bytes, taken when the call came.
PlayOutcome PlayBlocks(Output& output, Renderer& renderer, const Recording& recording,
                       const uint8_t* area, int first, int last, const PlayControl& control = {},
                       const Heard& heard = {});

}  // namespace mireldon
