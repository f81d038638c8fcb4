#include "mireldon/sound.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "contract/protocol.h"
#include "mireldon/tables.h"

namespace mireldon {

namespace {
constexpr size_t kResampleIn = 4096;    // frames given to soxr at a time
constexpr size_t kResampleOut = 16384;  // soxr output buffer, frames
constexpr size_t kReadPiece = 65536;    // frames read at a time from a streamed file
constexpr size_t kMaxIdle = 32;  // resamplers kept between stretches: one per speed per thread
// Starts tried for a resampler's first input frame, for the one that puts
// the pass in phase with the recording (within 1/64 of a frame, mostly).
constexpr size_t kPhaseSearch = 32;
}  // namespace

ResamplerPool::~ResamplerPool() {
  for (auto& r : idle_) soxr_delete(r.state);
}

soxr_t ResamplerPool::Take(double speed, std::string& error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
      if (it->speed == speed) {
        soxr_t s = it->state;
        idle_.erase(it);
        return s;
      }
  }
  const char* e = nullptr;
  soxr_t s = make_(speed, &e);
  if (!s && !e) e = "no resampler";
  if (e) error = std::string("cannot make a resampler for speed ") + std::to_string(speed) + ": " + e;
  return e ? nullptr : s;
}

void ResamplerPool::Give(double speed, soxr_t s) {
  if (!s) return;
  soxr_clear(s);
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back({speed, s});
  if (idle_.size() > kMaxIdle) {
    soxr_delete(idle_.front().state);
    idle_.erase(idle_.begin());
  }
}

SoundTools::SoundTools() : resampled(kResampleOut) {}

const int16_t* ReadAround(const Recording& recording, int64_t from, size_t n,
                          std::vector<int16_t>& around, std::vector<int16_t>& scratch,
                          bool* unread) {
  const int64_t frames = int64_t(recording.Frames()), to = from + int64_t(n);
  if (from >= 0 && to <= frames) return recording.Get(uint64_t(from), n, scratch, unread);
  around.assign(n, 0);
  int64_t lo = std::max<int64_t>(from, 0), hi = std::min(to, frames);
  if (lo < hi) {
    const int16_t* in = recording.Get(uint64_t(lo), size_t(hi - lo), scratch, unread);
    std::copy(in, in + (hi - lo), around.begin() + (lo - from));
  }
  return around.data();
}

