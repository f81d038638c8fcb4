#pragma once
#include <array>
#include <cstdint>

namespace orbeline {

// Per block: start low, start high, end low, end high, as the player's
// address table holds them.
using BlockMap = std::array<std::array<uint8_t, 4>, 64>;

}  // namespace orbeline
