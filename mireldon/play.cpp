/*
 * Writes the rendered sound of a range of blocks to an output piece by piece and, between pieces,
 * looks for a stop, reports progress and works out what is being heard. The renderer hands its
 * frames to a callback, which cuts them up and answers false after a stop or a failed write. A
 * timeline built from the same plan of passes turns a play frame back into a block and a position.
 * Recorded takes are written in between, so all frames written and the play's own frames are
 * counted separately.
 */
#include "mireldon/play.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <new>
#include <optional>

#include "contract/protocol.h"
#include "mireldon/log.h"

namespace mireldon {

// Lays the passes end to end: 8000 frames of sound and 4000 of pause put the next stretch's start
// at 12000. A unit of 0 is stored as 1, since At divides by it.
PlayTimeline::PlayTimeline(const Recording& recording, const uint8_t* area, int first, int last,
                           bool turnPauses)
    : rate_(recording.rate), unit_(recording.unit ? recording.unit : 1), origin_(recording.Origin()) {
  uint64_t at = 0;
  std::vector<Pass> passes = PlanPlay(recording, area, first, last, 0);
  if (turnPauses) TurnPauses(passes);
  for (const Pass& p : passes) {
    stretches_.push_back({at, p.Sound(), p.pause, p.from, p.n, p.block});
    at += p.Sound() + p.pause;
  }
}

std::vector<PauseWindow> PlayTimeline::Pauses() const {
  std::vector<PauseWindow> pauses;
  for (const Stretch& s : stretches_)
    if (s.pause) pauses.push_back({s.block, s.start + s.sound, s.pause});
  return pauses;
}

// The stretch holding a frame is the one just before the first that starts later. Sound frames
// scale back to recording frames: 500 frames into a pass whose 1000 frames were made into 2000 is
// its frame 250.
std::pair<int, uint16_t> PlayTimeline::At(uint64_t at) const {
  if (stretches_.empty()) return {0, kNothingHeard};
  auto it = std::upper_bound(stretches_.begin(), stretches_.end(), at,
                             [](uint64_t a, const Stretch& s) { return a < s.start; });
  const Stretch& s = it == stretches_.begin() ? *it : *(it - 1);
  const uint64_t into = at - std::min(at, s.start);
  uint64_t frame = s.from + (s.n ? s.n - 1 : 0);  // its pause, or past the end
  if (into < s.sound) frame = s.from + into * s.n / s.sound;
  // Hundredths of a second from the window's start, divided by the unit: at rate 8000 and unit 1,
  // 4000 frames in gives 50. A frame before the origin, such as the 0 of a pass with nothing to
  // hear, gives 0 instead of wrapping round.
  const uint64_t position = (frame - std::min(frame, origin_)) * 100 / (uint64_t(rate_) * unit_);
  // Capped one below kNothingHeard, so that a late position is not taken for that marker.
  return {s.block, uint16_t(std::min<uint64_t>(position, kNothingHeard - 1))};
}

PlayOutcome PlayBlocks(Output& output, Renderer& renderer, const Recording& recording,
                       const uint8_t* area, int first, int last, const PlayControl& control,
                       const Heard& heard) {
  PlayOutcome outcome;
  const bool turns = renderer.TurnsPauses();
  OutputFormat format{recording.rate, Renderer::Length(recording, area, first, last, turns)};
  outcome.status = output.Open(format);
  if (outcome.status != status::Done) {
    Log("no sound output: %s", output.Error().c_str());
    output.Close();
    return outcome;
  }
  using Clock = std::chrono::steady_clock;
  const auto every = std::chrono::milliseconds(kProgressMs);
  auto nextProgress = Clock::now() + every;
  if (control.progress) control.progress(first);
  const size_t piece = output.PieceFrames(recording.rate);
  // Into a file, nothing is heard while it is written.
  std::optional<PlayTimeline> timeline;
  const bool recordTakes = control.takes && control.takes->record;
  if ((heard || recordTakes) && piece) timeline.emplace(recording, area, first, last, turns);
  std::optional<TakeSession> takes;
  if (recordTakes && !piece && control.notice) {
    control.notice("no takes: the play goes into a WAV file");
  } else if (recordTakes) {
    // The listener is recorded through what the play goes to.
    const auto from = std::string(output.Name()) == "alsa" ? Capture::From::Alsa : Capture::From::Pulse;
    takes.emplace(*control.takes, from, recording.rate, timeline->Pauses(), std::time(nullptr),
                  control.notice ? control.notice : [](const std::string&) {});
    if (!takes->Begin()) takes.reset();
  }
  TakeSession::Turn turn = TakeSession::Turn::None;
  auto nextHeard = Clock::now();
  uint64_t heardUpTo = 0;
  auto tellHeard = [&] {
    if (!timeline || Clock::now() < nextHeard) return;
    const uint64_t latency = output.Latency();
    // What the sink has played it never plays again: a latency that the
    // server estimates a little higher than before moves nothing back.
    heardUpTo = std::max(heardUpTo, outcome.frames > latency ? outcome.frames - latency : 0);
    const uint64_t at = heardUpTo;
    if (takes) {
      TakeSession::Turn now = takes->Heard(at, Clock::now());
      if (now != turn && control.turn) control.turn(now);
      turn = now;
    }
    if (heard && outcome.frames > latency) {
      // The frame heard counts replayed takes as well; PlayFrame brings it back to the play's own
      // frames before the lookup.
      auto [block, position] = timeline->At(takes ? takes->PlayFrame(at) : at);
      heard(block, position);
    }
    nextHeard = Clock::now() + std::chrono::milliseconds(kHeardMilliseconds);
  };
  // Runs before each piece and, through interrupt, while the output waits. A stop is remembered in
  // the outcome, so later calls answer false without asking keepGoing again.
  auto goOn = [&] {
    if (control.moved) control.moved->fetch_add(1, std::memory_order_relaxed);
    tellHeard();
    if (outcome.stopped) return false;
    if ((control.stop && control.stop->load(std::memory_order_relaxed)) ||
        (control.keepGoing && !control.keepGoing())) {
      outcome.stopped = true;
      return false;
    }
    if (control.progress && Clock::now() >= nextProgress) {
      control.progress(renderer.Block());
      nextProgress = Clock::now() + every;
    }
    return true;
  };
  const Output::Interrupt interrupt = [&] { return !goOn(); };
  auto write = [&](const int16_t* frames, size_t n) {
    uint8_t written = output.Write(frames, n, interrupt);
    if (written != status::Done) {
      outcome.status = written;
      return false;
    }
    outcome.frames += n;
    return true;
  };
  // A take is played back once its pause has been heard to the end and
  // its last frames have come from the source.
  auto replay = [&] {
    const uint8_t drained = output.Drain(interrupt);
    if (drained != status::Done) outcome.status = drained;
    if (drained != status::Done || outcome.stopped) return false;
    // Lets tellHeard run even if its interval has not passed, so the session is told how far the
    // sound has got before its take is asked for.
    nextHeard = Clock::now();
    tellHeard();
    std::vector<int16_t> take = takes->TakeForReplay(outcome.frames, [&] { return !goOn(); });
    for (size_t at = 0; at < take.size();) {
      if (!goOn()) return false;
      size_t n = std::min(piece, take.size() - at);
      if (!write(take.data() + at, n)) return false;
      at += n;
    }
    return !outcome.stopped;
  };
  uint64_t rendered = 0;  // the play's own frames, without the takes
  Rendered how;
  try {
    how = renderer.Play(recording, area, first, last, [&](const int16_t* frames, size_t count) {
      while (count > 0) {
        if (!goOn()) return false;
        size_t n = piece ? std::min(piece, count) : count;
        const uint64_t replayAt = takes ? takes->NextReplay().value_or(UINT64_MAX) : UINT64_MAX;
        // Cuts the piece to end exactly where a take is due: with 9600 frames rendered, a replay
        // at 9800 and pieces of 480, only 200 are written, the two counts meet and the take goes
        // in.
        if (rendered < replayAt) n = size_t(std::min<uint64_t>(n, replayAt - rendered));
        if (!write(frames, n)) return false;
        rendered += n;
        frames += n;
        count -= n;
        if (rendered == replayAt && !replay()) return false;
      }
      return true;
    });
  } catch (const std::bad_alloc&) {
    how = Rendered::Failed;
    outcome.status = status::OutOfMemory;
    Log("play of blocks %d..%d: out of memory", first, last);
  }
  // The drain can be interrupted too, so `stopped` is read only after it: a play stopped this late
  // is dropped like one stopped earlier.
  if (how == Rendered::Whole) outcome.status = output.Drain(interrupt);
  const bool dropped = how != Rendered::Whole || outcome.stopped;
  if (dropped) {
    output.Drop();
  } else if (takes) {
    takes->Heard(outcome.frames, Clock::now());  // drained: the last pause has been heard to its end
  }
  if (takes) {
    takes->Finish(dropped, Clock::now());
    if (turn != TakeSession::Turn::None && control.turn) control.turn(TakeSession::Turn::None);
  }
  // Any other status came from the output or the catch above and is kept; the renderer is asked
  // only when nothing else has reported a failure.
  if (how == Rendered::Failed && outcome.status == status::Done) {
    outcome.status = renderer.Failure();
    Log("play of blocks %d..%d: %s", first, last, renderer.Error().c_str());
  }
  if (outcome.status != status::Done && outcome.status != status::OutOfMemory &&
      outcome.status != status::ResamplerFailed)
    Log("play of blocks %d..%d: %s", first, last, output.Error().c_str());
  output.Close();
  return outcome;
}

}  // namespace mireldon
