/*
 * Turns the area's raw table bytes into playing values: a speed factor, the length a stretch takes
 * at it, and one block's settings, whose speed comes clamped from SpeedFactor.
 */
#include "mireldon/tables.h"

#include <algorithm>
#include <cmath>

#include "contract/protocol.h"

namespace mireldon {

namespace {
constexpr double kClockNatural = 140, kNormalNatural = 241, kNormalOctave = 16;
constexpr double kSlowest = 1.0 / 16, kFastest = 4;
}  // namespace

double SpeedFactor(uint8_t speedByte, uint8_t modeByte) {
  double f = modeByte != 0 ? speedByte / kClockNatural
                           : std::exp2((speedByte - kNormalNatural) / kNormalOctave);
  // Clock byte 0 gives factor 0; the lower bound lifts it to 1/16, so SpeedLength can divide by
  // it.
  return std::clamp(f, kSlowest, kFastest);
}

size_t SpeedLength(size_t frames, double speed) {
  return speed == 1 ? frames : size_t(std::llround(double(frames) / speed));
}

BlockPlay ReadBlock(const uint8_t* area, int block) {
  int i = block - 1;
  const uint8_t* e = area + area::BlockAddresses + 4 * i;
  BlockPlay b;
  b.nothing = e[0] == 4 && e[1] == 3 && e[2] == 2 && e[3] == 1;
  // Positions are stored low byte first: 44, 1 reads as 300.
  b.start = uint16_t(e[0] | e[1] << 8);
  b.end = uint16_t(e[2] | e[3] << 8);
  b.speed = SpeedFactor(area[area::SpeedBytes + i], area[area::ModeByte]);
  b.count = area[area::RepeatCounts + i];
  b.echo = area[area::EchoFlags + i] != 0;
  b.pause = area[area::PauseDigits + i];
  return b;
}

}  // namespace mireldon
