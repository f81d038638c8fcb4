#pragma once
// The one program state that every operation works on. It lives for the
// whole run; the platform pieces are borrowed from main (or from a test).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/effect_table.h"
#include "contract/protocol.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "platform/player_memory.h"
#include "platform/screen.h"
#include "core/block_map.h"
#include "core/level_strip.h"

namespace orbeline {

// Offsets in the player's area: the map both programs read.
namespace area = mireldon::area;

enum class Dialog { NoneYet, Load, Save, Directory };

// Colours used by the screens.
constexpr uint8_t kBrightWhite = 15, kBlack = 0, kLightBlue = 9;

struct Program {
  Program(platform::Screen& s, platform::Keyboard& k, platform::Clock& c, platform::Files& f,
          platform::PlayerMemory& m)
      : screen(s), keyboard(k), clock(c), files(f), memory(m) {}

  platform::Screen& screen;
  platform::Keyboard& keyboard;
  platform::Clock& clock;
  platform::Files& files;
  platform::PlayerMemory& memory;  // PlayerLink: its area is the player's segment

  // Shell
  std::string PlayerName = mireldon::kPlayerName;  // searched for in memory, upper case
  std::array<std::string, 2> ModeNames{};  // by mode value: 0 Normal, 1 Clock
  std::string FileName;  // the answer of the last file question, or the recording's name
  std::string StartRecording = "SPEECH.SPK";  // loaded at start: the command line's, else the standard one
  std::string StartText;  // --text: the start-up recording's transcript, as the system names it
  int16_t FirstLoad = 0;     // 1 during the start-up load: its failure ends the program
  int16_t TablesDirty = 0;   // 1 when an edit may have changed the player's tables
  int16_t RedrawWindow = 0;  // 1 when the message window was cleared: its owner prints again

  // Key sets, built at start-up from the lists in core/keys.h.
  std::vector<uint8_t> ExtendedKeys;  // scan codes the key reader accepts
  std::vector<uint8_t> MenuKeys, EditKeys, PresetKeys;
  std::string ValueChars;  // the row editor's value characters; a value is its index

  // Effect editor
  EffectTable Effects;
  std::array<EditRowInfo, 5> EditRows{};  // by EditRow number 1..4
  int16_t CurrentRow = 1;                  // the EditRow being edited
  int16_t EditColumn = kFirstCellColumn;   // a screen column: ColumnOf(block)
  uint8_t SavedCell = 0;                   // the cell under the blinking cursor

  // Player link and playback
  BlockMap Blocks{};         // the block map of the loaded recording
  int16_t PlaybackMode = 1;  // 1 Clock, 0 Normal
  std::array<std::array<int16_t, 3>, 2> SpeedPresets{};  // [mode][min, mid, max]
  std::array<int16_t, 10> SpeedTable{};  // speed byte by digit, entries 1..9
  int16_t PresetStep = 5;  // the preset screen's step for the arrow keys
  int16_t PlayFirst = 1, PlayLast = 64;  // A and B of the last table build
  bool LastPlayToWav = false;  // the last play went to a WAV file instead of a sound output

  // --levels: rows 15 to 18
  LevelStrip Levels;

  // --window: the part of the recording that the 64 blocks cover, in
  // hundredths of a second; moved by `length` in the main menu.
  struct {
    bool on = false;
    uint32_t from = 0, to = 0, length = 0;
  } Window;

  // Settings files
  Dialog ActiveDialog = Dialog::NoneYet;  // the dialog whose question a failure returns to
};

// The text form of a whole number: a blank or a minus sign, the digits, one blank.
inline std::string NumberText(int v) {
  return (v < 0 ? "-" : " ") + std::to_string(v < 0 ? -static_cast<long>(v) : v) + " ";
}

// Every end of the program unwinds to main as this; the status is always 0.
struct ProgramEnd {
  bool confirmed = false;  // the orderly end: a clean terminal
};

// The start-up recording ends before the window given on the command line
// starts: the program ends with this line, before its screen is used.
struct WindowPastEnd {
  std::string text;
};

// A file dialog goes back to its question (after a handled error or a failed
// recording load).
struct BackToQuestion {};

}  // namespace orbeline
