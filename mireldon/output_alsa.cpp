// An ALSA device ("default" unless named), opened non-blocking so that every wait has a limit.
#include <alsa/asoundlib.h>

#include <chrono>
#include <thread>

#include "contract/protocol.h"
#include "mireldon/output.h"

namespace mireldon {

namespace {

// The buffer time asked of ALSA, 12000 frames at 48000 Hz; Drain adds it to its time limit.
constexpr unsigned kLatencyMicroseconds = 250000;  // short, so a stopped play ends soon
constexpr int kWaitStep = 5;  // milliseconds per snd_pcm_wait: a stop is seen soon

// Takes the place of ALSA's own handler, which prints to stderr; failures are reported through
// error_ instead.
void Quiet(const char*, int, const char*, int, const char*, ...) {}

class AlsaOutput final : public Output {
 public:
  explicit AlsaOutput(std::string device) : device_(device.empty() ? "default" : std::move(device)) {
    // The handler belongs to the library, not to this object, so it applies to the whole process.
    snd_lib_error_set_handler(Quiet);
  }
  ~AlsaOutput() override { Close(); }

  const char* Name() const override { return "alsa"; }
  std::string Where() const override {
    return device_ == "default" ? "sound through the ALSA default device"
                                : "sound through the ALSA device " + device_;
  }
  bool Answers() override {
    snd_pcm_t* pcm = nullptr;
    // Uses a handle of its own and closes it again, leaving pcm_ alone. Opening without blocking
    // means a busy device counts as not answering instead of holding up the caller.
    if (snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) != 0)
      return false;
    snd_pcm_close(pcm);
    return true;
  }

  uint8_t Open(const OutputFormat& format) override {
    // A handle left from an earlier play would be leaked by the open below and could keep the
    // device busy.
    Close();
    int e = snd_pcm_open(&pcm_, device_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    // One channel, and the 1 after the rate allows ALSA to resample, so a device without
    // format.rate can still be used.
    if (e == 0)
      e = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                             unsigned(format.rate), 1, kLatencyMicroseconds);
    if (e != 0) {
      // The text is taken first; Close then frees the handle that is left when only the parameters
      // were refused.
      error_ = std::string("ALSA: ") + snd_strerror(e);
      Close();
      return status::SoundFailed;
    }
    return status::Done;
  }

  uint8_t Write(const int16_t* frames, size_t count, const Interrupt& interrupt) override {
    int waited = 0;
    // ALSA may take fewer frames than offered, so the loop advances by what it took: of 480 frames
    // with room for 300, the other 180 go in a later round.
    while (count > 0) {
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_, frames, count);
      if (n == -EAGAIN) {
        if (interrupt && interrupt()) return status::Done;
        if (waited >= kStallMilliseconds) {
          error_ = "ALSA: the device has taken no sound for " +
                   std::to_string(kStallMilliseconds / 1000) + " s";
          return status::OutputStalled;
        }
        int ready = snd_pcm_wait(pcm_, kWaitStep);
        // Only waits that ran out count, 5 ms each, so 800 of them without progress reach the 4000
        // ms limit.
        if (ready == 0) waited += kWaitStep;
        if (ready >= 0) continue;
        // A failed wait is handled like a failed write, through the recovery below.
        n = ready;
      }
      // Recovers from an underrun, a suspend or an interrupted call and then gives 0, so the same
      // frames are offered again. Other errors come back negative and end the play.
      if (n < 0) n = snd_pcm_recover(pcm_, int(n), 1);
      if (n < 0) {
        error_ = std::string("ALSA: ") + snd_strerror(int(n));
        return status::OutputFailed;
      }
      // The limit is on silence from the device, not on the whole call, so a slow but steady
      // device never reaches it.
      waited = 0;
      frames += n;
      count -= size_t(n);
    }
    return status::Done;
  }

  uint64_t Latency() override {
    snd_pcm_sframes_t delay = 0;
    // ALSA can report a negative delay after an underrun, which would become a huge number if
    // converted to unsigned.
    return pcm_ && snd_pcm_delay(pcm_, &delay) == 0 && delay > 0 ? uint64_t(delay) : 0;
  }

  // Non-blocking, the drain only starts: the state says when it is over.
  uint8_t Drain(const Interrupt& interrupt) override {
    // On a non-blocking handle -EAGAIN means that sound is still playing, not that the drain
    // failed.
    int e = snd_pcm_drain(pcm_);
    if (e != 0 && e != -EAGAIN) {
      error_ = std::string("ALSA: ") + snd_strerror(e);
      return status::OutputFailed;
    }
    // 4000 + 250 = 4250 ms: the stall limit on top of the time a full buffer needs to play out.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(kStallMilliseconds + kLatencyMicroseconds / 1000);
    while (snd_pcm_state(pcm_) == SND_PCM_STATE_DRAINING) {
      if (interrupt && interrupt()) return status::Done;
      if (std::chrono::steady_clock::now() >= deadline) {
        error_ = "ALSA: the device did not finish the play";
        return status::OutputStalled;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A play that goes on after it (a take played back) writes again.
    if (snd_pcm_state(pcm_) == SND_PCM_STATE_SETUP && (e = snd_pcm_prepare(pcm_)) != 0) {
      error_ = std::string("ALSA: ") + snd_strerror(e);
      return status::OutputFailed;
    }
    return status::Done;
  }

  void Drop() override {
    if (pcm_) snd_pcm_drop(pcm_);
  }

  void Close() override {
    if (pcm_) snd_pcm_close(pcm_);
    // Null makes a repeated Close harmless, as when the destructor runs after the play was closed.
    pcm_ = nullptr;
  }

 private:
  const std::string device_;
  snd_pcm_t* pcm_ = nullptr;
};

}  // namespace

std::unique_ptr<Output> MakeAlsaOutput(std::string device) {
  return std::make_unique<AlsaOutput>(std::move(device));
}

}  // namespace mireldon