namespace {

// Where a pass's sound is cut out of what a resampler or stretcher makes of
// the recording around it: fed from `from - before`, `count` frames, it
// makes frame `start` at the pass's first frame; the pass's made frames
// (lead, sound, tail) are those from start - lead on. `settle`: frames fed
// on each side beyond what is cut, where the filter or the stretcher still
// hears the silence before its first input.
struct Feed {
  size_t before = 0, count = 0, start = 0;
};

Feed FeedFor(const Pass& pass, size_t settle) {
  const double s = pass.speed;
  Feed f;
  size_t least = size_t(std::ceil(double(pass.lead) * s)) + settle;
  // The start whose frame falls nearest a whole output frame: the pass's
  // sound is then in phase with the recording's own frame grid.
  double off = 1;
  for (size_t b = least; b < least + kPhaseSearch; ++b) {
    double j = double(b) / s, e = std::fabs(j - std::round(j));
    if (e < off) off = e, f.before = b;
  }
  f.start = size_t(std::llround(double(f.before) / s));
  f.count = size_t(std::ceil(double(f.start + pass.Sound() + pass.tail) * s)) + settle;
  return f;
}

// Input frames of soxr's very high quality filter on either side of an
// output frame (measured: 113 when it slows, 106 output frames when it
// speeds up), with room to spare.
size_t FilterSettle(double speed) { return size_t(std::ceil(128 * std::max(1.0, speed))); }
// A stretcher's first and last sequences still hear the silence around its
// input: 150 ms at natural speed covers its longest sequence and seek.
size_t StretchSettle(int rate, double speed) {
  return size_t(std::ceil(0.15 * rate * std::max(1.0, speed)));
}

// The one place where a pass's stretch becomes its sound: resamples the
// recording around the pass at its speed and hands exactly pass.Made()
// frames to put(frames, count) piece by piece, with one resampler carried
// through the whole stretch however long it is. Stopped when put said stop;
// Failed, with `failure` and `error` set, when the resampler could not be
// made or failed, or a streamed file could not be read.
Result ResampleStretch(ResamplerPool& pool, const Recording& recording, const Pass& pass,
                       std::vector<float>& buffer, std::vector<int16_t>& around,
                       std::vector<int16_t>& scratch, uint8_t& failure, std::string& error,
                       const StretchPut& put) {
  const double speed = pass.speed;
  const Feed feed = FeedFor(pass, FilterSettle(speed));
  size_t skip = feed.start - pass.lead, target = pass.Made(), produced = 0, used = 0;
  bool more = true;
  auto hand = [&](size_t got) {
    size_t drop = std::min(got, skip);
    skip -= drop;
    got = std::min(got - drop, target - produced);
    produced += got;
    if (got) more = put(buffer.data() + drop, got);
  };
  soxr_t s = pool.Take(speed, error);
  if (!s) {
    failure = status::ResamplerFailed;
    return Result::Failed;
  }
  soxr_error_t e = nullptr;
  bool unread = false;
  const int64_t first = int64_t(pass.from) - int64_t(feed.before);
  while (more && !e && !unread && used < feed.count && produced < target) {
    size_t read = std::min(feed.count - used, kReadPiece), fed = 0;
    const int16_t* in = ReadAround(recording, first + int64_t(used), read, around, scratch, &unread);
    if (unread) {  // the play ends here, not after a pass of silence
      Unreadable(recording, first + int64_t(used), read, failure, error);
      break;
    }
    // Small pieces: soxr's own buffers grow to the size of what it is given.
    while (more && fed < read && produced < target) {
      size_t idone = 0, odone = 0;
      size_t piece = std::min(read - fed, kResampleIn);
      if ((e = soxr_process(s, in + fed, piece, &idone, buffer.data(), buffer.size(), &odone)))
        break;
      fed += idone;
      hand(odone);
      if (idone == 0 && odone == 0) break;
    }
    used += fed;
    if (fed < read) break;
  }
  // No more input: the filter's tail.
  while (!e && !unread && more && produced < target) {
    size_t odone = 0;
    if ((e = soxr_process(s, nullptr, 0, nullptr, buffer.data(), buffer.size(), &odone)) || !odone)
      break;
    hand(odone);
  }
  pool.Give(speed, s);
  if (e) {
    failure = status::ResamplerFailed;
    error = std::string("resampling at speed ") + std::to_string(speed) + ": " + e;
    return Result::Failed;
  }
  if (unread) return Result::Failed;
  // Fed beyond what is cut, the filter leaves nothing short; should its
  // rounding, the last frames are silent.
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  while (more && produced < target) hand(std::min(buffer.size(), target - produced));
  return more ? Result::Done : Result::Stopped;
}

// The same, at the recording's own pitch: time-stretched by `keeper`.
Result KeepPitchStretch(PitchKeeper& keeper, const Recording& recording, const Pass& pass,
                        std::vector<int16_t>& around, std::vector<int16_t>& scratch,
                        uint8_t& failure, std::string& error, const StretchPut& hand) {
  const Feed feed = FeedFor(pass, StretchSettle(recording.rate, pass.speed));
  keeper.Start(recording.rate, pass.speed, feed.start - pass.lead, pass.Made());
  bool more = true, unread = false;
  const int64_t first = int64_t(pass.from) - int64_t(feed.before);
  for (size_t used = 0; more && used < feed.count; used += kReadPiece) {
    size_t read = std::min(feed.count - used, kReadPiece);
    const int16_t* in = ReadAround(recording, first + int64_t(used), read, around, scratch, &unread);
    if (unread) {
      Unreadable(recording, first + int64_t(used), read, failure, error);
      return Result::Failed;
    }
    more = keeper.Feed(in, read, hand);
  }
  if (more) more = keeper.Finish(hand);
  return more ? Result::Done : Result::Stopped;
}

}  // namespace

void Unreadable(const Recording& recording, int64_t from, size_t n, uint8_t& failure,
                std::string& error) {
  const double rate = recording.rate;
  char at[96];
  std::snprintf(at, sizeof at, "%.2f s and %.2f s", double(std::max<int64_t>(from, 0)) / rate,
                double(from + int64_t(n)) / rate);
  failure = status::NotReadable;
  error = std::string("the recording's file cannot be read between ") + at +
          " (it is shorter than at its load, or a read failed)";
}

Result MakeSound(SoundTools& t, const Recording& recording, const Pass& pass, uint8_t& failure,
                 std::string& error, const StretchPut& put) {
  if (t.keeper)
    return KeepPitchStretch(*t.keeper, recording, pass, t.around, t.scratch, failure, error, put);
  return ResampleStretch(*t.pool, recording, pass, t.resampled, t.around, t.scratch, failure, error,
                         put);
}

}  // namespace mireldon
