#pragma once
// One stream of KeyCodes: characters as they are, F1..F10 as 128..137, and
// accepted extended keys as scan code + 69.
#include <cstdint>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "core/program.h"

namespace orbeline {

namespace key {
constexpr uint8_t Backspace = 8, CtrlL = 12, Enter = 13, Esc = 27;
constexpr uint8_t F1 = 128, F2 = 129, F3 = 130, F4 = 131, F5 = 132, F6 = 133, F7 = 134,
                  F8 = 135, F9 = 136, F10 = 137;
constexpr uint8_t Home = 140, Up = 141, PgUp = 142, Left = 144, Right = 146, Down = 149;
constexpr uint8_t AltLeft = 224, AltRight = 226;  // scan codes 155 and 157
}  // namespace key

// The characters the row editor takes as values; a value is its index here.
inline constexpr std::string_view kValueChars = "0123456789sSlLrRbBeE";
constexpr int ValueIndex(char c) {
  for (size_t i = 0; i < kValueChars.size(); ++i)
    if (kValueChars[i] == c) return int(i);
  return -1;
}

// The key sets, in the order their 1-based positions are numbered.
inline constexpr std::array<uint8_t, 11> kMenuKeyList{
    key::F1, key::F2, key::F3, key::F4, key::F5, key::F6, key::F7, key::F8, key::F9, key::F10,
    key::CtrlL};
inline constexpr std::array<uint8_t, 8> kPresetKeyList{
    key::F7, key::F9, key::Up, key::Left, key::Right, key::Down, key::Esc, key::Enter};
// With --window, the main menu takes these too: the window before, the next.
inline constexpr std::array<uint8_t, 4> kWindowKeyList{key::AltLeft, '<', key::AltRight, '>'};
// The row editor's keys: ten command keys, the value characters, ESC, ENTER.
inline constexpr std::array<uint8_t, 10> kEditCommandKeys{
    key::F3, key::F4, key::F5, key::F6, key::F9, key::F10, key::Home, key::PgUp, key::Left,
    key::Right};
inline constexpr auto kEditKeyList = [] {
  std::array<uint8_t, kEditCommandKeys.size() + kValueChars.size() + 2> keys{};
  size_t n = 0;
  for (uint8_t k : kEditCommandKeys) keys[n++] = k;
  for (char c : kValueChars) keys[n++] = uint8_t(c);
  keys[n++] = key::Esc;
  keys[n++] = key::Enter;
  return keys;
}();

// 1-based position of `code` in a key list, or 0.
template <size_t N>
constexpr int PositionIn(const std::array<uint8_t, N>& list, uint8_t code) {
  for (size_t i = 0; i < N; ++i)
    if (list[i] == code) return int(i) + 1;
  return 0;
}

void BuildKeySets(Program& p);
uint8_t ReadKey(Program& p);
std::optional<uint8_t> ReadKeyTimed(Program& p);
// 1-based position of `code` in `set`, or 0.
int KeyPosition(const std::vector<uint8_t>& set, uint8_t code);

}  // namespace orbeline
