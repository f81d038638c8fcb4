// The settings file: the writer's bytes, the reader's tolerance, and what a
// failure of either leaves behind (on the scripted file system).
#include <cerrno>
#include <functional>

#include "files_support.h"
#include "editor/editor.h"
#include "effects/effects.h"
#include "player/player.h"

using namespace files_test;
using platform::ScriptedFiles;
using Op = platform::ScriptedFiles::Op;

namespace {

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as it would be found at every position and the loop
// would not end.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// The first `n` lines of a file, and the rest.
std::string Head(const std::string& text, int n) {
  // `at` is the start of the next line after each round. The text must have at least n line feeds:
  // a failed find gives npos, and npos + 1 is 0, so the count would start over at the beginning.
  size_t at = 0;
  for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
  return text.substr(0, at);
}
std::string Tail(const std::string& text, int n) { return text.substr(Head(text, n).size()); }

bool ScreenHas(const Harness& h, const std::string& text) {
  for (int r = 1; r <= 25; ++r)
    if (Trim(h.Row(r)) == text) return true;
  return false;
}

// An edited state that differs from the defaults in every kind of field.
void Edit(orbeline::Program& p) {
  auto& t = p.Effects;
  t.cursor1 = 10;
  t.cursor2 = 50;
  // The three remainders have different periods, so neighbouring blocks differ and a shifted value
  // shows. Block 64 gets pause 4, speed 64 % 9 + 1 = 2 and, as 64 % 3 is 1, a set flag. Pauses and
  // speeds keep to one digit, which keeps these lines at five bytes.
  for (int b = 1; b <= 64; ++b) {
    auto& e = t.Block(b);
    e.pause = int16_t(b % 10);
    e.speed = int16_t(b % 9 + 1);
    e.speedSet = int16_t(b % 3 == 1);
  }
  // The initializer follows the struct's order, with the speed-set flag third and the repeat value
  // fourth. The file has another order, so this block is written as 0, 5, 3, 1, 1.
  t.Block(20) = {0, 5, 1, 3, orbeline::RepeatKind::Repeat};
  t.Block(30) = {0, 5, 1, 128, orbeline::RepeatKind::Echo};
  t.Block(31) = {0, 5, 0, 255, orbeline::RepeatKind::SameEcho};
  p.SpeedPresets = {{{230, 240, 250}, {5, 200, 201}}};
  // Start-up leaves the mode at 1, so 0 shows whether a reader really stored it.
  p.PlaybackMode = 0;
}

// The state in memory and the text written from it are kept together, so a test can read the text,
// or a variation of it, and compare with the state.
struct Saved {
  orbeline::EffectTable effects;
  std::array<std::array<int16_t, 3>, 2> presets;
  int16_t mode;
  std::string text;
};

const Saved& EditedFile() {
  // Built on first use and then shared by the tests. The values are copied out because the program
  // and its scripted files end with the lambda.
  static const Saved saved = [] {
    Started h;
    Edit(h.program);
    orbeline::WriteSettingsFile(h.program, "E.BUF");
    return Saved{h.program.Effects, h.program.SpeedPresets, h.program.PlaybackMode,
                 *h.files.Content("E.BUF")};
  }();
  return saved;
}

// Returns only how the reading ended; the caller checks the values in h.program afterwards, and a
// handled error's message on the screen.
Ending Read(Harness& h, const std::string& content) {
  h.files.AddFile("IN.BUF", content);
  return Attempt([&] { orbeline::ReadSettingsFile(h.program, "IN.BUF"); });
}

}  // namespace

