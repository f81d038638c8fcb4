// One WAV file per play. The cache directory (no --wav-dir) follows the
// runtime directory's rules and keeps the newest kKeptPlays files; a
// directory given with --wav-dir is the user's and keeps everything.
#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "contract/protocol.h"
#include "mireldon/log.h"
#include "mireldon/output.h"
#include "mireldon/runtime.h"

namespace mireldon {

namespace {

constexpr size_t kKeptPlays = 20;

// Makes the directories of `path` that are missing, with `mode`: 0, or why
// one of them could not be made.
int MakeDirectories(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/')
      if (mkdir(path.substr(0, i).c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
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

std::string Because(const std::string& what, int error) { return what + ": " + std::strerror(error); }

class WavOutput final : public Output {
 public:
  WavOutput(std::string directory, bool keepAll) : directory_(std::move(directory)), keepAll_(keepAll) {}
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
      int fd = openat(dirFd_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) continue;
      std::string path = directory_ + "/" + name;
      if (fd < 0) {
        const int error = errno;
        error_ = Because("cannot write " + path, error);
        return status::SoundFailed;
      }
      SF_INFO info{};
      info.samplerate = format.rate;
      info.channels = 1;
      bool big = format.frames == 0 || format.frames * 2 > kWavDataLimit;
      info.format = (big ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
      // libsndfile writes the header now: a full disk fails here, and the
      // empty file goes again rather than stay as a play.
      file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
      if (!file_) {
        close(fd);
        unlinkat(dirFd_, name, 0);
        error_ = "cannot write " + path + ": " + sf_strerror(nullptr);
        return status::SoundFailed;
      }
      // A length not known ahead still gives a WAV (WAVEX) when it fits.
      if (big && format.frames == 0) sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
      fd_ = fd;
      ++next_;
      path_ = path;
      written_ = 0;
      if (!keepAll_) Prune();
      return status::Done;
    }
  }

  uint8_t Write(const int16_t* frames, size_t count, const Interrupt&) override {
    sf_count_t n = sf_writef_short(file_, frames, sf_count_t(count));
    written_ += uint64_t(std::max<sf_count_t>(n, 0));
    if (n == sf_count_t(count)) return status::Done;
    error_ = "writing " + path_ + ": " + sf_strerror(file_);
    return status::OutputFailed;
  }
  uint8_t Drain(const Interrupt&) override { return status::Done; }
  void Drop() override {}
  // Whatever was written stays: libsndfile finishes the header for what
  // the file holds, also after a failed write.
  void Close() override {
    if (!file_) return;
    sf_close(file_);
    file_ = nullptr;
    close(fd_);
    fd_ = -1;
    Log("wrote %s (%llu frames)", path_.c_str(), (unsigned long long)written_);
  }
  std::string LastFile() const override { return path_; }

 private:
  // The cache directory is made 0700 and used only when it is a real
  // directory of this user with mode 0700; the user's own is used as it is.
  // Either is used only where a play file can be made in it.
  bool OpenDirectory() {
    if (dirFd_ >= 0) {
      struct stat st;
      if (fstat(dirFd_, &st) == 0 && st.st_nlink > 0) return true;
      close(dirFd_);  // removed meanwhile: made again
      dirFd_ = -1;
    }
    const std::string parent = directory_.substr(0, directory_.rfind('/'));
    if (int made = MakeDirectories(keepAll_ ? directory_ : parent, keepAll_ ? 0777 : 0700)) {
      error_ = Because("cannot make " + (keepAll_ ? directory_ : parent), made);
      return false;
    }
    if (keepAll_) {
      dirFd_ = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const int error = errno;
      if (dirFd_ < 0) error_ = Because("cannot open " + directory_, error);
    } else {
      dirFd_ = OpenRuntimeDirectory(directory_, true, error_);
    }
    if (dirFd_ < 0) return false;
    if (faccessat(dirFd_, ".", W_OK | X_OK, AT_EACCESS) != 0) {
      const int error = errno;
      error_ = Because("cannot write in " + directory_, error);
      close(dirFd_);
      dirFd_ = -1;
      return false;
    }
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
  int dirFd_ = -1;
  int next_ = 1;
  int fd_ = -1;  // the file_'s, closed here
  std::string path_;
  uint64_t written_ = 0;
  SNDFILE* file_ = nullptr;
};

}  // namespace

std::unique_ptr<Output> MakeWavOutput(std::string directory, bool keepAll) {
  return std::make_unique<WavOutput>(std::move(directory), keepAll);
}

}  // namespace mireldon
