// One WAV file per play, numbered on from the highest of the directory.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "contract/protocol.h"
#include "mireldon/output.h"

namespace mireldon {

namespace {

bool MakeDirectories(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/')
      if (mkdir(path.substr(0, i).c_str(), 0777) != 0 && errno != EEXIST) return false;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A WAV file's sizes are 32 bits: a longer play is written as RF64.
constexpr uint64_t kWavDataLimit = 0xFFFFFFFFull - 44;

class WavOutput final : public Output {
 public:
  WavOutput(std::string directory, bool keepAll)
      : directory_(std::move(directory)), keepAll_(keepAll) {}
  ~WavOutput() override { Close(); }

  const char* Name() const override { return "wav"; }
  std::string Where() const override {
    return "each play written to " + directory_ + "/play-NNNN.wav";
  }
  bool Answers() override { return MakeDirectories(directory_); }
  size_t PieceFrames(int) const override { return 0; }

  uint8_t Open(const OutputFormat& format) override {
    Close();
    if (!MakeDirectories(directory_)) {
      error_ = "cannot make " + directory_ + ": " + std::strerror(errno);
      return status::SoundFailed;
    }
    // Never overwrite: files of an earlier run keep their numbers.
    for (;; ++next_) {
      char name[32];
      std::snprintf(name, sizeof name, "/play-%04d.wav", next_);
      std::string path = directory_ + name;
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) {
        error_ = "cannot write " + path + ": " + std::strerror(errno);
        return status::SoundFailed;
      }
      SF_INFO info{};
      info.samplerate = format.rate;
      info.channels = 1;
      bool big = format.frames == 0 || format.frames * 2 > kWavDataLimit;
      info.format = (big ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
      file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
      if (!file_) {
        close(fd);
        unlink(path.c_str());
        error_ = "cannot write " + path + ": " + sf_strerror(nullptr);
        return status::SoundFailed;
      }
      // A length not known ahead still gives a WAV (WAVEX) when it fits.
      if (big && format.frames == 0) sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
      ++next_;
      path_ = path;
      return status::Done;
    }
  }

  uint8_t Write(const int16_t* frames, size_t count, const Interrupt&) override {
    if (sf_writef_short(file_, frames, sf_count_t(count)) == sf_count_t(count))
      return status::Done;
    error_ = "writing " + path_ + ": " + sf_strerror(file_);
    return status::OutputFailed;
  }
  uint8_t Drain(const Interrupt&) override { return status::Done; }
  void Drop() override {}
  // Whatever was written stays: the header is finished for it.
  void Close() override {
    if (file_) sf_close(file_);
    file_ = nullptr;
  }
  std::string LastFile() const override { return path_; }

 private:
  std::string directory_;
  bool keepAll_;
  int next_ = 1;
  std::string path_;
  SNDFILE* file_ = nullptr;
};

}  // namespace

std::unique_ptr<Output> MakeWavOutput(std::string directory, bool keepAll) {
  return std::make_unique<WavOutput>(std::move(directory), keepAll);
}

}  // namespace mireldon
