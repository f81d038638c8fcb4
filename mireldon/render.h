#pragma once
// Plays a stretch of blocks as the area's tables describe it: the sound is
// made here, in the player, and handed to a sink in chunks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "mireldon/recording.h"

struct soxr;

namespace mireldon {

// Takes the next rendered frames (mono, the recording's rate); returns false
// to stop the play.
using Sink = std::function<bool(const int16_t* frames, size_t count)>;

class Renderer {
 public:
  // A resampled stretch of up to `keepFrames` frames is kept for its
  // repetitions (4 MB); a longer one is resampled again for each.
  explicit Renderer(size_t keepFrames = size_t(1) << 20);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Plays blocks first..last (1 <= first <= last <= 64) of `area` (the 832
  // area bytes) over the recording. False when the sink stopped the play.
  bool Play(const Recording& recording, const uint8_t* area, int first, int last,
            const Sink& sink);

 private:
  struct Resampler {
    double speed;
    soxr* state;
  };
  soxr* ResamplerFor(double speed);
  // Hands the stretch, resampled to `speed` and exactly SpeedLength frames
  // long, to Emit at `gain`; keeps a copy in stretch_ when `keep` is set.
  bool Resample(const int16_t* in, size_t n, double speed, float gain, bool keep);
  bool Emit(const int16_t* in, size_t n, float gain);
  bool Emit(const float* in, size_t n, float gain);
  bool EmitSilence(size_t n);
  bool Flush();

  const size_t keepFrames_;
  const Sink* sink_ = nullptr;
  std::vector<Resampler> resamplers_;  // one per speed met, oldest first
  std::vector<float> resampled_;       // soxr's output buffer
  std::vector<float> stretch_;         // a resampled stretch kept for its repetitions
  std::vector<int16_t> chunk_;         // frames waiting for the sink
};

}  // namespace mireldon
