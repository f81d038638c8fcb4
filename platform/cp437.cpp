#include "platform/cp437.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/screen.h"

namespace platform {

namespace {

// Glyphs of the codes below 32; 0 shows as a blank.
constexpr std::array<char32_t, 32> kLow = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  //
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  //
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  //
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  //
};

constexpr char32_t kHouse = 0x2302;  // code 127

// Codes 128 to 255: letters, then shades and box drawing, then Greek and maths.
constexpr std::array<char32_t, 128> kHigh = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 128
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 136
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 144
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 152
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 160
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 168
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 176
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 184
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 192
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 200
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 208
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 216
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 224
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 232
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 240
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 248
};

// ASCII stand-ins: the shades stay distinct (they fill the effect rows), box
// lines become - | = and corners +.
constexpr char kLowAscii[33] = " oo*****#o#mfdd*><|!PS_|^v><L-^v";
// Indexed by code - 128, in step with kHigh: code 196 is at 68, a '-'. The 129th char is the
// ending zero.
constexpr char kHighAscii[129] =
    "CueaaaaceeeiiiAA"  // 128
    "EaAooouuyOUcLYPf"  // 144
    "aiounNao?--%%!<>"  // 160
    ".:%|++++++|+++++"  // 176
    "++++-++++++++=++"  // 192
    "+++++++++++#_||~"  // 208
    "aBGpSsutFOOd8fen"  // 224
    "=+><()/~o..vn2# ";  // 240

}  // namespace

char32_t Cp437Glyph(uint8_t code) {
  if (code < 32) return kLow[code];
  if (code < 127) return code;
  if (code == 127) return kHouse;
  return kHigh[code - 128];
}

char Cp437Ascii(uint8_t code) {
  if (code < 32) return kLowAscii[code];
  if (code < 127) return static_cast<char>(code);
  if (code == 127) return '^';
  return kHighAscii[code - 128];
}

std::optional<uint8_t> Cp437FromUnicode(char32_t c) {
  // Printable ASCII is answered without the table.
  if (c >= 32 && c < 127) return static_cast<uint8_t>(c);
  // The reverse table, sorted by code point, built once.
  static const auto reverse = [] {
    std::array<std::pair<char32_t, uint8_t>, 256> r{};
    for (int i = 0; i < 256; ++i) r[i] = {Cp437Glyph(uint8_t(i)), uint8_t(i)};
    // Blank is 32, not 0.
    r[0] = {Cp437Glyph(32), 32};
    std::sort(r.begin(), r.end());
    return r;
  }();
  // Byte 0 is the smallest, so the search lands on the first entry for `c`, whatever its byte:
  // U+00E9 finds 130.
  auto it = std::lower_bound(reverse.begin(), reverse.end(), std::pair<char32_t, uint8_t>{c, 0});
  if (it == reverse.end() || it->first != c) return std::nullopt;
  return it->second;
}

// `c` must be a valid code point, as nothing here checks it. U+2588 takes the three-byte branch
// and gives E2 96 88.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string Cp437ToUtf8(std::string_view cp437) {
  std::string out;
  for (char ch : cp437) AppendUtf8(out, Cp437Glyph(static_cast<uint8_t>(ch)));
  return out;
}

std::string Cp437ToAscii(std::string_view cp437) {
  std::string out;
  for (char ch : cp437) out.push_back(Cp437Ascii(static_cast<uint8_t>(ch)));
  return out;
}

std::string ScreenRowText(const Screen& screen, int row, bool utf8) {
  std::string codes = screen.RowText(row);
  // Codes that show as blanks: 32, 0 and 255.
  auto end = codes.find_last_not_of(std::string_view("\x20\x00\xFF", 3));
  // Trimming works on codes, before a code can become several bytes. A row of blanks gives npos
  // and is emptied. The set above needs its length of 3 spelled out, because it contains a zero.
  codes.erase(end == std::string::npos ? 0 : end + 1);
  return utf8 ? Cp437ToUtf8(codes) : Cp437ToAscii(codes);
}

// `in` must not be empty, since its first byte is read at once. For a result that is not Valid,
// `length` counts the bytes looked at and accepted so far, or 1 for a bad first byte.
Utf8Char DecodeUtf8(std::string_view in) {
  const auto b = static_cast<uint8_t>(in[0]);
  if (b < 0x80) return {Utf8Char::Valid, 1, b};
  size_t length;
  char32_t cp, min;
  // C0, C1 and F5 upwards are left out: they could only begin overlong forms or values above
  // 0x10FFFF.
  if (b >= 0xC2 && b <= 0xDF) length = 2, cp = b & 0x1F, min = 0x80;
  else if (b >= 0xE0 && b <= 0xEF) length = 3, cp = b & 0x0F, min = 0x800;
  else if (b >= 0xF0 && b <= 0xF4) length = 4, cp = b & 0x07, min = 0x10000;
  else return {Utf8Char::Invalid, 1};
  for (size_t i = 1; i < length; ++i) {
    // The bytes were good but ran out: E2 96 alone gives Incomplete with length 2, so more input
    // could still complete it.
    if (i >= in.size()) return {Utf8Char::Incomplete, i};
    const auto c = static_cast<uint8_t>(in[i]);
    // The offending byte is not counted, as it may begin the next character.
    if ((c & 0xC0) != 0x80) return {Utf8Char::Invalid, i};
    cp = (cp << 6) | (c & 0x3F);
  }
  // Catches what the first byte alone cannot show: E0 80 AF decodes to 0x2F, below the minimum of
  // 0x800, and ED A0 80 to the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {Utf8Char::Invalid, length};
  return {Utf8Char::Valid, length, cp};
}

std::string Cp437FromUtf8(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    const Utf8Char u = DecodeUtf8(in.substr(i));
    if (u.status != Utf8Char::Valid) {
      out += '?';
      // Moves on by one byte, not by `length`, so a cut-off E2 96 gives two '?'.
      ++i;
      continue;
    }
    i += u.length;
    const char32_t c = u.code;
    // Control characters in a name are shown as "?", never as glyphs.
    auto code = c < 32 || c == 127 ? std::nullopt : Cp437FromUnicode(c);
    // A valid character that the code page lacks, such as U+20AC, gives one '?' for all its bytes.
    out += code ? static_cast<char>(*code) : '?';
  }
  return out;
}

}  // namespace platform