TEST(SettingsWriter, DefaultsInClockModeAreTheKnown1659Bytes) {
  Started h;
  h.files.AddFile("X.BUF", std::string(4000, 'o'));  // replaced, not overwritten in place
  // Cleared first so that the check after the save shows that writing does not mark the tables as
  // changed.
  h.program.TablesDirty = 0;
  ASSERT_EQ(Attempt([&] { orbeline::WriteSettingsFile(h.program, "X.BUF"); }), Ending::Returned);
  const std::string text = *h.files.Content("X.BUF");
  // The 320 block values have one digit and take 5 bytes each (blank, digit, blank, CR, LF), 1600
  // together. Columns 15 and 78 take 6 each, the mode 5 and the six three-digit presets 7 each:
  // 1600 + 12 + 5 + 42 = 1659.
  EXPECT_EQ(text.size(), 1659u);
  EXPECT_EQ(text, DefaultFile());
  EXPECT_EQ(Head(text, 1), std::string({32, 48, 32, 13, 10}));
  EXPECT_EQ(Tail(Head(text, 5), 4), " 1 \r\n");
  EXPECT_EQ(Tail(Head(text, 10), 5), " 0 \r\n 5 \r\n 1 \r\n 0 \r\n 0 \r\n");
  EXPECT_EQ(h.program.TablesDirty, 0);
  // The scripted directory must hold the target alone, so the temporary file has been renamed or
  // removed.
  EXPECT_EQ(h.files.Names("/work"), std::vector<std::string>{"X.BUF"});
  EXPECT_EQ(h.files.OpenHandles(), 0);
}

// The round trip below would pass with the same two fields swapped in the
// writer and the reader: pin the order of the values on an edited state.
TEST(SettingsWriter, EditedValuesStandInLayoutOrder) {
  Started h;
  Edit(h.program);
  // A negative number has its sign where a positive one has a blank: "-12 " against " 12 ".
  h.program.Effects.Block(64).pause = -12;
  h.program.SpeedPresets[1][2] = -300;
  ASSERT_EQ(Attempt([&] { orbeline::WriteSettingsFile(h.program, "E.BUF"); }), Ending::Returned);
  const auto& t = h.program.Effects;
  std::string expected;
  for (int b = 1; b <= 64; ++b) {
    const auto& e = t.Block(b);
    expected += Line(e.pause) + Line(e.speed) + Line(e.repeatValue) + Line(e.repeatKind) + Line(e.speedSet);
  }
  // Cursors are written as screen columns, 14 above the block number: 10 becomes 24 and 50 becomes
  // 64. The mode follows.
  expected += Line(24) + Line(64) + Line(0);
  for (int v : {230, 240, 250, 5, 200, -300}) expected += Line(v);
  const std::string text = *h.files.Content("E.BUF");
  EXPECT_EQ(text, expected);
  EXPECT_EQ(Tail(Head(text, 320), 315), "-12 \r\n 2 \r\n 1 \r\n 0 \r\n 1 \r\n");  // block 64
  EXPECT_EQ(Tail(Head(text, 100), 95), " 0 \r\n 5 \r\n 3 \r\n 1 \r\n 1 \r\n");     // block 20: a repeat of 3
}

TEST(SettingsFile, RoundTripRestoresTableModeAndPresets) {
  const Saved& saved = EditedFile();
  EXPECT_EQ(Tail(Head(saved.text, 321), 320), " 24 \r\n");  // cursor 1 on block 10 as its column
  Started h;  // Clock mode
  h.program.TablesDirty = 0;
  ASSERT_EQ(Read(h, saved.text), Ending::Returned);
  EXPECT_EQ(h.program.Effects, saved.effects);
  EXPECT_EQ(h.program.SpeedPresets, saved.presets);
  EXPECT_EQ(h.program.PlaybackMode, 0);
  // The mode lives in more than one place. Loading has to update the byte in the shared area and
  // PresetStep (mode * 4 + 1, so 1 for mode 0) along with PlaybackMode.
  EXPECT_EQ(h.AreaByte(orbeline::area::ModeByte), 0);
  EXPECT_EQ(h.program.PresetStep, 1);
  // The speed table is derived from the presets, so it must be rebuilt after they are read;
  // comparing the presets alone would not notice an outdated table.
  EXPECT_EQ(h.program.SpeedTable[2], 233);  // from the Normal presets just read
  EXPECT_EQ(h.program.TablesDirty, 1);
  EXPECT_EQ(h.files.OpenHandles(), 0);
}

