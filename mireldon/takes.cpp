/*
 * Cuts the listener's voice out of a running capture, once per pause, and writes each cut as a WAV
 * file with an index line. The capture thread adds samples and time anchors to CaptureFrames under
 * its mutex, while the play's side asks for the sound between two times. TakeSession turns output
 * frames into those times: after Begin, repeated Heard calls open and close the windows, and
 * Collect, TakeForReplay or Finish saves them. Once recording_ is false, after a failure or
 * Finish, Save writes nothing more.
 */
#include "mireldon/takes.h"

#include <fcntl.h>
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

namespace mireldon {

std::string DefaultTakeDirectory() {
  // A relative path counts as unset. The last resort has the user id in its name, so that users
  // sharing /tmp get different directories.
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return std::string(data) + "/orbeline/takes";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share/orbeline/takes";
  return "/tmp/orbeline-takes-" + std::to_string(getuid());
}

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(2);
// How long a take played back waits for its last frames to come from the source.
constexpr auto kArrivalLimit = std::chrono::milliseconds(500);
// A source delivers in bursts, and its clock wanders against ours by a few
// ms: a take is cut once a little more than its end has come.
constexpr auto kArrivalMargin = std::chrono::milliseconds(30);

using Seconds = std::chrono::duration<double>;

}  // namespace

void CaptureFrames::Add(const int16_t* frames, size_t n, TakeClock::time_point lastCaptured) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Fills a gap so that later indexes still match their times. At 48000 Hz, with the last anchor
  // at frame 48000 and 1.0 s, a piece of 960 frames ending at 1.5 s should begin at 48000 + 24000
  // - 960 = 71040, so 23040 zeros go in first.
  if (lost_ && !anchors_.empty()) {
    // What the time since the last piece held, less what came.
    const double due = double(anchors_.back().first) +
                       Seconds(lastCaptured - anchors_.back().second).count() * rate_ - double(n);
    if (due > double(count_)) {
      const size_t hole = size_t(due - double(count_));
      frames_.insert(frames_.end(), hole, 0);
      count_ += hole;
    }
  }
  lost_ = false;
  if (frames)
    frames_.insert(frames_.end(), frames, frames + n);
  else
    frames_.insert(frames_.end(), n, 0);  // a hole in the source's sound
  count_ += n;
  // Ties the count after this piece to the capture time of its last frame. With pieces of 20 ms,
  // 4096 anchors span about 82 s; an older time is reckoned from the oldest one left.
  anchors_.emplace_back(count_, lastCaptured);
  if (anchors_.size() > 4096) anchors_.pop_front();
}

void CaptureFrames::Lost() {
  std::lock_guard<std::mutex> lock(mutex_);
  lost_ = true;
}

void CaptureFrames::Fail(const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first reason is kept; later ones are mostly its consequences.
  if (failure_.empty()) failure_ = why;
}

// The index of the frame captured at `at`, from the anchor nearest to it.
double CaptureFrames::IndexAt(TakeClock::time_point at) const {
  // The caller holds mutex_ and has checked that anchors_ is not empty. Using the nearest anchor
  // keeps the drift between the two clocks small. The result may lie before the first frame or
  // beyond the last.
  auto it = std::min_element(anchors_.begin(), anchors_.end(), [&](const auto& a, const auto& b) {
    return std::abs(Seconds(a.second - at).count()) < std::abs(Seconds(b.second - at).count());
  });
  return double(it->first) + Seconds(at - it->second).count() * rate_;
}

std::vector<int16_t> CaptureFrames::Between(TakeClock::time_point from, TakeClock::time_point to) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (anchors_.empty() || to <= from) return {};
  const uint64_t begin = uint64_t(std::llround(std::max(0.0, IndexAt(from))));
  // The length comes from the two times alone, not from a second IndexAt, whose different anchor
  // could stretch or shorten the take.
  const uint64_t want = uint64_t(std::llround(Seconds(to - from).count() * rate_));
  // Indexes count from the start of the capture, and first_ is the oldest frame still held. With
  // first_ 1000, count_ 5000, begin 4000 and want 2000, frames 4000 to 5000 are returned, from
  // offsets 3000 to 4000.
  const uint64_t lo = std::max(begin, first_), hi = std::min(begin + want, count_);
  if (hi <= lo) return {};
  return {frames_.begin() + long(lo - first_), frames_.begin() + long(hi - first_)};
}

bool CaptureFrames::Reached(TakeClock::time_point at) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A failure counts as reached, so that nobody waits for sound that will not come; callers ask
  // Failure() separately.
  return !failure_.empty() || (!anchors_.empty() && anchors_.back().second >= at);
}

