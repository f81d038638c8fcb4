// One WAV file per play. The cache directory (no --wav-dir) follows the
// runtime directory's rules and keeps the newest kKeptPlays files; a
// directory given with --wav-dir is the user's and keeps everything.
#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "contract/protocol.h"
#include "mireldon/log.h"
#include "mireldon/output.h"
#include "mireldon/runtime.h"

namespace mireldon {

namespace {

constexpr size_t kKeptPlays = 20;

// Makes the directories of `path` that are missing, with `mode`.
bool MakeDirectories(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/')
      if (mkdir(path.substr(0, i).c_str(), mode) != 0 && errno != EEXIST) return false;
  return true;
}

// The number of a file named play-NNNN.wav (four digits or more), else 0.
int PlayNumber(const char* name) {
  size_t n = std::strlen(name);
  if (n < 13 || std::strncmp(name, "play-", 5) != 0 || std::strcmp(name + n - 4, ".wav") != 0)
    return 0;
  int number = 0;
  for (size_t i = 5; i < n - 4; ++i) {
    if (name[i] < '0' || name[i] > '9' || number > 99999999) return 0;
    number = number * 10 + (name[i] - '0');
  }
  return number;
}

// A WAV file's sizes are 32 bits: a longer play is written as RF64.
constexpr uint64_t kWavDataLimit = 0xFFFFFFFFull - 44;
constexpr uint64_t kHeaderRoom = 4096;  // more than a WAV or RF64 header takes

// Where libsndfile's writes to a play file go. A new page of the page cache
// is cleared and then copied into, which for an hour of sound took as long
// as a tenth of the play: the sound goes past the cache instead (O_DIRECT),
// staged here in whole blocks. What is left of a block — the first block
// with the header, the last one, a header rewritten at the end — goes
// through the cache. libsndfile sees one plain file; the bytes are the same.
// A file system that takes no direct writes gets all of them through the cache.
//
// A direct write waits for the device, so full stagings are written by a
// thread of their own while the next ones fill: in order, one at a time,
// and none after one that failed, so that a failure leaves no hole. It is
// known at the next full staging or at Flush; the file then ends there.
constexpr size_t kBlock = 4096;             // the alignment direct writes need
constexpr size_t kStage = size_t(1) << 20;  // bytes per direct write
constexpr int kStages = 8;                  // what may wait for the device

// The stagings' memory, made at the first direct play and kept for the
// next: made anew for each, it was faulted in page by page every time
// (2,000 faults a play). Huge pages where the kernel gives them.
class Stagings {
 public:
  ~Stagings() {
    if (memory_ != MAP_FAILED) munmap(memory_, kBytes);
  }
  // Null when there is no memory for them.
  char* Get() {
    if (memory_ == MAP_FAILED) {
      memory_ = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory_ == MAP_FAILED) return nullptr;
      madvise(memory_, kBytes, MADV_HUGEPAGE);
    }
    return static_cast<char*>(memory_);
  }

