// The takes recorded from an ALSA capture device ("default" unless named),
// read on a thread of its own, non-blocking so that every wait has a limit.
#include <alsa/asoundlib.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "mireldon/capture.h"
#include "mireldon/takes.h"

namespace mireldon {

namespace {

constexpr unsigned kBufferMicroseconds = 100000;  // read in quarters of it
constexpr int kWaitStep = 10;                      // ms per snd_pcm_wait: Close is seen soon
constexpr auto kSilentLimit = std::chrono::seconds(2);  // a device that sends nothing has failed

void Quiet(const char*, int, const char*, int, const char*, ...) {}

struct Reader {
  snd_pcm_t* pcm = nullptr;
  CaptureFrames* frames = nullptr;
  std::string device;
  int rate = 0;
  std::atomic<bool> done{false};
  std::thread thread;

  // After an overrun: the frames it lost are silence.
  bool Recover(int e) {
    if ((e = snd_pcm_recover(pcm, e, 1)) == 0) e = snd_pcm_start(pcm);
    if (e < 0) {
      frames->Fail("the ALSA capture device " + device + " failed: " + snd_strerror(e));
      return false;
    }
    frames->Lost();
    return true;
  }

  void Run() {
    std::vector<int16_t> piece(size_t(rate) / 50);
    auto heard = TakeClock::now();
    while (!done.load(std::memory_order_relaxed)) {
      const int waited = snd_pcm_wait(pcm, kWaitStep);
      if (waited < 0 && !Recover(waited)) return;
      for (;;) {
        snd_pcm_sframes_t n = snd_pcm_readi(pcm, piece.data(), piece.size());
        if (n == -EAGAIN || n == 0) break;
        if (n < 0) {
          if (!Recover(int(n))) return;
          continue;
        }
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm, &delay) != 0 || delay < 0) delay = 0;
        // The last frame read was captured the frames still waiting ago.
        heard = TakeClock::now();
        frames->Add(piece.data(), size_t(n),
                    heard - std::chrono::microseconds(int64_t(delay) * 1000000 / rate));
      }
      if (TakeClock::now() - heard > kSilentLimit) {
        frames->Fail("the ALSA capture device " + device + " has sent nothing for " +
                     std::to_string(kSilentLimit.count()) + " s");
        return;
      }
    }
  }
};

}  // namespace

bool AlsaCaptureOpens(const std::string& device) {
  snd_lib_error_set_handler(Quiet);
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, device.empty() ? "default" : device.c_str(), SND_PCM_STREAM_CAPTURE,
                   SND_PCM_NONBLOCK) != 0)
    return false;
  snd_pcm_close(pcm);
  return true;
}

CloseCapture StartAlsaCapture(CaptureFrames& frames, const std::string& device, int rate,
                              std::string& error) {
  snd_lib_error_set_handler(Quiet);
  auto r = std::make_shared<Reader>();
  r->frames = &frames;
  r->device = device.empty() ? "default" : device;
  r->rate = rate;
  int e = snd_pcm_open(&r->pcm, r->device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (e != 0) {
    error = "ALSA has no capture device " + r->device;
    return {};
  }
  e = snd_pcm_set_params(r->pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, unsigned(rate), 1,
                         kBufferMicroseconds);
  if (e == 0) e = snd_pcm_start(r->pcm);
  if (e != 0) {
    error = "the ALSA capture device " + r->device + " does not record: " + snd_strerror(e);
    snd_pcm_close(r->pcm);
    return {};
  }
  try {
    r->thread = std::thread([r] { r->Run(); });
  } catch (const std::system_error& e) {
    error = std::string("no thread to record on: ") + e.what();
    snd_pcm_close(r->pcm);
    return {};
  }
  return [r] {
    r->done = true;
    r->thread.join();
    snd_pcm_close(r->pcm);
  };
}

}  // namespace mireldon
