// The load and save dialogs run as a whole program: keys in, screen, files
// and player calls out.
#include <cerrno>

#include "editor/editor.h"
#include "effects/effects.h"
#include "files_support.h"
#include "platform/keyboard.h"

using namespace files_test;
using End = Harness::End;
using Op = platform::ScriptedFiles::Op;

namespace {

// One short of the screen width, so column 80 of the rule stays blank. The tests add that space
// when they compare the whole row.
const std::string kHyphens(79, '-');

// Entry 0 is screen row 1. The eleven rows put the rule on row 12, the dialog window at row 13 and
// the first question on row 14.
const char* const kLoadRows[] = {
    "",
    "If you specify a file to load with a .SPK extension, a Phonaria File",
    "(speech file) will be loaded.",
    "Specifying a .BUF file will load previously edited CURSOR, PAUSE, SPEED and",
    "REPEAT/ECHO values.",
    "",
    "Only files with the extensions .SPK and .BUF may be loaded.",
    "",
    "The standard speech file is SPEECH.SPK",
    "",
    "Enter DIR to get a directory.",
};
// Seven rows here, so the rule is on row 8, the window starts at row 9 and the question stands on
// row 10.
const char* const kSaveRows[] = {
    "",
    "You may only save filename.BUF files, enter a filename (max 8 letters), and",
    "the extension .BUF will automatically be added.",
    "Saving a .BUF file will save your edited CURSOR, PAUSE, SPEED and",
    "REPEAT/ECHO values.",
    "",
    "Enter DIR to get a directory.",
};

// Rows from `first` on, trimmed, as one text for a readable failure.
std::string Rows(const Harness& h, int first, int last) {
  // Trim cuts trailing blanks and keeps leading ones, so an indented line such as the free space
  // still shows its first space.
  std::string s;
  for (int r = first; r <= last; ++r) s += Trim(h.Row(r)) + "\n";
  return s;
}

// Two frame characters, one from the top row and one from row 14, stand for the whole drawing;
// neither belongs to the dialog's text.
bool EffectScreenShown(const Harness& h) { return h.Code(1, 14) == 201 && h.Code(14, 15) == 195; }

// Clears TablesDirty as the dialog key is taken, so that a test sees what the
// dialog itself does with it.
void CleanTablesAt(Harness& h, uint8_t scan) {
  // The hook runs as the key is delivered, before the program acts on it. It replaces a hook set
  // earlier, so a test uses one of these helpers at a time.
  h.keys.onDeliver = [&h, scan](platform::RawKey k) {
    if (k == platform::Extended(scan)) h.program.TablesDirty = 0;
  };
}

// Keeps the rows as they were when the last key of the script was taken.
void RowsAtLastKey(Harness& h, int first, int last, std::string& out) {
  // `out` is held by reference and must outlive the run. It shows the screen before the last key
  // takes effect, because a dialog that then ends would draw over these rows.
  h.keys.onDeliver = [&h, first, last, &out](platform::RawKey) {
    if (h.keys.Remaining() == 0) out = Rows(h, first, last);
  };
}

}  // namespace

TEST(DialogScreen, LoadHelpRuleAndFirstQuestion) {
  Harness h;
  h.F(1);
  // With no key after F1 the script runs out while the question waits, which leaves the dialog on
  // the screen to be examined.
  ASSERT_EQ(h.Run(), End::ScriptExhausted);
  for (int r = 1; r <= 11; ++r) EXPECT_EQ(Trim(h.Row(r)), kLoadRows[r - 1]) << "row " << r;
  EXPECT_EQ(h.Row(12), kHyphens + " ");
  EXPECT_EQ(Trim(h.Row(13)), "");
  EXPECT_EQ(h.Row(14).substr(0, 17), "Load what file?  ");
  EXPECT_EQ(h.screen.CursorRow(), 14);
  // The question and its space fill 16 columns, so the answer starts at column 17.
  EXPECT_EQ(h.screen.CursorColumn(), 17);
  EXPECT_TRUE(h.screen.CursorVisible());
  EXPECT_EQ(h.screen.WindowTop(), 13);
  // The window stops at row 24 and starts below the rule, so a scrolling answer cannot move the
  // help.
  EXPECT_EQ(h.screen.WindowBottom(), 24);
  EXPECT_EQ(h.program.ActiveDialog, orbeline::Dialog::Load);
}