 private:
  static constexpr size_t kBytes = kStages * kStage;
  void* memory_ = MAP_FAILED;
};

class BlockWriter {
 public:
  // `fd` is written through the page cache; `direct`, the same file opened
  // O_DIRECT, or -1. Both stay the caller's, as do the stagings.
  BlockWriter(int fd, int direct, Stagings& stagings)
      : fd_(fd), direct_(direct), stagings_(stagings) {}
  ~BlockWriter() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
      }
      work_.notify_one();
      thread_.join();
    }
  }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  static SF_VIRTUAL_IO io;

  // Everything staged goes to the file. False: it did not all get there;
  // the file then ends where the failure was.
  bool Flush() {
    if (!Wait(0)) return false;
    if (base_ < 0) return true;
    const size_t whole = fill_ / kBlock * kBlock;
    const off_t at = base_;
    base_ = -1;
    size_t done = 0;
    if (!Put(stage_, whole, at, true, done) ||
        (done = whole, !Put(stage_ + whole, fill_ - whole, at + off_t(whole), false, done))) {
      Cut(at + off_t(done));
      return false;
    }
    return true;
  }
  // The file's length as libsndfile sees it, the staged bytes included.
  off_t Length() const { return length_; }
  // Where the sound starts: libsndfile writes its header in one piece at
  // the start, again when it changes it (an RF64 to turn WAV gets a longer one).
  off_t Header() const { return header_; }
  // Why the last write failed (errno).
  int Failure() const { return failure_; }

 private:
  sf_count_t Write(const char* bytes, sf_count_t count) {
    const off_t start = pos_;
    if (start == 0) header_ = off_t(count);
    size_t left = size_t(count);
    auto kept = [&](size_t done) {  // after a failure: what of this write is in the file
      return std::clamp<sf_count_t>(length_ - start, 0, sf_count_t(size_t(count) - left + done));
    };
    while (left > 0) {
      if (base_ >= 0 && pos_ == base_ + off_t(fill_)) {
        size_t n = std::min(left, kStage - fill_);
        std::memcpy(stage_ + fill_, bytes, n);
        fill_ += n;
        Advance(n);
        bytes += n;
        left -= n;
        if (fill_ == kStage && !Pass()) return kept(0);
        continue;
      }
      if (!Flush()) return kept(0);
      // Past the first block, a block boundary starts a run of whole blocks.
      if (direct_ >= 0 && pos_ >= off_t(kBlock) && pos_ % off_t(kBlock) == 0 && Stages()) {
        base_ = pos_;
        fill_ = 0;
        continue;
      }
      size_t n = direct_ >= 0 ? std::min(left, kBlock - size_t(pos_ % off_t(kBlock))) : left;
      size_t done = 0;
      if (!Put(bytes, n, pos_, false, done)) {
        if (pos_ + off_t(n) >= length_) {  // the file ends where the bytes stopped
          length_ = std::max(length_, pos_ + off_t(done));
          Cut(pos_ + off_t(done));
        }
        return kept(done);
      }
      Advance(n);
      bytes += n;
      left -= n;
    }
    return count;
  }

  void Advance(size_t n) {
    pos_ += off_t(n);
    length_ = std::max(length_, pos_);
  }

  // The full staging goes to the thread, and the next one fills once the
  // thread is done with it.
  bool Pass() {
    bool idle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle = queue_.empty();
      queue_.push_back({stage_, base_});
    }
    if (!thread_.joinable())
      thread_ = std::thread([this] { Run(); });
    else if (idle)
      work_.notify_one();
    which_ = (which_ + 1) % made_;
    stage_ = stages_[which_];
    const off_t next = base_ + off_t(kStage);
    if (!Wait(made_ - 1)) return false;
    base_ = next;
    fill_ = 0;
    return true;
  }

  // Waits until at most `queued` stagings wait for the thread. False: one
  // failed, and the file is cut there.
  bool Wait(size_t queued) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.size() > queued) {
      waiting_ = true;
      room_.wait(lock, [&] { return queue_.size() <= queued; });
      waiting_ = false;
    }
    if (failedAt_ < 0) return true;
    failure_ = threadFailure_;
    Cut(failedAt_);
    failedAt_ = -1;
    return false;
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty() || stop_; });
      if (queue_.empty()) return;
      // Nothing after a failed write: its place is where the file ends, and
      // a later failure must not move it.
      if (broken_) {
        queue_.clear();
        if (waiting_) room_.notify_one();
        continue;
      }
      Job job = queue_.front();
      lock.unlock();
      size_t done = 0;
      bool put = Put(job.bytes, kStage, job.at, true, done);
      lock.lock();
      if (put) {
        queue_.pop_front();
      } else {
        threadFailure_ = failure_;
        failedAt_ = job.at + off_t(done);
        broken_ = true;
        queue_.clear();
      }
      if (waiting_) room_.notify_one();
    }
  }

  // The stagings, at the first use (page aligned, as direct writes need).
  bool Stages() {
    if (made_ == 0) {
      char* memory = stagings_.Get();
      if (!memory) return false;
      for (; made_ < kStages; ++made_) stages_[made_] = memory + size_t(made_) * kStage;
    }
    stage_ = stages_[which_];
    return true;
  }

  // Writes `n` bytes at `at`, past the cache when `direct` and it can;
  // `done` counts what got there. The thread's while it writes.
  bool Put(const char* bytes, size_t n, off_t at, bool direct, size_t& done) {
    for (size_t put = 0; put < n;) {
      const int past = direct ? direct_.load() : -1;
      ssize_t r = pwrite(past >= 0 ? past : fd_, bytes + put, n - put, at + off_t(put));
      if (r > 0) {
        put += size_t(r);
        done += size_t(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EINVAL && past >= 0) {  // no direct writes here: the cache it is
        direct_ = -1;
        continue;
      }
      failure_ = r < 0 ? errno : EIO;
      return false;
    }
    return true;
  }

  // The sound failed to get past `end`: the file ends there, and what was
  // staged after it is dropped.
  void Cut(off_t end) {
    length_ = std::min(length_, end);
    pos_ = std::min(pos_, length_);
    base_ = -1;
  }

  sf_count_t Seek(sf_count_t offset, int whence) {
    off_t to = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : length_;
    to += off_t(offset);
    if (to < 0) return -1;
    return pos_ = to;
  }

  sf_count_t Read(char* bytes, sf_count_t count) {
    if (!Flush()) return 0;
    ssize_t r = pread(fd_, bytes, size_t(count), pos_);
    if (r <= 0) return 0;
    pos_ += r;
    return r;
  }

  static BlockWriter& Of(void* self) { return *static_cast<BlockWriter*>(self); }

  const int fd_;
  std::atomic<int> direct_;  // -1 once the file system refused a direct write
  Stagings& stagings_;
  char* stages_[kStages] = {};  // kStage bytes each, aligned to kBlock
  int made_ = 0;
  int which_ = 0;          // the one that fills
  char* stage_ = nullptr;  // stages_[which_]
  off_t base_ = -1;        // where the staged bytes go (a block boundary); -1: none staged
  size_t fill_ = 0;        // bytes staged
  off_t pos_ = 0;          // libsndfile's position
  off_t length_ = 0;
  off_t header_ = 0;
  int failure_ = 0;        // the thread's while it writes

  struct Job {
    const char* bytes;
    off_t at;
  };
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable work_, room_;  // for the thread; for the stagings' filler
  // Under mutex_: the full stagings, the first one being written; where
  // and why the thread failed (-1: it did not).
  std::deque<Job> queue_;
  off_t failedAt_ = -1;
  int threadFailure_ = 0;
  bool broken_ = false;  // a write failed: the thread writes no more
  bool waiting_ = false;  // the filler waits for room
  bool stop_ = false;
};