// Files laid out otherwise than the writer does, read like the written one.
struct Layout {
  const char* what;
  // Takes the text as the writer made it and returns the same values in another layout.
  std::function<std::string(const std::string&)> make;
};
void PrintTo(const Layout& c, std::ostream* os) { *os << c.what; }

class ReaderLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(ReaderLayouts, ReadLikeTheWrittenFile) {
  const Saved& saved = EditedFile();
  Started h;
  ASSERT_EQ(Read(h, GetParam().make(saved.text)), Ending::Returned) << GetParam().what;
  EXPECT_EQ(h.program.Effects, saved.effects) << GetParam().what;
  EXPECT_EQ(h.program.SpeedPresets, saved.presets) << GetParam().what;
  EXPECT_EQ(h.program.PlaybackMode, saved.mode) << GetParam().what;
}

// The separators are changed by plain text replacement. " 5 \r\n" starts with a blank, so it
// matches the value 5 but not the end of " 255 ". The reader stops after 64 * 5 + 3 + 6 = 329
// values, which is why text that is no number may follow them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderLayouts,
    ::testing::Values(
        Layout{"one line, blanks between", [](auto t) { return ReplaceAll(t, "\r\n", ""); }},
        Layout{"commas between", [](auto t) { return ReplaceAll(t, " \r\n", ","); }},
        Layout{"commas and blanks", [](auto t) { return ReplaceAll(t, "\r\n", "  ,  "); }},
        Layout{"LF alone", [](auto t) { return ReplaceAll(t, "\r\n", "\n"); }},
        Layout{"CR alone", [](auto t) { return ReplaceAll(t, "\r\n", "\r"); }},
        Layout{"no line end after the last", [](auto t) { return t.substr(0, t.size() - 2); }},
        Layout{"more than 329 values", [](auto t) { return t + " 17 \r\n 18 \r\nnot read\r\n"; }},
        Layout{"byte 26 after the last", [](auto t) { return t + "\x1A garbage \x01\x02"; }},
        Layout{"signs and leading zeros", [](auto t) { return ReplaceAll(t, " 5 \r\n", "+00005\r\n"); }}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Files that end before their last value: the values go back to the
// defaults, all but the mode, which is as far as the file brought it.
struct ShortFile {
  const char* what;
  std::function<std::string(const std::string&)> make;
  // Both modes are given because the reset leaves the mode out: it keeps its earlier value unless
  // the file got as far as value 323.
  int16_t modeBefore, modeAfter;
};
void PrintTo(const ShortFile& c, std::ostream* os) { *os << c.what; }

class ReaderShortFiles : public ::testing::TestWithParam<ShortFile> {};

TEST_P(ReaderShortFiles, ResetTheValuesButTheMode) {
  const auto& c = GetParam();
  Started h;
  h.program.PlaybackMode = c.modeBefore;
  // Applying the mode brings the area byte and PresetStep in line with it, so the checks after the
  // read start from a consistent state.
  orbeline::ApplyPlaybackMode(h.program);
  // A cursor that is not at its default makes the reset visible even for a file that supplies no
  // value at all.
  h.program.Effects.cursor1 = 7;
  h.program.TablesDirty = 0;
  ASSERT_EQ(Read(h, c.make(EditedFile().text)), Ending::BackToQuestion) << c.what;
  EXPECT_TRUE(ScreenHas(h, "The file is corrupt or is an older version, resetting values.")) << c.what;
  orbeline::EffectTable defaults;
  orbeline::ResetAll(defaults);
  EXPECT_EQ(h.program.Effects, defaults) << c.what;
  EXPECT_EQ(h.program.SpeedPresets, orbeline::kDefaultPresets) << c.what;
  EXPECT_EQ(h.program.PlaybackMode, c.modeAfter) << c.what;
  EXPECT_EQ(h.AreaByte(orbeline::area::ModeByte), c.modeAfter) << c.what;
  // Step 1 belongs to mode 0 and step 5 to mode 1, so this shows that the step was set from the
  // mode that held in the end.
  EXPECT_EQ(h.program.PresetStep, c.modeAfter * 4 + 1) << c.what;
  EXPECT_EQ(h.program.TablesDirty, 1) << c.what;
  EXPECT_EQ(h.files.OpenHandles(), 0) << c.what;
}

// The edited file's mode is 0. With 322 values it is not reached; with 325 it and two presets are,
// so the mode turns from 1 to 0 while the presets go back to their defaults. A value that is no
// number, exceeds 32767 or is an empty line counts like an early end, as do byte 26 and values
// beyond kMaxSettingsBytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderShortFiles,
    ::testing::Values(
        ShortFile{"empty", [](auto) { return std::string(); }, 1, 1},
        ShortFile{"blanks and line ends only", [](auto) { return std::string("   "); }, 1, 1},
        ShortFile{"byte 26 after value 200",
                  [](auto t) { return Head(t, 200) + "\x1A" + Tail(t, 200); }, 1, 1},
        ShortFile{"322 values: ends at the mode", [](auto t) { return Head(t, 322); }, 0, 0},
        ShortFile{"ends inside the presets: its mode holds", [](auto t) { return Head(t, 325); }, 1, 0},
        ShortFile{"a value that is no number", [](auto t) { return Head(t, 6) + "x5\r\n" + Tail(t, 7); }, 1, 1},
        ShortFile{"a value past 16 bits", [](auto t) { return Head(t, 6) + " 32768 \r\n" + Tail(t, 7); }, 1, 1},
        ShortFile{"an empty line", [](auto t) { return Head(t, 6) + "\r\n" + Tail(t, 6); }, 1, 1},
        ShortFile{"blanks past the size limit",
                  [](auto t) { return Head(t, 300) + std::string(orbeline::kMaxSettingsBytes, ' ') + Tail(t, 300); },
                  1, 1}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// One value's text at the place of the first value (a pause) or the mode.
struct ValueText {
  const char* text;
  // Counts from 1 and selects the field to check: 1 is the pause of block 1, 321 is cursor 1, and
  // any other number is taken as the mode.
  int line;
  int16_t stored;
};
void PrintTo(const ValueText& c, std::ostream* os) { *os << c.text; }

class ReaderValues : public ::testing::TestWithParam<ValueText> {};

TEST_P(ReaderValues, StoreWhatIsRead) {
  const auto& c = GetParam();
  const std::string file = DefaultFile();
  Started h;
  // Only the one line is exchanged: the lines before it, the new text, then the lines after it.
  // The file keeps its 329 values, so the read must succeed.
  ASSERT_EQ(Read(h, Head(file, c.line - 1) + c.text + "\r\n" + Tail(file, c.line)), Ending::Returned) << c.text;
  const int16_t got = c.line == 1 ? h.program.Effects.Block(1).pause
                      : c.line == 321 ? h.program.Effects.cursor1
                                      : h.program.PlaybackMode;
  EXPECT_EQ(got, c.stored) << c.text;
}

// A column becomes a block number by taking off 14, so 200 is stored as 186. For -32768 the result
// would not fit in 16 bits and stays at -32768. Any mode other than 0 becomes 1. Leading zeros do
// not count towards the size of a number.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderValues,
    ::testing::Values(ValueText{" 32767 ", 1, 32767}, ValueText{"-32768", 1, -32768},
                      ValueText{"-0", 1, 0}, ValueText{"0000000000000000000000009", 1, 9},
                      ValueText{" 99 ", 1, 99},
                      // a cursor column out of range is kept, as far as 16 bits go
                      ValueText{"-32768", 321, -32768}, ValueText{" 200 ", 321, 186},
                      // the rest of the program indexes by the mode
                      ValueText{" 7 ", 323, 1}, ValueText{"-1", 323, 1}, ValueText{" 0 ", 323, 0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Failures of the reader: a handled one shows its message and goes back to the
// question; any other ends the program with its code and location.
struct Failure {
  const char* what;
  std::function<void(ScriptedFiles&)> setup;
  std::string name;
  // The text also decides which ending is expected: ExpectFailure looks whether it begins with
  // kNonRecoverable.
  const char* message;  // handled: the message; otherwise row 2 of the screen
};
void PrintTo(const Failure& c, std::ostream* os) { *os << c.what; }

const char* const kNonRecoverable = "We have a non-recoverable error.  Error #";

void ExpectFailure(Harness& h, Ending ending, const Failure& c) {
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  if (std::string(c.message).rfind(kNonRecoverable, 0) == 0) {
    EXPECT_EQ(ending, Ending::ProgramEnded) << c.what;
    // Only as many columns as the message has are compared, because the message does not clear the
    // rest of row 2.
    EXPECT_EQ(h.Row(2).substr(0, std::string(c.message).size()), c.message) << c.what;
  } else {
    EXPECT_EQ(ending, Ending::BackToQuestion) << c.what;
    EXPECT_TRUE(ScreenHas(h, c.message)) << c.what << ": " << c.message;
    EXPECT_EQ(h.files.OpenHandles(), 0) << c.what;
  }
}

class ReaderFailures : public ::testing::TestWithParam<Failure> {};

TEST_P(ReaderFailures, AreReportedWithTheirCode) {
  const auto& c = GetParam();
  Started h;
  // The good file is there before the setup runs, so a case fails through its name or the fault it
  // plants and not for lack of a file.
  h.files.AddFile("IN.BUF", DefaultFile());
  c.setup(h.files);
  ExpectFailure(h, Attempt([&] { orbeline::ReadSettingsFile(h.program, c.name); }), c);
}

// FailAt takes the operation, which call of it fails, and the errno. The location names the step:
// 3150 the open, 3160 the reading of block values, 3190 the close. The same condition can thus end
// with different locations, as the two cases of a lost device show.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderFailures,
    ::testing::Values(
        Failure{"no such file", [](auto&) {}, "NONE.BUF", "File not found."},
        Failure{"no such directory", [](auto&) {}, "nodir/IN.BUF", "Path not found."},
        Failure{"a file where a directory should be", [](auto&) {}, "IN.BUF/IN.BUF", "Path not found."},
        Failure{"a directory", [](auto& f) { f.AddDirectory("D.BUF"); }, "D.BUF", "Path not found."},
        Failure{"a device", [](auto& f) { f.AddDevice("/dev/zero"); }, "/dev/zero", "Path not found."},
        Failure{"a name too long", [](auto&) {}, std::string(300, 'n') + ".BUF",
                "Bad file name or directory, please reenter:"},
        Failure{"too many files", [](auto& f) { f.FailAt(Op::OpenRead, 1, EMFILE); }, "IN.BUF",
                "I/O error, please check your disk drive."},
        Failure{"disk fault while reading", [](auto& f) { f.FailAt(Op::Read, 2, EIO); }, "IN.BUF",
                "I/O error, please check your disk drive."},
        Failure{"no medium", [](auto& f) { f.FailAt(Op::Read, 1, ENOMEDIUM); }, "IN.BUF",
                "I/O error, please check your disk drive."},
        Failure{"device gone while reading", [](auto& f) { f.FailAt(Op::Read, 1, ENXIO); }, "IN.BUF",
                "We have a non-recoverable error.  Error # 68 In line # 3160 "},
        Failure{"device gone at the open", [](auto& f) { f.FailAt(Op::OpenRead, 1, ENODEV); }, "IN.BUF",
                "We have a non-recoverable error.  Error # 68 In line # 3150 "},
        Failure{"close fails", [](auto& f) { f.FailAt(Op::Close, 1, EBADMSG); }, "IN.BUF",
                "I/O error, please check your disk drive."},
        Failure{"an unnamed condition", [](auto& f) { f.FailAt(Op::Close, 1, EBADF); }, "IN.BUF",
                "We have a non-recoverable error.  Error # 51 In line # 3190 "}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SettingsReader, AFaultPartWayKeepsTheValuesReadBeforeIt) {
  const Saved& saved = EditedFile();
  Started h;
  h.files.AddFile("IN.BUF", saved.text);
  // Each of these lines has 5 bytes, so a block takes 25 and block 20 ends at byte 500, just
  // within the part that arrives.
  h.files.FailAt(Op::Read, 2, EIO);  // the first 512 bytes arrive
  ASSERT_EQ(Attempt([&] { orbeline::ReadSettingsFile(h.program, "IN.BUF"); }), Ending::BackToQuestion);
  EXPECT_EQ(h.program.Effects.Block(1), saved.effects.Block(1));
  EXPECT_EQ(h.program.Effects.Block(20), saved.effects.Block(20));
  // Block 64 lies beyond the fault and keeps its start-up values. Unlike a file that is too short,
  // a disk fault resets nothing, so the table is left partly loaded.
  EXPECT_EQ(h.program.Effects.Block(64), orbeline::BlockEffects{});
  EXPECT_EQ(h.program.PlaybackMode, 1);
}

// Failures of the writer: reported like the reader's, and the file that the
// save was to replace stays as it was.
class WriterFailures : public ::testing::TestWithParam<Failure> {};

TEST_P(WriterFailures, LeaveTheOldFileWhole) {
  const auto& c = GetParam();
  Started h;
  const std::string old = "old settings\r\n";
  h.files.AddFile("X.BUF", old);
  c.setup(h.files);
  // Taken after the setup, which may add entries of its own; the save must not add a temporary
  // file to them.
  const auto before = h.files.Names("/work");
  ExpectFailure(h, Attempt([&] { orbeline::WriteSettingsFile(h.program, c.name); }), c);
  // This holds for every case because the new bytes go to a temporary file, and the old name is
  // touched only by the rename at the end.
  EXPECT_EQ(h.files.Content("X.BUF"), old) << c.what;
  EXPECT_EQ(h.files.Names("/work"), before) << c.what;
  // Checked for both endings here, whereas ExpectFailure looks at the open handles only when the
  // program goes back to its question.
  EXPECT_EQ(h.files.OpenHandles(), 0) << c.what;
}

// The file needs 1659 bytes, and the free space sets where the save fails: 600 bytes end it among
// the block values (3510), 1000 at a speed-set flag (3520), and 1600 only at the close (3540).
// Flush and rename are faulted as well, since a full disk may show first at the flush and the old
// file must survive both.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriterFailures,
    ::testing::Values(
        Failure{"write-protected disk", [](auto& f) { f.WriteProtect("/work", EROFS); }, "X.BUF",
                "The diskette is write protected."},
        Failure{"directory without write permission", [](auto& f) { f.WriteProtect("/work", EACCES); },
                "X.BUF", "The diskette is write protected."},
        Failure{"no such directory", [](auto&) {}, "nodir/X.BUF", "Path not found."},
        Failure{"a directory of that name", [](auto& f) { f.AddDirectory("D.BUF"); }, "D.BUF", "Path not found."},
        Failure{"a device of that name", [](auto& f) { f.AddDevice("N.BUF"); }, "N.BUF", "Path not found."},
        Failure{"a read-only file", [](auto& f) { f.MakeReadOnly("X.BUF"); }, "X.BUF", "Path not found."},
        Failure{"a name too long", [](auto&) {}, std::string(300, 'n') + ".BUF",
                "Bad file name or directory, please reenter:"},
        Failure{"too many files", [](auto& f) { f.FailAt(Op::CreateTemporary, 1, EMFILE); }, "X.BUF",
                "I/O error, please check your disk drive."},
        Failure{"disk fault at a write", [](auto& f) { f.FailAt(Op::Write, 3, EIO); }, "X.BUF",
                "I/O error, please check your disk drive."},
        Failure{"disk full during a block value", [](auto& f) { f.SetFreeSpace(600); }, "X.BUF",
                "We have a non-recoverable error.  Error # 61 In line # 3510 "},
        Failure{"disk full during a speed-set flag", [](auto& f) { f.SetFreeSpace(1000); }, "X.BUF",
                "We have a non-recoverable error.  Error # 61 In line # 3520 "},
        Failure{"disk full at the close", [](auto& f) { f.SetFreeSpace(1600); }, "X.BUF",
                "We have a non-recoverable error.  Error # 61 In line # 3540 "},
        Failure{"disk full shows at the flush", [](auto& f) { f.FailAt(Op::Sync, 1, ENOSPC); }, "X.BUF",
                "We have a non-recoverable error.  Error # 61 In line # 3540 "},
        Failure{"the replacement fails", [](auto& f) { f.FailAt(Op::Rename, 1, EIO); }, "X.BUF",
                "I/O error, please check your disk drive."},
        Failure{"device gone at the open", [](auto& f) { f.FailAt(Op::CreateTemporary, 1, ENXIO); }, "X.BUF",
                "We have a non-recoverable error.  Error # 68 In line # 3500 "}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Without the dialogs: a program with no screen gets the values, or the
// failure's code and location, and the program's state is not involved.
TEST(SettingsWithoutDialogs, WriteAndReadGiveTheValuesOrTheFailure) {
  const Saved& saved = EditedFile();
  // The settings are built from the effects, mode and presets directly, so WriteSettings must give
  // the same bytes as the save from the running program.
  const orbeline::Settings edited{saved.effects, saved.mode, saved.presets};
  ScriptedFiles files;
  ASSERT_EQ(orbeline::WriteSettings(files, "W.BUF", edited), std::nullopt);
  EXPECT_EQ(files.Content("W.BUF"), saved.text);

  orbeline::Settings start;
  // A cursor of 33 is neither the saved value nor the default, so the results show which values
  // came from the file and which from `start`.
  start.effects.cursor1 = 33;
  const auto whole = orbeline::ReadSettings(files, "W.BUF", start);
  EXPECT_EQ(whole.failure, std::nullopt);
  EXPECT_EQ(whole.count, orbeline::kSettingsValues);
  EXPECT_EQ(whole.values, edited);

  // Short: the values up to the mode are read, the rest stay as they started.
  files.AddFile("S.BUF", Head(saved.text, 322));
  const auto cut = orbeline::ReadSettings(files, "S.BUF", start);
  // The first missing value is number 323, the mode, so the location is 3170, as LocationOfValue
  // gives for that index. Both cursors had been read, so the effects are complete.
  EXPECT_EQ(cut.failure, (orbeline::FileFailure{62, 3170}));
  EXPECT_EQ(cut.count, 322);
  EXPECT_EQ(cut.values.effects, saved.effects);
  EXPECT_EQ(cut.values.mode, start.mode);
  EXPECT_EQ(cut.values.presets, start.presets);

  // Earlier reads on this file system have already succeeded, so the 1 counts from this call on:
  // the very next read fails, at the first block value.
  files.FailAt(Op::Read, 1, EIO);
  EXPECT_EQ(orbeline::ReadSettings(files, "W.BUF", start).failure, (orbeline::FileFailure{57, 3160}));
  EXPECT_EQ(orbeline::ReadSettings(files, "NONE.BUF", start).failure, (orbeline::FileFailure{53, 3150}));
  files.SetFreeSpace(1600);
  EXPECT_EQ(orbeline::WriteSettings(files, "W.BUF", start), (orbeline::FileFailure{61, 3540}));
  // The failed write was given other settings under the same name, so the unchanged text shows
  // that the earlier file was not replaced.
  EXPECT_EQ(files.Content("W.BUF"), saved.text);
  EXPECT_EQ(files.OpenHandles(), 0);
}
