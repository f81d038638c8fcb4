// One WAV file per play. The cache directory (no --wav-dir) follows the
// runtime directory's rules and keeps the newest kKeptPlays files; a
// directory given with --wav-dir is the user's and keeps everything.
#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

class WavOutput final : public Output {
 public:
  WavOutput(std::string directory, bool keepAll)
      : directory_(std::move(directory)), keepAll_(keepAll) {}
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
      SF_INFO info{};
      info.samplerate = format.rate;
      info.channels = 1;
      bool big = format.frames == 0 || format.frames * 2 > kWavDataLimit;
      info.format = (big ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
      file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
      if (!file_) {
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
    error_ = "writing " + path_ + ": " + sf_strerror(file_);
    return status::OutputFailed;
  }
  uint8_t Drain(const Interrupt&) override { return status::Done; }
  void Drop() override {}
  // Whatever was written stays: the header is finished for it.
  void Close() override {
    if (!file_) return;
    sf_close(file_);
    file_ = nullptr;
    // A play stopped early leaves blocks beyond the end: given back.
    off_t end = lseek(fd_, 0, SEEK_END);
    if (end >= 0) (void)ftruncate(fd_, end);
    close(fd_);
    fd_ = -1;
    Log("wrote %s (%llu frames)", path_.c_str(), (unsigned long long)written_);
  }
  std::string LastFile() const override { return path_; }

 private:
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
