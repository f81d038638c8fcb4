// The row editor as the user drives it from the main menu: the prompt, the
// blinking cursor, the cursor keys, row switching, ESC, F9, F10 and ENTER.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>

#include "editor/editor.h"
#include "effects/effects.h"
#include "tests/editor/editor_support.h"

using namespace editor_test;
using platform::Char;
using platform::Extended;
using End = Harness::End;
namespace scan = platform::scan;

namespace {

const char* const kHints[] = {"", "1, 2", "0-9", "0-9", "0, 2-9, E)cho, S)ame"};

// Moves the editor's cursor from block `from` to block `to` with the arrows.
void Walk(Harness& h, int from, int to) {
  for (; from < to; ++from) h.Ext(scan::Right);
  for (; from > to; --from) h.Ext(scan::Left);
}

// Nothing but one cell differs between two screens.
void ExpectSameBut(const platform::Screen& a, const platform::Screen& b, int row, int column,
                   const std::string& what) {
  for (int r = 1; r <= 25; ++r) {
    std::string x = a.RowText(r), y = b.RowText(r);
    if (r == row) x[size_t(column - 1)] = y[size_t(column - 1)] = '?';
    EXPECT_EQ(x, y) << what << " row " << r;
  }
}

}  // namespace

TEST(RowEditor, EachMenuKeyStartsOnBlockOneWithItsPrompt) {
  for (int row = 1; row <= 4; ++row) {
    Harness h;
    Recorder rec(h);
    StartScript(h);
    h.F(row + 2).Key(13);
    EXPECT_EQ(h.Run(), End::ScriptExhausted);
    const Moment& enter = rec.Last();
    EXPECT_EQ(enter.currentRow, row);
    EXPECT_EQ(enter.editColumn, 15);
    EXPECT_EQ(enter.screen.RowText(19), Times(80, ' ')) << row;
    EXPECT_EQ(enter.screen.RowText(20), PromptLine(kHints[row])) << row;
    EXPECT_EQ(enter.screen.RowText(21), KeysLine()) << row;
    for (int r = 22; r <= 24; ++r) EXPECT_EQ(enter.screen.RowText(r), Times(80, ' ')) << row;
    EXPECT_EQ(enter.screen.ReadCode(3 * row - 1, 15), orbeline::glyph::FullBlock) << row;
    EXPECT_FALSE(enter.screen.CursorVisible());
    // ENTER: the rows as they were, the menu again.
    ExpectRows(h.screen, DefaultRows(), "after ENTER");
    EXPECT_EQ(h.Row(19).substr(0, 25), "         F1 - Load a file");
    EXPECT_EQ(h.program.TablesDirty, 1);
  }
}

TEST(RowEditor, HomeAndPgUpJumpToTheRulerMarks) {
  struct Jump {
    int from, home, pgUp;
  };
  const Jump cases[] = {{1, 1, 8},    {2, 1, 8},    {8, 1, 16},   {9, 8, 16},  {16, 8, 24},
                        {17, 16, 24}, {56, 48, 64}, {57, 56, 64}, {63, 56, 64}, {64, 56, 64}};
  for (const auto& c : cases) {
    for (bool home : {true, false}) {
      Harness h;
      StartScript(h);
      h.F(4);
      Walk(h, 1, c.from);
      h.Ext(home ? scan::Home : scan::PgUp).Key(13);
      EXPECT_EQ(h.Run(), End::ScriptExhausted);
      EXPECT_EQ(h.program.EditColumn - 14, home ? c.home : c.pgUp)
          << (home ? "Home" : "PgUp") << " from block " << c.from;
    }
  }
}

TEST(RowEditor, ArrowsStopAtTheEnds) {
  Harness h;
  Recorder rec(h);
  StartScript(h);
  h.F(5).Ext(scan::Left).Ext(scan::Left);  // stays on block 1
  h.Ext(scan::PgUp);
  for (int i = 0; i < 10; ++i) h.Ext(scan::PgUp);  // 64, and stays there
  h.Ext(scan::Right).Ext(scan::Right).Key(13);
  EXPECT_EQ(h.Run(), End::ScriptExhausted);
  const auto& m = rec.moments;
  // m[0] Ctrl-L, m[1] F5, m[2] and m[3] the two Lefts, m[4] the first PgUp.
  EXPECT_EQ(m[3].editColumn, 15);
  EXPECT_EQ(m[4].editColumn, 15);
  EXPECT_EQ(rec.Last().editColumn, 78);
  EXPECT_EQ(rec.Last().screen.ReadCode(8, 78), orbeline::glyph::FullBlock);
  ExpectRows(h.screen, DefaultRows());
}