SF_VIRTUAL_IO BlockWriter::io = {
    [](void* self) -> sf_count_t { return Of(self).length_; },
    [](sf_count_t offset, int whence, void* self) { return Of(self).Seek(offset, whence); },
    [](void* bytes, sf_count_t count, void* self) {
      return Of(self).Read(static_cast<char*>(bytes), count);
    },
    [](const void* bytes, sf_count_t count, void* self) {
      return Of(self).Write(static_cast<const char*>(bytes), count);
    },
    [](void* self) -> sf_count_t { return Of(self).pos_; },
};

class WavOutput final : public Output {
 public:
  WavOutput(std::string directory, bool keepAll, uint64_t directFrom)
      : directory_(std::move(directory)), keepAll_(keepAll), directFrom_(directFrom) {}
  ~WavOutput() override {
    Close();
    if (dirFd_ >= 0) close(dirFd_);
  }

  const char* Name() const override { return "wav"; }
  std::string Where() const override {
    return "each play written to " + directory_ + "/play-NNNN.wav";
  }
  bool Answers() override { return OpenDirectory(); }
  size_t PieceFrames(int) const override { return 0; }

  uint8_t Open(const OutputFormat& format) override {
    Close();
    if (!OpenDirectory()) return status::SoundFailed;
    // Never overwrite: files of an earlier run keep their numbers.
    for (;; ++next_) {
      char name[32];
      std::snprintf(name, sizeof name, "play-%04d.wav", next_);
      int fd = openat(dirFd_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) continue;
      std::string path = directory_ + "/" + name;
      if (fd < 0) {
        error_ = "cannot write " + path + ": " + std::strerror(errno);
        return status::SoundFailed;
      }
      // A short play's pages cost less than the direct path's thread and
      // stagings: it goes through the cache.
      const bool small = format.frames && format.frames * 2 < directFrom_;
      direct_ = small ? -1 : OpenDirect(fd, name);
      writer_.emplace(fd, direct_, stagings_);
      SF_INFO info{};
      info.samplerate = format.rate;
      info.channels = 1;
      bool big = format.frames == 0 || format.frames * 2 > kWavDataLimit;
      info.format = (big ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
      file_ = sf_open_virtual(&BlockWriter::io, SFM_WRITE, &info, &*writer_);
      if (!file_) {
        writer_.reset();
        if (direct_ >= 0) close(direct_);
        direct_ = -1;
        close(fd);
        unlinkat(dirFd_, name, 0);
        error_ = "cannot write " + path + ": " + sf_strerror(nullptr);
        return status::SoundFailed;
      }
      // A length not known ahead still gives a WAV (WAVEX) when it fits.
      if (big && format.frames == 0) sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
      // The file's blocks found at once rather than page by page as it is
      // written: a third of the kernel's time for the write. Only a hint;
      // the size stays that of what was written.
      if (format.frames) fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(kHeaderRoom + format.frames * 2));
      fd_ = fd;
      ++next_;
      path_ = path;
      written_ = 0;
      if (!keepAll_) Prune();
      return status::Done;
    }
  }

