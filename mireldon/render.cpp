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
#include "mireldon/seams.h"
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
// More make a short play dearer (their passes' resamplers crowd each other
// out of the caches) and a long one no faster.
constexpr unsigned kMaxWorkers = 4;
constexpr unsigned kAhead = 2;  // passes in flight per worker
constexpr size_t kHeadPieces = 4;  // pieces the pass being played may have waiting, budget or not
constexpr size_t kFirstPiece = 4096;  // frames a worker hands on first
constexpr size_t kPieceBytes = 256 << 10;  // then a piece's memory at a time
constexpr size_t kSpares = 16;  // played pieces kept between plays
constexpr size_t kConvertPiece = 4096;
// Starts tried for a resampler's first input frame, for the one that puts
// the pass in phase with the recording (within 1/64 of a frame, mostly).
constexpr size_t kPhaseSearch = 32;  // frames made 16-bit at a time on the playing thread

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

// Frames [from, from + n) of the recording, which may reach past either
// end: silence there. `unread` is set when the file cannot give them.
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
template <typename Put>
Result ResampleStretch(ResamplerPool& pool, const Recording& recording, const Pass& pass,
                       std::vector<float>& buffer, std::vector<int16_t>& around,
                       std::vector<int16_t>& scratch, uint8_t& failure, std::string& error,
                       Put&& put) {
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
  while (more && !e && used < feed.count && produced < target) {
    size_t read = std::min(feed.count - used, kReadPiece), fed = 0;
    const int16_t* in = ReadAround(recording, first + int64_t(used), read, around, scratch, &unread);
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
  // Fed beyond what is cut, the filter leaves nothing short; should its
  // rounding, the last frames are silent.
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  while (more && produced < target) hand(std::min(buffer.size(), target - produced));
  return more ? Result::Done : Result::Stopped;
}

// The same, at the recording's own pitch: time-stretched by `keeper`.
template <typename Put>
Result KeepPitchStretch(PitchKeeper& keeper, const Recording& recording, const Pass& pass,
                        std::vector<int16_t>& around, std::vector<int16_t>& scratch,
                        uint8_t& failure, std::string& error, Put&& put) {
  const StretchPut hand = put;
  const Feed feed = FeedFor(pass, StretchSettle(recording.rate, pass.speed));
  keeper.Start(recording.rate, pass.speed, feed.start - pass.lead, pass.Made());
  bool more = true, unread = false;
  const int64_t first = int64_t(pass.from) - int64_t(feed.before);
  for (size_t used = 0; more && used < feed.count; used += kReadPiece) {
    size_t read = std::min(feed.count - used, kReadPiece);
    more = keeper.Feed(ReadAround(recording, first + int64_t(used), read, around, scratch, &unread),
                       read, hand);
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
                    const Pass& pass, std::vector<float>& buffer, std::vector<int16_t>& around,
                    std::vector<int16_t>& scratch, uint8_t& failure, std::string& error,
                    Put&& put) {
  if (keeper) return KeepPitchStretch(*keeper, recording, pass, around, scratch, failure, error, put);
  return ResampleStretch(pool, recording, pass, buffer, around, scratch, failure, error, put);
}

}  // namespace

// A piece of a pass's sound: the output's frames, or, for a pass kept for
// its repetitions, the resampler's own floats (an echo's quieter rounds are
// made from those). Every piece has the same memory, whichever it holds, so
// that any spare one serves.
struct Piece {
  std::unique_ptr<std::byte[]> memory;
  size_t count = 0;  // frames or floats held
  float* Floats() { return reinterpret_cast<float*>(memory.get()); }
  int16_t* Frames() { return reinterpret_cast<int16_t*>(memory.get()); }
};

// One resampled pass, made by a worker in pieces while earlier passes play.
struct Task {
  const Recording* recording;
  const Pass* pass;
  std::deque<Piece> made;  // pieces not yet played
  bool finished = false, abandoned = false;
  uint8_t failure = 0;
  std::string error;
  bool keepPitch = false;  // time-stretched, not resampled
};

// The workers and the pieces they have made share one lock. A worker waits
// while the pieces waiting in all would pass the budget (bytes), except for
// the pass being played, which may always have a few: it cannot be held up
// by the passes after it.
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

  // The next piece of the pass being played; false when it has no more.
  // The piece played before goes back to be filled again.
  bool Next(Task* task, Piece& piece) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (piece.memory) spare_.push_back(std::move(piece.memory));
    piece.count = 0;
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
    waiting_ -= kPieceBytes;
    if (producers_) room_.notify_all();
    return true;
  }

  // Ends the task at its next piece and waits until no worker touches it.
  void Abandon(Task* task) {
    std::unique_lock<std::mutex> lock(mutex_);
    task->abandoned = true;
    room_.notify_all();
    made_.wait(lock, [task] { return task->finished; });
    waiting_ -= task->made.size() * kPieceBytes;
    for (auto& piece : task->made) spare_.push_back(std::move(piece.memory));
    task->made.clear();
    if (head_ == task) head_ = nullptr;
  }

  // After a play: the memory of its pieces goes, but for a few.
  void KeepFewSpares() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.size() > kSpares) spare_.resize(kSpares);
  }

 private:
  void Loop() {
    std::vector<float> buffer(kResampleOut);
    std::vector<int16_t> around, scratch;
    std::unique_ptr<PitchKeeper> keeper;  // made for the first pass that keeps its pitch
    for (;;) {
      Task* task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        task = queue_.front();
        queue_.pop_front();
      }
      try {
        if (task->keepPitch && !keeper) keeper = std::make_unique<PitchKeeper>();
        if (!task->abandoned)
          Make(task, buffer, around, scratch, task->keepPitch ? keeper.get() : nullptr);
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

  // Hands the sound on in pieces of kPieceBytes (the first smaller, so that
  // a play starts soon): each hand-over may wake another thread. The frames
  // are made here, at the pass's gain, so that the thread that plays them
  // only copies them on, and twice as many wait in the same memory.
  void Make(Task* task, std::vector<float>& buffer, std::vector<int16_t>& around,
            std::vector<int16_t>& scratch, PitchKeeper* keeper) {
    const Pass& p = *task->pass;
    const bool floats = p.keep;
    const float scale = 32768 * p.gain;
    const size_t full = kPieceBytes / (floats ? sizeof(float) : sizeof(int16_t));
    Piece piece;
    size_t want = kFirstPiece;
    auto fresh = [&] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!spare_.empty()) {
          piece.memory = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      if (!piece.memory) piece.memory = std::make_unique_for_overwrite<std::byte[]>(kPieceBytes);
    };
    auto handOver = [&] {
      std::unique_lock<std::mutex> lock(mutex_);
      const size_t k = kPieceBytes;
      ++producers_;
      room_.wait(lock, [&] {
        return task->abandoned || stop_ || (task == head_ && task->made.size() < kHeadPieces) ||
               waiting_ + k <= budget_;
      });
      --producers_;
      if (task->abandoned || stop_) return false;
      waiting_ += k;
      task->made.push_back(std::move(piece));
      piece = {};
      if (consumers_) made_.notify_all();
      want = full;
      return true;
    };
    size_t target = p.Made(), done = 0;
    Result r = SpeedStretch(pool_, keeper, *task->recording, p, buffer, around, scratch,
                            task->failure, task->error, [&](const float* f, size_t k) {
                              while (k > 0) {
                                if (!piece.memory) fresh();
                                size_t take = std::min(k, want - piece.count);
                                if (floats) std::copy(f, f + take, piece.Floats() + piece.count);
                                else Convert(f, take, scale, piece.Frames() + piece.count);
                                piece.count += take;
                                f += take;
                                k -= take;
                                done += take;
                                if ((piece.count == want || done == target) && !handOver())
                                  return false;
                              }
                              return true;
                            });
    if (r == Result::Done && piece.count) handOver();
  }

  ResamplerPool& pool_;
  const size_t budget_;
  std::mutex mutex_;
  std::condition_variable work_, made_, room_;
  std::deque<Task*> queue_;
  Task* head_ = nullptr;
  size_t waiting_ = 0;  // bytes of pieces made and not yet played
  int consumers_ = 0, producers_ = 0;  // threads waiting for a piece, for room
  // Played pieces, to be filled again: within a play as many as were ever
  // made (the budget bounds them), after it a few.
  std::vector<std::unique_ptr<std::byte[]>> spare_;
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

Renderer::Renderer(size_t keepFrames, unsigned workers, MakeResampler make, size_t budgetBytes)
    : keepFrames_(keepFrames),
      budgetBytes_(budgetBytes ? budgetBytes : workers * kBudgetPerWorker),
      workerCount_(workers),
      resamplers_(std::make_unique<ResamplerPool>(make ? make : SoxrResampler)),
      emit_([this](const int16_t* f, size_t n) { return Put(f, n, 1.0f); }),
      resampled_(kResampleOut),
      converted_(kConvertPiece),
      chunk_(kChunk) {}

Renderer::~Renderer() = default;

bool Renderer::Flush() {
  if (filled_ == 0) return true;
  bool more = (*sink_)(chunk_.data(), filled_);
  filled_ = 0;
  limit_ = std::min(2 * limit_, kChunk);
  return more;
}

// The chunk is filled part by part, make(to, at, count) making frames
// [at, at + count) of the n, and handed on each time it is full.
template <typename Make>
bool Renderer::Fill(size_t n, Make&& make) {
  for (size_t at = 0; at < n;) {
    size_t take = std::min(n - at, limit_ - filled_);
    make(chunk_.data() + filled_, at, take);
    filled_ += take;
    at += take;
    if (filled_ == limit_ && !Flush()) return false;
  }
  return true;
}

bool Renderer::Put(const int16_t* in, size_t n, float gain) {
  // Once the chunks have grown, frames that need nothing done go on as
  // they are, not copied first.
  if (gain == 1 && filled_ == 0 && limit_ == kChunk && n >= kChunk) return (*sink_)(in, n);
  return Fill(n, [&](int16_t* to, size_t at, size_t k) {
    if (gain == 1) std::copy(in + at, in + at + k, to);
    else Convert(in + at, k, gain, to);
  });
}

// Every frame of a pass's sound goes through the joiner, at its gain.
bool Renderer::Hear(const int16_t* in, size_t n, float gain) {
  if (gain == 1) return joiner_->Take(in, n, emit_);
  for (size_t at = 0; at < n; at += kConvertPiece) {
    size_t k = std::min(n - at, kConvertPiece);
    Convert(in + at, k, gain, converted_.data());
    if (!joiner_->Take(converted_.data(), k, emit_)) return false;
  }
  return true;
}

bool Renderer::Hear(const float* in, size_t n, float gain) {
  const float scale = 32768 * gain;
  for (size_t at = 0; at < n; at += kConvertPiece) {
    size_t k = std::min(n - at, kConvertPiece);
    Convert(in + at, k, scale, converted_.data());
    if (!joiner_->Take(converted_.data(), k, emit_)) return false;
  }
  return true;
}

bool Renderer::PutSilence(size_t n) {
  return Fill(n, [](int16_t* to, size_t, size_t k) { std::fill_n(to, k, int16_t(0)); });
}

uint64_t Renderer::Length(const Recording& recording, const uint8_t* area, int first, int last) {
  uint64_t total = 0;
  for (const Pass& p : PlanPlay(recording, area, first, last, 0)) total += p.Sound() + p.pause;
  return total;
}

// A pass played here, not by a worker: its sound straight from the
// recording, or resampled now. False when the play ends (failure_ says why).
bool Renderer::PlayPass(const Recording& recording, const Pass& pass, std::vector<float>* keep) {
  if (pass.speed == 1) {
    bool unread = false;
    const int64_t first = int64_t(pass.from) - int64_t(pass.lead);
    for (size_t done = 0, made = pass.Made(); done < made;) {
      size_t n = std::min(made - done, kReadPiece);
      if (!Hear(ReadAround(recording, first + int64_t(done), n, around_, input_, &unread), n,
                pass.gain))
        return false;
      done += n;
    }
    if (unread) {
      failure_ = status::NotReadable;
      error_ = "the recording's file cannot be read any more";
    }
    return !unread;
  }
  const bool keepPitch = keepPitch_ && !pass.tape;
  if (keepPitch && !keeper_) keeper_ = std::make_unique<PitchKeeper>();
  Result r = SpeedStretch(*resamplers_, keepPitch ? keeper_.get() : nullptr, recording, pass,
                          resampled_, around_, input_, failure_, error_,
                          [&](const float* f, size_t n) {
                            if (keep) keep->insert(keep->end(), f, f + n);
                            return Hear(f, n, pass.gain);
                          });
  return r == Result::Done;
}

Rendered Renderer::Play(const Recording& recording, const uint8_t* area, int first, int last,
                        const Sink& sink) {
  sink_ = &sink;
  filled_ = 0;
  limit_ = kFirstChunk;
  failure_ = 0;
  error_.clear();
  block_ = first;
  std::vector<Pass> plan = PlanPlay(recording, area, first, last, keepFrames_);
  if (slowPauses_) mireldon::SlowPauses(plan, recording);
  PlanSeams(plan, recording.Frames(), recording.rate, keepPitch_);
  const std::vector<Pass>& passes = plan;
  joiner_ = std::make_unique<Joiner>(recording.rate);

  // Passes that the workers resample: those that are neither unchanged in
  // speed nor the repetition of a kept one, and not the first, which starts
  // here at once rather than after a worker has woken.
  std::vector<std::unique_ptr<Task>> tasks(passes.size());
  if (workerCount_)
    for (size_t i = 1; i < passes.size(); ++i)
      if (passes[i].speed != 1 && passes[i].n > 0 && passes[i].keptFrom < 0)
        tasks[i] = std::make_unique<Task>(
            Task{&recording, &passes[i], {}, false, false, 0, {}, keepPitch_ && !passes[i].tape});
  if (!workers_ && std::any_of(tasks.begin(), tasks.end(), [](auto& t) { return t != nullptr; }))
    workers_ = std::make_unique<Workers>(workerCount_, *resamplers_, budgetBytes_);

  size_t submitted = 0, inFlight = 0;
  auto submit = [&](size_t now) {
    for (; submitted < passes.size(); ++submitted) {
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
      if (workers) workers->KeepFewSpares();
    }
  } ending{workers_.get(), tasks, submitted};

  auto finish = [&](Rendered how) {
    // What came before the failure is played.
    if (how == Rendered::Failed && joiner_->Close(emit_)) Flush();
    sink_ = nullptr;
    return how;
  };
  std::vector<float> kept;
  Piece piece;
  for (size_t i = 0; i < passes.size(); ++i) {
    const Pass& p = passes[i];
    block_ = p.block;
    if (p.keep) {
      kept.clear();
      kept.reserve(p.Made());  // grown, it would be copied and faulted in again
    }
    bool ok = true;
    if (p.align && p.in != Join::Cross) {
      const size_t w = joiner_->Lengths().window;
      joiner_->Begin(p, ReadAround(recording, int64_t(p.from) - int64_t(w / 2), w, around_, input_,
                                   nullptr));
    } else {
      joiner_->Begin(p);
    }
    if (p.keptFrom >= 0) {
      ok = Hear(kept.data(), kept.size(), p.gain);
    } else if (Task* task = tasks[i].get()) {
      submit(i);
      while (ok && workers_->Next(task, piece)) {
        if (p.keep) {
          kept.insert(kept.end(), piece.Floats(), piece.Floats() + piece.count);
          ok = Hear(piece.Floats(), piece.count, p.gain);
        } else {
          ok = joiner_->Take(piece.Frames(), piece.count, emit_);
        }
      }
      if (task->failure) {
        failure_ = task->failure;
        error_ = task->error;
        return finish(Rendered::Failed);
      }
      if (ok) {
        workers_->Abandon(task);  // finished: forget it
        tasks[i].reset();
        --inFlight;
      }
    } else {
      ok = PlayPass(recording, p, p.keep ? &kept : nullptr);
      if (failure_) return finish(Rendered::Failed);
    }
    if (!ok || !joiner_->End(emit_)) return finish(Rendered::Stopped);
    if (!PutSilence(p.pause)) return finish(Rendered::Stopped);
    // A short first pass is heard at once, not after the next one's first
    // piece has come from a worker.
    if (i == 0 && !Flush()) return finish(Rendered::Stopped);
  }
  return finish(Flush() ? Rendered::Whole : Rendered::Stopped);
}

}  // namespace mireldon
