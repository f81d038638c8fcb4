// The settings file: 329 whole numbers in text, one to a line.
//
// A file is outside input. The reader takes at most kMaxSettingsBytes, stops
// at byte 26, and calls a value that is not a whole number from -32768 to
// 32767 a corrupt file (62), like one that ends too early.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "contract/dos_names.h"
#include "files/files.h"
#include "player/player.h"

namespace orbeline {

namespace {

constexpr int kBlockValues = 5 * kBlocks;  // 320
constexpr int kCursor1 = 321, kCursor2 = 322, kMode = 323, kFirstPreset = 324;
// Output is held in a buffer of this size, as the disk's sector buffer held
// it: a failure shows at the value whose text fills the buffer.
constexpr size_t kWriteBuffer = 128;

int16_t Saturate(int v) { return int16_t(std::clamp(v, -32768, 32767)); }

int ValueAt(const Program& p, int index) {
  if (index <= kBlockValues) {
    const auto& b = p.Effects.Block((index - 1) / 5 + 1);
    switch ((index - 1) % 5) {
      case 0: return b.pause;
      case 1: return b.speed;
      case 2: return b.repeatValue;
      case 3: return b.repeatKind;
      default: return b.speedSet;
    }
  }
  if (index == kCursor1) return p.Effects.cursor1 + 14;
  if (index == kCursor2) return p.Effects.cursor2 + 14;
  if (index == kMode) return p.PlaybackMode;
  const int preset = index - kFirstPreset;
  return p.SpeedPresets[preset / 3][preset % 3];
}

void Store(Program& p, int index, int16_t v) {
  if (index <= kBlockValues) {
    auto& b = p.Effects.Block((index - 1) / 5 + 1);
    switch ((index - 1) % 5) {
      case 0: b.pause = v; break;
      case 1: b.speed = v; break;
      case 2: b.repeatValue = v; break;
      case 3: b.repeatKind = v; break;
      default: b.speedSet = v; break;
    }
  } else if (index == kCursor1) {
    p.Effects.cursor1 = Saturate(v - 14);
  } else if (index == kCursor2) {
    p.Effects.cursor2 = Saturate(v - 14);
  } else if (index == kMode) {
    // Everything else indexes by the mode: only 0 and 1 may exist.
    p.PlaybackMode = v != 0 ? 1 : 0;
  } else {
    const int preset = index - kFirstPreset;
    p.SpeedPresets[preset / 3][preset % 3] = v;
  }
}

// The bytes of an open settings file, one at a time.
class Input {
 public:
  Input(Program& p, int handle) : p_(p), handle_(handle) {}

  // The next byte, or -1 at the end of the file (a byte 26 ends it too) or
  // after a failure.
  int Peek() {
    if (pos_ == len_ && !ended_) Refill();
    return pos_ < len_ ? static_cast<uint8_t>(buffer_[pos_]) : -1;
  }
  void Take() { ++pos_; }
  int Error() const { return error_; }

 private:
  void Refill() {
    pos_ = len_ = 0;
    if (total_ >= kMaxSettingsBytes) {
      ended_ = true;
      return;
    }
    size_t got = 0;
    const size_t want = std::min(sizeof buffer_, kMaxSettingsBytes - total_);
    if ((error_ = p_.files.Read(handle_, buffer_, want, got)) != 0 || got == 0) {
      ended_ = true;
      return;
    }
    total_ += got;
    len_ = std::min(got, want);
    for (size_t i = 0; i < len_; ++i) {
      if (buffer_[i] == 26) {
        len_ = i;
        ended_ = true;
        break;
      }
    }
  }

  Program& p_;
  int handle_;
  char buffer_[512];
  size_t pos_ = 0, len_ = 0, total_ = 0;
  bool ended_ = false;
  int error_ = 0;
};

enum class Outcome { Value, EndOfFile, Corrupt, Failed };

bool EndsText(int c) { return c == -1 || c == ' ' || c == ',' || c == '\r' || c == '\n'; }

Outcome ReadValue(Input& in, int16_t& value) {
  while (in.Peek() == ' ') in.Take();
  if (in.Peek() == -1) return in.Error() ? Outcome::Failed : Outcome::EndOfFile;
  // An optional sign and one or more digits; the magnitude stops growing once
  // it is out of range, so any length of text is read in bounded arithmetic.
  bool first = true, negative = false, digits = false, number = true;
  long magnitude = 0;
  for (int c; !EndsText(c = in.Peek()); in.Take(), first = false) {
    if (first && (c == '+' || c == '-')) {
      negative = c == '-';
    } else if (c >= '0' && c <= '9') {
      digits = true;
      if (magnitude <= 32768) magnitude = magnitude * 10 + (c - '0');
    } else {
      number = false;
    }
  }
  // A line may end in CR LF as written, or in CR or LF alone.
  while (in.Peek() == ' ') in.Take();
  const int c = in.Peek();
  if (c == ',' || c == '\n') {
    in.Take();
  } else if (c == '\r') {
    in.Take();
    if (in.Peek() == '\n') in.Take();
  }
  if (in.Error()) return Outcome::Failed;
  if (!number || !digits || magnitude > (negative ? 32768 : 32767)) return Outcome::Corrupt;
  value = int16_t(negative ? -magnitude : magnitude);
  return Outcome::Value;
}

// The replacement file being written. On a failure it is closed and removed,
// so the file it was to replace stays whole, and the failure is reported.
class Output {
 public:
  Output(Program& p, const std::string& target) : p_(p), target_(p.files.SystemName(target)) {}