TEST(DialogScreen, SaveHelpRuleAndFirstQuestion) {
  Harness h;
  h.F(2);
  ASSERT_EQ(h.Run(), End::ScriptExhausted);
  for (int r = 1; r <= 7; ++r) EXPECT_EQ(Trim(h.Row(r)), kSaveRows[r - 1]) << "row " << r;
  EXPECT_EQ(h.Row(8), kHyphens + " ");
  EXPECT_EQ(Trim(h.Row(9)), "");
  EXPECT_EQ(Trim(h.Row(10)), "Save what file?");
  EXPECT_EQ(h.screen.CursorColumn(), 17);
  EXPECT_EQ(h.screen.WindowTop(), 9);
  EXPECT_EQ(h.program.ActiveDialog, orbeline::Dialog::Save);
}

// An answer that amounts to nothing, and the value TablesDirty must have once the dialog has
// closed.
struct EmptyAnswer {
  int key;
  const char* answer;
  int16_t tablesDirty;
};

class DialogEmptyAnswer : public ::testing::TestWithParam<EmptyAnswer> {};

TEST_P(DialogEmptyAnswer, EndsWithTheEffectScreen) {
  const auto& c = GetParam();
  Harness h;
  // The scan codes of the function keys follow one another, so key 1 gives F1 and key 2 gives F1 +
  // 1.
  CleanTablesAt(h, uint8_t(platform::scan::F1 + c.key - 1));
  h.F(c.key).Text(c.answer).Key(13);
  ASSERT_EQ(h.Run(), End::ScriptExhausted);
  EXPECT_TRUE(EffectScreenShown(h)) << c.answer;
  EXPECT_EQ(h.Row(19).substr(0, 25), "         F1 - Load a file") << c.answer;
  // After being cleared at the dialog key, the flag is 1 when the load dialog is left and still 0
  // when the save dialog is.
  EXPECT_EQ(h.program.TablesDirty, c.tablesDirty) << "F" << c.key << " '" << c.answer << "'";
  EXPECT_EQ(h.screen.WindowTop(), 1);
}

// A quoted empty item counts as empty too, just like blanks alone.
INSTANTIATE_TEST_SUITE_P(Cases, DialogEmptyAnswer,
                         ::testing::Values(EmptyAnswer{1, "", 1}, EmptyAnswer{1, "    ", 1},
                                           EmptyAnswer{1, "\"\"", 1}, EmptyAnswer{2, "", 0},
                                           EmptyAnswer{2, "   ", 0}));

// Names that the dialogs refuse: an empty row, the message, an empty row and
// the question again.
struct Rejected {
  int key;
  const char* name;
};

class DialogRejectedNames : public ::testing::TestWithParam<Rejected> {};

TEST_P(DialogRejectedNames, ShowTheMessageAndAskAgain) {
  const auto& c = GetParam();
  Harness h;
  h.F(c.key).Text(c.name).Key(13);
  ASSERT_EQ(h.Run(), End::ScriptExhausted);
  // The first question is on row 14 when loading and row 10 when saving, because the help texts
  // differ in length.
  const int q = c.key == 1 ? 14 : 10;
  const std::string question = c.key == 1 ? "Load what file?" : "Save what file?";
  const std::string message = c.key == 1 ? "Error, please enter a filename.SPK or .BUF file"
                                         : "Error, please enter a path/filename (no extension).";
  EXPECT_EQ(Rows(h, q, q + 4), question + " " + c.name + "\n\n" + message + "\n\n" + question + "\n")
      << c.name;
  // A refused name must not leave a file behind, not even an empty one.
  EXPECT_TRUE(h.files.Names("/work").empty()) << c.name;
}

// Loading refuses a missing or different extension, a bare extension and further dots, even those
// of "..". Saving refuses each of these names for its dot. "DIRT" is no request for a listing, and
// as a file to load it lacks an extension.
INSTANTIATE_TEST_SUITE_P(Cases, DialogRejectedNames,
                         ::testing::Values(Rejected{1, ".BUF"}, Rejected{1, "X.BU"}, Rejected{1, "XBUF"},
                                           Rejected{1, "X.TXT"}, Rejected{1, "A.B.BUF"},
                                           Rejected{1, "../X.BUF"}, Rejected{1, "DIRT"},
                                           Rejected{1, "X.BUFF"}, Rejected{2, "MINE.BUF"},
                                           Rejected{2, "A.B"}, Rejected{2, "sets/../X"}, Rejected{2, "DIR.BUF"}));

