#include "mireldon/play.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "contract/protocol.h"
#include "mireldon/log.h"

namespace mireldon {

namespace {
constexpr uint64_t kTrimFrom = uint64_t(2) << 20;  // frames: 16 MB of pieces and kept sound at most
}

PlayOutcome PlayBlocks(Output& output, Renderer& renderer, const Recording& recording,
                       const uint8_t* area, int first, int last, const PlayControl& control) {
  PlayOutcome outcome;
  OutputFormat format{recording.rate, Renderer::Length(recording, area, first, last)};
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
  auto goOn = [&] {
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
  const size_t piece = output.PieceFrames(recording.rate);
  const Output::Interrupt interrupt = [&] { return !goOn(); };
  Rendered how;
  try {
    how = renderer.Play(recording, area, first, last, [&](const int16_t* frames, size_t count) {
      while (count > 0) {
        if (!goOn()) return false;
        size_t n = piece ? std::min(piece, count) : count;
        uint8_t written = output.Write(frames, n, interrupt);
        if (written != status::Done) {
          outcome.status = written;
          return false;
        }
        outcome.frames += n;
        frames += n;
        count -= n;
      }
      return true;
    });
  } catch (const std::bad_alloc&) {
    how = Rendered::Failed;
    outcome.status = status::OutOfMemory;
    Log("play of blocks %d..%d: out of memory", first, last);
  }
  if (how == Rendered::Whole) outcome.status = output.Drain(interrupt);
  if (how != Rendered::Whole || outcome.stopped) {
    output.Drop();
    if (how == Rendered::Failed && outcome.status == status::Done) {
      outcome.status = renderer.Failure();
      Log("play of blocks %d..%d: %s", first, last, renderer.Error().c_str());
    }
  }
  if (outcome.status != status::Done && outcome.status != status::OutOfMemory &&
      outcome.status != status::ResamplerFailed)
    Log("play of blocks %d..%d: %s", first, last, output.Error().c_str());
  output.Close();
  // The stretches kept for repetitions and the pieces are freed now: give
  // the memory back, not only to the allocator. A short play frees a few MB
  // at most, and giving them back would only make the next play fault them
  // in again (a tenth of a short play's CPU).
  if (format.frames >= kTrimFrom) malloc_trim(0);
  return outcome;
}

}  // namespace mireldon
