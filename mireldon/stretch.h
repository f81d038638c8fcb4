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
// A stretch of n frames at `rate`, played `speed` times as fast (2 = twice as
// fast) at its own pitch, comes out exactly SpeedLength(n, speed) frames
// long: whatever the library makes beyond that is cut, a shortfall is made
// up with silence at the end. 16-bit samples are read as x / 32768.
class PitchKeeper {
 public:
  PitchKeeper();
  ~PitchKeeper();
  PitchKeeper(const PitchKeeper&) = delete;
  PitchKeeper& operator=(const PitchKeeper&) = delete;

  // Piece by piece: Start, then every frame of the stretch through Feed in
  // order, then Finish. Each hands on what is ready; false when put said
  // stop (the stretch is over then).
  void Start(size_t n, int rate, double speed);
  // The same, handing on only frames [skip, skip + want) of what the
  // library makes of the frames fed (a stretch fed with its surroundings).
  void Start(int rate, double speed, size_t skip, size_t want);
  bool Feed(const int16_t* in, size_t k, const StretchPut& put);
  bool Feed(const float* in, size_t k, const StretchPut& put);
  bool Finish(const StretchPut& put);

  // All at once.
  bool Stretch(const int16_t* in, size_t n, int rate, double speed, const StretchPut& put);
  bool Stretch(const float* in, size_t n, int rate, double speed, const StretchPut& put);

 private:
  bool Take(const float* in, size_t k, const StretchPut& put);
  bool Hand(const float* out, size_t k, const StretchPut& put);
  bool Drain(const StretchPut& put);

  struct Library;
  std::unique_ptr<Library> library_;
  std::vector<float> in_, out_;
  double speed_ = 1;
  size_t skip_ = 0, target_ = 0, produced_ = 0;
  bool more_ = true;
};

// The whole stretched stretch at once.
std::vector<float> KeepPitch(const int16_t* in, size_t n, int rate, double speed);

}  // namespace mireldon