TEST(SaveDialog, AcceptedNamesAreWrittenWithBuf) {
  // "DIRT" merely begins like the listing command, "twelveletter" exceeds the eight letters named
  // in the help, and "sets/A" needs the directory added below. All three are saved.
  for (const char* name : {"MINE", "DIRT", "twelveletter", "sets/A"}) {
    Harness h;
    h.files.AddDirectory("sets");
    CleanTablesAt(h, platform::scan::F1 + 1);
    h.F(2).Text(name).Key(13);
    ASSERT_EQ(h.Run(), End::ScriptExhausted) << name;
    // Nothing was edited, so the content must equal the default file byte for byte.
    EXPECT_EQ(h.files.Content(std::string(name) + ".BUF"), DefaultFile()) << name;
    EXPECT_EQ(h.program.FileName, std::string(name) + ".BUF");
    EXPECT_TRUE(EffectScreenShown(h)) << name;
    EXPECT_EQ(h.program.TablesDirty, 0) << name;  // a save leaves it as it was
  }
}

TEST(LoadDialog, SettingsNamesAreReadInAnyCase) {
  // None of these files exists. The error from opening them proves that the name passed the
  // extension check, and that "DIR.BUF" is taken as a file and not as a request for a listing.
  for (const char* name : {"X.BUF", "x.buf", "DIR.BUF", "sets/X.Buf"}) {
    Harness h;
    h.F(1).Text(name).Key(13);
    ASSERT_EQ(h.Run(), End::ScriptExhausted) << name;
    // "sets" is not created here, so the name that starts with "s" fails on its path and the
    // others on the file.
    EXPECT_EQ(Rows(h, 14, 18), "Load what file? " + std::string(name) +
                                   (name[0] == 's' ? "\n\nPath not found.\n\n" : "\n\nFile not found.\n\n") +
                                   "Load what file?\n")
        << name;
  }
}

TEST(LoadDialog, RecordingNamesGoToThePlayerAsTyped) {
  Harness h;
  h.F(1).Text("X.spk").Key(13);
  ASSERT_EQ(h.Run(), End::ScriptExhausted);
  // The first call is the start-up load and the second comes from the dialog. The assertion also
  // guards the index used next.
  ASSERT_EQ(h.memory.Calls().size(), 2u);
  EXPECT_EQ(h.memory.Calls()[1].name, "X.spk");
  EXPECT_TRUE(EffectScreenShown(h));
}

TEST(LoadDialog, AFailedRecordingLoadAsksAgain) {
  Harness h;
  h.memory.onCall = [&h](const auto&) { h.memory.loadStatus = 53; };  // after the start-up load
  h.memory.loadStatus = 255;
  // Failing twice shows that the question after an error is a full one, which accepts a name and
  // reports its error like the first.
  h.F(1).Text("NONE.SPK").Key(13).Text("NONE.SPK").Key(13);
  ASSERT_EQ(h.Run(), End::ScriptExhausted);
  EXPECT_EQ(Rows(h, 14, 20),
            "Load what file? NONE.SPK\n\nDisk error # 53  has occurred!\n\n"
            "Load what file? NONE.SPK\n\nDisk error # 53  has occurred!\n");
}

TEST(LoadDialog, SettingsFileShowsItsValuesAndMode) {
  Harness h;
  {
    // A second program with its own files writes the settings. Only the bytes are carried over, so
    // the values on the screen must come from the file.
    Started other;
    other.program.Effects.Block(3).pause = 7;
    other.program.Effects.cursor2 = 40;
    other.program.PlaybackMode = 0;
    orbeline::WriteSettingsFile(other.program, "in.buf");
    h.files.AddFile("in.buf", *other.files.Content("in.buf"));
  }
  h.F(1).Text("in.buf").Key(13);
  ASSERT_EQ(h.Run(), End::ScriptExhausted);
  EXPECT_TRUE(EffectScreenShown(h));
  // Block 3 is at column 3 + 14 = 17, on the pause row.
  EXPECT_EQ(h.Code(5, 17), '7');
  EXPECT_EQ(h.Code(2, 54), 17);  // cursor 2 on block 40
  EXPECT_EQ(Trim(h.Row(22)), "         F7 - Toggle playback  - (NORMAL)   F8 - Adjust speed of presets");
  // The mode has to reach the player's memory area as well as the menu text checked above.
  EXPECT_EQ(h.AreaByte(orbeline::area::ModeByte), 0);
  EXPECT_EQ(h.program.TablesDirty, 1);
}

