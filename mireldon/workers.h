#pragma once
// Worker threads that make the sound of the passes ahead of the one being
// played, so that a slowed pass is ready when its turn comes. They pay on
// every play with speeds (2-3 times less wall time); the play path asks
// them for a pass's sound and otherwise makes it itself, the same way.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mireldon/plan.h"
#include "mireldon/recording.h"
#include "mireldon/sound.h"

namespace mireldon {

// A piece of a pass's sound: the output's frames, or, for a pass kept for
// its repetitions, the resampler's own floats (an echo's quieter rounds are
// made from those). Every piece has the same memory, whichever it holds, so
// that any spare one serves.
struct Piece {
  std::unique_ptr<std::byte[]> memory;
  size_t count = 0;  // frames or floats held
  float* Floats() const { return reinterpret_cast<float*>(memory.get()); }
  int16_t* Frames() const { return reinterpret_cast<int16_t*>(memory.get()); }
};

class Crew;
struct Task;

class Workers {
 public:
  // Up to `count` threads (started at the first play that needs them),
  // with at most `budgetBytes` of their sound waiting beyond a few pieces
  // of the pass being played.
  Workers(unsigned count, ResamplerPool& pool, size_t budgetBytes);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // A play's passes. The workers make those at other speeds than 1 that
  // are not the repetition of a kept one, and not the first, which starts
  // at once where it is played rather than after a worker has woken.
  void Start(const Recording& recording, const std::vector<Pass>& passes, bool keepPitch);
  bool Makes(size_t pass) const { return pass < tasks_.size() && tasks_[pass] != nullptr; }
  // The pass's sound as it comes, piece by piece: the output's 16-bit
  // frames at its gain, or, for a pass kept for its repetitions, floats at
  // full scale. Failed with `failure` and `error` set.
  Result Take(size_t pass, const std::function<bool(const Piece&)>& hear, uint8_t& failure,
              std::string& error);
  // The play is over, however it ended: no worker touches its passes now.
  void End();

  static constexpr size_t kFirstPiece = 4096;  // frames a worker hands on first
  static constexpr size_t kPieceBytes = 256 << 10;  // then a piece's memory at a time

 private:
  void Submit(size_t now);

  const unsigned count_;
  ResamplerPool& pool_;
  const size_t budget_;
  std::unique_ptr<Crew> crew_;
  std::vector<std::unique_ptr<Task>> tasks_;
  size_t submitted_ = 0, inFlight_ = 0;
  Piece piece_;  // the piece being heard
};

}  // namespace mireldon
