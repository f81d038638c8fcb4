#pragma once
// Runs the whole program on the scripted platform: keys in, screen and
// player bytes out.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "platform/player_memory.h"
#include "platform/scripted_files.h"
#include "platform/screen.h"
#include "core/program.h"

namespace testing_support {

// Where the harness puts the player unless a test says otherwise.
constexpr int kPlayerVector = 0x60;
constexpr uint16_t kPlayerSegment = 0x9000;
constexpr uint16_t kPlayerNameOffset = 0x0400;

// A screen row without its trailing blanks.
inline std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

class Harness {
 public:
  enum class End { ScriptExhausted, Ended, Confirmed };

  explicit Harness(bool install_player = true);

  // Runs StartUp until the program ends or waits for a key the script lacks.
  End Run();

  // Script helpers. F(n) is the function key Fn (1..12), as the keyboard sends it.
  Harness& Key(uint8_t c, std::optional<double> at = std::nullopt);
  Harness& Text(const char* text);
  Harness& F(int n, std::optional<double> at = std::nullopt);
  Harness& Ext(uint8_t scan, std::optional<double> at = std::nullopt);

  std::string Row(int r) const { return screen.RowText(r); }
  uint8_t Code(int r, int c) const { return screen.ReadCode(r, c); }
  uint8_t AreaByte(uint16_t offset) const {
    return memory.Image()[platform::Linear(kPlayerSegment, offset)];
  }

  platform::Screen screen;
  platform::ScriptedClock clock;
  platform::ScriptedKeyboard keys{clock};
  platform::ScriptedFiles files;
  platform::ScriptedPlayerMemory memory;
  orbeline::Program program{screen, keys, clock, files, memory};
};

}  // namespace testing_support