TEST(LoadDialog, ShortFileResetsAndTheNextLoadWorks) {
  Harness h;
  std::string file = DefaultFile();
  // The first 100 bytes are cut off as a copy before the next line changes `file` itself. There
  // the first three characters, the pause of block 1, become 4.
  h.files.AddFile("OLD.BUF", file.substr(0, 100));
  h.files.AddFile("NEW.BUF", file.replace(0, 3, " 4 "));
  std::string rows;
  // Starts at a value that neither the edit nor the reset gives, so a 0 at the end proves that the
  // hook ran.
  int16_t pause = -1;
  h.keys.onDeliver = [&](platform::RawKey k) {
    // The edit made at F1 would survive if the failed load left the table alone.
    if (k == platform::Extended(platform::scan::F1)) h.program.Effects.Block(9).pause = 3;
    // "N" occurs in the second name only. Its arrival is the moment after the short file was
    // refused and before the next load begins.
    if (k == platform::Char('N')) {
      rows = Rows(h, 14, 18);
      pause = h.program.Effects.Block(9).pause;
    }
  };
  h.F(1).Text("OLD.BUF").Key(13).Text("NEW.BUF").Key(13);
  ASSERT_EQ(h.Run(), End::ScriptExhausted);
  EXPECT_EQ(rows,
            "Load what file? OLD.BUF\n\nThe file is corrupt or is an older version, resetting values.\n\n"
            "Load what file?\n");
  EXPECT_EQ(pause, 0);
  EXPECT_TRUE(EffectScreenShown(h));
  EXPECT_EQ(h.Code(5, 15), '4');
}

TEST(LoadDialog, MissingFileAfterAListingAsksTheLoadQuestion) {
  Harness h;
  h.files.AddFile("A.BUF", "");
  // Which dialog is asking as each answer is finished.
  std::vector<orbeline::Dialog> asking;
  // Enter is seen before the program handles it, so each entry names the dialog whose question is
  // being answered.
  h.keys.onDeliver = [&](platform::RawKey k) {
    if (k == platform::Char(13)) asking.push_back(h.program.ActiveDialog);
  };
  h.F(1).Text("dir").Key(13).Key(13).Text("NONE.BUF").Key(13);
  ASSERT_EQ(h.Run(), End::ScriptExhausted);
  using orbeline::Dialog;
  EXPECT_EQ(asking, (std::vector<Dialog>{Dialog::Load, Dialog::Directory, Dialog::Load}));
  // The question follows the free space without an empty row, while an error puts one on each side
  // of its message. That brings the next question to row 24, the last of the window.
  EXPECT_EQ(Rows(h, 14, 23),
            "Load what file? dir\n\nWhich directory?\n/work\nA       .BUF\n 1073741824 Bytes free\n"
            "Load what file? NONE.BUF\n\nFile not found.\n\n");
  EXPECT_EQ(Trim(h.Row(24)), "Load what file?");
  EXPECT_EQ(h.program.ActiveDialog, orbeline::Dialog::Load);
}

// The listing: fields of 18 columns, four to a line, an empty line after a
// full last line only, the free space, and the question right below it.
struct Listing {
  // A name that ends in "/" is created as a directory and any other as a file.
  std::vector<std::string> files;
  std::string answer;
  std::vector<std::string> rows;  // from the current directory line to the question
};

class DirectoryListings : public ::testing::TestWithParam<Listing> {};

TEST_P(DirectoryListings, ShowMatchingEntries) {
  const auto& c = GetParam();
  Harness h;
  h.files.SetFreeSpace(4096);
  for (const auto& f : c.files) {
    if (f.back() == '/')
      h.files.AddDirectory(f.substr(0, f.size() - 1));
    else
      h.files.AddFile(f, "x");
  }
  // Blanks around the word and mixed case are accepted. Enter on an empty answer lists the current
  // directory.
  h.F(2).Text(" Dir ").Key(13).Text(c.answer.c_str()).Key(13);
  ASSERT_EQ(h.Run(), End::ScriptExhausted);
  EXPECT_EQ(Trim(h.Row(12)), Trim("Which directory? " + c.answer));
  std::string expected;
  for (const auto& r : c.rows) expected += r + "\n";
  // The save question is on row 10 and the directory question on row 12, so the listing starts at
  // row 13.
  EXPECT_EQ(Rows(h, 13, 12 + int(c.rows.size())), expected) << c.answer;
}

