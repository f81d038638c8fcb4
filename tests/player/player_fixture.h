#pragma once
// A program whose player is found and whose recording is loaded, without
// running start-up: the player's operations are called directly on it.
#include <array>
#include <cstdint>
#include <vector>

#include "player/player.h"
#include "tests/support/harness.h"

namespace player_test {

using Area = std::vector<uint8_t>;
using Entry = std::array<uint8_t, 4>;

struct Loaded : testing_support::Harness {
  Loaded() {
    memory.SetArea(testing_support::kPlayerSegment);
    program.ModeNames = {"(NORMAL)", "(CLOCK) "};
    program.Blocks = orbeline::BuildBlockMap(4660, 22136);
    program.Effects = orbeline::EffectTable{};
    orbeline::ResetSpeedPresets(program);
    program.TablesDirty = 1;
  }
  orbeline::BlockEffects& Block(int b) { return program.Effects.Block(b); }
  Entry Map(int b) const { return program.Blocks[b - 1]; }
};

inline Entry AddressEntry(const Area& a, int b) {
  const int o = 256 + 4 * (b - 1);
  return {a[o], a[o + 1], a[o + 2], a[o + 3]};
}
inline int PerBlock(const Area& a, uint16_t table, int b) { return a[table + b - 1]; }

}  // namespace player_test
