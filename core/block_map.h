#pragma once
#include <array>
#include <cstdint>

#include "core/effect_table.h"

namespace orbeline {

// Per block: start low, start high, end low, end high, as the player's
// address table holds them.
using BlockMap = std::array<std::array<uint8_t, 4>, kBlocks>;

}  // namespace orbeline
