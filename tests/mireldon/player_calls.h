#pragma once
// The caller's side of the player's area, for tests that call the real player
// through platform::PlayerMemory: finding it as ORBELINE does, reading a
// position, writing the tables of a play.
#include <cstdint>

#include "contract/protocol.h"
#include "platform/player_memory.h"
#include "synth.h"

namespace synth {

// Finds the player as the program does: the vector, or -1.
inline int Find(platform::PlayerMemory& m) {
  for (int n = 0x40; n <= 0x7F; ++n) {
    auto v = m.ReadVector(n);
    if (v.segment == 0 || v.segment > 65024) continue;
    bool same = true;
    for (int i = 0; i < 12; ++i)
      if (m.ReadFarByte(v.segment, uint16_t(v.offset + i)) != uint8_t(mireldon::kPlayerName[i]))
        same = false;
    if (same) {
      m.SetArea(v.segment);
      return n;
    }
  }
  return -1;
}

inline uint16_t Position(platform::PlayerMemory& m, uint16_t offset) {
  return uint16_t(m.ReadAreaByte(offset) | m.ReadAreaByte(offset + 1) << 8);
}

inline void WriteTables(platform::PlayerMemory& m, const Tables& t) {
  namespace area = mireldon::area;
  m.WriteAreaByte(area::ModeByte, t.bytes[area::ModeByte]);
  for (uint16_t off = area::BlockAddresses; off < area::Size; ++off) m.WriteAreaByte(off, t.bytes[off]);
}

}  // namespace synth
