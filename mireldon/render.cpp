#include "mireldon/render.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "contract/protocol.h"
#include "mireldon/stretch.h"
#include "mireldon/tables.h"

namespace mireldon {

namespace {
constexpr size_t kFirstChunk = 4096;    // frames of the first sink call: the sound starts soon
constexpr size_t kChunk = 65536;        // frames per sink call once it plays
constexpr size_t kResampleIn = 4096;    // frames given to soxr at a time
constexpr size_t kResampleOut = 16384;  // soxr output buffer, frames
constexpr size_t kReadPiece = 65536;    // frames read at a time from a streamed file
constexpr size_t kMaxIdle = 32;  // resamplers kept between stretches: one per speed per thread
constexpr unsigned kMaxWorkers = 3;  // more buy little speed for much memory
constexpr unsigned kAhead = 2;  // passes in flight per worker
constexpr size_t kHeadPieces = 4;  // pieces the pass being played may have waiting, budget or not
constexpr size_t kFirstPiece = 4096, kPiece = 65536;  // frames a worker hands on at a time
constexpr size_t kSpares = 16;  // played pieces kept to be filled again

// Rounds half to even, as lrint does, in plain float arithmetic so that the
// loops below vectorise: adding 1.5 * 2^23 leaves no fraction bits.
inline float RoundEven(float x) {
  constexpr float kMagic = 12582912.0f;
  return (x + kMagic) - kMagic;
}

// Rounded before it is clipped (the same result: the bounds are whole): with
// the clip last, the compiler cannot turn the clip into branches around the
// rounding, and the loop vectorises.
inline int16_t ToSample(float x) {
  return int16_t(std::min(std::max(RoundEven(x), -32768.0f), 32767.0f));
}

// Every frame played from the resampler passes here. The compiler's own
// vector code has to narrow to 16 bits lane by lane; the saturating pack,
// after the clip, gives the same frames in a fraction of the instructions
// (rounded half to even: the converter's default mode, as in RoundEven).
#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t ConvertWide(const float* in, size_t n, float scale,
                                                   int16_t* out) {
  const __m256 s = _mm256_set1_ps(scale), lo = _mm256_set1_ps(-32768.0f),
               hi = _mm256_set1_ps(32767.0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256 a = _mm256_mul_ps(_mm256_loadu_ps(in + i), s);
    __m256 b = _mm256_mul_ps(_mm256_loadu_ps(in + i + 8), s);
    a = _mm256_min_ps(_mm256_max_ps(a, lo), hi);
    b = _mm256_min_ps(_mm256_max_ps(b, lo), hi);
    // The pack works within each half: the quarters put back in order.
    __m256i packed = _mm256_packs_epi32(_mm256_cvtps_epi32(a), _mm256_cvtps_epi32(b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permute4x64_epi64(packed, 0xD8));
  }
  return i;
}
const bool kWide = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

void Convert(const float* in, size_t n, float scale, int16_t* out) {
  size_t i = 0;
#if defined(__x86_64__)
  if (kWide) i = ConvertWide(in, n, scale, out);
#endif
#if defined(__SSE2__)
  const __m128 s = _mm_set1_ps(scale), lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
  for (; i + 8 <= n; i += 8) {
    __m128 a = _mm_mul_ps(_mm_loadu_ps(in + i), s), b = _mm_mul_ps(_mm_loadu_ps(in + i + 4), s);
    a = _mm_min_ps(_mm_max_ps(a, lo), hi);
    b = _mm_min_ps(_mm_max_ps(b, lo), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b)));
  }
#endif
  for (; i < n; ++i) out[i] = ToSample(in[i] * scale);
}

void Convert(const int16_t* in, size_t n, float gain, int16_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = ToSample(in[i] * gain);
}
}  // namespace

size_t Pass::Sound() const { return SpeedLength(n, speed); }

