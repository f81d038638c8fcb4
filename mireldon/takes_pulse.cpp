// The takes recorded by a stream on the sound server's source.
#include <pulse/pulseaudio.h>

#include <memory>

#include "mireldon/capture.h"
#include "mireldon/pulse_connection.h"
#include "mireldon/takes.h"

namespace mireldon {

namespace {

constexpr unsigned kFragmentMicroseconds = 5000;  // the source's sound comes in 5 ms pieces

// A connection of its own: a recording stream beside the playing one.
struct Connection : PulseConnection {
  // Every failure to connect reads as false here; the callers don't tell one reason from another.
  bool Open() { return PulseConnection::Open("MIRELDON takes") == PulseOpen::Ready; }
};

// The callbacks run on the connection's loop thread with its lock held, so other threads touch
// `stream` only under that lock. `frames` is borrowed: it must live until Close() has returned.
struct Stream {
  Connection connection;
  pa_stream* stream = nullptr;
  CaptureFrames* frames = nullptr;
  std::string source;

  // Peek gives the oldest unread piece again and again until it is dropped, so each turn stamps
  // the piece, hands it to Add and then drops it.
  static void OnRead(pa_stream* s, size_t, void* self) {
    auto* st = static_cast<Stream*>(self);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
      pa_usec_t usec = 0;
      int negative = 0;
      // The latency is unknown until the first timing data has come from the server; it then
      // counts as 0, and the piece is stamped with the present time.
      if (pa_stream_get_latency(s, &usec, &negative) != 0 || negative) usec = 0;
      // The latency is the first frame's, still unread: the last one is
      // younger by the piece.
      const pa_usec_t piece = pa_bytes_to_usec(bytes, pa_stream_get_sample_spec(s));
      // pa_usec_t is unsigned, so the test keeps the difference from wrapping: a latency of 12000
      // with a piece of 5000 gives 7000, one of 3000 gives 0.
      usec = usec > piece ? usec - piece : 0;
      st->frames->Add(static_cast<const int16_t*>(data), bytes / sizeof(int16_t),
                      TakeClock::now() - std::chrono::microseconds(usec));
      pa_stream_drop(s);
    }
  }

  // Set only once the stream is ready, so it reports the end of a recording that had begun; other
  // changes of state are ignored.
  static void OnState(pa_stream* s, void* self) {
    auto* st = static_cast<Stream*>(self);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    const int error = pa_context_errno(pa_stream_get_context(s));
    const std::string which = st->source.empty() ? "the default source" : "the source " + st->source;
    st->frames->Fail(error == PA_ERR_KILLED || error == PA_ERR_NOENTITY
                         ? which + " is gone"
                         : which + " stopped recording (" + pa_strerror(error) + ")");
  }

  // The callbacks go first, under the lock, so that none can run on this object once the stream is
  // let go. The lock is released before the connection closes, which happens even when no stream
  // was made.
  void Close() {
    if (stream) {
      pa_threaded_mainloop_lock(connection.loop);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
      pa_threaded_mainloop_unlock(connection.loop);
    }
    connection.Close();
  }
};

}  // namespace

// No value means that the server could not be reached or the listing failed; an empty list means
// that it answered and named no source.
std::optional<std::vector<std::string>> PulseSourceNames() {
  Connection c;
  std::optional<std::vector<std::string>> names;
  if (c.Open()) {
    std::vector<std::string> found;
    // This thread is not the loop's, so it must hold the lock while it uses the context.
    pa_threaded_mainloop_lock(c.loop);
    const bool done = AwaitOperation(
        c.loop, pa_context_get_source_info_list(c.context, &CollectName<pa_source_info>, &found));
    pa_threaded_mainloop_unlock(c.loop);
    if (done) names = std::move(found);
  }
  c.Close();
  return names;
}

// On success the returned function owns the stream and its connection, and calling it ends the
// recording. On failure it is empty and `error` says why.
CloseCapture StartPulseCapture(CaptureFrames& frames, const std::string& source, int rate,
                               std::string& error) {
  auto s = std::make_shared<Stream>();
  s->frames = &frames;
  s->source = source;
  if (!s->connection.Open()) {
    error = "no sound server answers";
    return {};
  }
  pa_threaded_mainloop_lock(s->connection.loop);
  pa_sample_spec format{PA_SAMPLE_S16NE, uint32_t(rate), 1};
  // The first four fields leave the choice to the server; only the fragment size is asked for, 480
  // bytes at a rate of 48000 (240 mono frames of two bytes).
  pa_buffer_attr attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1),
                      uint32_t(pa_usec_to_bytes(kFragmentMicroseconds, &format))};
  s->stream = pa_stream_new(s->connection.context, "takes", &format, nullptr);
  bool ready = false;
  if (s->stream) {
    pa_stream_set_read_callback(s->stream, &Stream::OnRead, s.get());
    // A source that goes ends the takes: the server would otherwise move
    // the stream to another, the sink's monitor perhaps, and record the play.
    ready = pa_stream_connect_record(s->stream, source.empty() ? nullptr : source.c_str(), &attr,
                                     pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY |
                                                       PA_STREAM_INTERPOLATE_TIMING |
                                                       PA_STREAM_AUTO_TIMING_UPDATE |
                                                       PA_STREAM_DONT_MOVE)) == 0 &&
            WaitLocked(s->connection.loop,
                       [&] { return pa_stream_get_state(s->stream) != PA_STREAM_CREATING; },
                       kPulseConnectMilliseconds) &&
            pa_stream_get_state(s->stream) == PA_STREAM_READY;
    // Until here a failure is told through `error`, from here on through frames->Fail. The lock is
    // held since the last look at the state, so no change falls in between.
    if (ready) pa_stream_set_state_callback(s->stream, &Stream::OnState, s.get());
  }
  if (!ready) {
    // The error is read before Close() takes the context away. PA_OK, as after a wait that ran
    // out, keeps the message about a missing source.
    const int e = pa_context_errno(s->connection.context);
    error = source.empty() ? "the sound server has no source to record from"
                           : "the sound server has no source " + source;
    if (e != PA_OK && e != PA_ERR_NOENTITY) error = std::string("the source does not record: ") + pa_strerror(e);
  }
  pa_threaded_mainloop_unlock(s->connection.loop);
  if (!ready) {
    s->Close();
    return {};
  }
  return [s] { s->Close(); };
}

}  // namespace mireldon
