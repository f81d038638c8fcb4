#pragma once
// A sound file written whole or not at all: the frames go to a temporary file
// in the directory of the target, which takes the target's name only once it
// is complete and on the disk.
#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace render_tool {

enum class Format { Wav, Flac, Ogg, Mp3 };

// The format that a file name's extension asks for (letter case ignored).
std::optional<Format> FormatOfName(const std::string& path);
const char* ExtensionOf(Format format);  // ".wav", ...
const char* FormatName(Format format);   // "WAV", ...
// Whether the installed libsndfile writes `format` (MP3 needs a recent one).
bool CanWrite(Format format, int rate);

// Every write into the file goes through one place, those that the encoder
// makes when it is closed included: the first that fails or falls short
// fails the file.
class SoundFile {
 public:
  SoundFile() = default;
  ~SoundFile();  // a file not committed is removed
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;

  // Each returns false with Error() set.
  // `frames`: the length of the sound to come, 0 when not known. The
  // temporary file is named as the editor names those of its saves, and the
  // leftovers of a killed run in that directory are removed first.
  bool Open(const std::string& target, Format format, int rate, uint64_t frames);
  bool Write(const int16_t* frames, size_t count);
  // Finishes the file and gives it the target's name; without `replace`
  // never over a file that is there by then.
  bool Commit(bool replace);

  const std::string& Error() const { return error_; }
  int Descriptor() const { return fd_; }  // while open

 private:
  static sf_count_t Length(void* self);
  static sf_count_t Seek(sf_count_t offset, int whence, void* self);
  static sf_count_t Read(void* data, sf_count_t bytes, void* self);
  static sf_count_t Put(const void* data, sf_count_t bytes, void* self);
  static sf_count_t Tell(void* self);

  // `what` failed for `error`; a failed write says only why.
  bool Fail(const std::string& what, int error);
  void Discard();

  std::string target_, temporary_, error_;
  int fd_ = -1;
  int writeError_ = 0;  // errno of the first write that failed or fell short
  SNDFILE* sf_ = nullptr;
};

}  // namespace render_tool
