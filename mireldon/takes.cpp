#include "mireldon/takes.h"

#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "mireldon/log.h"
#include "mireldon/pulse_connection.h"

namespace mireldon {

std::string DefaultTakeDirectory() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return std::string(data) + "/orbeline/takes";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share/orbeline/takes";
  return "/tmp/orbeline-takes-" + std::to_string(getuid());
}

namespace {

constexpr int kConnectMilliseconds = kPulseConnectMilliseconds;
constexpr unsigned kFragmentMicroseconds = 5000;  // the source's sound comes in 5 ms pieces
constexpr auto kPollStep = std::chrono::milliseconds(2);
// How long a take played back waits for its last frames to come from the source.
constexpr auto kArrivalLimit = std::chrono::milliseconds(500);
// A source delivers in bursts, and its clock wanders against ours by a few
// ms: a take is cut once a little more than its end has come.
constexpr auto kArrivalMargin = std::chrono::milliseconds(30);

using Seconds = std::chrono::duration<double>;

// A connection of its own: a recording stream beside the playing one.
struct Connection : PulseConnection {
  std::string error;
  bool Open() {
    if (PulseConnection::Open("MIRELDON takes") == PulseOpen::Ready) return true;
    error = "no sound server answers";
    return false;
  }
};

}  // namespace

std::optional<std::vector<std::string>> PulseSourceNames() {
  Connection c;
  std::optional<std::vector<std::string>> names;
  if (c.Open()) {
    std::vector<std::string> found;
    pa_threaded_mainloop_lock(c.loop);
    pa_operation* op = pa_context_get_source_info_list(
        c.context,
        [](pa_context*, const pa_source_info* info, int, void* names) {
          if (info) static_cast<std::vector<std::string>*>(names)->push_back(info->name);
        },
        &found);
    bool done = op && WaitLocked(c.loop, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                                 kConnectMilliseconds);
    if (op) {
      if (!done) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(c.loop);
    if (done) names = std::move(found);
  }
  c.Close();
  return names;
}

struct Capture::State {
  Connection connection;
  pa_stream* stream = nullptr;
  int rate = 0;
  std::mutex mutex;  // the frames and anchors, read by the play's thread
  std::deque<int16_t> frames;
  uint64_t first = 0;  // the index of frames.front() since the start
  uint64_t count = 0;  // frames captured since the start
  // (frame index, when it was captured): the source's clock against ours.
  std::deque<std::pair<uint64_t, TakeClock::time_point>> anchors;
  bool failed = false;

  // The index of the frame captured at `at`, from the anchor nearest to it.
  double IndexAt(TakeClock::time_point at) const {
    auto it = std::min_element(anchors.begin(), anchors.end(), [&](const auto& a, const auto& b) {
      return std::abs(Seconds(a.second - at).count()) < std::abs(Seconds(b.second - at).count());
    });
    return double(it->first) + Seconds(at - it->second).count() * rate;
  }

  static void OnRead(pa_stream* s, size_t, void* self) {
    auto* st = static_cast<State*>(self);
    const void* data = nullptr;
    size_t bytes = 0;
    bool any = false;
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
      std::lock_guard<std::mutex> lock(st->mutex);
      const size_t n = bytes / sizeof(int16_t);
      if (data) {
        const int16_t* p = static_cast<const int16_t*>(data);
        st->frames.insert(st->frames.end(), p, p + n);
      } else {
        st->frames.insert(st->frames.end(), n, 0);  // a hole in the source's sound
      }
      st->count += n;
      pa_stream_drop(s);
      any = true;
    }
    if (!any) return;
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &usec, &negative) != 0) usec = 0;
    if (negative) usec = 0;
    std::lock_guard<std::mutex> lock(st->mutex);
    // The last frame read was captured the source's latency ago.
    st->anchors.emplace_back(st->count, TakeClock::now() - std::chrono::microseconds(usec));
    if (st->anchors.size() > 4096) st->anchors.pop_front();
  }

  static void OnState(pa_stream* s, void* self) {
    auto* st = static_cast<State*>(self);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED || pa_stream_get_state(s) == PA_STREAM_TERMINATED) {
      std::lock_guard<std::mutex> lock(st->mutex);
      st->failed = true;
    }
  }
};