// A file takes 8 columns of name, 4 of extension and 6 blanks, 18 in all. Names split at the last
// dot, and longer parts are cut and end in "~": "averyverylongname.jsonl" gives "averyve~.js~".
// Names with a leading dot are left out, and patterns match in any case. The first line stays
// "/work" even when another directory is listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryListings,
    ::testing::Values(
        Listing{{"A.BUF", "B.SPK", "SETS/"}, "",
                {"/work", "A       .BUF      B       .SPK      SETS        <DIR>", " 4096 Bytes free",
                 "Save what file?"}},
        Listing{{"A.BUF", "B.SPK", "SETS/", "README", ".hidden"}, "",
                {"/work", "A       .BUF      B       .SPK      SETS        <DIR> README", "",
                 " 4096 Bytes free", "Save what file?"}},
        Listing{{"A.BUF", "B.SPK", "SETS/", "README", "Z.BUF"}, "",
                {"/work", "A       .BUF      B       .SPK      SETS        <DIR> README", "Z       .BUF",
                 " 4096 Bytes free", "Save what file?"}},
        Listing{{"A.BUF", "B.SPK", "C.buf", "Z.BUF"}, "*.BUF",
                {"/work", "A       .BUF      C       .buf      Z       .BUF", " 4096 Bytes free",
                 "Save what file?"}},
        Listing{{"A.BUF", "B.SPK", "C.buf"}, "*.bUf",
                {"/work", "A       .BUF      C       .buf", " 4096 Bytes free", "Save what file?"}},
        Listing{{"SETS/", "SETS/ONE.BUF", "SETS/TWO?.BUF"}, "SETS/",
                {"/work", "ONE     .BUF      TWO?    .BUF", " 4096 Bytes free", "Save what file?"}},
        Listing{{"SETS/", "SETS/ONE.BUF", "SETS/TWO.BUF"}, "/work/SETS/T?O.*",
                {"/work", "TWO     .BUF", " 4096 Bytes free", "Save what file?"}},
        Listing{{"averyverylongname.jsonl", "a.b.c", "x."}, "",
                {"/work", "averyve~.js~      a.b     .c        x       .", " 4096 Bytes free",
                 "Save what file?"}}));

// A listing that fails: its message, and the question of the dialog that
// asked for it.
struct ListingFailure {
  // `setup` prepares the scripted files on top of the one file A.BUF that every case has.
  const char* what;
  std::function<void(platform::ScriptedFiles&)> setup;
  const char* answer;
  const char* message;
};
// GoogleTest finds this by argument type and names the case in its output; otherwise it would
// print the raw bytes of the struct.
void PrintTo(const ListingFailure& c, std::ostream* os) { *os << c.what; }

class DirectoryListingFailures : public ::testing::TestWithParam<ListingFailure> {};

TEST_P(DirectoryListingFailures, ShowTheMessageAndTheDialogsQuestion) {
  const auto& c = GetParam();
  Harness h;
  h.files.AddFile("A.BUF", "");
  c.setup(h.files);
  h.F(1).Text("DIR").Key(13).Text(c.answer).Key(13);
  ASSERT_EQ(h.Run(), End::ScriptExhausted) << c.what;
  // The load question was on row 14, so the directory question is on row 16. The current directory
  // appears before the failure does.
  EXPECT_EQ(Rows(h, 16, 21),
            Trim(std::string("Which directory? ") + c.answer) + "\n/work\n\n" + c.message + "\n\nLoad what file?\n")
      << c.what;
  EXPECT_EQ(h.program.ActiveDialog, orbeline::Dialog::Load) << c.what;
}

// An existing directory without a match reports a missing file, while a path that is no directory
// reports a missing path. The disk fault is set for the first listing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryListingFailures,
    ::testing::Values(
        ListingFailure{"nothing matches", [](auto&) {}, "*.SPK", "File not found."},
        ListingFailure{"an empty directory", [](auto& f) { f.AddDirectory("E"); }, "E/", "File not found."},
        ListingFailure{"no such directory", [](auto&) {}, "nodir/*", "Path not found."},
        ListingFailure{"a file as a directory", [](auto&) {}, "A.BUF/", "Path not found."},
        ListingFailure{"a disk fault", [](auto& f) { f.FailAt(Op::ListDirectory, 1, EIO); }, "",
                       "I/O error, please check your disk drive."}));