  // The frames are the file's own bytes on a little-endian machine: written
  // as they are, in one piece, rather than through libsndfile's small buffer.
  uint8_t Write(const int16_t* frames, size_t count, const Interrupt&) override {
    sf_count_t n;
    if constexpr (std::endian::native == std::endian::little)
      n = sf_write_raw(file_, frames, sf_count_t(count * sizeof *frames)) / sf_count_t(sizeof *frames);
    else
      n = sf_writef_short(file_, frames, sf_count_t(count));
    written_ += uint64_t(std::max<sf_count_t>(n, 0));
    if (n == sf_count_t(count)) return status::Done;
    return Failed();
  }
  // The staged sound is written now, so that a failure ends the play.
  uint8_t Drain(const Interrupt&) override { return writer_->Flush() ? status::Done : Failed(); }
  void Drop() override {}
  // Whatever was written stays: the header is finished for it. The staged
  // sound goes first, so that the header says what the file holds.
  void Close() override {
    if (!file_) return;
    writer_->Flush();
    // Sound that libsndfile counted and that did not get there (a failure
    // after it was staged) is taken off its count, from which it makes the
    // header. It cannot truncate a file of ours and says so: nothing to do.
    sf_count_t kept = std::max<off_t>(writer_->Length() - writer_->Header(), 0) / 2;
    if (uint64_t(kept) < written_) {
      sf_command(file_, SFC_FILE_TRUNCATE, &kept, sizeof kept);
      written_ = uint64_t(kept);
    }
    sf_close(file_);
    file_ = nullptr;
    writer_->Flush();
    // A play stopped early leaves blocks beyond the end: given back.
    off_t end = lseek(fd_, 0, SEEK_END);
    if (end >= 0) (void)ftruncate(fd_, end);
    writer_.reset();
    if (direct_ >= 0) close(direct_);
    direct_ = -1;
    close(fd_);
    fd_ = -1;
    Log("wrote %s (%llu frames)", path_.c_str(), (unsigned long long)written_);
  }
  std::string LastFile() const override { return path_; }

