#pragma once
// One stream of KeyCodes: characters as they are, F1..F10 as 128..137, and
// accepted extended keys as scan code + 69.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/program.h"

namespace orbeline {

namespace key {
constexpr uint8_t Backspace = 8, CtrlL = 12, Enter = 13, Esc = 27;
constexpr uint8_t F1 = 128, F2 = 129, F3 = 130, F4 = 131, F5 = 132, F6 = 133, F7 = 134,
                  F8 = 135, F9 = 136, F10 = 137;
constexpr uint8_t Home = 140, Up = 141, PgUp = 142, Left = 144, Right = 146, Down = 149;
}  // namespace key

void BuildKeySets(Program& p);
uint8_t ReadKey(Program& p);
std::optional<uint8_t> ReadKeyTimed(Program& p);
// 1-based position of `code` in `set`, or 0.
int KeyPosition(const std::vector<uint8_t>& set, uint8_t code);

}  // namespace orbeline