TEST(DirectoryListing, ADeviceThatIsGoneEndsTheProgram) {
  Harness h;
  h.files.FailAt(Op::ListDirectory, 1, ENODEV);
  // The second Enter answers the directory question with nothing, which starts the listing that
  // fails.
  h.F(2).Text("DIR").Key(13).Key(13);
  ASSERT_EQ(h.Run(), End::Ended);
  // The message is 60 characters long. The comparison stops there because the rest of the row may
  // hold earlier text.
  EXPECT_EQ(h.Row(2).substr(0, 60), "We have a non-recoverable error.  Error # 68 In line # 3700 ");
}

TEST(AnswerLine, ACommaAsksToRedoFromStart) {
  Harness h;
  std::string rows;
  RowsAtLastKey(h, 10, 16, rows);
  // A bare comma and text after a closing quote are both refused, and the line is asked for again
  // behind "? " instead of the full question. Inside quotes the comma is part of the name.
  h.F(2).Text("A,B").Key(13).Text("\"X\" Y").Key(13).Text("\"C,D\"").Key(13);
  ASSERT_EQ(h.Run(), End::ScriptExhausted);
  EXPECT_EQ(rows, "Save what file? A,B\n\nRedo from start\n? \"X\" Y\n\nRedo from start\n? \"C,D\"\n");
  EXPECT_TRUE(h.files.Exists("C,D.BUF"));
}

// `item` has no meaning when the line is refused; the test then looks at `accepted` alone.
struct Parse {
  const char* line;
  bool accepted;
  const char* item;
};

class AnswerItems : public ::testing::TestWithParam<Parse> {};

TEST_P(AnswerItems, AreTakenOrRefused) {
  const auto& c = GetParam();
  auto item = orbeline::ParseAnswerLine(c.line);
  // Ends the test on a mismatch, so the item is read only when one was expected and given.
  ASSERT_EQ(item.has_value(), c.accepted) << "[" << c.line << "]";
  if (item) {
    EXPECT_EQ(*item, c.item) << "[" << c.line << "]";
  }
}

// Outer blanks and tabs are dropped, but blanks within quotes stay. An opening quote without its
// partner takes the rest of the line, and a quote inside a word is an ordinary character.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerItems,
    ::testing::Values(Parse{"", true, ""}, Parse{"   ", true, ""}, Parse{" \t X.BUF  ", true, "X.BUF"},
                      Parse{"A B", true, "A B"}, Parse{"A,B", false, ""}, Parse{"A,", false, ""},
                      Parse{",", false, ""}, Parse{"\"\"", true, ""}, Parse{"\" A,B \"  ", true, " A,B "},
                      Parse{"\"A\"B", false, ""}, Parse{"\"A\",", false, ""}, Parse{"\"open", true, "open"},
                      Parse{"A\"B", true, "A\"B"}));

TEST(AnswerLine, EditingKeysWorkOnTheEchoedLine) {
  Harness h;
  namespace scan = platform::scan;
  std::string row;
  int column = 0;
  // Taken as Enter arrives, while the edited line and its cursor are still on the screen.
  h.keys.onDeliver = [&](platform::RawKey k) {
    if (k == platform::Char(13)) {
      row = h.Row(10);
      column = h.screen.CursorColumn();
    }
  };
  h.F(2).Text("MNEXX").Key(8).Key(8);          // MNE
  // Home and Right put the cursor behind the M, where the typed letter is inserted and does not
  // overwrite the N.
  h.Ext(scan::Home).Ext(scan::Right).Text("I");            // MINE, after the I
  h.Ext(scan::Left).Ext(scan::Delete).Text("I");           // MNE, then MINE again
  h.Ext(scan::End).Text("S").Key(8);                 // MINE
  h.Ext(scan::Up).F(5).Key(27).Key(9).Key(7);        // no place in a name
  // Five steps for four letters: the last one has to stop at the start of the name and not run
  // into the question.
  for (int i = 0; i < 5; ++i) h.Ext(scan::Left);
  h.Key(8).Ext(scan::End).Ext(scan::Right).Ext(scan::Delete);    // nothing to do at either end
  h.Key(13);
  ASSERT_EQ(h.Run(), End::ScriptExhausted);
  // The 60 blanks complete the row of 80 and prove that the deleted letters were wiped from the
  // screen too.
  EXPECT_EQ(row, "Save what file? MINE" + std::string(60, ' '));
  // 16 columns of question and 4 letters leave the cursor at column 21.
  EXPECT_EQ(column, 21);
  EXPECT_TRUE(h.files.Exists("MINE.BUF"));
}