std::vector<Pass> PlanPlay(const Recording& recording, const uint8_t* area, int first, int last,
                           size_t keepFrames) {
  const uint64_t frames = recording.Frames();
  // With the pauses found, a boundary of the block grid is where they moved it.
  auto frameAt = [&](uint32_t p) {
    return recording.pauses.Move(size_t(FrameAt(p, recording.rate, frames, recording.unit)));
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

// Very high quality resamplers by speed, shared by the threads. Each serves
// one stretch at a time and is cleared before it goes back.
class ResamplerPool {
 public:
  explicit ResamplerPool(MakeResampler make) : make_(make) {}
  ~ResamplerPool() {
    for (auto& r : idle_) soxr_delete(r.state);
  }

  // Null, with `error` set, when one cannot be made.
  soxr_t Take(double speed, std::string& error) {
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
    if (e)
      error = std::string("cannot make a resampler for speed ") + std::to_string(speed) + ": " + e;
    return e ? nullptr : s;
  }

  void Give(double speed, soxr_t s) {
    if (!s) return;
    soxr_clear(s);
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back({speed, s});
    if (idle_.size() > kMaxIdle) {
      soxr_delete(idle_.front().state);
      idle_.erase(idle_.begin());
    }
  }

 private:
  struct Idle {
    double speed;
    soxr_t state;
  };
  MakeResampler make_;
  std::mutex mutex_;
  std::vector<Idle> idle_;  // oldest first
};

namespace {

enum class Result { Done, Stopped, Failed };

// The one place where a pass's stretch becomes its sound: resamples the n
// frames from `from` at `speed` and hands exactly SpeedLength(n, speed)
// frames to put(frames, count) piece by piece, with one resampler carried
// through the whole stretch however long it is. Stopped when put said stop;
// Failed, with `failure` and `error` set, when the resampler could not be
// made or failed, or a streamed file could not be read.
template <typename Put>
Result ResampleStretch(ResamplerPool& pool, const Recording& recording, uint64_t from, size_t n,
                       double speed, std::vector<float>& buffer, std::vector<int16_t>& scratch,
                       uint8_t& failure, std::string& error, Put&& put) {
  size_t target = SpeedLength(n, speed), produced = 0, used = 0;
  bool more = true;
  auto hand = [&](size_t got) {
    got = std::min(got, target - produced);
    produced += got;
    more = put(buffer.data(), got);
  };
  soxr_t s = pool.Take(speed, error);
  if (!s) {
    failure = status::ResamplerFailed;
    return Result::Failed;
  }
  soxr_error_t e = nullptr;
  bool unread = false;
  while (more && !e && used < n) {
    size_t read = std::min(n - used, kReadPiece), fed = 0;
    const int16_t* in = recording.Get(from + used, read, scratch, &unread);
    // Small pieces: soxr's own buffers grow to the size of what it is given.
    while (more && fed < read) {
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
  while (!e && more && produced < target) {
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
  if (unread) {
    failure = status::NotReadable;
    error = "the recording's file cannot be read any more";
    return Result::Failed;
  }
  // The filter's rounding may leave the last frames short: they are silent.
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  while (more && produced < target) hand(std::min(buffer.size(), target - produced));
  return more ? Result::Done : Result::Stopped;
}

// The same, at the recording's own pitch: time-stretched by `keeper`.
template <typename Put>
Result KeepPitchStretch(PitchKeeper& keeper, const Recording& recording, uint64_t from, size_t n,
                        double speed, std::vector<int16_t>& scratch, uint8_t& failure,
                        std::string& error, Put&& put) {
  const StretchPut hand = put;
  keeper.Start(n, recording.rate, speed);
  bool more = true, unread = false;
  for (size_t used = 0; more && used < n; used += kReadPiece) {
    size_t read = std::min(n - used, kReadPiece);
    more = keeper.Feed(recording.Get(from + used, read, scratch, &unread), read, hand);
  }
  if (more) more = keeper.Finish(hand);
  if (unread) {
    failure = status::NotReadable;
    error = "the recording's file cannot be read any more";
    return Result::Failed;
  }
  return more ? Result::Done : Result::Stopped;
}

// A pass's sound at its speed: resampled like a tape, or, with a keeper, at
// its own pitch.
template <typename Put>
Result SpeedStretch(ResamplerPool& pool, PitchKeeper* keeper, const Recording& recording,
                    uint64_t from, size_t n, double speed, std::vector<float>& buffer,
                    std::vector<int16_t>& scratch, uint8_t& failure, std::string& error, Put&& put) {
  if (keeper) return KeepPitchStretch(*keeper, recording, from, n, speed, scratch, failure, error, put);
  return ResampleStretch(pool, recording, from, n, speed, buffer, scratch, failure, error, put);
}

// Where rendered frames go: a window of room that the frames are converted
// into, handed on when full. Filled() is false when the play is to stop.
//   int16_t* Room(size_t& room);  bool Filled(size_t n);  void Block(int b);
// Emit fills n frames into it, room by room, with make(to, from, count).
template <typename Out, typename Make>
bool Emit(Out& out, size_t n, Make&& make) {
  for (size_t done = 0; done < n;) {
    size_t room;
    int16_t* to = out.Room(room);
    size_t take = std::min(n - done, room);
    make(to, done, take);
    done += take;
    if (!out.Filled(take)) return false;
  }
  return true;
}

template <typename Out>
bool EmitFloat(Out& out, const float* in, size_t n, float scale) {
  return Emit(out, n, [&](int16_t* to, size_t at, size_t k) { Convert(in + at, k, scale, to); });
}

template <typename Out>
bool EmitFrames(Out& out, const int16_t* in, size_t n, float gain) {
  return Emit(out, n, [&](int16_t* to, size_t at, size_t k) {
    if (gain == 1) std::copy(in + at, in + at + k, to);
    else Convert(in + at, k, gain, to);
  });
}

template <typename Out>
bool EmitSilence(Out& out, size_t n) {
  return Emit(out, n, [](int16_t* to, size_t, size_t k) { std::fill_n(to, k, int16_t(0)); });
}

// What a thread needs to render passes: its own buffers, and the sound of a
// kept pass for the repetitions after it.
struct RenderState {
  ResamplerPool& pool;
  PitchKeeper* keeper;  // null: resampled like a tape
  std::vector<float>& buffer;
  std::vector<int16_t>& scratch;
  std::vector<float>& kept;
  uint8_t& failure;
  std::string& error;
};

// Renders `count` passes, pauses included, in order into `out`; after(i) is
// asked after pass i, false to stop. A pass kept for its repetitions is
// rendered together with them.
template <typename Out, typename After>
Result RenderPasses(RenderState& st, const Recording& recording, const Pass* passes, size_t count,
                    Out& out, After&& after) {
  for (size_t i = 0; i < count; ++i) {
    const Pass& p = passes[i];
    out.Block(p.block);
    const float scale = 32768 * p.gain;
    if (p.keep) {
      st.kept.clear();
      st.kept.reserve(p.Sound());  // grown, it would be copied and faulted in again
    }
    bool ok = true;
    if (p.keptFrom >= 0) {
      ok = EmitFloat(out, st.kept.data(), st.kept.size(), scale);
    } else if (p.speed == 1) {
      bool unread = false;
      for (size_t done = 0; ok && done < p.n;) {
        size_t n = std::min(p.n - done, kReadPiece);
        ok = EmitFrames(out, recording.Get(p.from + done, n, st.scratch, &unread), n, p.gain);
        done += n;
      }
      if (unread) {
        st.failure = status::NotReadable;
        st.error = "the recording's file cannot be read any more";
        return Result::Failed;
      }
    } else {
      Result r = SpeedStretch(st.pool, st.keeper, recording, p.from, p.n, p.speed, st.buffer,
                              st.scratch, st.failure, st.error, [&](const float* f, size_t n) {
                                if (p.keep) st.kept.insert(st.kept.end(), f, f + n);
                                return EmitFloat(out, f, n, scale);
                              });
      if (r == Result::Failed) return r;
      ok = r == Result::Done;
    }
    if (!ok || !EmitSilence(out, p.pause) || !after(i)) return Result::Stopped;
  }
  return Result::Done;
}

}  // namespace

// Frames made by a worker, handed on whole.
struct Piece {
  std::unique_ptr<int16_t[]> frames;  // room for kPiece
  size_t size = 0;
  int block = 0;  // of its first frame
};

// A run of passes (whole blocks), rendered by a worker in pieces while the
// runs before it play.
struct Task {
  const Recording* recording;
  const Pass* passes;
  size_t count;
  bool keepPitch = false;  // time-stretched, not resampled
  std::deque<Piece> made;  // pieces not yet played
  bool finished = false, abandoned = false;
  uint8_t failure = 0;
  std::string error;
};

// The workers and the pieces they have made share one lock. A worker waits
// while the pieces waiting in all would pass the budget, except for the
// run being played, which may always have a few: it cannot be held up by
// the runs after it.
class Workers {
 public:
  Workers(unsigned count, ResamplerPool& pool, size_t budget) : pool_(pool), budget_(budget) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Submit(Task* task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(task);
    }
    work_.notify_one();
  }

  // The next piece of the run being played; false when it has no more.
  // The piece played before goes back to be filled again.
  bool Next(Task* task, Piece& piece) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (piece.frames && spare_.size() < kSpares) {
      piece.size = 0;
      spare_.push_back(std::move(piece));
    }
    if (head_ != task) {
      head_ = task;
      room_.notify_all();
    }
    ++consumers_;
    made_.wait(lock, [task] { return !task->made.empty() || task->finished; });
    --consumers_;
    if (task->made.empty()) return false;
    piece = std::move(task->made.front());
    task->made.pop_front();
    waiting_ -= piece.size;
    if (producers_) room_.notify_all();
    return true;
  }

  // Ends the task at its next piece and waits until no worker touches it.
  void Abandon(Task* task) {
    std::unique_lock<std::mutex> lock(mutex_);
    task->abandoned = true;
    room_.notify_all();
    made_.wait(lock, [task] { return task->finished; });
    for (auto& piece : task->made) waiting_ -= piece.size;
    task->made.clear();
    if (head_ == task) head_ = nullptr;
  }

 private:
  void Loop() {
    std::vector<float> buffer(kResampleOut), kept;
    std::vector<int16_t> scratch;
    std::unique_ptr<PitchKeeper> keeper;  // made for the first run that keeps its pitch
    for (;;) {
      Task* task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (queue_.empty()) kept = {};  // idle: a kept stretch is not held between plays
        work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        task = queue_.front();
        queue_.pop_front();
      }
      try {
        if (task->keepPitch && !keeper) keeper = std::make_unique<PitchKeeper>();
        PitchKeeper* stretcher = task->keepPitch ? keeper.get() : nullptr;
        RenderState st{pool_, stretcher, buffer, scratch, kept, task->failure, task->error};
        if (!task->abandoned) Make(task, st);
      } catch (const std::bad_alloc&) {
        task->failure = status::OutOfMemory;
        task->error = "no memory to resample a block";
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        task->finished = true;
      }
      made_.notify_all();
    }
  }

  // The run's frames in pieces of kPiece (the first smaller, so that a play
  // starts soon): each hand-over may wake another thread.
  class Maker {
   public:
    Maker(Workers& w, Task* task) : w_(w), task_(task) {}
    int16_t* Room(size_t& room) {
      if (!piece_.frames) Fresh();
      room = want_ - piece_.size;
      return piece_.frames.get() + piece_.size;
    }
    bool Filled(size_t n) {
      piece_.size += n;
      return piece_.size < want_ || HandOver();
    }
    void Block(int b) {
      block_ = b;
      if (piece_.size == 0) piece_.block = b;
    }
    bool Finish() { return piece_.size == 0 || HandOver(); }

   private:
    void Fresh() {
      {
        std::lock_guard<std::mutex> lock(w_.mutex_);
        if (!w_.spare_.empty()) {
          piece_ = std::move(w_.spare_.back());
          w_.spare_.pop_back();
        }
      }
      if (!piece_.frames) piece_.frames = std::make_unique_for_overwrite<int16_t[]>(kPiece);
      piece_.size = 0;
      piece_.block = block_;
    }
    bool HandOver() {
      std::unique_lock<std::mutex> lock(w_.mutex_);
      const size_t k = piece_.size;
      ++w_.producers_;
      w_.room_.wait(lock, [&] {
        return task_->abandoned || w_.stop_ ||
               (task_ == w_.head_ && task_->made.size() < kHeadPieces) || w_.waiting_ + k <= w_.budget_;
      });
      --w_.producers_;
      if (task_->abandoned || w_.stop_) return false;
      w_.waiting_ += k;
      task_->made.push_back(std::move(piece_));
      piece_ = {};
      if (w_.consumers_) w_.made_.notify_all();
      want_ = kPiece;
      return true;
    }

    Workers& w_;
    Task* task_;
    Piece piece_;
    size_t want_ = kFirstPiece;
    int block_ = 0;
  };

  void Make(Task* task, RenderState& st) {
    Maker maker(*this, task);
    Result r = RenderPasses(st, *task->recording, task->passes, task->count, maker,
                            [](size_t) { return true; });
    if (r == Result::Done) maker.Finish();
  }

  ResamplerPool& pool_;
  const size_t budget_;
  std::mutex mutex_;
  std::condition_variable work_, made_, room_;
  std::deque<Task*> queue_;
  Task* head_ = nullptr;
  size_t waiting_ = 0;  // frames of pieces made and not yet played
  int consumers_ = 0, producers_ = 0;  // threads waiting for a piece, for room
  std::vector<Piece> spare_;  // played pieces, to be filled again
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

unsigned Renderer::DefaultWorkers() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? std::min(cores, kMaxWorkers) : 0;
}

soxr_t Renderer::SoxrResampler(double speed, const char** error) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  // Input at `speed` times the output rate: the stretch comes out 1/speed long.
  soxr_error_t e = nullptr;
  soxr_t s = soxr_create(speed, 1.0, 1, &e, &io, &quality, nullptr);
  *error = e;
  return e ? nullptr : s;
}

Renderer::Renderer(size_t keepFrames, unsigned workers, MakeResampler make, size_t budgetFrames)
    : keepFrames_(keepFrames),
      budgetFrames_(budgetFrames),
      workerCount_(workers),
      resamplers_(std::make_unique<ResamplerPool>(make ? make : SoxrResampler)),
      resampled_(kResampleOut),
      out_{nullptr, std::vector<int16_t>(kChunk)} {}

Renderer::~Renderer() = default;

bool Renderer::Chunks::Flush() {
  if (filled == 0) return true;
  bool more = (*sink)(frames.data(), filled);
  filled = 0;
  limit = std::min(2 * limit, kChunk);
  return more;
}

int16_t* Renderer::Chunks::Room(size_t& room) {
  room = limit - filled;
  return frames.data() + filled;
}

bool Renderer::Chunks::Filled(size_t n) {
  filled += n;
  return filled < limit || Flush();
}

// A worker's piece goes to the sink as it is, after what waits before it:
// only a piece smaller than a chunk is copied.
bool Renderer::Chunks::Piece(const int16_t* piece, size_t n) {
  if (n < limit) return EmitFrames(*this, piece, n, 1);
  if (!Flush()) return false;
  limit = kChunk;
  return (*sink)(piece, n);
}

uint64_t Renderer::Length(const Recording& recording, const uint8_t* area, int first, int last) {
  uint64_t total = 0;
  for (const Pass& p : PlanPlay(recording, area, first, last, 0)) total += p.Sound() + p.pause;
  return total;
}

namespace {
// Frames of resampling that a worker's run gathers before it ends at a
// block's end: every run is a hand-over between threads, and at 10 s of
// recording a block is a fraction of a second.
constexpr size_t kRunWork = 32768;

struct Run {
  size_t begin = 0, end = 0;
  bool resampled = false;  // anything in it to resample: else it is played here
};

// The passes in runs of whole blocks: the first block alone, then blocks
// gathered up to kRunWork frames of resampling.
std::vector<Run> Runs(const std::vector<Pass>& passes) {
  std::vector<Run> runs;
  size_t work = 0;
  Run run;
  for (size_t i = 0; i < passes.size(); ++i) {
    const Pass& p = passes[i];
    if (p.speed != 1 && p.n > 0 && p.keptFrom < 0) {
      run.resampled = true;
      work += p.n;
    }
    bool blockEnds = i + 1 == passes.size() || passes[i + 1].block != p.block;
    if (blockEnds && (runs.empty() || work >= kRunWork || i + 1 == passes.size())) {
      run.end = i + 1;
      runs.push_back(run);
      run = Run{i + 1, i + 1, false};
      work = 0;
    }
  }
  return runs;
}
}  // namespace

Rendered Renderer::Play(const Recording& recording, const uint8_t* area, int first, int last,
                        const Sink& sink) {
  out_.sink = &sink;
  out_.filled = 0;
  out_.limit = kFirstChunk;
  failure_ = 0;
  error_.clear();
  out_.block = first;
  const std::vector<Pass> passes = PlanPlay(recording, area, first, last, KeepFrames());
  const std::vector<Run> runs = Runs(passes);

  // Runs that the workers render: those with something to resample, but not
  // the first, which starts here at once rather than after a worker has woken.
  std::vector<std::unique_ptr<Task>> tasks(runs.size());
  if (workerCount_)
    for (size_t i = 1; i < runs.size(); ++i)
      if (runs[i].resampled)
        tasks[i] = std::make_unique<Task>(Task{&recording, passes.data() + runs[i].begin,
                                               runs[i].end - runs[i].begin, keepPitch_, {}, false, false, 0, {}});
  if (!workers_ && std::any_of(tasks.begin(), tasks.end(), [](auto& t) { return t != nullptr; }))
    workers_ = std::make_unique<Workers>(workerCount_, *resamplers_, budgetFrames_);

  size_t submitted = 0, inFlight = 0;
  auto submit = [&](size_t now) {
    for (; submitted < runs.size(); ++submitted) {
      if (!tasks[submitted]) continue;
      if (submitted > now && inFlight >= kAhead * workerCount_) break;
      workers_->Submit(tasks[submitted].get());
      ++inFlight;
    }
  };
  // Workers read the recording and the passes: none may still run when the
  // play returns, however it returns.
  struct Ending {
    Workers* workers;
    std::vector<std::unique_ptr<Task>>& tasks;
    size_t& submitted;
    ~Ending() {
      for (size_t i = 0; i < submitted; ++i)
        if (tasks[i]) workers->Abandon(tasks[i].get());
    }
  } ending{workers_.get(), tasks, submitted};

  auto finish = [&](Rendered how) {
    if (how == Rendered::Failed) out_.Flush();  // what came before the failure is played
    out_.sink = nullptr;
    return how;
  };
  if (keepPitch_ && !keeper_) keeper_ = std::make_unique<PitchKeeper>();
  std::vector<float> kept;
  RenderState here{*resamplers_, keepPitch_ ? keeper_.get() : nullptr, resampled_, input_, kept,
                   failure_, error_};
  Piece piece;
  if (workers_) submit(0);
  for (size_t r = 0; r < runs.size(); ++r) {
    const Run& run = runs[r];
    if (Task* task = tasks[r].get()) {
      submit(r);
      bool ok = true;
      while (ok && workers_->Next(task, piece)) {
        out_.block = piece.block;
        ok = out_.Piece(piece.frames.get(), piece.size);
      }
      if (task->failure) {
        failure_ = task->failure;
        error_ = task->error;
        return finish(Rendered::Failed);
      }
      if (!ok) return finish(Rendered::Stopped);
      workers_->Abandon(task);  // finished: forget it
      tasks[r].reset();
      --inFlight;
      continue;
    }
    // A short first pass is heard at once, not after the next one's first
    // piece has come from a worker.
    Result how = RenderPasses(here, recording, passes.data() + run.begin, run.end - run.begin, out_,
                              [&](size_t i) { return r > 0 || i > 0 || out_.Flush(); });
    if (how == Result::Failed) return finish(Rendered::Failed);
    if (how == Result::Stopped) return finish(Rendered::Stopped);
  }
  return finish(out_.Flush() ? Rendered::Whole : Rendered::Stopped);
}

}  // namespace mireldon
