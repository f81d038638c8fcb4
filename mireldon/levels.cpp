#include "mireldon/levels.h"

#include <algorithm>
#include <atomic>

#include "contract/protocol.h"
#include "mireldon/tables.h"

namespace mireldon {

namespace {
void PutCount(uint8_t* image, uint16_t segment, uint32_t count) {
  // The levels before the count: a reader that sees the count sees them.
  std::atomic_thread_fence(std::memory_order_release);
  uint8_t* at = image + Linear(segment, loaded::LevelsReady);
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(count >> (8 * i));
}
}  // namespace

uint8_t PositionLevel(const uint8_t* envelope, size_t frames, uint32_t unit, uint32_t p) {
  const size_t from = std::min(size_t(p) * unit, frames), to = std::min(from + unit, frames);
  return from < to ? *std::max_element(envelope + from, envelope + to) : 0;
}

void LevelWriter::Restart(uint8_t* image, uint16_t segment) {
  written_ = 0;
  done_ = false;
  PutCount(image, segment, 0);
}

bool LevelWriter::Write(uint8_t* image, uint16_t segment, const Recording& recording) {
  if (done_) return true;
  const EnvelopeState* envelope = recording.envelope.get();
  const uint32_t unit = recording.unit ? recording.unit : 1;
  const uint32_t positions = uint32_t(std::min<uint64_t>(
      EndPosition(recording.WindowFrames(), recording.rate, unit), loaded::kMaxLevels));
  if (!envelope) {
    done_ = true;  // made by hand: no levels to give
    return true;
  }
  // Read once: a measure that stops short stops before its count does.
  const bool stopped = envelope->StoppedShort();
  // The window's start is a whole envelope frame: its hundredths.
  const size_t skip = std::min<size_t>(recording.windowFrom, envelope->Frames());
  const size_t ready = envelope->Ready() - std::min(envelope->Ready(), skip),
               frames = envelope->Frames() - skip;
  // A position is whole when its last frame is measured (the last one may be short).
  uint32_t whole = envelope->Complete() ? positions : uint32_t(std::min<size_t>(ready / unit, positions));
  for (uint32_t p = written_; p < whole; ++p)
    image[LevelAddress(segment, p)] = PositionLevel(envelope->Data() + skip, frames, unit, p);
  // What a file that cannot be read to its end does not give is silence, so
  // that the editor stops waiting for it.
  if (stopped) {
    for (uint32_t p = whole; p < positions; ++p) image[LevelAddress(segment, p)] = 0;
    whole = positions;
  }
  if (whole != written_) PutCount(image, segment, whole);
  written_ = whole;
  done_ = whole == positions;
  return done_;
}

}  // namespace mireldon