// The letters of code page 437 beyond ASCII are typed as their codes, which
// F1..F10 share while the program takes them as characters: in the answer
// line an F-key is no letter.
TEST(AnswerLine, TakesCp437LettersAndNoFunctionKeys) {
  Harness h;
  std::string row;
  h.keys.onDeliver = [&](platform::RawKey k) {
    if (k == platform::Char(13)) row = h.Row(10);
  };
  h.F(2).Key(154).F(3).Text("BUNG").F(1).Key(225).Key(13);  // Ü, F3 (as é would be), ß
  ASSERT_EQ(h.Run(), End::ScriptExhausted);
  // The literal is split because B is a hexadecimal digit and would otherwise be read as part of
  // the escape. Codes 154 and 225 are 9a and e1 in hexadecimal.
  EXPECT_EQ(Trim(row), "Save what file? \x9a" "BUNG\xe1");
  EXPECT_TRUE(h.files.Exists("\x9a" "BUNG\xe1.BUF"));
  // The answer line has to put this setting back when it ends, or the menu would stop taking its
  // keys as before.
  EXPECT_TRUE(h.keys.FunctionKeysAsChars());  // the menu takes them as before
}

// Names with nothing in their last part before the extension are bad file
// names, as on DOS: the message, the question again, and no file.
TEST(Dialogs, ANameWithAnEmptyLastPartIsABadFileName) {
  // With ".BUF" added, "sub/" would become the very file that exists below. It must be neither
  // overwritten by the save nor opened by the load.
  const Rejected cases[] = {{2, "sub/"}, {2, "/"}, {1, "sub/.BUF"}, {1, "sub/.SPK"}};
  for (const auto& c : cases) {
    Harness h;
    h.files.AddDirectory("/work/sub");
    h.files.AddFile("/work/sub/.BUF", "hidden");
    h.F(c.key).Text(c.name).Key(13);
    ASSERT_EQ(h.Run(), End::ScriptExhausted) << c.name;
    const int q = c.key == 1 ? 14 : 10;
    const std::string question = c.key == 1 ? "Load what file?" : "Save what file?";
    EXPECT_EQ(Rows(h, q, q + 4), question + " " + c.name +
                                     "\n\nBad file name or directory, please reenter:\n\n" + question + "\n")
        << c.name;
    EXPECT_EQ(h.files.Names("/work/sub"), std::vector<std::string>{".BUF"}) << c.name;
    EXPECT_EQ(h.files.Content("/work/sub/.BUF"), "hidden") << c.name;
    EXPECT_EQ(h.memory.Calls().size(), 1u) << c.name;  // the start-up load only
  }
}

TEST(AnswerLine, LongLinesWrapAndStopAtTheGreatestLength) {
  Harness h;
  // Of 300 letters 255 are kept. 64 fit beside the question, 160 fill two rows and 31 remain for
  // row 13.
  h.F(2).Text(std::string(300, 'a').c_str()).Key(13);
  ASSERT_EQ(h.Run(), End::ScriptExhausted);
  EXPECT_EQ(h.Row(10), "Save what file? " + std::string(64, 'a'));
  EXPECT_EQ(h.Row(12), std::string(80, 'a'));
  EXPECT_EQ(Trim(h.Row(13)), std::string(255 - 64 - 160, 'a'));
  // The limit applies to the typed answer; the extension comes on top of it. A name this long is
  // then refused as a bad file name.
  EXPECT_EQ(h.program.FileName, std::string(255, 'a') + ".BUF");
  EXPECT_EQ(Rows(h, 14, 16), "\nBad file name or directory, please reenter:\n\n");
  EXPECT_EQ(Trim(h.Row(17)), "Save what file?");
}

TEST(AnswerLine, EchoScrollsTheDialogWindow) {
  Harness h;
  h.F(1);
  for (int i = 0; i < 4; ++i) h.Text("A,B").Key(13);  // each refusal takes three rows
  // 200 letters behind "? " split into 78, 80 and 42, which leaves the cursor at column 43 of the
  // bottom row.
  h.Text(std::string(200, 'b').c_str());
  ASSERT_EQ(h.Run(), End::ScriptExhausted);
  // Four refusals move the question past row 24, so the window scrolls. The rule on row 12 lies
  // outside it and must not move.
  EXPECT_EQ(h.Row(12), kHyphens + " ");  // the help stays
  EXPECT_EQ(Trim(h.Row(22)), "? " + std::string(78, 'b'));
  EXPECT_EQ(h.Row(23), std::string(80, 'b'));
  EXPECT_EQ(Trim(h.Row(24)), std::string(42, 'b'));
  EXPECT_EQ(h.screen.CursorRow(), 24);
  EXPECT_EQ(h.screen.CursorColumn(), 43);
}