TEST(RowEditor, SwitchingRowsKeepsTheColumn) {
  Harness h;
  Recorder rec(h);
  StartScript(h);
  h.F(3);
  Walk(h, 1, 20);
  h.F(5);       // to the Speed row on block 20
  h.F(5);       // the same row again: the prompt again, the same column
  h.Key(13);
  h.F(4).Key(13);  // a new start from the menu: block 1
  EXPECT_EQ(h.Run(), End::ScriptExhausted);
  const auto& m = rec.moments;
  const Moment& secondF5 = m[m.size() - 4];
  const Moment& enter = m[m.size() - 3];
  EXPECT_EQ(secondF5.currentRow, 3);
  EXPECT_EQ(secondF5.editColumn, 34);
  EXPECT_EQ(secondF5.screen.RowText(20), PromptLine("0-9"));
  EXPECT_EQ(secondF5.screen.ReadCode(8, 34), orbeline::glyph::FullBlock);
  EXPECT_EQ(secondF5.screen.ReadCode(2, 34), 196);  // the Buffer row shows its own cell again
  EXPECT_EQ(enter.editColumn, 34);
  EXPECT_EQ(enter.screen.RowText(20), PromptLine("0-9"));
  EXPECT_EQ(rec.Last().currentRow, 2);
  EXPECT_EQ(rec.Last().editColumn, 15);
  EXPECT_EQ(rec.Last().screen.ReadCode(5, 15), orbeline::glyph::FullBlock);
  ExpectRows(h.screen, DefaultRows());
}

TEST(RowEditor, TablesDirtyOnRowSelectionValuesAndEnterOnly) {
  Harness h;
  Recorder rec(h);
  StartScript(h);
  // The flag is cleared as the keys with these indexes arrive (0 is Ctrl-L).
  const std::set<size_t> clearAt = {2, 10, 12};
  h.keys.onDeliver = [&, record = h.keys.onDeliver](platform::RawKey k) {
    record(k);
    if (clearAt.count(rec.moments.size() - 1)) h.program.TablesDirty = 0;
  };
  h.F(4);
  h.Ext(scan::Right);                                              // 2
  h.Ext(scan::Left).Ext(scan::PgUp).Ext(scan::Home).F(10).Text("n");  // 3..7
  h.Key(orbeline::key::Up).Text("7");                              // 8, 9
  h.Ext(scan::Right).F(6);                                         // 10, 11
  h.Key(13);                                                       // 12
  EXPECT_EQ(h.Run(), End::ScriptExhausted);
  const auto& m = rec.moments;
  ASSERT_EQ(m.size(), 13u);
  // Moving, the end question and a key that is not an edit key leave it alone.
  for (size_t i = 3; i <= 9; ++i) EXPECT_EQ(m[i].tablesDirty, 0) << "before key " << i;
  EXPECT_EQ(m[10].tablesDirty, 1) << "after a value key";
  EXPECT_EQ(m[11].tablesDirty, 0);
  EXPECT_EQ(m[12].tablesDirty, 1) << "after selecting a row";
  EXPECT_EQ(h.program.TablesDirty, 1) << "after ENTER";
  EXPECT_EQ(h.program.Effects.Block(1).pause, 7);
}

TEST(RowEditor, TheCellShowsItsOwnCharacterBeforeAKeyActs) {
  // Keys arriving in either half of the blink: while the full block is shown
  // (at once) or while the cell's own character is (at 0.3 s).
  struct Case {
    const char* what;
    std::optional<double> at;
  };
  for (const Case& c :
       {Case{"during the full block", std::nullopt}, Case{"during the cell", 0.3}}) {
    Harness h;
    Recorder rec(h);
    StartScript(h);
    h.F(4);
    h.keys.Add(Char('7'), c.at);
    h.keys.Add(Extended(scan::Right), c.at ? std::optional(*c.at + 0.4) : std::nullopt);
    h.keys.Add(Char(13), c.at ? std::optional(*c.at + 0.8) : std::nullopt);
    EXPECT_EQ(h.Run(), End::ScriptExhausted);
    const auto& m = rec.moments;
    const uint8_t shownAtSeven = c.at ? 176 : orbeline::glyph::FullBlock;
    EXPECT_EQ(m[2].screen.ReadCode(5, 15), shownAtSeven) << c.what;
    EXPECT_EQ(m[3].screen.ReadCode(5, 15), c.at ? uint8_t('7') : orbeline::glyph::FullBlock)
        << c.what;
    // After the arrow and after ENTER: the new character, no full block anywhere.
    EXPECT_EQ(m[4].screen.ReadCode(5, 15), '7') << c.what;
    ExpectRows(h.screen, EffectRows(kDefaultBuffer, With(kDefaultPause, 1, '7'), kDefaultSpeed,
                                    kDefaultRepeat),
               c.what);
  }
}

