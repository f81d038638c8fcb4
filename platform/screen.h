#pragma once
// The 80x25 text screen as the program sees it: every cell a CP437 code with
// a foreground and background colour, like text-mode video memory. The logic
// only ever writes this model; the terminal front end draws it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

constexpr int kRows = 25;
constexpr int kColumns = 80;

struct Cell {
  uint8_t code = ' ';
  uint8_t fg = 7;
  uint8_t bg = 0;
  bool operator==(const Cell&) const = default;
};

class Screen {
 public:
  Screen();

  // Colours are the 16 DOS text colours.
  void SetColours(uint8_t fg, uint8_t bg);
  uint8_t Foreground() const { return fg_; }
  uint8_t Background() const { return bg_; }

  // The text window: the band of rows that printing scrolls in and that
  // ClearWindow blanks. Setting it puts the cursor at its first row, column 1.
  void SetWindow(int top, int bottom);
  void ResetWindow() { SetWindow(1, kRows); }
  int WindowTop() const { return top_; }
  int WindowBottom() const { return bottom_; }

  // Blank the whole screen in the current colours; cursor to window top.
  void ClearScreen();
  // Blank the window rows in the current colours; cursor to the window top.
  void ClearWindow();

  void Locate(int row, int column);
  void MoveToColumn(int column);  // on the current row
  int CursorRow() const { return row_; }
  int CursorColumn() const { return column_; }
  void ShowCursor(bool visible);
  bool CursorVisible() const { return cursor_visible_; }

  // Print CP437 bytes from the cursor in the current colours. Past column 80
  // the text wraps to the next row; a new line on the window's last row
  // scrolls the window.
  void Print(std::string_view text);
  void PrintLine(std::string_view text) { Print(text); NewLine(); }
  void NewLine();

  // Write one cell without moving the print position.
  void Put(int row, int column, uint8_t code);
  void Put(int row, int column, std::string_view text);

  uint8_t ReadCode(int row, int column) const { return cell(row, column).code; }
  const Cell& cell(int row, int column) const { return cells_[row - 1][column - 1]; }

  void Bell() { ++bells_; ++version_; }
  unsigned Bells() const { return bells_; }

  // Asks the front end to clear the terminal and send every cell again at
  // its next draw, for a screen that something else has written over.
  void Repaint() { ++repaints_; ++version_; }
  unsigned Repaints() const { return repaints_; }

  // Bumped by every change; the front end redraws when it moves.
  unsigned long Version() const { return version_; }

  // A row as its CP437 bytes, for tests and for leaving text on the terminal.
  std::string RowText(int row) const;

 private:
  Cell& at(int row, int column) { return cells_[row - 1][column - 1]; }
  void PutChar(uint8_t code);
  void ScrollWindow();
  void BlankRows(int first, int last);

  std::array<std::array<Cell, kColumns>, kRows> cells_{};
  uint8_t fg_ = 7, bg_ = 0;
  int top_ = 1, bottom_ = kRows;
  int row_ = 1, column_ = 1;
  bool pending_wrap_ = false;  // last write filled column 80
  bool cursor_visible_ = true;
  unsigned bells_ = 0;
  unsigned repaints_ = 0;
  unsigned long version_ = 0;
};

}  // namespace platform
