#pragma once
// The source's sound for the takes, as a capture back end hands it in from
// a thread of its own (takes_pulse.cpp: a recording stream on the sound
// server; takes_alsa.cpp: an ALSA capture device), each piece with the time
// its last frame was captured; the play's thread cuts the takes from it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mireldon {

using TakeClock = std::chrono::steady_clock;

class CaptureFrames {
 public:
  explicit CaptureFrames(int rate) : rate_(rate) {}

  // From the back end. `frames` null: n frames of silence (a hole).
  void Add(const int16_t* frames, size_t n, TakeClock::time_point lastCaptured);
  // Frames were lost (an overrun): the next Add fills the time they took with silence.
  void Lost();
  // The source stopped recording: why, for the notice.
  void Fail(const std::string& why);

  // The frames captured in [from, to); fewer when `to` has not been reached.
  std::vector<int16_t> Between(TakeClock::time_point from, TakeClock::time_point to);
  // Whether what was captured at `at` has come (or never will: failed).
  bool Reached(TakeClock::time_point at);
  // Frames captured before `at` are not needed any more.
  void Forget(TakeClock::time_point at);
  // Why the source stopped recording; empty while it records.
  std::string Failure();

 private:
  double IndexAt(TakeClock::time_point at) const;

  const int rate_;
  std::mutex mutex_;
  std::deque<int16_t> frames_;
  uint64_t first_ = 0;  // the index of frames_.front() since the start
  uint64_t count_ = 0;  // frames captured since the start
  // (frame index, when it was captured): the source's clock against ours.
  std::deque<std::pair<uint64_t, TakeClock::time_point>> anchors_;
  bool lost_ = false;
  std::string failure_;
};

// A back end's stream into `frames`, from Start to the call of what it
// returns (which closes it, and must come before `frames` goes). Nothing,
// with `error` set, when it cannot record. `source` empty: the default.
using CloseCapture = std::function<void()>;
CloseCapture StartPulseCapture(CaptureFrames& frames, const std::string& source, int rate,
                               std::string& error);
CloseCapture StartAlsaCapture(CaptureFrames& frames, const std::string& device, int rate,
                              std::string& error);

}  // namespace mireldon