void CaptureFrames::Forget(TakeClock::time_point at) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (anchors_.empty()) return;
  const double index = IndexAt(at);
  while (!frames_.empty() && double(first_) < index - rate_) {  // a second's margin
    frames_.pop_front();
    // first_ moves with each dropped frame, which keeps the indexes in anchors_ valid.
    ++first_;
  }
}

std::string CaptureFrames::Failure() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

bool Capture::Start(From from, const std::string& source, int rate) {
  // The old back end must be closed before frames_ is replaced, because it was given a reference
  // to the old object.
  Stop();
  frames_ = std::make_unique<CaptureFrames>(rate);
  error_.clear();
  close_ = from == From::Alsa ? StartAlsaCapture(*frames_, source, rate, error_)
                              : StartPulseCapture(*frames_, source, rate, error_);
  return bool(close_);
}

void Capture::Stop() {
  if (close_) close_();
  // Cleared so that a second Stop, such as the destructor's, does not close twice.
  close_ = nullptr;
}

// ---- The session of one play ---------------------------------------------

namespace {

std::string Because(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Makes `path` and its parents; the last one, and only it, 0700.
int MakePrivateDirectory(const std::string& path) {
  for (size_t at = 1; at != std::string::npos;) {
    // For "/a/b" the first turn finds the slash at 2 and makes "/a"; the second finds none and
    // makes the whole path. Directories already there are fine.
    at = path.find('/', at + 1);
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), at == std::string::npos ? 0700 : 0777) != 0 && errno != EEXIST) return errno;
  }
  struct stat st;
  // lstat does not follow a link, so a symbolic link in the last place is refused as ENOTDIR.
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // The takes are the listener's voice: nobody else reads them.
  if ((st.st_mode & 07777) != 0700 && chmod(path.c_str(), 0700) != 0) return errno;
  return 0;
}

}  // namespace

TakeSession::TakeSession(const TakeSettings& settings, Capture::From from, int rate,
                         std::vector<PauseWindow> pauses, std::time_t playStart, Notice notice)
    : settings_(settings), from_(from), rate_(rate), playStart_(playStart), notice_(std::move(notice)) {
  // Windows keep the order given, which must be play order: Heard stops at the first one not yet
  // begun. Empty pauses get no window.
  for (const PauseWindow& p : pauses)
    if (p.length > 0) {
      Window w;
      w.pause = p;
      windows_.push_back(w);
    }
}

TakeSession::~TakeSession() { capture_.Stop(); }

