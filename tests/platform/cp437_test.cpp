/*
 * Checks the conversions between code page 437 and Unicode, ASCII and UTF-8, the reading of Screen
 * rows as text, and the change from DOS to curses colour numbers. Tables pin single values, and
 * loops over the codes check what must hold for a whole range, such as that a glyph leads back to
 * its code.
 */
#include "platform/cp437.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/colours.h"
#include "platform/screen.h"

namespace platform {
namespace {

TEST(Cp437, GlyphsOfControlCodesShadesBoxesAndTheTop) {
  const std::pair<int, char32_t> cases[] = {
      {0, U' '},   {1, U'☺'},   {2, U'☻'},   {3, U'♥'},   {7, U'•'},   {8, U'◘'},
      {10, U'◙'},  {13, U'♪'},  {16, U'►'},  {17, U'◄'},  {24, U'↑'},  {25, U'↓'},
      {26, U'→'},  {27, U'←'},  {30, U'▲'},  {31, U'▼'},  {32, U' '},  {65, U'A'},
      {126, U'~'}, {127, U'⌂'}, {128, U'Ç'}, {176, U'░'}, {177, U'▒'}, {178, U'▓'},
      {179, U'│'}, {186, U'║'}, {187, U'╗'}, {191, U'┐'}, {196, U'─'}, {197, U'┼'},
      {201, U'╔'}, {205, U'═'}, {206, U'╬'}, {217, U'┘'}, {218, U'┌'}, {219, U'█'},
      {220, U'▄'}, {221, U'▌'}, {222, U'▐'}, {223, U'▀'}, {224, U'α'}, {225, U'ß'},
      {227, U'π'}, {248, U'°'}, {251, U'√'}, {253, U'²'}, {254, U'■'}, {255, U'\u00A0'},
  };
  for (auto [code, glyph] : cases) EXPECT_EQ(Cp437Glyph(uint8_t(code)), glyph) << "code " << code;
}

TEST(Cp437, EveryGlyphLeadsBackToItsCode) {
  // Starts at 1 because codes 0 and 32 both show a space, and a space leads back to 32.
  for (int code = 1; code < 256; ++code)
    EXPECT_EQ(Cp437FromUnicode(Cp437Glyph(uint8_t(code))), code) << "code " << code;
  EXPECT_EQ(Cp437FromUnicode(U' '), 32);
  EXPECT_EQ(Cp437FromUnicode(U'€'), std::nullopt);
  // Code 10 has a picture, but the line feed character is not that picture, so it has no code.
  EXPECT_EQ(Cp437FromUnicode(U'\n'), std::nullopt);
}

TEST(Cp437, AsciiStandInsArePrintableAndKeepTheFillsApart) {
  for (int code = 0; code < 256; ++code) {
    char a = Cp437Ascii(uint8_t(code));
    EXPECT_TRUE(a >= 32 && a < 127) << "code " << code;
    if (code >= 32 && code < 127) {
      EXPECT_EQ(a, code);
    }
  }
  std::set<char> fills = {Cp437Ascii(176), Cp437Ascii(177), Cp437Ascii(178), Cp437Ascii(219)};
  EXPECT_EQ(fills.size(), 4u);
  EXPECT_EQ(Cp437ToAscii("\xc9\xcd\xbb\xba\xc4\x82"), "+=+|-e");
}

TEST(Cp437, RowsAsTextDropTrailingBlanks) {
  Screen s;
  // The length is given because the text ends in a zero byte, which a plain literal would lose.
  // Codes 255 and 0 at the end count as blanks and are dropped like spaces.
  s.Put(3, 1, std::string_view("\x01 A\xb0\xff\x00", 6));
  EXPECT_EQ(ScreenRowText(s, 3, true), "☺ A░");
  EXPECT_EQ(ScreenRowText(s, 3, false), "o A.");
  EXPECT_EQ(ScreenRowText(s, 4, true), "");
  s.Put(5, 80, 'Z');
  EXPECT_EQ(ScreenRowText(s, 5, true), std::string(79, ' ') + "Z");
  EXPECT_EQ(Cp437ToUtf8("\x1b\x07\xdb"), "←•█");
}

// Blue is bit 1 and red bit 4 in DOS, the other way round in curses; green (2) and bright (8)
// stay. So 3, blue and green, becomes 6, and 9 = 8 + 1 becomes 12 = 8 + 4.
TEST(Colours, RedAndBlueTradePlaces) {
  // curses: 0 black, 1 red, 2 green, 3 yellow, 4 blue, 5 magenta, 6 cyan, 7 white.
  const std::pair<int, int> cases[] = {{0, 0}, {1, 4}, {2, 2}, {3, 6}, {4, 1}, {5, 5}, {6, 3},
                                       {7, 7}, {8, 8}, {9, 12}, {12, 9}, {14, 11}, {15, 15}};
  for (auto [dos, curses] : cases) EXPECT_EQ(CursesColour(uint8_t(dos)), curses) << "DOS " << dos;
}

}  // namespace
}  // namespace platform

TEST(Cp437FromUtf8, FileNamesBecomeScreenCodes) {
  const std::pair<std::string, std::string> cases[] = {
      {"SPEECH.SPK", "SPEECH.SPK"},
      {"caf\xc3\xa9.txt", "caf\x82.txt"},      // é is 130
      {"\xe2\x96\x88", "\xdb"},                 // full block
      {"a\nb", "a?b"},                           // a control character is no glyph
      {"x\xff" "y", "x?y"},                      // not UTF-8
      {"\xe2\x82", "??"},                        // cut short
      {"\xf0\x9f\x98\x80!", "?!"},               // not in code page 437
  };
  // Broken UTF-8 gives one question mark for each bad byte, a whole character without a code just
  // one: two bytes cut short give two, the four-byte emoji one.
  for (const auto& [utf8, cp437] : cases) EXPECT_EQ(platform::Cp437FromUtf8(utf8), cp437) << utf8;
}