TEST(RowEditor, OnlyEditKeysEndTheBlinkAndOthersOnlyEndTheHalfEarly) {
  // One key 0.1 s into the full block, then ENTER at 0.35 s. A key the editor
  // does not use ends that half at once, so the second half runs out at 0.3
  // and ENTER finds the full block again; a key the reader discards does not,
  // and ENTER comes while the cell shows its own character.
  struct Case {
    const char* what;
    platform::RawKey key;
    bool endsTheHalf;
  };
  const Case cases[] = {
      {"Up", Extended(scan::Up), true},        {"Down", Extended(scan::Down), true},
      {"Ctrl-L", Char(12), true},              {"F1", Extended(scan::F1), true},
      {"F2", Extended(scan::F1 + 1), true},    {"F7", Extended(scan::F1 + 6), true},
      {"F8", Extended(scan::F1 + 7), true},    {"x", Char('x'), true},
      {"F11", Extended(scan::F11), true},      {"End", Extended(scan::End), false},
      {"PgDn", Extended(scan::PgDn), false},   {"Insert", Extended(scan::Insert), false},
      {"Delete", Extended(scan::Delete), false}, {"Alt-X", Extended(45), false},
  };
  for (const auto& c : cases) {
    Harness h;
    Recorder rec(h);
    StartScript(h);
    h.F(6);
    h.keys.Add(c.key, 0.1);
    h.keys.Add(Char(13), 0.35);
    EXPECT_EQ(h.Run(), End::ScriptExhausted) << c.what;
    const Moment& key = rec.moments[2];
    const Moment& enter = rec.Last();
    EXPECT_EQ(key.screen.ReadCode(11, 15), orbeline::glyph::FullBlock) << c.what;
    EXPECT_EQ(enter.screen.ReadCode(11, 15), c.endsTheHalf ? orbeline::glyph::FullBlock : 178)
        << c.what;
    EXPECT_DOUBLE_EQ(enter.time, 0.35) << c.what;
    // Nothing but the cell changed while it blinked.
    ExpectSameBut(enter.screen, key.screen, 11, 15, c.what);
    EXPECT_EQ(enter.screen.RowText(20), PromptLine(kHints[4])) << c.what;
    ExpectRows(h.screen, DefaultRows(), c.what);
    EXPECT_EQ(h.screen.Bells(), 0u) << c.what;
    EXPECT_EQ(h.screen.Repaints(), 1u) << c.what;  // the start script's, in the menu, only
  }
}

TEST(RowEditor, BlinksByItselfWhileNobodyTypes) {
  Harness h;
  Recorder rec(h);
  StartScript(h);
  h.F(3);
  h.keys.Add(Char(13), 1.1);
  EXPECT_EQ(h.Run(), End::ScriptExhausted);
  // Five halves of 0.2 s ran out before ENTER at 1.1, which came in the sixth,
  // while the cell showed its own character.
  EXPECT_EQ(h.keys.Timeouts(), 5u);
  EXPECT_EQ(rec.Last().screen.ReadCode(2, 15), 16);
}

TEST(RowEditor, EndQuestionAnsweredNoShowsThePromptAgain) {
  Harness h;
  Recorder rec(h);
  StartScript(h);
  h.F(5);
  Walk(h, 1, 3);
  h.F(10).Text("n").Key(13);
  EXPECT_EQ(h.Run(), End::ScriptExhausted);
  const Moment& answer = rec.moments[rec.moments.size() - 2];
  const Moment& enter = rec.Last();
  EXPECT_EQ(answer.screen.RowText(20).find("End program, are you sure? (Y/N)"), 23u);
  EXPECT_EQ(answer.screen.ReadCode(8, 17), 177);  // not left as the full block
  EXPECT_EQ(enter.screen.RowText(20), PromptLine("0-9"));
  EXPECT_EQ(enter.screen.RowText(21), KeysLine());
  EXPECT_EQ(enter.screen.RowText(22), Times(80, ' '));
  EXPECT_FALSE(enter.screen.CursorVisible());
  EXPECT_EQ(enter.editColumn, 17);
  EXPECT_EQ(enter.screen.ReadCode(8, 17), orbeline::glyph::FullBlock);
}

