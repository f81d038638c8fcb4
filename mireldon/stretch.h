#pragma once
// Changes the speed of a stretch without changing its pitch (time
// stretching), for the player's --keep-pitch.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace mireldon {

// Takes the next stretched frames (within +-1); returns false to stop.
using StretchPut = std::function<bool(const float* frames, size_t count)>;

// One time stretcher, reused from stretch to stretch by one thread at a time.
class PitchKeeper {
 public:
  PitchKeeper();
  ~PitchKeeper();
  PitchKeeper(const PitchKeeper&) = delete;
  PitchKeeper& operator=(const PitchKeeper&) = delete;

  // Plays n frames at `rate` `speed` times as fast (2 = twice as fast) at
  // their own pitch and hands exactly SpeedLength(n, speed) frames to put,
  // piece by piece. 16-bit samples are read as x / 32768. False when put
  // said stop.
  bool Stretch(const int16_t* in, size_t n, int rate, double speed, const StretchPut& put);
  bool Stretch(const float* in, size_t n, int rate, double speed, const StretchPut& put);

 private:
  template <typename Sample>
  bool Run(const Sample* in, size_t n, int rate, double speed, const StretchPut& put);

  struct Library;
  std::unique_ptr<Library> library_;
  std::vector<float> in_, out_;
};

// The whole stretched stretch at once.
std::vector<float> KeepPitch(const int16_t* in, size_t n, int rate, double speed);

}  // namespace mireldon
