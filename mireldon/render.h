#pragma once
// Plays a stretch of blocks as the area's tables describe it: the sound is
// made here, in the player, and handed to a sink in chunks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mireldon/plan.h"
#include "mireldon/recording.h"
#include "mireldon/sound.h"

namespace mireldon {

// Takes the next rendered frames (mono, the recording's rate); returns false
// to stop the play.
using Sink = std::function<bool(const int16_t* frames, size_t count)>;

// How a play ended: every frame handed on, the sink said stop, or a block
// could not be rendered (Renderer::Failure says why).
enum class Rendered { Whole, Stopped, Failed };

class Workers;
class PitchKeeper;
class Joiner;

// How the player was told to make a stretch sound: all off by default, and
// then every play is the same to the frame.
struct SoundOptions {
  bool keepPitch = false;     // other speeds than 1 keep the recording's pitch
  bool snapToPauses = false;  // block boundaries move into the speech's pauses
  bool slowPauses = false;    // below natural speed, the pauses lengthen before the words
  std::optional<double> loudness;  // LUFS that each block's speech is brought to
  bool denoise = false;            // the steady noise is taken out of the speech
  bool turnPauses = false;    // a pause lasts as long again as the sound since the pause before
  bool snapToWords = false;   // block boundaries move into the gaps between aligned words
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
  static uint64_t Length(const Recording& recording, const uint8_t* area, int first, int last,
                         bool turnPauses = false);

  // During a play (from the sink): the block whose frames are being handed on.
  int Block() const { return block_; }
  // After a failed play: its status (ResamplerFailed, OutOfMemory,
  // NotReadable for a streamed file that cannot be read) and why.
  uint8_t Failure() const { return failure_; }
  const std::string& Error() const { return error_; }

  // Other speeds than 1 keep the recording's pitch: time stretching instead
  // of resampling, every length the same. Off unless set.
  void KeepPitch(bool on) { keepPitch_ = on; }
  // Below natural speed a stretch's pauses lengthen first (up to three
  // times), its words only by what is still missing. Off unless set.
  void SlowPauses(bool on) { slowPauses_ = on; }
  // Each pause lengthens by the sound heard since the pause before it.
  void TurnPauses(bool on) { turnPauses_ = on; }
  bool TurnsPauses() const { return turnPauses_; }

  static unsigned DefaultWorkers();
  static soxr_t SoxrResampler(double speed, const char** error);  // the default

  // A repeated stretch kept for its repetitions: at most 64 MB.
  static constexpr size_t kKeepFrames = size_t(16) << 20;
  // Resampled sound that may wait for its turn, per worker: 4 M frames.
  // Each needs room for about one long pass ahead of the one being played,
  // or it waits for the player instead of resampling.
  static constexpr size_t kBudgetPerWorker = size_t(8) << 20;

 private:
  std::vector<Pass> Plan(const Recording& recording, const uint8_t* area, int first, int last) const;
  Result HearPass(const Recording& recording, const std::vector<Pass>& passes, size_t i);
  Result MakeHere(const Recording& recording, const Pass& pass);
  bool Hear(const int16_t* in, size_t n, float gain);
  bool Hear(const float* in, size_t n, float gain);
  bool Put(const int16_t* in, size_t n, float gain);
  bool PutSilence(size_t n);
  template <typename Make>
  bool Fill(size_t n, Make&& make);
  bool Flush();

  const size_t keepFrames_, budgetBytes_;
  const unsigned workerCount_;
  std::unique_ptr<ResamplerPool> resamplers_;
  std::unique_ptr<Workers> workers_;
  bool keepPitch_ = false, slowPauses_ = false, turnPauses_ = false;
  std::unique_ptr<PitchKeeper> keeper_;  // the stretcher of this thread, made when first needed
  SoundTools tools_;                     // for the sound made on this thread
  std::unique_ptr<Joiner> joiner_;       // the play's seams
  std::function<bool(const int16_t*, size_t)> emit_;  // joined frames to the chunk
  const Sink* sink_ = nullptr;
  int block_ = 0;
  uint8_t failure_ = 0;
  std::string error_;
  std::vector<float> kept_;         // a kept pass's sound, for its repetitions
  std::vector<int16_t> converted_;  // frames made 16-bit, on their way to the joiner
  std::vector<int16_t> chunk_;      // frames waiting for the sink
  size_t filled_ = 0, limit_ = 0;
};

}  // namespace mireldon
