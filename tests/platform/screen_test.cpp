/*
 * Checks how printed text wraps at column 80, how a new line scrolls the window, and what clearing
 * the window touches. Each test writes to a fresh Screen and reads rows back, mostly through Line,
 * which drops trailing blanks.
 */
#include "platform/screen.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

std::string Line(int row, const Screen& s) {
  std::string t = s.RowText(row);
  // In a blank row nothing is found, and npos + 1 wraps round to 0, which gives an empty string.
  return t.substr(0, t.find_last_not_of(' ') + 1);
}

// Fills rows first..last with "row N".
void Label(Screen& s, int first, int last) {
  for (int r = first; r <= last; ++r) s.Put(r, 1, "row " + std::to_string(r));
}

TEST(Screen, PrintWrapsPastColumn80) {
  Screen s;
  s.Locate(3, 75);
  s.Print("abcdefghij");
  // Columns count from 1 and substr from 0. Six letters fill columns 75 to 80 and four go on to
  // row 4, leaving the cursor at column 5.
  EXPECT_EQ(s.RowText(3).substr(74), "abcdef");
  EXPECT_EQ(Line(4, s), "ghij");
  EXPECT_EQ(s.CursorRow(), 4);
  EXPECT_EQ(s.CursorColumn(), 5);
}

TEST(Screen, FullRowThenNewLineMakesOneLineNotTwo) {
  Screen s;
  s.Locate(5, 1);
  s.PrintLine(std::string(80, 'x'));
  // The wrap after column 80 waits for the next character. If it came at once, the new line would
  // end up on row 7.
  EXPECT_EQ(s.CursorRow(), 6);
  EXPECT_EQ(s.CursorColumn(), 1);
  s.Print("y");
  EXPECT_EQ(Line(6, s), "y");

  // Without the new line, the next character starts the next row.
  s.Locate(8, 1);
  s.Print(std::string(80, 'x'));
  EXPECT_EQ(s.CursorRow(), 8);
  s.Print("z");
  EXPECT_EQ(Line(9, s), "z");
}

TEST(Screen, NewLineOnTheWindowsLastRowScrollsOnlyTheWindow) {
  Screen s;
  Label(s, 1, 23);
  Label(s, 25, 25);
  s.SetWindow(19, 24);
  s.Locate(24, 1);
  s.Print("last");
  s.NewLine();
  for (int r = 1; r <= 18; ++r) EXPECT_EQ(Line(r, s), "row " + std::to_string(r));
  for (int r = 19; r <= 22; ++r) EXPECT_EQ(Line(r, s), "row " + std::to_string(r + 1));
  EXPECT_EQ(Line(23, s), "last");
  EXPECT_EQ(Line(24, s), "");
  EXPECT_EQ(Line(25, s), "row 25");
  EXPECT_EQ(s.CursorRow(), 24);

  // A full last row that wraps scrolls once, too.
  s.Locate(24, 1);
  s.PrintLine(std::string(80, 'w'));
  EXPECT_EQ(Line(23, s), std::string(80, 'w'));
  EXPECT_EQ(Line(22, s), "last");
}

TEST(Screen, ClearWindowLeavesTheOtherRows) {
  Screen s;
  Label(s, 1, 25);
  s.SetColours(15, 1);
  s.SetWindow(19, 24);
  s.ClearWindow();
  EXPECT_EQ(Line(18, s), "row 18");
  EXPECT_EQ(Line(25, s), "row 25");
  for (int r = 19; r <= 24; ++r) {
    EXPECT_EQ(Line(r, s), "") << r;
    EXPECT_EQ(s.cell(r, 40), (Cell{' ', 15, 1})) << r;
  }
  // Written before SetColours, so it keeps the default 7 on 0.
  EXPECT_EQ(s.cell(25, 40), (Cell{' ', 7, 0}));
  EXPECT_EQ(s.CursorRow(), 19);
  EXPECT_EQ(s.CursorColumn(), 1);
}

}  // namespace
}  // namespace platform
