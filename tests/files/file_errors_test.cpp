// The Linux error conditions sorted into the program's codes, and what
// RecoverFileError does with each code.
#include <cerrno>

#include "files_support.h"

using namespace files_test;
using orbeline::FileUse;

// The code depends on three inputs, not on the errno alone: EACCES gives 70 for writing but 75 for
// reading or listing, and ENOENT gives 53 for a read whose parent directory exists.
TEST(FileErrorCodeFor, SortsTheLinuxConditions) {
  struct Case {
    int error;
    FileUse use;
    bool parentExists;
    int code;
  };
  // ENOENT for writing or listing gives 76 even though the parent exists, so only its reading rows
  // need both values of parentExists.
  const Case cases[] = {
      {ENOENT, FileUse::Read, true, 53},   {ENOENT, FileUse::Read, false, 76},
      {ENOENT, FileUse::Write, true, 76},  {ENOENT, FileUse::List, true, 76},
      {ENOTDIR, FileUse::Read, true, 76},  {ELOOP, FileUse::Read, true, 76},
      {EISDIR, FileUse::Read, true, 75},   {EISDIR, FileUse::Write, true, 75},
      {EOPNOTSUPP, FileUse::Read, true, 75},
      {EACCES, FileUse::Write, true, 70},  {EPERM, FileUse::Write, true, 70},
      {EACCES, FileUse::Read, true, 75},   {EACCES, FileUse::List, true, 75},
      {EROFS, FileUse::Write, true, 70},   {ENAMETOOLONG, FileUse::Read, true, 64},
      {EINVAL, FileUse::List, true, 64},   {EMFILE, FileUse::Read, true, 67},
      {ENFILE, FileUse::Write, true, 67},  {ENOSPC, FileUse::Write, true, 61},
      {EDQUOT, FileUse::Write, true, 61},  {EFBIG, FileUse::Write, true, 61},
      {EIO, FileUse::Read, true, 57},      {ENOMEDIUM, FileUse::Read, true, 71},
      {EUCLEAN, FileUse::Read, true, 72},  {ENXIO, FileUse::List, true, 68},
      {ENODEV, FileUse::Read, true, 68},   {EBADF, FileUse::Write, true, 51},
      {ENOMEM, FileUse::Read, true, 51},
  };
  for (const auto& c : cases)
    EXPECT_EQ(orbeline::FileErrorCodeFor(c.error, c.use, c.parentExists), c.code)
        << "errno " << c.error << " use " << int(c.use) << " parent " << c.parentExists;
}

TEST(RecoverFileError, HandledCodesShowTheirMessageAndAskAgain) {
  struct Case {
    int code;
    const char* message;
  };
  const Case cases[] = {
      {53, "File not found."},
      {57, "I/O error, please check your disk drive."},
      {62, "The file is corrupt or is an older version, resetting values."},
      {64, "Bad file name or directory, please reenter:"},
      {67, "I/O error, please check your disk drive."},
      {70, "The diskette is write protected."},
      {71, "I/O error, please check your disk drive."},
      {72, "I/O error, please check your disk drive."},
      {75, "Path not found."},
      {76, "Path not found."},
  };
  for (const auto& c : cases) {
    Started h;
    h.screen.SetWindow(13, 24);  // as in the load dialog, after an answer
    h.screen.Locate(15, 1);
    // The pause of 6 marks the effect table: code 62 resets the values and so brings it back to 0,
    // while the other codes must leave it at 6.
    h.program.Effects.Block(2).pause = 6;
    EXPECT_EQ(Attempt([&] { orbeline::RecoverFileError(h.program, c.code, 3150); }), Ending::BackToQuestion)
        << c.code;
    // From a cursor on row 15 the message goes to row 16 and the cursor ends on row 17, so the
    // next question does not overwrite the message.
    EXPECT_EQ(Trim(h.Row(15)), "") << c.code;
    EXPECT_EQ(Trim(h.Row(16)), c.message) << c.code;
    EXPECT_EQ(h.screen.CursorRow(), 17) << c.code;
    EXPECT_EQ(h.program.Effects.Block(2).pause, c.code == 62 ? 0 : 6) << c.code;
  }
}

TEST(RecoverFileError, OtherCodesEndTheProgramWithCodeAndLocation) {
  for (int code : {61, 68, 51, 5}) {
    Started h;
    // Filling row 2 beforehand shows that the message replaces its own columns and does not clear
    // the rest of the row.
    h.screen.Put(2, 1, std::string(80, '#'));
    h.screen.SetWindow(9, 24);
    EXPECT_EQ(Attempt([&] { orbeline::RecoverFileError(h.program, code, 3520); }), Ending::ProgramEnded);
    const std::string message =
        "We have a non-recoverable error.  Error # " + std::to_string(code) + " In line # 3520 ";
    EXPECT_EQ(h.Row(2), message + std::string(80 - message.size(), '#')) << code;
    // The final message stands on row 2, above the window of rows 9 to 24, so the window must be
    // back at the whole screen.
    EXPECT_EQ(h.screen.WindowTop(), 1);
    EXPECT_EQ(h.screen.WindowBottom(), 25);
  }
}

// Values count from 1, five to a block: block 64 starts at 63 * 5 + 1 = 316 and its speed-set flag
// is 320. Then come the cursors (321, 322), the mode (323) and six presets (324 to 329).
TEST(LocationOfValue, FollowsTheLayoutForReadingAndWriting) {
  struct Case {
    int index, reading;
  };
  // pause, speed, repeat value, repeat kind of a block; its speed-set flag;
  // the cursors and the mode; the presets.
  const Case cases[] = {{1, 3160},   {2, 3160},   {3, 3160},   {4, 3160},   {5, 3170},
                        {316, 3160}, {319, 3160}, {320, 3170}, {321, 3170}, {322, 3170},
                        {323, 3170}, {324, 3180}, {327, 3180}, {329, 3180}};
  for (const auto& c : cases) {
    EXPECT_EQ(orbeline::LocationOfValue(c.index, false), c.reading) << "value " << c.index;
    // Writing reports the same steps 350 higher, so 3160 becomes 3510 and 3170 becomes 3520.
    EXPECT_EQ(orbeline::LocationOfValue(c.index, true), c.reading + 350) << "value " << c.index;
  }
}
