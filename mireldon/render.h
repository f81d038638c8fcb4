#pragma once
// Plays a stretch of blocks as the area's tables describe it: the sound is
// made here, in the player, and handed to a sink in chunks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mireldon/recording.h"

typedef struct soxr* soxr_t;

namespace mireldon {

// Takes the next rendered frames (mono, the recording's rate); returns false
// to stop the play.
using Sink = std::function<bool(const int16_t* frames, size_t count)>;

// How a play ended: every frame handed on, the sink said stop, or a block
// could not be rendered (Renderer::Failure says why).
enum class Rendered { Whole, Stopped, Failed };

// How the player was told to make a stretch sound: both off by default, and
// then every play is the same to the frame.
struct SoundOptions {
  bool keepPitch = false;     // other speeds than 1 keep the recording's pitch
  bool snapToPauses = false;  // block boundaries move into the speech's pauses
};

// Makes a resampler whose input runs at `speed` times its output rate; null
// with `error` set when it cannot.
using MakeResampler = soxr_t (*)(double speed, const char** error);

class ResamplerPool;
class Workers;
class PitchKeeper;

class Renderer {
 public:
  // Resampled stretches wait for their turn in memory, up to `keepFrames`
  // frames in all (4 MB); a longer stretch is resampled as it is played, and
  // again for each repetition. Up to `workers` threads resample the blocks
  // ahead of the one being played.
  explicit Renderer(size_t keepFrames = size_t(1) << 20, unsigned workers = DefaultWorkers(),
                    MakeResampler make = nullptr);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Plays blocks first..last (1 <= first <= last <= 64) of `area` (the 832
  // area bytes) over the recording. A block that cannot be resampled ends
  // the play: it is never played as silence. Stretches that start or end on
  // the block grid start or end where the recording's `pauses` move them.
  Rendered Play(const Recording& recording, const uint8_t* area, int first, int last,
                const Sink& sink);

  // The frames that Play hands on for the same arguments.
  static uint64_t Length(const Recording& recording, const uint8_t* area, int first, int last);

  // During a play (from the sink): the block whose frames are being handed on.
  int Block() const { return block_; }
  // After a failed play: its status (ResamplerFailed, OutOfMemory) and why.
  uint8_t Failure() const { return failure_; }
  const std::string& Error() const { return error_; }

  // Other speeds than 1 keep the recording's pitch: time stretching instead
  // of resampling, every length the same. Off unless set.
  void KeepPitch(bool on) { keepPitch_ = on; }

  static unsigned DefaultWorkers();
  static soxr_t SoxrResampler(double speed, const char** error);  // the default

 private:
  bool Emit(const int16_t* in, size_t n, float gain);
  bool Emit(const float* in, size_t n, float gain);
  bool EmitSilence(size_t n);
  bool Flush();

  const size_t keepFrames_;
  const unsigned workerCount_;
  std::unique_ptr<ResamplerPool> resamplers_;
  std::unique_ptr<Workers> workers_;  // started at the first play that needs them
  bool keepPitch_ = false;
  std::unique_ptr<PitchKeeper> keeper_;  // the stretcher of this thread, made when first needed
  const Sink* sink_ = nullptr;
  int block_ = 0;
  uint8_t failure_ = 0;
  std::string error_;
  std::vector<float> resampled_;  // output buffer of the resampling done here
  std::vector<float> stretch_;    // a stretch resampled here, kept for its repetitions
  std::vector<int16_t> chunk_;    // frames waiting for the sink
};

}  // namespace mireldon
