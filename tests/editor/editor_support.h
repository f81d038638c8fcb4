#pragma once
// Helpers for the editor tests: the effect screen as expected rows of CP437
// codes, a drawn screen without running the program, and a record of the
// screen at each key the program takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editor/editor.h"
#include "effects/effects.h"
#include "core/keys.h"
#include "tests/support/harness.h"

namespace editor_test {

using testing_support::Harness;

inline std::string Times(int n, uint8_t code) { return std::string(size_t(n), char(code)); }
inline std::string Code(uint8_t code) { return std::string(1, char(code)); }

// The 64 cells of a content line as the screen shows them (columns 15..78).
inline std::string Cells(const platform::Screen& s, int row) {
  return s.RowText(row).substr(14, 64);
}
inline std::string Cells(const Harness& h, int row) { return Cells(h.screen, row); }

inline std::string BorderRow(uint8_t left, uint8_t right) {
  return Times(13, ' ') + Code(left) + Times(64, 205) + Code(right) + " ";
}
inline std::string ContentRow(const std::string& label, const std::string& cells) {
  return label + " " + Code(186) + cells + Code(186) + " ";
}

// Rows 1 to 14 of the effect screen for the given cells of the four rows.
inline std::vector<std::string> EffectRows(const std::string& buffer, const std::string& pause,
                                           const std::string& speed, const std::string& repeat) {
  std::string ruler = Times(14, ' ') + Code(195) + Times(6, 196);
  for (int i = 0; i < 7; ++i) ruler += Code(197) + Times(7, 196);
  ruler += Code(180) + "  ";
  const std::string top = BorderRow(201, 187), bottom = BorderRow(200, 188);
  return {top,    ContentRow("Buffer: (F3)", buffer), bottom,
          top,    ContentRow("Pause:  (F4)", pause),  bottom,
          top,    ContentRow("Speed:  (F5)", speed),  bottom,
          top,    ContentRow("Repeat: (F6)", repeat), bottom,
          Times(80, ' '), ruler};
}

inline const std::string kDefaultBuffer = Code(16) + Times(62, 196) + Code(17);
inline const std::string kDefaultPause = Times(64, 176);
inline const std::string kDefaultSpeed = "5" + Times(63, 177);
inline const std::string kDefaultRepeat = Times(64, 178);

inline std::vector<std::string> DefaultRows() {
  return EffectRows(kDefaultBuffer, kDefaultPause, kDefaultSpeed, kDefaultRepeat);
}

// `cells` with the cell of block b replaced.
inline std::string With(std::string cells, int block, uint8_t code) {
  cells[size_t(block - 1)] = char(code);
  return cells;
}

inline void ExpectRows(const platform::Screen& s, const std::vector<std::string>& rows,
                       const std::string& what = "") {
  for (int r = 1; r <= int(rows.size()); ++r)
    EXPECT_EQ(s.RowText(r), rows[size_t(r - 1)]) << what << " row " << r;
}

// The state the program is in after start-up, with the effect screen drawn
// from the defaults, for calling the editor's operations directly.
inline void Prepare(Harness& h) {
  h.keys.SetFunctionKeysAsChars(true);
  orbeline::BuildKeySets(h.program);
  orbeline::SetEditRows(h.program);
  orbeline::ResetAll(h.program.Effects);
  h.screen.SetColours(orbeline::kBrightWhite, orbeline::kBlack);
  orbeline::DrawEffectScreen(h.program);
}

// Starts a whole-program script: defaults in the table (the recording load
// puts them there too) and Ctrl-L first, so that the effect screen is drawn
// whether or not the load draws it.
inline void StartScript(Harness& h) {
  orbeline::ResetAll(h.program.Effects);
  h.Key(orbeline::key::CtrlL);
}

// What the program showed and held at the moment it took each key.
struct Moment {
  platform::RawKey key;
  platform::Screen screen;
  double time;
  int16_t tablesDirty, redrawWindow, currentRow, editColumn;
};

struct Recorder {
  explicit Recorder(Harness& h) {
    h.keys.onDeliver = [this, &h](platform::RawKey k) {
      moments.push_back({k, h.screen, h.clock.Now(), h.program.TablesDirty, h.program.RedrawWindow,
                         h.program.CurrentRow, h.program.EditColumn});
    };
  }
  std::vector<Moment> moments;
  const Moment& Last() const { return moments.back(); }
};

// The prompt of the row editor, rows 20 and 21.
inline std::string PromptLine(const std::string& hint) {
  std::string s = "Please enter " + hint + "  or  F9 for playback,";
  return s + Times(80 - int(s.size()), ' ');
}
inline std::string KeysLine() {
  std::string s = Code(27) + ", " + Code(26) +
                  ", HOME and PG UP (above arrow keys), ESC (clear), or ENTER (end)";
  return s + Times(80 - int(s.size()), ' ');
}

}  // namespace editor_test
