#pragma once
// How the player reads the tables that its caller writes into the area, and
// the units those tables use.
#include <cstddef>
#include <cstdint>

namespace mireldon {

// A position is a hundredth of a second of the recording: position p starts
// at frame floor(p * rate / 100). 65535 positions hold 655.35 seconds.
constexpr uint32_t kPositionsPerSecond = 100;
constexpr uint32_t kMaxPosition = 65535;

// The frame at which position p starts, but never past the recording's end.
inline size_t FrameAt(uint32_t position, int rate, size_t frames) {
  uint64_t f = uint64_t(position) * uint64_t(rate) / kPositionsPerSecond;
  return f < frames ? size_t(f) : frames;
}

// The first position at or after the recording's last frame: the recording's
// end as the player reports it.
inline uint64_t EndPosition(uint64_t frames, int rate) {
  return (frames * kPositionsPerSecond + uint64_t(rate) - 1) / uint64_t(rate);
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
