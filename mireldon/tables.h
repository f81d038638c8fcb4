#pragma once
// How the player reads the tables that its caller writes into the area, and
// the units those tables use.
#include <cstddef>
#include <cstdint>

namespace mireldon {

// A position is `unit` hundredths of a second of the recording: position p
// starts at frame floor(p * unit * rate / 100). The unit is 1 while the
// recording fits in 65535 hundredths (655.35 s), else the smallest that
// makes it fit: 12 hours take 66.
constexpr uint32_t kPositionsPerSecond = 100;
constexpr uint32_t kMaxPosition = 65535;

// The frame at which position p starts, but never past the recording's end.
inline uint64_t FrameAt(uint32_t position, int rate, uint64_t frames, uint32_t unit = 1) {
  uint64_t f = uint64_t(position) * unit * uint64_t(rate) / kPositionsPerSecond;
  return f < frames ? f : frames;
}

// The first position at or after the recording's last frame: the recording's
// end as the player reports it.
inline uint64_t EndPosition(uint64_t frames, int rate, uint32_t unit = 1) {
  uint64_t per = uint64_t(rate) * unit;
  return (frames * kPositionsPerSecond + per - 1) / per;
}

// The smallest unit in which a recording of `frames` frames ends at or
// before kMaxPosition.
inline uint32_t PositionUnit(uint64_t frames, int rate) {
  if (rate <= 0) return 1;
  uint64_t per = uint64_t(rate) * kMaxPosition;
  uint64_t unit = (frames * kPositionsPerSecond + per - 1) / per;
  return unit > 1 ? uint32_t(unit) : 1;
}

// A pause digit is a tenth of a second of silence, rounded to a whole frame.
inline size_t PauseFrames(int digit, int rate) {
  return size_t((uint64_t(digit) * uint64_t(rate) + 5) / 10);
}

// Each repetition of an echo is this much quieter than the one before.
constexpr double kEchoDecay = 0.5;

// The speed factor (2 = twice as fast) of a speed byte. In Clock mode the
// byte is proportional to the speed, 140 being natural; in Normal mode each
// 16 steps double or halve it, 241 being natural. Any mode byte but 0 is
// Clock. The factor is kept within 1/16 and 4.
double SpeedFactor(uint8_t speedByte, uint8_t modeByte);

// The frames a stretch of `frames` frames takes when played at `speed`.
size_t SpeedLength(size_t frames, double speed);

// One block as the tables describe it.
struct BlockPlay {
  bool nothing = false;  // the entry 4, 3, 2, 1: a later entry plays this block
  uint16_t start = 0, end = 0;  // positions; nothing is played when end <= start
  double speed = 1;
  int count = 1;      // how many times the stretch is played
  bool echo = false;  // every repetition quieter than the one before
  int pause = 0;      // tenths of a second of silence after the block
};

// Reads block b (1..64) from the area's tables.
BlockPlay ReadBlock(const uint8_t* area, int block);

}  // namespace mireldon
