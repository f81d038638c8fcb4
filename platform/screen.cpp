/*
 * Holds the text grid and the rules for writing to it. Rows and columns count from 1 in calls and
 * from 0 in cells_. Printed text goes from Print through PutChar, which calls NewLine to wrap, and
 * NewLine calls ScrollWindow on the window's last row. Put writes cells directly and ignores the
 * window.
 */
#include "platform/screen.h"

#include <algorithm>

namespace platform {

Screen::Screen() { BlankRows(1, kRows); }

void Screen::SetColours(uint8_t fg, uint8_t bg) {
  fg_ = fg & 15;
  bg_ = bg & 15;
}

void Screen::SetWindow(int top, int bottom) {
  top_ = std::clamp(top, 1, kRows);
  // Clamped against the corrected top, so (30, 5) gives the one-row window 25 to 25.
  bottom_ = std::clamp(bottom, top_, kRows);
  Locate(top_, 1);
}

void Screen::BlankRows(int first, int last) {
  for (int r = first; r <= last; ++r)
    for (auto& c : cells_[r - 1]) c = Cell{' ', fg_, bg_};
  ++version_;
}

void Screen::ClearScreen() {
  BlankRows(1, kRows);
  Locate(top_, 1);
}

void Screen::ClearWindow() {
  BlankRows(top_, bottom_);
  Locate(top_, 1);
}

void Screen::Locate(int row, int column) {
  row_ = std::clamp(row, 1, kRows);
  column_ = std::clamp(column, 1, kColumns);
  pending_wrap_ = false;
  ++version_;
}

void Screen::MoveToColumn(int column) { Locate(row_, column); }

void Screen::ShowCursor(bool visible) {
  cursor_visible_ = visible;
  ++version_;
}

void Screen::ScrollWindow() {
  for (int r = top_; r < bottom_; ++r) cells_[r - 1] = cells_[r];
  for (auto& c : cells_[bottom_ - 1]) c = Cell{' ', fg_, bg_};
  ++version_;
}

void Screen::NewLine() {
  pending_wrap_ = false;
  column_ = 1;
  // Below the window the cursor moves down without scrolling and stops at row 25.
  if (row_ == bottom_)
    ScrollWindow();
  else if (row_ < kRows)
    ++row_;
  ++version_;
}

void Screen::PutChar(uint8_t code) {
  // The wrap waits for the next character, so a NewLine after exactly 80 bytes moves down one row,
  // not two.
  if (pending_wrap_) NewLine();
  at(row_, column_) = Cell{code, fg_, bg_};
  if (column_ == kColumns)
    pending_wrap_ = true;
  else
    ++column_;
}

void Screen::Print(std::string_view text) {
  for (char ch : text) PutChar(static_cast<uint8_t>(ch));
  ++version_;
}

void Screen::Put(int row, int column, uint8_t code) {
  if (row < 1 || row > kRows || column < 1 || column > kColumns) return;
  at(row, column) = Cell{code, fg_, bg_};
  ++version_;
}

void Screen::Put(int row, int column, std::string_view text) {
  for (char ch : text) Put(row, column++, static_cast<uint8_t>(ch));
}

std::string Screen::RowText(int row) const {
  std::string s;
  for (const auto& c : cells_[row - 1]) s.push_back(static_cast<char>(c.code));
  return s;
}

}  // namespace platform
