// The settings file: 329 whole numbers in text, one to a line.
//
// A file is outside input. The reader takes at most kMaxSettingsBytes, stops
// at byte 26, and calls a value that is not a whole number from -32768 to
// 32767 a corrupt file (62), like one that ends too early.
#include "files/settings_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "contract/dos_names.h"
#include "files/files.h"
#include "player/player.h"

namespace orbeline {

namespace {

// Output is held in a buffer of this size, as the disk's sector buffer held
// it: a failure shows at the value whose text fills the buffer.
constexpr size_t kWriteBuffer = 128;

template <int16_t BlockEffects::*Member>
int16_t& BlockField(Settings& s, int block) {
  return s.effects.Block(block).*Member;
}
int16_t& Cursor1(Settings& s, int) { return s.effects.cursor1; }
int16_t& Cursor2(Settings& s, int) { return s.effects.cursor2; }
int16_t& Mode(Settings& s, int) { return s.mode; }
int16_t& Preset(Settings& s, int n) { return s.presets[n / 3][n % 3]; }

constexpr std::array<SettingsValue, kSettingsValues> MakeLayout() {
  using namespace location;
  std::array<SettingsValue, kSettingsValues> t{};
  size_t i = 0;
  for (int b = 1; b <= kBlocks; ++b) {
    t[i++] = {BlockField<&BlockEffects::pause>, b, Check::AsRead, ReadBlockValue, WriteBlockValue};
    t[i++] = {BlockField<&BlockEffects::speed>, b, Check::AsRead, ReadBlockValue, WriteBlockValue};
    t[i++] = {BlockField<&BlockEffects::repeatValue>, b, Check::AsRead, ReadBlockValue, WriteBlockValue};
    t[i++] = {BlockField<&BlockEffects::repeatKind>, b, Check::AsRead, ReadBlockValue, WriteBlockValue};
    t[i++] = {BlockField<&BlockEffects::speedSet>, b, Check::AsRead, ReadFlagOrCursor, WriteFlagOrCursor};
  }
  t[i++] = {Cursor1, 0, Check::Column, ReadFlagOrCursor, WriteFlagOrCursor};
  t[i++] = {Cursor2, 0, Check::Column, ReadFlagOrCursor, WriteFlagOrCursor};
  t[i++] = {Mode, 0, Check::Mode, ReadFlagOrCursor, WriteFlagOrCursor};
  for (int n = 0; n < 6; ++n) t[i++] = {Preset, n, Check::AsRead, ReadPreset, WritePreset};
  return t;
}

int16_t Saturate(int v) { return int16_t(std::clamp(v, -32768, 32767)); }

int16_t Stored(Check check, int16_t read) {
  switch (check) {
    case Check::Column: return Saturate(BlockAtColumn(read));
    case Check::Mode: return read != 0 ? 1 : 0;
    case Check::AsRead: break;
  }
  return read;
}

int Written(Check check, int16_t field) {
  return check == Check::Column ? ColumnOf(field) : field;
}

// The bytes of an open settings file, one at a time.
class Input {
 public:
  Input(platform::Files& files, int handle) : files_(files), handle_(handle) {}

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
    if ((error_ = files_.Read(handle_, buffer_, want, got)) != 0 || got == 0) {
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

  platform::Files& files_;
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
// so the file it was to replace stays whole.
class Output {
 public:
  Output(platform::Files& files, const std::string& target) : files_(files), target_(target) {}
  ~Output() {
    if (handle_ != -1) files_.Close(handle_);
    if (!temporary_.empty()) files_.Remove(temporary_);
  }

  std::optional<FileFailure> Open() {
    const int at = location::OpenForWriting;
    platform::FileInfo info;
    const int error = files_.Stat(target_, info);
    // A read-only file system is the write-protected diskette; a read-only
    // file, a directory or a device cannot be used as asked.
    if (error == 0 && info.kind == platform::FileKind::Regular && info.writeError == EROFS)
      return Failed(EROFS, at);
    if (error == 0 && (info.kind != platform::FileKind::Regular || !info.writable))
      return FileFailure{file_error::PathFileAccess, at};
    if (error != 0 && error != ENOENT) return Failed(error, at);
    if (int e = files_.CreateTemporary(target_, handle_, temporary_)) {
      handle_ = -1;
      return Failed(e, at);
    }
    return std::nullopt;
  }

  std::optional<FileFailure> Put(int value, int at) {
    buffer_ += NumberText(value);
    buffer_ += "\r\n";
    if (buffer_.size() >= kWriteBuffer) {
      if (int e = files_.Write(handle_, buffer_.data(), kWriteBuffer)) return Failed(e, at);
      buffer_.erase(0, kWriteBuffer);
    }
    return std::nullopt;
  }

  std::optional<FileFailure> Close() {
    const int at = location::CloseAfterWriting;
    if (!buffer_.empty())
      if (int e = files_.Write(handle_, buffer_.data(), buffer_.size())) return Failed(e, at);
    if (int e = files_.Sync(handle_)) return Failed(e, at);
    const int handle = std::exchange(handle_, -1);
    if (int e = files_.Close(handle)) return Failed(e, at);
    if (int e = files_.Rename(temporary_, target_)) return Failed(e, at);
    temporary_.clear();
    return std::nullopt;
  }

 private:
  static FileFailure Failed(int error, int at) { return {FileErrorCodeFor(error, FileUse::Write), at}; }

  platform::Files& files_;
  const std::string target_;
  int handle_ = -1;
  std::string temporary_;
  std::string buffer_;
};

// The dialogs' side: the values live in the program.
Settings SettingsOf(const Program& p) { return {p.Effects, p.PlaybackMode, p.SpeedPresets}; }

void Store(Program& p, const Settings& s) {
  p.Effects = s.effects;
  p.PlaybackMode = s.mode;
  p.SpeedPresets = s.presets;
}

}  // namespace

const std::array<SettingsValue, kSettingsValues> kSettingsLayout = MakeLayout();

int LocationOfValue(int index, bool writing) {
  const SettingsValue& v = kSettingsLayout[size_t(index - 1)];
  return writing ? v.writeAt : v.readAt;
}

SettingsRead ReadSettings(platform::Files& files, const std::string& name, const Settings& start) {
  SettingsRead r{start, 0, std::nullopt};
  int handle = -1;
  if (int error = files.OpenRead(name, handle)) {
    platform::FileInfo parent;
    const bool parentExists = files.Stat(platform::DirectoryPart(name), parent) == 0 &&
                              parent.kind == platform::FileKind::Directory;
    r.failure = FileFailure{FileErrorCodeFor(error, FileUse::Read, parentExists),
                            location::OpenForReading};
    return r;
  }
  Input in(files, handle);
  for (const SettingsValue& v : kSettingsLayout) {
    int16_t value = 0;
    const Outcome outcome = ReadValue(in, value);
    if (outcome == Outcome::Value) {
      v.field(r.values, v.n) = Stored(v.check, value);
      ++r.count;
      continue;
    }
    const int code = outcome == Outcome::Failed ? FileErrorCodeFor(in.Error(), FileUse::Read)
                                                : file_error::PastEndOfFile;
    r.failure = FileFailure{code, v.readAt};
    files.Close(handle);  // the failure that counts is the one above
    return r;
  }
  if (int error = files.Close(handle))
    r.failure = FileFailure{FileErrorCodeFor(error, FileUse::Read), location::CloseAfterReading};
  return r;
}

std::optional<FileFailure> WriteSettings(platform::Files& files, const std::string& name,
                                         const Settings& values) {
  Output out(files, name);
  if (auto failed = out.Open()) return failed;
  Settings s = values;
  for (const SettingsValue& v : kSettingsLayout)
    if (auto failed = out.Put(Written(v.check, v.field(s, v.n)), v.writeAt)) return failed;
  return out.Close();
}

// The dialogs hold names in CP437, as typed; the file system takes its own.
void WriteSettingsFile(Program& p, const std::string& typed) {
  if (auto failed = WriteSettings(p.files, p.files.SystemName(typed), SettingsOf(p)))
    RecoverFileError(p, failed->code, failed->location);
}

void ReadSettingsFile(Program& p, const std::string& typed) {
  const SettingsRead r = ReadSettings(p.files, p.files.SystemName(typed), SettingsOf(p));
  // The values read before a failure stay, as they did when each was stored
  // the moment it was read.
  Store(p, r.values);
  if (r.failure) RecoverFileError(p, r.failure->code, r.failure->location);
  ApplyPlaybackMode(p);
  p.TablesDirty = 1;
}

}  // namespace orbeline