Capture::Capture() : s_(std::make_unique<State>()) {}
Capture::~Capture() { Stop(); }

bool Capture::Start(const std::string& source, int rate) {
  State& s = *s_;
  s.rate = rate;
  if (!s.connection.Open()) return false;
  pa_threaded_mainloop_lock(s.connection.loop);
  pa_sample_spec format{PA_SAMPLE_S16NE, uint32_t(rate), 1};
  pa_buffer_attr attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1),
                      uint32_t(pa_usec_to_bytes(kFragmentMicroseconds, &format))};
  s.stream = pa_stream_new(s.connection.context, "takes", &format, nullptr);
  bool ready = false;
  if (s.stream) {
    pa_stream_set_read_callback(s.stream, &State::OnRead, &s);
    pa_stream_set_state_callback(s.stream, &State::OnState, &s);
    ready = pa_stream_connect_record(s.stream, source.empty() ? nullptr : source.c_str(), &attr,
                                     pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY |
                                                       PA_STREAM_INTERPOLATE_TIMING |
                                                       PA_STREAM_AUTO_TIMING_UPDATE)) == 0 &&
            WaitLocked(s.connection.loop,
                       [&] { return pa_stream_get_state(s.stream) != PA_STREAM_CREATING; },
                       kConnectMilliseconds) &&
            pa_stream_get_state(s.stream) == PA_STREAM_READY;
  }
  if (!ready) {
    const int error = pa_context_errno(s.connection.context);
    s.connection.error = source.empty() ? "the sound server has no source to record from"
                                        : "the sound server has no source " + source;
    if (error != PA_OK && error != PA_ERR_NOENTITY)
      s.connection.error = std::string("the source does not record: ") + pa_strerror(error);
  }
  pa_threaded_mainloop_unlock(s.connection.loop);
  if (!ready) Stop();
  return ready;
}

void Capture::Stop() {
  State& s = *s_;
  if (!s.connection.loop) return;
  if (s.stream) {
    pa_threaded_mainloop_lock(s.connection.loop);
    pa_stream_set_read_callback(s.stream, nullptr, nullptr);
    pa_stream_set_state_callback(s.stream, nullptr, nullptr);
    pa_stream_disconnect(s.stream);
    pa_stream_unref(s.stream);
    s.stream = nullptr;
    pa_threaded_mainloop_unlock(s.connection.loop);
  }
  std::string error = s.connection.error;
  s.connection.Close();
  s.connection.error = error;
}

std::vector<int16_t> Capture::Between(TakeClock::time_point from, TakeClock::time_point to) {
  State& s = *s_;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.anchors.empty() || to <= from) return {};
  const uint64_t begin = uint64_t(std::llround(std::max(0.0, s.IndexAt(from))));
  const uint64_t want = uint64_t(std::llround(Seconds(to - from).count() * s.rate));
  const uint64_t lo = std::max(begin, s.first), hi = std::min(begin + want, s.count);
  if (hi <= lo) return {};
  return {s.frames.begin() + long(lo - s.first), s.frames.begin() + long(hi - s.first)};
}

bool Capture::Reached(TakeClock::time_point at) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->failed || (!s_->anchors.empty() && s_->anchors.back().second >= at);
}

void Capture::Forget(TakeClock::time_point at) {
  State& s = *s_;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.anchors.empty()) return;
  const double index = s.IndexAt(at);
  while (!s.frames.empty() && double(s.first) < index - s.rate) {  // a second's margin
    s.frames.pop_front();
    ++s.first;
  }
}

bool Capture::Failed() {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->failed;
}

std::string Capture::Error() { return s_->connection.error; }

// ---- The session of one play ---------------------------------------------