bool TakeSession::Begin() {
  // Without pauses neither the directory nor the source is touched, and no notice is given.
  if (windows_.empty()) return false;
  if (int error = MakePrivateDirectory(settings_.directory)) {
    notice_(Because("no takes: cannot make " + settings_.directory, error));
    return false;
  }
  if (!capture_.Start(from_, settings_.source, rate_)) {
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
  // With a take of 200 frames inserted at 1000, output frame 500 stays 500, 1100 becomes 999, the
  // pause's last frame, and 1300 becomes 1100. The min keeps a take at frame 0 from going below
  // zero. Entries must be in ascending order.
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
    // With 48000 heard now at 48000 Hz, frame 72000 falls half a second after now.
    return now + std::chrono::duration_cast<TakeClock::duration>(
                     Seconds((double(frame) - double(heard)) / rate_));
  };
  Turn turn = Turn::None;
  for (Window& w : windows_) {
    if (w.closed) continue;
    if (!w.opened) {
      // Worked out anew on every call until the window opens, since takes inserted meanwhile push
      // it later. Once opened, its start is fixed, while its end is still refined until it closes.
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
  if (const std::string why = capture_.Frames().Failure(); !why.empty()) {
    for (Window& w : windows_)  // what came before the source went is kept
      if (w.opened && !w.saved) Save(w, true);
    notice_("the takes stopped: " + why);
    recording_ = false;
    capture_.Stop();
    return Turn::None;
  }
  // With replay, TakeForReplay does the saving and forgetting instead.
  if (!settings_.replay) Collect(now);
  return turn;
}

void TakeSession::Collect(TakeClock::time_point now) {
  TakeClock::time_point keep = now - std::chrono::seconds(1);
  for (Window& w : windows_) {
    if (w.closed && !w.saved && capture_.Frames().Reached(w.to + kArrivalMargin)) Save(w, false);
    // Sound is held back to the start of the earliest open or unsaved window, and at least a
    // second. Saving comes first, so a window just saved holds nothing.
    if (!w.saved && w.opened) keep = std::min(keep, w.from);
  }
  capture_.Frames().Forget(keep);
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
  // Marked even if the take turns out empty, so that NextReplay moves on to the next pause.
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
  // Ends when the sound is in, the source fails, 500 ms pass or `stop` says so. After the time
  // limit, whatever came is used.
  while (!capture_.Frames().Reached(w.to + kArrivalMargin) && TakeClock::now() < limit)
    if (stop()) {
      Save(w, true);
      return {};
    } else {
      std::this_thread::sleep_for(kPollStep);
    }
  std::vector<int16_t> frames = capture_.Frames().Between(w.from, w.to);
  Save(w, false);
  // A failed Save clears recording_; nothing is then played back, so inserted_ must not grow.
  if (!recording_) return {};
  inserted_.emplace_back(at, frames.size());
  capture_.Frames().Forget(now);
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
    // One limit for all windows together: ending the play waits about half a second at most,
    // however many are unsaved.
    const auto limit = TakeClock::now() + kArrivalLimit;
    for (Window& w : windows_)
      while (w.closed && !w.saved && !capture_.Frames().Reached(w.to + kArrivalMargin) && TakeClock::now() < limit)
        std::this_thread::sleep_for(kPollStep);
  }
  for (Window& w : windows_)
    if (w.closed && !w.saved) Save(w, stopped);
  // A source that went in the last turn.
  if (const std::string why = capture_.Frames().Failure(); recording_ && !why.empty())
    notice_("the takes stopped: " + why);
  capture_.Stop();
  recording_ = false;
}

void TakeSession::Save(Window& w, bool cut) {
  // Set before anything can fail, so each window is tried once.
  w.saved = true;
  if (!recording_) return;
  const std::vector<int16_t> frames = capture_.Frames().Between(w.from, w.to);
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
    // O_EXCL refuses a name already there, so no earlier take is overwritten; the number rises
    // until one is free.
    pass = ++passes_[size_t(w.pause.block)];
    name = std::string(stamp) + "-B" + std::to_string(w.pause.block) + "-" + std::to_string(pass) + ".wav";
    fd = open((settings_.directory + "/" + name).c_str(),
              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EEXIST);
  const std::string path = settings_.directory + "/" + name;
  // The directory is in the start line: the editor's line has room for the file's name.
  auto stopTakes = [&](const std::string& why) {
    notice_("the takes stopped: " + why);
    Log("%s", why.c_str());
    recording_ = false;
    capture_.Stop();
  };
  if (fd < 0) return stopTakes(Because("cannot write " + name, errno));
  SF_INFO info{};
  info.samplerate = rate_;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  // Cleared because libsndfile can fail without a system error; a zero afterwards selects its own
  // text instead.
  errno = 0;
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (!file) {
    const int error = errno;
    unlink(path.c_str());  // not even its header: no take
    return stopTakes(error ? Because("cannot write " + name, error)
                           : "cannot write " + name + ": " + sf_strerror(nullptr));
  }
  errno = 0;
  const sf_count_t n = std::max<sf_count_t>(0, sf_writef_short(file, frames.data(), sf_count_t(frames.size())));
  // Both are read before sf_close, which could change errno and ends the use of `file`.
  const int writeErrno = errno;  // libsndfile's own text of it is worded for programmers
  const std::string writeError = sf_strerror(file);
  sf_close(file);  // its header says how many frames the file holds
  const bool whole = n == sf_count_t(frames.size());
  // What fit of a take on a full disk is kept and indexed; then the takes stop.
  auto wavFailed = [&] {
    stopTakes(writeErrno ? Because("writing " + name, writeErrno) : "writing " + name + ": " + writeError);
  };
  if (n == 0) {
    unlink(path.c_str());
    return wavFailed();
  }
  // The index: file, block, pass, start in the play and length, in seconds.
  const std::string index = settings_.directory + "/takes.tsv";
  const int ix = open(index.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (ix < 0) return stopTakes(Because("cannot write takes.tsv", errno));
  char line[512];
  std::string text;
  struct stat st;
  // An empty index gets its heading in the same write as the first line; O_APPEND puts each write
  // at the end.
  if (fstat(ix, &st) == 0 && st.st_size == 0) text = "file\tblock\tpass\tstart\tlength\n";
  // The start counts takes played back earlier: output frame 96000 at 48000 Hz gives 2.000.
  std::snprintf(line, sizeof line, "%s\t%d\t%d\t%.3f\t%.3f\n", name.c_str(), w.pause.block, pass,
                double(w.outStart) / rate_, double(n) / rate_);
  text += line;
  errno = 0;
  const bool indexed = write(ix, text.data(), text.size()) == ssize_t(text.size());
  const int error = errno;
  close(ix);
  // A short write may leave errno at 0; it is then reported as a full disk.
  if (!indexed) return stopTakes(Because("writing takes.tsv", error ? error : ENOSPC));
  saved_.push_back(path);
  Log("take %s (%lld frames%s)", path.c_str(), static_cast<long long>(n), cut ? ", stopped" : "");
  if (!whole) wavFailed();
}

}  // namespace mireldon
