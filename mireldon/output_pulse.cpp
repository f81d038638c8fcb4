// The sound server, through libpulse's threaded main loop rather than its
// simple API: every wait here has a limit, so a server that stops taking
// sound (or stops answering) fails the play instead of holding the player.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <optional>
#include <thread>

#include "contract/protocol.h"
#include "mireldon/output.h"
#include "mireldon/pulse_connection.h"

namespace mireldon {

namespace {

constexpr unsigned kLatencyMicroseconds = 250000;  // short, so a stopped play ends soon
constexpr unsigned kRoomMicroseconds = 10000;
constexpr int kConnectMilliseconds = kPulseConnectMilliseconds;
constexpr int kFlushMilliseconds = 200;

class PulseOutput final : public Output {
 public:
  explicit PulseOutput(std::string sink) : sink_(std::move(sink)) {}
  ~PulseOutput() override {
    Close();
    Disconnect();
  }

  const char* Name() const override { return "pulse"; }
  std::string Where() const override {
    return "sound through PulseAudio" + (sink_.empty() ? "" : ", sink " + sink_);
  }
  // A named sink must be there too: a misspelt one is said at the start.
  bool Answers() override {
    if (!Connect()) return false;
    if (sink_.empty()) return true;
    bool found = false;
    pa_threaded_mainloop_lock(pulse_.loop);
    pa_operation* op = pa_context_get_sink_info_by_name(
        pulse_.context, sink_.c_str(),
        [](pa_context*, const pa_sink_info* info, int, void* found) {
          if (info) *static_cast<bool*>(found) = true;
        },
        &found);
    AwaitOperation(pulse_.loop, op);
    pa_threaded_mainloop_unlock(pulse_.loop);
    return found;
  }

  // With the loop unlocked; nothing when no server answers.
  std::optional<std::vector<std::string>> SinkNames() {
    if (!Connect()) return std::nullopt;
    std::vector<std::string> names;
    pa_threaded_mainloop_lock(pulse_.loop);
    const bool done = AwaitOperation(
        pulse_.loop, pa_context_get_sink_info_list(pulse_.context, &CollectName<pa_sink_info>, &names));
    pa_threaded_mainloop_unlock(pulse_.loop);
    if (!done) return std::nullopt;
    return names;
  }

  uint8_t Open(const OutputFormat& format) override {
    Close();
    if (!Connect()) return status::SoundFailed;
    pa_threaded_mainloop_lock(pulse_.loop);
    pa_sample_spec sampleFormat{PA_SAMPLE_S16NE, uint32_t(format.rate), 1};
    // Room in small steps, so that a write of a 10 ms piece returns soon.
    pa_buffer_attr attr{uint32_t(-1), uint32_t(pa_usec_to_bytes(kLatencyMicroseconds, &sampleFormat)),
                        uint32_t(-1), uint32_t(pa_usec_to_bytes(kRoomMicroseconds, &sampleFormat)),
                        uint32_t(-1)};
    stream_ = pa_stream_new(pulse_.context, "speech", &sampleFormat, nullptr);
    bool ready =
        stream_ &&
        pa_stream_connect_playback(stream_, sink_.empty() ? nullptr : sink_.c_str(), &attr,
                                   pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY |
                                                     PA_STREAM_INTERPOLATE_TIMING |
                                                     PA_STREAM_AUTO_TIMING_UPDATE),
                                   nullptr, nullptr) == 0 &&
        WaitFor([this] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; },
                kConnectMilliseconds) &&
        pa_stream_get_state(stream_) == PA_STREAM_READY;
    if (!ready) error_ = Reason("the sound server did not open a stream" + Within());
    pa_threaded_mainloop_unlock(pulse_.loop);
    return ready ? status::Done : status::SoundFailed;
  }

  uint8_t Write(const int16_t* frames, size_t count, const Interrupt& interrupt) override {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(frames);
    size_t left = count * sizeof *frames;
    uint8_t result = status::Done;
    pa_threaded_mainloop_lock(pulse_.loop);
    while (left > 0) {
      size_t room = 0;
      bool interrupted = false;
      bool alive = WaitFor(
          [&] {
            if (!StreamGood()) return true;
            room = pa_stream_writable_size(stream_);
            if (room != 0) return true;
            return interrupted = interrupt && interrupt();
          },
          kStallMilliseconds);
      if (interrupted) break;
      if (!StreamGood() || room == size_t(-1)) {
        result = Failed(status::OutputFailed);
        break;
      }
      if (!alive) {
        error_ = "PulseAudio: the sound server has taken no sound for " +
                 std::to_string(kStallMilliseconds / 1000) + " s";
        result = status::OutputStalled;
        break;
      }
      size_t n = std::min(room, left);
      if (pa_stream_write(stream_, p, n, nullptr, 0, PA_SEEK_RELATIVE) != 0) {
        result = Failed(status::OutputFailed);
        break;
      }
      p += n;
      left -= n;
    }
    pa_threaded_mainloop_unlock(pulse_.loop);
    return result;
  }

