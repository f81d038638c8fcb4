#pragma once
// The settings file without the dialogs: the one table of its layout, and
// reading and writing the values it holds. A program without a screen reads
// the same files with the same rules; the dialogs hand a failure on to
// RecoverFileError.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/effect_table.h"
#include "platform/files.h"

namespace orbeline {

// Everything a settings file holds.
struct Settings {
  EffectTable effects;
  int16_t mode = 1;  // 0 Normal, 1 Clock
  std::array<std::array<int16_t, 3>, 2> presets{};  // [mode][min, mid, max]
  bool operator==(const Settings&) const = default;
};

// What the reader does with a value's text once it is a 16-bit number, and
// the writer before it: the inverse.
enum class Check {
  AsRead,  // stored as read, without a range test
  Column,  // a cursor, written as its screen column: ColumnOf(block)
  Mode,    // the rest of the program indexes by the mode: anything but 0 is 1
};

// One value of the file, in layout order.
struct SettingsValue {
  int16_t& (*field)(Settings&, int n);
  int n;  // the block (1..64) or the preset (mode * 3 + 0..2) that `field` takes
  Check check;
  int readAt, writeAt;  // LocationNumbers of reading and writing it
};

constexpr int kSettingsValues = 329;
extern const std::array<SettingsValue, kSettingsValues> kSettingsLayout;

// A settings file that runs on past this many bytes before its last value
// counts as ending there.
constexpr size_t kMaxSettingsBytes = 65536;

// A failed file operation: its FileErrorCode and LocationNumber.
struct FileFailure {
  int code = 0;
  int location = 0;
  bool operator==(const FileFailure&) const = default;
};

struct SettingsRead {
  // `start` with every value read stored over it, in layout order: after a
  // failure part-way, the values before it.
  Settings values;
  int count = 0;  // values read
  std::optional<FileFailure> failure;
};

// Reads the file at `name`. A file that ends early or holds a value that is
// not a whole 16-bit number fails with code 62 at the value it lacks. The
// file is closed again however the read ends.
SettingsRead ReadSettings(platform::Files& files, const std::string& name, const Settings& start);

// Writes `values` to a new file beside `name` and puts it in its place once
// all of it is on the disk. On a failure the file that was there stays as it
// was and nothing else is left behind.
std::optional<FileFailure> WriteSettings(platform::Files& files, const std::string& name,
                                         const Settings& values);

}  // namespace orbeline
