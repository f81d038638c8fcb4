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

// Makes a resampler whose input runs at `speed` times its output rate; null
// with `error` set when it cannot.
using MakeResampler = soxr_t (*)(double speed, const char** error);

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
  size_t Sound() const;   // frames of sound, without the pause
};

// The passes of blocks first..last (1 <= first <= last <= 64) of `area`
// (the 832 area bytes); repetitions whose sound takes at most `keepFrames`
// frames are kept rather than resampled again.
std::vector<Pass> PlanPlay(const Recording& recording, const uint8_t* area, int first, int last,
                           size_t keepFrames);

class ResamplerPool;
class Workers;
class PitchKeeper;

// How the player was told to make a stretch sound: both off by default, and
// then every play is the same to the frame.
struct SoundOptions {
  bool keepPitch = false;     // other speeds than 1 keep the recording's pitch
  bool snapToPauses = false;  // block boundaries move into the speech's pauses
};

class Renderer {
 public:
  // A resampled stretch that is repeated is kept for its repetitions when it
  // takes up to `keepFrames` frames (64 MB); a longer one is resampled again
  // for each. Up to `workers` threads resample the passes ahead of the one
  // being played, piece by piece, with at most `budgetBytes` of their
  // sound waiting (beyond a few pieces of the pass being played; 0: each
  // worker's share, kBudgetPerWorker).
  explicit Renderer(size_t keepFrames = kKeepFrames, unsigned workers = DefaultWorkers(),
                    MakeResampler make = nullptr, size_t budgetBytes = 0);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Plays blocks first..last of `area` over the recording. A block that
  // cannot be resampled ends the play: it is never played as silence.
  // Stretches that start or end on the block grid start or end where the
  // recording's `pauses` moved them.
  Rendered Play(const Recording& recording, const uint8_t* area, int first, int last,
                const Sink& sink);

  // The frames that Play hands on for the same arguments.
  static uint64_t Length(const Recording& recording, const uint8_t* area, int first, int last);

  // During a play (from the sink): the block whose frames are being handed on.
  int Block() const { return block_; }
  // After a failed play: its status (ResamplerFailed, OutOfMemory,
  // NotReadable for a streamed file that cannot be read) and why.
  uint8_t Failure() const { return failure_; }
  const std::string& Error() const { return error_; }

  // Other speeds than 1 keep the recording's pitch: time stretching instead
  // of resampling, every length the same. Off unless set.
  void KeepPitch(bool on) { keepPitch_ = on; }

  static unsigned DefaultWorkers();
  static soxr_t SoxrResampler(double speed, const char** error);  // the default

  // A repeated stretch kept for its repetitions: at most 64 MB.
  static constexpr size_t kKeepFrames = size_t(16) << 20;
  // Resampled sound that may wait for its turn, per worker: 4 M frames.
  // Each needs room for about one long pass ahead of the one being played,
  // or it waits for the player instead of resampling.
  static constexpr size_t kBudgetPerWorker = size_t(8) << 20;

 private:
  bool Put(const int16_t* in, size_t n, float gain);
  bool Put(const float* in, size_t n, float gain);
  bool PutSilence(size_t n);
  template <typename Make>
  bool Fill(size_t n, Make&& make);
  bool Flush();
  bool PlayPass(const Recording& recording, const Pass& pass, std::vector<float>* keep);

  const size_t keepFrames_, budgetBytes_;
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
  std::vector<int16_t> input_;    // frames read from a streamed recording
  std::vector<int16_t> chunk_;    // frames waiting for the sink
  size_t filled_ = 0, limit_ = 0;
};

}  // namespace mireldon