TEST(SaveDialog, ReplacingAFileOnAWriteProtectedDiskSaysSo) {
  Harness h;
  h.files.AddFile("/work/MINE.BUF", "old");
  h.files.WriteProtect("/work", EROFS);
  std::string rows;
  RowsAtLastKey(h, 10, 12, rows);
  // The last Enter gives an empty answer and closes the dialog, so the rows are kept just before
  // that.
  h.F(2).Text("MINE").Key(13).Key(13);
  ASSERT_EQ(h.Run(), End::ScriptExhausted);
  EXPECT_EQ(rows, "Save what file? MINE\n\nThe diskette is write protected.\n");
  EXPECT_EQ(h.files.Content("/work/MINE.BUF"), "old");
}

TEST(SaveDialog, WriteProtectedThenElsewhere) {
  Harness h;
  h.files.WriteProtect("/work", EROFS);
  h.files.AddDirectory("/mnt/b");
  std::string rows;
  RowsAtLastKey(h, 10, 14, rows);
  // The error does not end the dialog: its next question takes a path on another disk, and the
  // save succeeds there.
  h.F(2).Text("MINE").Key(13).Text("/mnt/b/MINE").Key(13);
  ASSERT_EQ(h.Run(), End::ScriptExhausted);
  EXPECT_EQ(rows, "Save what file? MINE\n\nThe diskette is write protected.\n\nSave what file? /mnt/b/MINE\n");
  EXPECT_FALSE(h.files.Exists("MINE.BUF"));
  EXPECT_EQ(h.files.Content("/mnt/b/MINE.BUF"), DefaultFile());
  EXPECT_TRUE(EffectScreenShown(h));
}

TEST(SaveDialog, FullDiskAtTheCloseEndsTheProgramAndKeepsTheOldFile) {
  Harness h;
  h.files.AddFile("MINE.BUF", "previous");
  // Too little room for the settings file, so writing it fails.
  h.files.SetFreeSpace(1600);
  h.F(2).Text("MINE").Key(13);
  ASSERT_EQ(h.Run(), End::Ended);
  const std::string message = "We have a non-recoverable error.  Error # 61 In line # 3540 ";
  // The message is printed over the second help row without clearing it, so the end of the help
  // text remains behind it.
  EXPECT_EQ(Trim(h.Row(2)), message + std::string(kSaveRows[1]).substr(message.size()));
  EXPECT_EQ(Trim(h.Row(1)), "");
  EXPECT_EQ(Trim(h.Row(3)), kSaveRows[2]);
  EXPECT_EQ(h.screen.WindowTop(), 1);
  EXPECT_EQ(h.screen.CursorRow(), 3);
  EXPECT_EQ(h.files.Content("MINE.BUF"), "previous");
  // The old file survives untouched, and no partly written file is left beside it.
  EXPECT_EQ(h.files.Names("/work"), std::vector<std::string>{"MINE.BUF"});
}

TEST(Dialogs, SaveChangeAndLoadBackShowTheSavedScreen) {
  Harness h;
  // Edits made "between" keys that the menu does not use; the screen is
  // taken as each key arrives.
  std::string saved, changed;
  h.keys.onDeliver = [&](platform::RawKey k) {
    if (k == platform::Char('!')) {
      // The edit is made in the table alone. It reaches the screen when the save dialog ends and
      // draws the effect screen again.
      h.program.Effects.Block(5).pause = 9;
      h.program.Effects.cursor1 = 3;
    }
    if (k == platform::Char('?')) {
      // The saved screen is taken before the table is reset, which makes the later load the only
      // source of the old values.
      saved = Rows(h, 1, 14);
      orbeline::ResetAll(h.program.Effects);
      h.program.Effects.Block(6).pause = 1;
    }
    if (k == platform::Char('~')) changed = Rows(h, 1, 14);
  };
  // Key 12 redraws after the reset, so "~" sees the changed table before F1 loads the saved one.
  h.Key('!').F(2).Text("MINE").Key(13).Key('?').Key(12).Key('~').F(1).Text("MINE.BUF").Key(13);
  ASSERT_EQ(h.Run(), End::ScriptExhausted);
  EXPECT_EQ(h.Code(5, 19), '9');
  EXPECT_EQ(Rows(h, 1, 14), saved);
  // If the change had not shown, the equality above would prove nothing about the load.
  EXPECT_NE(changed, saved);
}
