#pragma once
// DOS text colours against curses colours. Both count black, then the
// primaries by bits, but DOS puts blue in bit 0 and curses red: red and blue
// (and with them cyan and brown/yellow) trade places. Bit 3 is brightness in
// both (curses colours 8-15 on 16-colour terminals).
#include <array>
#include <cstdint>

namespace platform {

inline constexpr std::array<uint8_t, 16> kCursesColour = {
    0, 4, 2, 6, 1, 5, 3, 7,        // black blue green cyan red magenta brown grey
    8, 12, 10, 14, 9, 13, 11, 15,  // the bright ones
};

constexpr int CursesColour(uint8_t dos) { return kCursesColour[dos & 15]; }
constexpr bool IsBright(uint8_t dos) { return (dos & 8) != 0; }

}  // namespace platform