  void Open() {
    platform::FileInfo info;
    const int error = p_.files.Stat(target_, info);
    // A read-only file system is the write-protected diskette; a read-only
    // file, a directory or a device cannot be used as asked.
    if (error == 0 && info.kind == platform::FileKind::Regular && info.writeError == EROFS)
      Fail(EROFS, location::OpenForWriting);
    if (error == 0 && (info.kind != platform::FileKind::Regular || !info.writable))
      RecoverFileError(p_, file_error::PathFileAccess, location::OpenForWriting);
    if (error != 0 && error != ENOENT) Fail(error, location::OpenForWriting);
    int handle = -1;
    if (int e = p_.files.CreateTemporary(target_, handle, temporary_)) Fail(e, location::OpenForWriting);
    p_.OpenSettingsFile = handle;
    p_.OpenForWriting = true;
  }

  void Put(int value, int at) {
    buffer_ += NumberText(value);
    buffer_ += "\r\n";
    if (buffer_.size() >= kWriteBuffer) {
      if (int e = p_.files.Write(p_.OpenSettingsFile, buffer_.data(), kWriteBuffer)) Fail(e, at);
      buffer_.erase(0, kWriteBuffer);
    }
  }

  void Close() {
    const int at = location::CloseAfterWriting;
    const int handle = p_.OpenSettingsFile;
    if (!buffer_.empty())
      if (int e = p_.files.Write(handle, buffer_.data(), buffer_.size())) Fail(e, at);
    if (int e = p_.files.Sync(handle)) Fail(e, at);
    p_.OpenSettingsFile = -1;
    if (int e = p_.files.Close(handle)) Fail(e, at);
    if (int e = p_.files.Rename(temporary_, target_)) Fail(e, at);
  }

 private:
  [[noreturn]] void Fail(int error, int at) {
    if (p_.OpenSettingsFile != -1) {
      p_.files.Close(p_.OpenSettingsFile);
      p_.OpenSettingsFile = -1;
    }
    if (!temporary_.empty()) p_.files.Remove(temporary_);
    RecoverFileError(p_, FileErrorCodeFor(error, FileUse::Write), at);
  }

  Program& p_;
  const std::string target_;
  std::string temporary_;
  std::string buffer_;
};

}  // namespace

int LocationOfValue(int index, bool writing) {
  int at;
  if (index <= kBlockValues)
    at = (index - 1) % 5 < 4 ? location::ReadBlockValue : location::ReadFlagOrCursor;
  else if (index < kFirstPreset)
    at = location::ReadFlagOrCursor;
  else
    at = location::ReadPreset;
  return writing ? at + (location::WriteBlockValue - location::ReadBlockValue) : at;
}

void WriteSettingsFile(Program& p, const std::string& name) {
  Output out(p, name);
  out.Open();
  for (int index = 1; index <= kSettingsValues; ++index) out.Put(ValueAt(p, index), LocationOfValue(index, true));
  out.Close();
}

void ReadSettingsFile(Program& p, const std::string& typed) {
  const std::string name = p.files.SystemName(typed);
  int handle = -1;
  if (int error = p.files.OpenRead(name, handle)) {
    platform::FileInfo parent;
    const bool parentExists = p.files.Stat(platform::DirectoryPart(name), parent) == 0 &&
                              parent.kind == platform::FileKind::Directory;
    RecoverFileError(p, FileErrorCodeFor(error, FileUse::Read, parentExists),
                     location::OpenForReading);
  }
  p.OpenSettingsFile = handle;
  p.OpenForWriting = false;

  Input in(p, handle);
  for (int index = 1; index <= kSettingsValues; ++index) {
    int16_t value = 0;
    switch (ReadValue(in, value)) {
      case Outcome::Value: Store(p, index, value); break;
      case Outcome::EndOfFile:
      case Outcome::Corrupt:
        RecoverFileError(p, file_error::PastEndOfFile, LocationOfValue(index, false));
      case Outcome::Failed:
        RecoverFileError(p, FileErrorCodeFor(in.Error(), FileUse::Read),
                         LocationOfValue(index, false));
    }
  }

  p.OpenSettingsFile = -1;
  if (int error = p.files.Close(handle))
    RecoverFileError(p, FileErrorCodeFor(error, FileUse::Read), location::CloseAfterReading);
  ApplyPlaybackMode(p);
  p.TablesDirty = 1;
}

}  // namespace orbeline
