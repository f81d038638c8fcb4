#include "mireldon/plan.h"

#include <algorithm>
#include <cmath>

#include "mireldon/tables.h"

namespace mireldon {

size_t Pass::Sound() const { return SpeedLength(n, speed); }

std::vector<Pass> PlanPlay(const Recording& recording, const uint8_t* area, int first, int last,
                           size_t keepFrames) {
  const uint64_t frames = recording.WindowFrames(), origin = recording.Origin();
  // With the pauses found, a boundary of the block grid is where they moved it.
  auto frameAt = [&](uint32_t p) {
    return recording.pauses.Move(size_t(origin + FrameAt(p, recording.rate, frames, recording.unit)));
  };
  std::vector<Pass> passes;
  uint32_t lastEnd = 0;  // the end (a position) of the stretch played last
  for (int b = std::max(first, 1); b <= std::min(last, 64); ++b) {
    BlockPlay block = ReadBlock(area, b);
    if (block.nothing) continue;
    uint64_t from = frameAt(block.start), to = frameAt(block.end);
    size_t n = to > from ? size_t(to - from) : 0;
    size_t before = passes.size();
    // The last entry of a repeat group spans the group, and the blocks
    // before it have each been played once: first the rest of that round.
    if (block.start < lastEnd && lastEnd < block.end && frameAt(lastEnd) < to) {
      Pass rest;
      rest.block = b;
      rest.from = frameAt(lastEnd);
      rest.n = size_t(to - rest.from);
      rest.speed = block.speed;
      passes.push_back(rest);
    }
    float gain = 1;
    bool keep = block.count > 1 && block.speed != 1 && SpeedLength(n, block.speed) <= keepFrames;
    int firstRound = int(passes.size());
    for (int k = 0; k < block.count && n > 0; ++k) {
      Pass p;
      p.block = b;
      p.from = from;
      p.n = n;
      p.speed = block.speed;
      p.gain = gain;
      p.keep = keep && k == 0;
      p.keptFrom = keep && k > 0 ? firstRound : -1;
      passes.push_back(p);
      if (block.echo) gain *= float(kEchoDecay);
    }
    if (passes.size() == before) {  // nothing to hear: the pause alone
      Pass silent;
      silent.block = b;
      passes.push_back(silent);
    }
    passes.back().pause = PauseFrames(block.pause, recording.rate);
    if (block.end > block.start) lastEnd = block.end;
  }
  return passes;
}

namespace {

constexpr double kSlowest = 16;  // times as long: the slowest speed there is

// The passes that stand for one slowed pass with pauses in it; none when
// it has none.
std::vector<Pass> Split(const Pass& pass, const EnvelopeState& envelope) {
  const std::vector<PauseRun> runs = FindPauseRuns(envelope, size_t(pass.from), pass.n);
  if (runs.empty()) return {};
  size_t quiet = 0;
  for (const PauseRun& r : runs) quiet += r.to - r.from;
  const size_t words = pass.n - quiet, sound = pass.Sound(), extra = sound - pass.n;
  // Pauses up to three times as long; the rest from the words, or, with no
  // words to slow, from the pauses alone.
  const double toPauses = words ? std::min<double>(double(extra), 2.0 * double(quiet)) : double(extra);
  double pauseStretch = 1 + toPauses / double(quiet);
  double wordStretch = words ? 1 + (double(extra) - toPauses) / double(words) : 1;
  // No word slower than the slowest speed: the pauses take the rest.
  if (wordStretch > kSlowest) {
    wordStretch = kSlowest;
    pauseStretch = 1 + (double(extra) - (kSlowest - 1) * double(words)) / double(quiet);
  }
  // Stretches in order, each with the length it is to take, rounded so
  // that the lengths so far add up to the rounded sum of their shares.
  std::vector<Pass> parts;
  double share = 0;
  size_t given = 0;
  auto add = [&](uint64_t from, size_t n, double stretch, bool pause) {
    if (n == 0) return;
    share += double(n) * stretch;
    size_t length = std::min(sound, size_t(std::llround(share))) - given;
    if (length == 0) return;  // too short to be heard: its time goes to the next
    given += length;
    Pass p = pass;
    p.from = from;
    p.n = n;
    p.speed = double(n) / double(length);
    p.pause = 0;
    p.keep = false;
    p.keptFrom = -1;
    p.tape = pause;
    parts.push_back(p);
  };
  uint64_t at = pass.from;
  for (const PauseRun& r : runs) {
    add(at, size_t(r.from - at), wordStretch, false);
    add(r.from, r.to - r.from, pauseStretch, true);
    at = r.to;
  }
  add(at, size_t(pass.from + pass.n - at), wordStretch, false);
  // Whatever a part too short to take a frame left goes to the last.
  if (!parts.empty() && given < sound) {
    Pass& last = parts.back();
    last.speed = double(last.n) / double(SpeedLength(last.n, last.speed) + sound - given);
  }
  parts.back().pause = pass.pause;
  return parts;
}

}  // namespace

void SlowPauses(std::vector<Pass>& passes, const Recording& recording) {
  if (!recording.envelope || !recording.envelope->Complete()) return;
  std::vector<Pass> out;
  std::vector<int> moved(passes.size());
  for (size_t i = 0; i < passes.size(); ++i) {
    const Pass& p = passes[i];
    moved[i] = int(out.size());
    std::vector<Pass> parts;
    if (p.speed < 1 && p.n > 0) parts = Split(p, *recording.envelope);
    if (parts.empty()) {
      out.push_back(p);
      if (p.keptFrom >= 0) out.back().keptFrom = moved[size_t(p.keptFrom)];
    } else {
      out.insert(out.end(), parts.begin(), parts.end());
    }
  }
  passes.swap(out);
}

void TurnPauses(std::vector<Pass>& passes) {
  size_t heard = 0;
  for (Pass& p : passes) {
    heard += p.Sound();
    if (p.pause == 0) continue;
    p.pause += heard;
    heard = 0;
  }
}

// 5 ms fades and crossfades: long enough that no step is heard, short
// enough to leave a word's onset alone. A time stretcher's sound may be
// placed up to 15 ms early or late (its seek window), matched over 10 ms.
SeamLengths::SeamLengths(int rate)
    : fade(std::max<size_t>(1, size_t(rate) / 200)),
      cross(std::max<size_t>(2, size_t(rate) / 200)),
      window(std::max<size_t>(2, size_t(rate) / 100)),
      search(size_t(rate) * 15 / 1000) {}

void PlanSeams(std::vector<Pass>& passes, uint64_t frames, int rate, bool stretched) {
  const SeamLengths len(rate);
  auto continues = [&](size_t i) {  // pass i's next frame is pass i + 1's first
    if (i + 1 >= passes.size()) return false;
    const Pass &a = passes[i], &b = passes[i + 1];
    return a.n > 0 && b.n > 0 && a.pause == 0 && a.from + a.n == b.from;
  };
  // Silence before or after: the play's start or end, a pause, a block with
  // nothing to hear.
  auto silentBefore = [&](size_t i) { return i == 0 || passes[i - 1].pause > 0 || passes[i - 1].n == 0; };
  auto silentAfter = [&](size_t i) {
    return i + 1 == passes.size() || passes[i].pause > 0 || passes[i + 1].n == 0;
  };
  for (Pass& p : passes) {
    p.in = p.out = Join::Plain;
    p.lead = p.tail = p.crossIn = p.crossOut = p.fadeIn = p.fadeOut = p.shift = 0;
    p.align = false;
  }
  for (size_t i = 0; i < passes.size(); ++i) {
    Pass& p = passes[i];
    if (p.n == 0) continue;
    const size_t sound = p.Sound();
    if (i > 0 && continues(i - 1)) {
      // Joined in the loop below, from the pass before.
    } else {
      if (!(p.from == 0 && silentBefore(i))) {
        p.in = Join::Fade;
        p.fadeIn = std::min(len.fade, sound / 2);
      }
      // A stretcher's sound may come a little early or late: it is placed
      // where it best matches the recording's own frames there.
      if (stretched && !p.tape && p.speed != 1 && sound >= len.window) {
        p.align = true;
        p.shift = len.search;
        p.lead = p.shift + len.window / 2;
      }
    }
    if (continues(i)) {
      Pass& b = passes[i + 1];
      const bool untouched = p.speed == 1 && b.speed == 1 && p.gain == b.gain;
      if (untouched) continue;  // frame for frame the recording: nothing to do
      size_t half = std::min({len.cross / 2, sound / 2, b.Sound() / 2});
      if (half == 0) continue;
      p.out = b.in = Join::Cross;
      p.crossOut = b.crossIn = half;
      auto timeStretched = [&](const Pass& x) { return stretched && !x.tape && x.speed != 1; };
      b.align = (timeStretched(p) || timeStretched(b)) && sound >= len.window && b.Sound() >= len.window;
      b.shift = b.align ? len.search : 0;
      size_t reach = b.align ? std::max(half, len.window / 2) : half;
      b.lead = b.shift + reach;
      p.tail = p.shift + reach;
    } else if (!(p.from + p.n == frames && silentAfter(i))) {
      p.out = Join::Fade;
      p.fadeOut = std::min(len.fade, sound / 2);
    }
  }
  // A pass placed late still has its whole sound.
  for (Pass& p : passes) p.tail = std::max(p.tail, p.shift);
  // A kept sound serves every repetition: it is made with the widest of
  // their margins.
  for (Pass& p : passes)
    if (p.keptFrom >= 0) {
      Pass& kept = passes[size_t(p.keptFrom)];
      kept.lead = std::max(kept.lead, p.lead);
      kept.tail = std::max(kept.tail, p.tail);
    }
  for (Pass& p : passes)
    if (p.keptFrom >= 0) {
      p.lead = passes[size_t(p.keptFrom)].lead;
      p.tail = passes[size_t(p.keptFrom)].tail;
    }
}

}  // namespace mireldon
