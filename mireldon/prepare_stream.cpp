// --denoise and --loudness for a recording read from its file: the file is
// read once from its start on a thread of its own, the suppressor's state
// carried from the first frame to the last as for a held recording, and
// what the plays will read afterwards is written to a file of the player's
// own, unlinked from the start.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "mireldon/denoise.h"
#include "mireldon/loudness.h"
#include "mireldon/prepare.h"
#include "mireldon/snap.h"

namespace mireldon {

// What a preparation made.
struct PreparedSound {
  std::atomic<bool> stop{false};
  std::atomic<bool> over{false};  // set once the rest is written
  bool whole = false;
  std::shared_ptr<const FileFrames> cleaned;  // with --denoise
  std::shared_ptr<const LoudnessProfile> profile;  // with --loudness
};

namespace {

constexpr size_t kPiece = 1 << 16;  // frames read at a time

// A file that goes when its last descriptor closes, or -1. /var/tmp before
// /tmp, which is often held in memory: the recording is streamed because it
// is too large to hold.
int OwnTempFile() {
  const char* own = std::getenv("TMPDIR");
  for (const char* dir : {own, "/var/tmp", "/tmp"}) {
    if (!dir || !*dir) continue;
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = std::string(dir) + "/mireldon-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
      unlink(name.c_str());
      return fd;
    }
  }
  return -1;
}

bool WriteAll(int fd, const int16_t* frames, size_t n) {
  const char* at = reinterpret_cast<const char*>(frames);
  size_t left = n * sizeof(int16_t);
  while (left > 0) {
    const ssize_t put = write(fd, at, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put, left -= size_t(put);
  }
  return true;
}

// The envelope of frames handed over in order, published as it grows.
class EnvelopeInOrder {
 public:
  explicit EnvelopeInOrder(EnvelopeState& state) : state_(state) {}
  void Add(const int16_t* frames, size_t n) {
    const size_t samples = state_.Samples(), count = state_.Frames();
    const int rate = state_.Rate();
    pending_.insert(pending_.end(), frames, frames + n);
    const size_t have = start_ + pending_.size();
    size_t last = next_;
    while (last < count && std::min(EnvelopeFrameStart(last + 1, rate), samples) <= have) ++last;
    if (last == next_) return;
    MeasureFrames(pending_.data(), next_, last, samples, rate, state_.Writable() + next_);
    state_.Publish(last);
    const size_t used = std::min(EnvelopeFrameStart(last, rate), samples) - start_;
    pending_.erase(pending_.begin(), pending_.begin() + long(used));
    start_ += used, next_ = last;
  }

 private:
  EnvelopeState& state_;
  std::vector<int16_t> pending_;  // samples from start_ on
  size_t start_ = 0, next_ = 0;   // sample of pending_[0], the next frame to measure
};

void Prepare(PreparedSound& made, const FileFrames& file, EnvelopeState& envelope, bool denoise,
             bool loudness) {
  // Behind the plays, like the envelope's measure.
  setpriority(PRIO_PROCESS, id_t(gettid()), 19);
  const size_t n = envelope.Samples();
  const int rate = envelope.Rate();
  FileInOrder in(file);
  int own = denoise ? OwnTempFile() : -1;
  bool ok = in.Open() && (!denoise || own >= 0);
  try {
    std::unique_ptr<Denoiser> cleaner = denoise ? std::make_unique<Denoiser>(rate) : nullptr;
    std::unique_ptr<LoudnessMeter> meter =
        loudness ? std::make_unique<LoudnessMeter>(n, rate, LoudnessGrid(n, rate)) : nullptr;
    EnvelopeInOrder levels(envelope);
    auto take = [&](const int16_t* frames, size_t count) {
      if (own >= 0 && !WriteAll(own, frames, count)) return false;
      if (meter) meter->Add(frames, count);
      levels.Add(frames, count);
      return true;
    };
    std::vector<int16_t> raw(kPiece), clean;
    for (size_t at = 0; ok && at < n; at += kPiece) {
      if (made.stop.load(std::memory_order_relaxed)) ok = false;
      const size_t want = std::min(kPiece, n - at);
      ok = ok && in.Read(raw.data(), want) == want;
      if (!ok) break;
      if (!cleaner) {
        ok = take(raw.data(), want);
        continue;
      }
      clean.clear();
      cleaner->Add(raw.data(), want, clean);
      ok = take(clean.data(), clean.size());
    }
    if (ok && cleaner) {
      clean.clear();
      cleaner->Finish(clean);
      ok = take(clean.data(), clean.size());
    }
    if (ok && own >= 0) made.cleaned = FramesOfOwnFile(own, n), own = -1;
    if (ok && meter) made.profile = std::make_shared<const LoudnessProfile>(meter->Take());
  } catch (const std::exception&) {  // no memory: played as without
    ok = false;
  }
  if (own >= 0) close(own);
  made.whole = ok && envelope.Complete();
  if (!envelope.Complete()) envelope.StopShort();
  made.over.store(true, std::memory_order_release);
}

}  // namespace

class Preparation {
 public:
  Preparation(std::shared_ptr<const FileFrames> file, std::shared_ptr<EnvelopeState> envelope,
              bool denoise, bool loudness) {
    std::promise<void> over;
    over_ = over.get_future();
    thread_ = std::thread([made = made_, file, envelope, denoise, loudness,
                           over = std::move(over)]() mutable {
      Prepare(*made, *file, *envelope, denoise, loudness);
      over.set_value_at_thread_exit();
    });
  }
  // One caught in a slow read is left to end on its own: it holds all it uses.
  ~Preparation() {
    made_->stop.store(true);
    if (over_.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready)
      thread_.join();
    else
      thread_.detach();
  }
  bool Done() const { return made_->over.load(std::memory_order_acquire); }
  void Wait() const { over_.wait(); }  // Done() then
  // Once done:
  const PreparedSound& Result() const { return *made_; }

 private:
  std::shared_ptr<PreparedSound> made_ = std::make_shared<PreparedSound>();
  std::future<void> over_;
  std::thread thread_;
};

void StartPreparing(Recording& r, const SoundOptions& options) {
  auto envelope = std::make_shared<EnvelopeState>(size_t(r.Frames()), r.rate);
  r.measuring = nullptr;  // the preparation measures the envelope as it reads
  r.envelope = envelope;
  r.target = options.loudness.value_or(0);
  try {
    r.preparing = std::make_shared<Preparation>(r.file, envelope, options.denoise,
                                                options.loudness.has_value());
  } catch (const std::exception&) {  // no thread to be had: played as it is
    envelope->StopShort();
  }
}

void TakePrepared(Recording& r, bool wait) {
  if (!r.preparing) return;
  if (wait) r.preparing->Wait();
  if (!r.preparing->Done()) return;
  const PreparedSound& made = r.preparing->Result();
  if (made.whole) {
    if (made.cleaned) r.file = made.cleaned;
    r.loudness = made.profile;
  }
  r.preparing = nullptr;
}

bool Preparing(const Recording& r) { return r.preparing && !r.preparing->Done(); }

}  // namespace mireldon