  uint8_t Drain(const Interrupt& interrupt) override {
    pa_threaded_mainloop_lock(pulse_.loop);
    bool interrupted = false;
    bool done = Finish(pa_stream_drain(stream_, nullptr, nullptr),
                       kStallMilliseconds + int(kLatencyMicroseconds / 1000),
                       [&] { return interrupted = interrupt && interrupt(); });
    uint8_t result = done || interrupted ? status::Done
                     : StreamGood()      ? status::OutputStalled
                                         : Failed(status::OutputFailed);
    if (result == status::OutputStalled) error_ = "PulseAudio: the sound server did not finish the play";
    pa_threaded_mainloop_unlock(pulse_.loop);
    return result;
  }

  uint64_t Latency() override {
    pa_usec_t usec = 0;
    int negative = 0;
    pa_threaded_mainloop_lock(pulse_.loop);
    bool known = stream_ && pa_stream_get_latency(stream_, &usec, &negative) == 0 && !negative;
    const uint64_t rate = known ? pa_stream_get_sample_spec(stream_)->rate : 0;
    pa_threaded_mainloop_unlock(pulse_.loop);
    return usec * rate / 1000000;
  }

  void Drop() override {
    if (!stream_) return;
    pa_threaded_mainloop_lock(pulse_.loop);
    Finish(pa_stream_flush(stream_, nullptr, nullptr), kFlushMilliseconds, [] { return false; });
    pa_threaded_mainloop_unlock(pulse_.loop);
  }

  // Disconnecting removes the stream from the server at once, with whatever
  // it still held. The connection to the server stays for the next play.
  void Close() override {
    if (!stream_) return;
    pa_threaded_mainloop_lock(pulse_.loop);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    pa_threaded_mainloop_unlock(pulse_.loop);
  }

 private:
  template <typename Ready>
  bool WaitFor(Ready ready, int milliseconds) {
    return WaitLocked(pulse_.loop, ready, milliseconds);
  }

  bool StreamGood() const {
    return pa_context_get_state(pulse_.context) == PA_CONTEXT_READY && stream_ &&
           pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

  uint8_t Failed(uint8_t result) {
    error_ = Reason("the sound server ended the stream");
    return result;
  }

  static std::string Within() { return " within " + std::to_string(kConnectMilliseconds / 1000) + " s"; }

  // libpulse's reason, or `otherwise` where it has none: a wait that ran
  // out leaves its error at PA_OK, which it words as "OK".
  std::string Reason(const std::string& otherwise) const {
    const int error = pulse_.context ? pa_context_errno(pulse_.context) : pulse_.failure;
    return std::string("PulseAudio: ") + (error != PA_OK ? pa_strerror(error) : otherwise);
  }

  // With the loop locked: waits for the operation to end; false when it
  // did not in time, was interrupted, or the stream went.
  template <typename Stop>
  bool Finish(pa_operation* op, int milliseconds, Stop stop) {
    if (!op) return false;
    bool done = WaitFor(
        [&] {
          return !StreamGood() || pa_operation_get_state(op) != PA_OPERATION_RUNNING || stop();
        },
        milliseconds);
    done = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  // A connection that has failed (the server was restarted) is made again.
  bool Connect() {
    if (pulse_.Ready()) return true;
    pulse_.Close();
    switch (pulse_.Open("MIRELDON")) {
      case PulseOpen::Ready: return true;
      case PulseOpen::NoConnection: error_ = Reason("cannot make a connection"); break;
      case PulseOpen::NoAnswer: error_ = Reason("the sound server did not answer" + Within()); break;
    }
    return false;
  }

  void Disconnect() { pulse_.Close(); }

  const std::string sink_;  // empty: $PULSE_SINK, else the server's default
  PulseConnection pulse_;
  pa_stream* stream_ = nullptr;
};

}  // namespace

std::unique_ptr<Output> MakePulseOutput(std::string sink) {
  return std::make_unique<PulseOutput>(std::move(sink));
}

std::optional<std::vector<std::string>> PulseSinkNames() { return PulseOutput({}).SinkNames(); }

}  // namespace mireldon
