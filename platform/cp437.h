#pragma once
// Code page 437 as a terminal shows it. The screen model holds CP437 codes;
// only the front end (and text left behind at the end) turns them into
// Unicode. Codes 0-31 and 127 are glyphs (☺ ► ↑ ⌂ ...), never control
// characters: a raw 7 would ring the bell, a raw 27 start an escape sequence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Screen;

// The Unicode character that shows the glyph of `code`.
char32_t Cp437Glyph(uint8_t code);

// A plain ASCII character standing in for the glyph, for terminals whose
// locale is not UTF-8. Printable ASCII stands for itself.
char Cp437Ascii(uint8_t code);

// The CP437 code whose glyph is `c`, if code page 437 has one.
std::optional<uint8_t> Cp437FromUnicode(char32_t c);

void AppendUtf8(std::string& out, char32_t c);

// CP437 bytes as UTF-8 text, or as their ASCII stand-ins.
std::string Cp437ToUtf8(std::string_view cp437);
std::string Cp437ToAscii(std::string_view cp437);

// UTF-8 text (a file name, say) as CP437 codes; a character that code page
// 437 lacks, or a byte that is not UTF-8, becomes "?".
std::string Cp437FromUtf8(std::string_view utf8);

// One UTF-8 character at the start of `in`: its code point and length, or
// how many bytes are not one (overlong forms and surrogates included), or
// that the sequence has not arrived whole yet.
struct Utf8Char {
  enum Status { Valid, Invalid, Incomplete } status;
  size_t length;  // Valid: the character's bytes; Invalid: the bytes to drop
  char32_t code = 0;
};
Utf8Char DecodeUtf8(std::string_view in);

// One screen row (1..25) as text, trailing blanks dropped.
std::string ScreenRowText(const Screen& screen, int row, bool utf8);

}  // namespace platform
