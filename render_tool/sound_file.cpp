#include "render_tool/sound_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "contract/dos_names.h"

namespace render_tool {

namespace {

struct Kind {
  Format format;
  const char* extension;
  const char* name;
  int sndfile;
};

// The player writes its WAV files as 16-bit PCM: so do we, to the byte.
constexpr Kind kKinds[] = {
    {Format::Wav, ".wav", "WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    {Format::Flac, ".flac", "FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    {Format::Ogg, ".ogg", "Ogg Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {Format::Mp3, ".mp3", "MP3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
};

const Kind& KindOf(Format f) {
  for (const Kind& k : kKinds)
    if (k.format == f) return k;
  return kKinds[0];
}

// A WAV file's sizes are 32 bits.
constexpr uint64_t kWavDataLimit = 0xFFFFFFFFull - 44;

std::string Describe(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return "the disk is full";
    default: return std::strerror(error);
  }
}

}  // namespace

std::optional<Format> FormatOfName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  for (const Kind& k : kKinds)
    if (strcasecmp(path.c_str() + dot, k.extension) == 0) return k.format;
  return std::nullopt;
}

const char* ExtensionOf(Format f) { return KindOf(f).extension; }
const char* FormatName(Format f) { return KindOf(f).name; }

bool CanWrite(Format f, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = KindOf(f).sndfile;
  return sf_format_check(&info) != 0;
}

SoundFile::~SoundFile() { Discard(); }

void SoundFile::Discard() {
  if (sf_) sf_close(sf_);
  sf_ = nullptr;
  if (fd_ != -1) close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

bool SoundFile::Fail(const std::string& what, int error) {
  error_ = what + (error ? ": " + Describe(error) : "");
  Discard();
  return false;
}

bool SoundFile::Open(const std::string& target, Format format, int rate, uint64_t frames) {
  Discard();
  target_ = target;
  const std::string directory = platform::DirectoryPart(target);
  std::string name = (directory == "/" ? "" : directory) + "/.orbeline-render-XXXXXX";
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail("cannot write in " + directory, errno);
  fd_ = fd;
  temporary_ = name;
  // As a plain create would make it: mkostemp gives 0600.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = KindOf(format).sndfile;
  // As the player's WAV output does it: RF64 for what a WAV cannot hold, and
  // for a length not known ahead, which becomes a WAV again when it fits.
  const bool big = format == Format::Wav && (frames == 0 || frames * 2 > kWavDataLimit);
  if (big) info.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_16;
  sf_ = sf_open_fd(fd_, SFM_WRITE, &info, SF_FALSE);
  if (!sf_) return Fail(std::string("cannot write ") + FormatName(format) + ": " + sf_strerror(nullptr), 0);
  if (big && frames == 0) sf_command(sf_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  return true;
}

bool SoundFile::Write(const int16_t* frames, size_t count) {
  errno = 0;
  if (sf_writef_short(sf_, frames, sf_count_t(count)) == sf_count_t(count)) return true;
  const int error = errno;
  return Fail("cannot write " + target_, error ? error : EIO);
}

bool SoundFile::Commit(bool replace) {
  errno = 0;
  const int closed = sf_close(sf_);
  sf_ = nullptr;
  if (closed != 0) return Fail("cannot write " + target_, errno ? errno : EIO);
  if (fsync(fd_) != 0) return Fail("cannot write " + target_, errno);
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return Fail("cannot write " + target_, errno);
  int moved = replace ? rename(temporary_.c_str(), target_.c_str())
                      : renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the no-replace rename: a link fails just the same.
    moved = link(temporary_.c_str(), target_.c_str());
    if (moved == 0) unlink(temporary_.c_str());
  }
  if (moved != 0) {
    const int error = errno;
    return Fail(error == EEXIST ? target_ + " exists (--force replaces it)" : "cannot write " + target_,
                error == EEXIST ? 0 : error);
  }
  temporary_.clear();
  return true;
}

}  // namespace render_tool