 private:
  // Worded as libsndfile words a failed write.
  uint8_t Failed() {
    error_ = "writing " + path_ + ": System error : " + std::strerror(writer_->Failure()) + ".";
    return status::OutputFailed;
  }

  // The new file `name` (open as `fd`) once more, for writes past the page
  // cache; -1 where the file system refuses them.
  int OpenDirect(int fd, const char* name) const {
    int direct = openat(dirFd_, name, O_WRONLY | O_DIRECT | O_NOFOLLOW | O_CLOEXEC);
    struct stat a, b;
    if (direct >= 0 && (fstat(fd, &a) != 0 || fstat(direct, &b) != 0 || a.st_ino != b.st_ino ||
                        a.st_dev != b.st_dev)) {
      close(direct);  // not the file made: replaced meanwhile
      direct = -1;
    }
    return direct;
  }

  // The cache directory is made 0700 and used only when it is a real
  // directory of this user with mode 0700; the user's own is used as it is.
  bool OpenDirectory() {
    if (dirFd_ >= 0) {
      struct stat st;
      if (fstat(dirFd_, &st) == 0 && st.st_nlink > 0) return true;
      close(dirFd_);  // removed meanwhile: made again
      dirFd_ = -1;
    }
    std::string parent = directory_.substr(0, directory_.rfind('/'));
    if (keepAll_) {
      MakeDirectories(directory_, 0777);
      dirFd_ = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dirFd_ < 0) error_ = "cannot open " + directory_ + ": " + std::strerror(errno);
    } else {
      if (!parent.empty()) MakeDirectories(parent, 0700);
      dirFd_ = OpenRuntimeDirectory(directory_, true, error_);
    }
    if (dirFd_ < 0) return false;
    if (!keepAll_) next_ = HighestPlay() + 1;  // the pruned numbers are not used again
    return true;
  }

  int HighestPlay() const {
    int highest = 0;
    for (int n : Plays()) highest = std::max(highest, n);
    return highest;
  }

  std::vector<int> Plays() const {
    std::vector<int> numbers;
    int fd = dup(dirFd_);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
      if (fd >= 0) close(fd);
      return numbers;
    }
    rewinddir(d);
    while (dirent* e = readdir(d))
      if (int n = PlayNumber(e->d_name)) numbers.push_back(n);
    closedir(d);
    return numbers;
  }

  // Removes the oldest play files beyond kKeptPlays, counting the new one.
  void Prune() {
    std::vector<int> numbers = Plays();
    if (numbers.size() <= kKeptPlays) return;
    std::sort(numbers.begin(), numbers.end());
    for (size_t i = 0; i + kKeptPlays < numbers.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "play-%04d.wav", numbers[i]);
      unlinkat(dirFd_, name, 0);
    }
  }

  std::string directory_;
  bool keepAll_;
  const uint64_t directFrom_;
  int dirFd_ = -1;
  int next_ = 1;
  int fd_ = -1;      // the file_'s, closed here
  int direct_ = -1;  // the same file opened O_DIRECT, or -1
  Stagings stagings_;  // before the writer, which uses them
  std::optional<BlockWriter> writer_;
  std::string path_;
  uint64_t written_ = 0;
  SNDFILE* file_ = nullptr;
};

}  // namespace

std::unique_ptr<Output> MakeWavOutput(std::string directory, bool keepAll, uint64_t directFrom) {
  return std::make_unique<WavOutput>(std::move(directory), keepAll, directFrom);
}

}  // namespace mireldon