namespace {

std::string Because(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Makes `path` and its parents; the last one, and only it, 0700.
int MakePrivateDirectory(const std::string& path) {
  for (size_t at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), at == std::string::npos ? 0700 : 0777) != 0 && errno != EEXIST) return errno;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // The takes are the listener's voice: nobody else reads them.
  if ((st.st_mode & 07777) != 0700 && chmod(path.c_str(), 0700) != 0) return errno;
  return 0;
}

}  // namespace

TakeSession::TakeSession(const TakeSettings& settings, int rate, std::vector<PauseWindow> pauses,
                         std::time_t playStart, Notice notice)
    : settings_(settings), rate_(rate), playStart_(playStart), notice_(std::move(notice)) {
  for (const PauseWindow& p : pauses)
    if (p.length > 0) {
      Window w;
      w.pause = p;
      windows_.push_back(w);
    }
}

TakeSession::~TakeSession() { capture_.Stop(); }

bool TakeSession::Begin() {
  if (windows_.empty()) return false;
  if (int error = MakePrivateDirectory(settings_.directory)) {
    notice_(Because("no takes: cannot make " + settings_.directory, error));
    return false;
  }
  if (!capture_.Start(settings_.source, rate_)) {
    notice_("no takes: " + capture_.Error());
    return false;
  }
  recording_ = true;
  return true;
}

uint64_t TakeSession::Inserted() const {
  uint64_t n = 0;
  for (auto& [at, length] : inserted_) n += length;
  return n;
}

uint64_t TakeSession::PlayFrame(uint64_t at) const {
  uint64_t before = 0;
  for (auto& [start, length] : inserted_) {
    if (at < start) break;
    if (at < start + length) return start - before - std::min<uint64_t>(1, start - before);
    before += length;
  }
  return at - before;
}

TakeSession::Turn TakeSession::Heard(uint64_t heard, TakeClock::time_point now) {
  if (!recording_) return Turn::None;
  auto at = [&](uint64_t frame) {
    return now + std::chrono::duration_cast<TakeClock::duration>(
                     Seconds((double(frame) - double(heard)) / rate_));
  };
  Turn turn = Turn::None;
  for (Window& w : windows_) {
    if (w.closed) continue;
    if (!w.opened) {
      w.outStart = w.pause.start + Inserted();
      w.from = at(w.outStart);
      if (heard < w.outStart) break;  // the windows after it are later still
      w.opened = true;
    }
    w.to = at(w.outStart + w.pause.length);
    if (heard >= w.outStart + w.pause.length) {
      w.closed = true;
      continue;
    }
    turn = Turn::Yours;
    break;
  }
  for (auto& [start, length] : inserted_)
    if (heard >= start && heard < start + length) turn = Turn::Take;
  if (capture_.Failed()) {
    notice_("the takes stopped: the source stopped recording");
    recording_ = false;
    capture_.Stop();
    return Turn::None;
  }
  if (!settings_.replay) Collect(now);
  return turn;
}

void TakeSession::Collect(TakeClock::time_point now) {
  TakeClock::time_point keep = now - std::chrono::seconds(1);
  for (Window& w : windows_) {
    if (w.closed && !w.saved && capture_.Reached(w.to + kArrivalMargin)) Save(w, false);
    if (!w.saved && w.opened) keep = std::min(keep, w.from);
  }
  capture_.Forget(keep);
}

std::optional<uint64_t> TakeSession::NextReplay() const {
  if (!settings_.replay || !recording_) return std::nullopt;
  for (const Window& w : windows_)
    if (!w.replayed) return w.pause.start + w.pause.length;
  return std::nullopt;
}