TEST(RowEditor, EndQuestionAnsweredYesEndsTheProgram) {
  Harness h;
  StartScript(h);
  h.F(3).F(10).Text("y");
  EXPECT_EQ(h.Run(), End::Confirmed);
}

TEST(RowEditor, EscClearsOnlyTheCurrentRow) {
  Harness h;
  Recorder rec(h);
  StartScript(h);
  h.F(4);
  Walk(h, 1, 3);
  h.Text("9");
  h.F(5).Text("7");       // speed 7 from block 3
  h.F(6).Text("E");       // echo on block 3
  h.F(4).Text("x");       // back to Pause; "x" only ends a half of the blink
  h.Key(27).Key(13);
  EXPECT_EQ(h.Run(), End::ScriptExhausted);
  const Moment& enter = rec.Last();
  EXPECT_EQ(enter.editColumn, 17);
  EXPECT_EQ(enter.screen.ReadCode(5, 17), orbeline::glyph::FullBlock);
  EXPECT_EQ(enter.screen.RowText(20), PromptLine("0-9"));
  for (int r = 22; r <= 24; ++r) EXPECT_EQ(enter.screen.RowText(r), Times(80, ' '));
  EXPECT_EQ(h.screen.Bells(), 0u);
  ExpectRows(h.screen, EffectRows(kDefaultBuffer, kDefaultPause, With(kDefaultSpeed, 3, '7'),
                                  With(kDefaultRepeat, 3, 'E')));
  EXPECT_EQ(h.program.Effects.Block(3).pause, 0);
  EXPECT_EQ(h.program.Effects.Block(64).speed, 7);
  EXPECT_EQ(h.program.Effects.Block(3).repeatKind, orbeline::RepeatKind::Echo);
}

TEST(RowEditor, RejectedLettersReportAndShowThePromptAgain) {
  const std::pair<int, const char*> cases[] = {
      {1, "ERROR:  Enter 1 or 2 only."}, {2, "ERROR:  Enter 0-9 only."},
      {3, "ERROR:  Enter 0-9 only."},    {4, "ERROR:  Enter 0, 2-9, E or S"}};
  for (auto [row, message] : cases) {
    for (const char* letter : {"l", "L", "r", "R", "b", "B"}) {
      Harness h;
      Recorder rec(h);
      StartScript(h);
      h.F(row + 2).Text(letter).Text("q").Key(13);
      EXPECT_EQ(h.Run(), End::ScriptExhausted);
      const auto& m = rec.moments;
      const Moment& pressAKey = m[m.size() - 2];
      EXPECT_EQ(pressAKey.screen.RowText(20).substr(0, strlen(message) + 1),
                std::string(message) + " ")
          << row << " " << letter;
      EXPECT_EQ(rec.Last().screen.RowText(20), PromptLine(kHints[row])) << row << " " << letter;
      EXPECT_EQ(rec.Last().screen.ReadCode(3 * row - 1, 15), orbeline::glyph::FullBlock);
      EXPECT_EQ(h.screen.Bells(), 1u);
      ExpectRows(h.screen, DefaultRows());
    }
  }
}

TEST(RowEditor, F9PlaysAndBlinkingGoesOnWithoutANewPrompt) {
  Harness h;
  Recorder rec(h);
  StartScript(h);
  h.F(3);
  Walk(h, 1, 5);
  h.Text("1");
  h.keys.onDeliver = [&, inner = h.keys.onDeliver](platform::RawKey k) {
    inner(k);
    if (k == Extended(scan::F1 + 8)) h.screen.Put(23, 1, '#');
  };
  // A harmless key after F9 in case the play takes one waiting key.
  h.F(9).Ext(scan::Up).Key(13);
  EXPECT_EQ(h.Run(), End::ScriptExhausted);
  const Moment& enter = rec.Last();
  EXPECT_EQ(enter.screen.ReadCode(23, 1), '#');  // the message window was not redrawn
  EXPECT_EQ(enter.screen.RowText(20), PromptLine("1, 2"));
  EXPECT_EQ(enter.screen.ReadCode(2, 19), orbeline::glyph::FullBlock);
  EXPECT_EQ(h.Code(2, 19), 16);
  EXPECT_EQ(h.program.Effects.cursor1, 5);
  const auto plays = h.memory.PlayCalls();
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0].first, 5);
  EXPECT_EQ(plays[0].last, 64);
}
