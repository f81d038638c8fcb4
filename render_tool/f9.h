#pragma once
// What F9 hands the player: the tables that the editor's playback builder
// writes into the player's area for a set of values, and the stretch it plays.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "contract/protocol.h"
#include "files/settings_file.h"

namespace render_tool {

struct F9Play {
  std::array<uint8_t, mireldon::area::Size> area{};
  int first = 1, last = 64;  // the blocks of the play call
};

// `start` and `end` are the recording's positions as the player's load
// reports them. `blocks` replaces the cursors of the settings, as moving them
// in the editor before F9 would.
// Whether the editor, having loaded `settings`, would get to F9 at all: the
// message with which it ends instead, or nothing.
std::optional<std::string> EditorRefuses(const orbeline::Settings& settings);

F9Play TablesOfF9(const orbeline::Settings& settings, uint16_t start, uint16_t end,
                  std::optional<std::pair<int, int>> blocks = std::nullopt);

}  // namespace render_tool
