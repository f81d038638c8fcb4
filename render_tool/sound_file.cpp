/*
 * Encodes mono 16-bit frames through libsndfile into a temporary file that gets its target name
 * only at the commit. Open creates that file and gives libsndfile callbacks working on its
 * descriptor, Write feeds the encoder, and Commit closes the encoder, syncs, closes the descriptor
 * and renames, in that order. The callbacks keep the first write error in a member, because the
 * encoder may write long after it took the frames. A failure in these steps discards the temporary
 * file, so another Open must come before more frames.
 */
#include "render_tool/sound_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "contract/dos_names.h"
#include "platform/files.h"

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

// A used-up quota and a file over the size limit are reported as a full disk too.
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
  // A dot before the last slash belongs to a directory: "/a.wav/take" has no extension, while
  // "take.WAV" gives Wav.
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
  // The encoder goes first, since closing it can still write through `fd_`. Each member is reset,
  // so a second call does nothing.
  if (sf_) sf_close(sf_);
  sf_ = nullptr;
  if (fd_ != -1) close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

bool SoundFile::Fail(const std::string& what, int error) {
  error_ = what.empty() ? Describe(error) : what + (error ? ": " + Describe(error) : "");
  Discard();
  return false;
}

sf_count_t SoundFile::Length(void* self) {
  struct stat st;
  return fstat(static_cast<SoundFile*>(self)->fd_, &st) == 0 ? sf_count_t(st.st_size) : -1;
}

sf_count_t SoundFile::Seek(sf_count_t offset, int whence, void* self) {
  return sf_count_t(lseek(static_cast<SoundFile*>(self)->fd_, off_t(offset), whence));
}

sf_count_t SoundFile::Read(void* data, sf_count_t bytes, void* self) {
  const ssize_t n = read(static_cast<SoundFile*>(self)->fd_, data, size_t(bytes));
  return n < 0 ? 0 : sf_count_t(n);
}

sf_count_t SoundFile::Put(const void* data, sf_count_t bytes, void* self) {
  auto& file = *static_cast<SoundFile*>(self);
  // After a failure nothing more goes in: the file is lost anyway.
  if (file.writeError_) return 0;
  platform::RealFiles files;
  file.writeError_ = files.Write(file.fd_, static_cast<const char*>(data), size_t(bytes));
  return file.writeError_ ? 0 : bytes;
}

sf_count_t SoundFile::Tell(void* self) {
  return sf_count_t(lseek(static_cast<SoundFile*>(self)->fd_, 0, SEEK_CUR));
}

bool SoundFile::Open(const std::string& target, Format format, int rate, uint64_t frames) {
  Discard();
  target_ = target;
  writeError_ = 0;
  platform::RealFiles files;
  if (const int error = files.CreateTemporary(target, fd_, temporary_)) {
    fd_ = -1;
    return Fail("cannot write in " + platform::DirectoryPart(target), error);
  }
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = KindOf(format).sndfile;
  // As the player's WAV output does it: RF64 for what a WAV cannot hold, and
  // for a length not known ahead, which becomes a WAV again when it fits.
  const bool big = format == Format::Wav && (frames == 0 || frames * 2 > kWavDataLimit);
  // At two bytes a frame the limit of 4294967251 bytes falls between 2147483625 frames, which stay
  // a WAV, and 2147483626, which need RF64.
  if (big) info.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_16;
  SF_VIRTUAL_IO io{Length, Seek, Read, Put, Tell};
  sf_ = sf_open_virtual(&io, SFM_WRITE, &info, this);
  if (!sf_) {
    // Opening may already write a header through Put; the errno kept there says more than
    // libsndfile's text.
    if (writeError_) return Fail("", writeError_);
    return Fail(std::string("cannot write ") + FormatName(format) + ": " + sf_strerror(nullptr), 0);
  }
  if (big && frames == 0) sf_command(sf_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  return true;
}

bool SoundFile::Write(const int16_t* frames, size_t count) {
  // An encoder may keep the frames and write them later: the failure shows
  // at the next write, or at the close.
  if (sf_writef_short(sf_, frames, sf_count_t(count)) == sf_count_t(count) && !writeError_) return true;
  // EIO stands for frames that the encoder refused without a failed write of ours. Fail closes the
  // encoder, so `sf_` is null afterwards.
  return Fail("", writeError_ ? writeError_ : EIO);
}

bool SoundFile::Commit(bool replace) {
  const int closed = sf_close(sf_);
  sf_ = nullptr;
  // Closing flushes what the encoder still held, so `writeError_` can be set as late as this.
  if (closed != 0 || writeError_) return Fail("", writeError_ ? writeError_ : EIO);
  platform::RealFiles files;
  // Synced before the rename, or a crash could leave the target's name on incomplete data.
  if (const int error = files.Sync(fd_)) return Fail("", error);
  const int fd = fd_;
  // Given up before the close: on Linux a failed close has released the number as well, and
  // Discard closing it again could hit another file.
  fd_ = -1;
  if (close(fd) != 0) return Fail("", errno);
  int moved = 0;
  if (replace) {
    moved = files.Rename(temporary_, target_);
  } else if (renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
    moved = errno;
    // A file system without the no-replace rename: a link fails just the same.
    if (moved == EINVAL || moved == ENOSYS) {
      // A link fails with EEXIST when the target is there; once made, the file has two names and
      // the temporary one goes.
      moved = link(temporary_.c_str(), target_.c_str()) == 0 ? 0 : errno;
      if (moved == 0) unlink(temporary_.c_str());
    }
  }
  if (moved != 0)
    return Fail(moved == EEXIST ? "exists (--force replaces it)" : "", moved == EEXIST ? 0 : moved);
  // The temporary name is used up; left set, the destructor would try to unlink it.
  temporary_.clear();
  return true;
}

}  // namespace render_tool