std::vector<int16_t> TakeSession::TakeForReplay(uint64_t at, const std::function<bool()>& stop) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [](const Window& w) { return !w.replayed; });
  if (it == windows_.end()) return {};
  Window& w = *it;
  w.replayed = true;
  const auto now = TakeClock::now();
  if (!w.opened) {  // the sink's timing was never seen: the pause just heard
    w.opened = true;
    w.from = now - std::chrono::duration_cast<TakeClock::duration>(Seconds(double(w.pause.length) / rate_));
    w.outStart = at - w.pause.length;
  }
  if (!w.closed) {
    w.closed = true;
    w.to = now;
  }
  const auto limit = TakeClock::now() + kArrivalLimit;
  while (!capture_.Reached(w.to + kArrivalMargin) && TakeClock::now() < limit)
    if (stop()) {
      Save(w, true);
      return {};
    } else {
      std::this_thread::sleep_for(kPollStep);
    }
  std::vector<int16_t> frames = capture_.Between(w.from, w.to);
  Save(w, false);
  if (!recording_) return {};
  inserted_.emplace_back(at, frames.size());
  capture_.Forget(now);
  return frames;
}

void TakeSession::Finish(bool stopped, TakeClock::time_point now) {
  if (!recording_) return;
  for (Window& w : windows_)
    if (w.opened && !w.closed && stopped) {
      w.to = now;  // kept up to where it stopped
      w.closed = true;
    }
  if (!stopped) {
    const auto limit = TakeClock::now() + kArrivalLimit;
    for (Window& w : windows_)
      while (w.closed && !w.saved && !capture_.Reached(w.to + kArrivalMargin) && TakeClock::now() < limit)
        std::this_thread::sleep_for(kPollStep);
  }
  for (Window& w : windows_)
    if (w.closed && !w.saved) Save(w, stopped);
  capture_.Stop();
  recording_ = false;
}

void TakeSession::Save(Window& w, bool cut) {
  w.saved = true;
  if (!recording_) return;
  const std::vector<int16_t> frames = capture_.Between(w.from, w.to);
  if (frames.empty()) return;
  char stamp[32];
  std::tm local{};
  localtime_r(&playStart_, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  if (passes_.size() <= size_t(w.pause.block)) passes_.resize(size_t(w.pause.block) + 1);
  int fd = -1;
  std::string name;
  int pass = 0;
  do {  // a second play within the same second numbers on
    pass = ++passes_[size_t(w.pause.block)];
    name = std::string(stamp) + "-B" + std::to_string(w.pause.block) + "-" + std::to_string(pass) + ".wav";
    fd = open((settings_.directory + "/" + name).c_str(),
              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EEXIST);
  const std::string path = settings_.directory + "/" + name;
  auto stopTakes = [&](const std::string& why) {
    notice_("the takes stopped: " + why);
    Log("%s", why.c_str());
    recording_ = false;
    capture_.Stop();
  };
  if (fd < 0) return stopTakes(Because("cannot write " + path, errno));
  SF_INFO info{};
  info.samplerate = rate_;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (!file) return stopTakes("cannot write " + path + ": " + sf_strerror(nullptr));
  const sf_count_t n = sf_writef_short(file, frames.data(), sf_count_t(frames.size()));
  const std::string writeError = sf_strerror(file);
  sf_close(file);
  if (n != sf_count_t(frames.size())) return stopTakes("writing " + path + ": " + writeError);
  // The index: file, block, pass, start in the play and length, in seconds.
  const std::string index = settings_.directory + "/takes.tsv";
  const int ix = open(index.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (ix < 0) return stopTakes(Because("cannot write " + index, errno));
  char line[512];
  std::string text;
  struct stat st;
  if (fstat(ix, &st) == 0 && st.st_size == 0) text = "file\tblock\tpass\tstart\tlength\n";
  std::snprintf(line, sizeof line, "%s\t%d\t%d\t%.3f\t%.3f\n", name.c_str(), w.pause.block, pass,
                double(w.outStart) / rate_, double(frames.size()) / rate_);
  text += line;
  const bool whole = write(ix, text.data(), text.size()) == ssize_t(text.size());
  const int error = errno;
  close(ix);
  if (!whole) return stopTakes(Because("writing " + index, error ? error : ENOSPC));
  saved_.push_back(path);
  Log("take %s (%zu frames%s)", path.c_str(), frames.size(), cut ? ", stopped" : "");
}

}  // namespace mireldon
