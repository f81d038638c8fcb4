#include "mireldon/render.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "contract/protocol.h"
#include "mireldon/stretch.h"
#include "mireldon/tables.h"

namespace mireldon {

namespace {
constexpr size_t kChunk = 4096;         // frames per sink call
constexpr size_t kResampleIn = 4096;    // frames given to soxr at a time
constexpr size_t kResampleOut = 16384;  // soxr output buffer, frames
constexpr size_t kMaxIdle = 2;  // resamplers kept between stretches (0.3 MB each)
constexpr unsigned kMaxWorkers = 3;  // more buy little speed for much memory
constexpr unsigned kAhead = 2;  // jobs in flight per worker

int16_t ToSample(float x) {
  long v = std::lrint(x);
  return int16_t(std::clamp(v, -32768L, 32767L));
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

  // Null, with `error` set, when soxr cannot make one.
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
    if (e) error = std::string("cannot make a resampler for speed ") + std::to_string(speed) + ": " + e;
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

enum class Pass { Done, Stopped, Failed };

// Resamples n frames at `speed` and hands exactly SpeedLength(n, speed)
// frames to put(frames, count) piece by piece. Stopped when put said stop;
// Failed, with `error` set, when the resampler could not be made or failed.
template <typename Put>
Pass ResampleStretch(ResamplerPool& pool, const int16_t* in, size_t n, double speed,
                     std::vector<float>& buffer, std::string& error, Put&& put) {
  size_t target = SpeedLength(n, speed), produced = 0, used = 0;
  bool more = true;
  auto hand = [&](size_t got) {
    got = std::min(got, target - produced);
    produced += got;
    more = put(buffer.data(), got);
  };
  soxr_t s = pool.Take(speed, error);
  if (!s) return Pass::Failed;
  soxr_error_t e = nullptr;
  while (more && used < n) {
    size_t idone = 0, odone = 0;
    // Small pieces: soxr's own buffers grow to the size of what it is given.
    size_t piece = std::min(n - used, kResampleIn);
    if ((e = soxr_process(s, in + used, piece, &idone, buffer.data(), buffer.size(), &odone)))
      break;
    used += idone;
    hand(odone);
    if (idone == 0 && odone == 0) break;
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
    error = std::string("resampling at speed ") + std::to_string(speed) + ": " + e;
    return Pass::Failed;
  }
  // The filter's rounding may leave the last frames short: they are silent.
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  while (more && produced < target) hand(std::min(buffer.size(), target - produced));
  return more ? Pass::Done : Pass::Stopped;
}

// The stretch at its speed: resampled like a tape, or, with a keeper, time
// stretched at its own pitch. Either way exactly SpeedLength(n, speed) frames.
template <typename Put>
Pass SpeedStretch(ResamplerPool& pool, PitchKeeper* keeper, int rate, const int16_t* in, size_t n,
                  double speed, std::vector<float>& buffer, std::string& error, Put&& put) {
  if (keeper) return keeper->Stretch(in, n, rate, speed, put) ? Pass::Done : Pass::Stopped;
  return ResampleStretch(pool, in, n, speed, buffer, error, put);
}

// The frames of a block's stretch, its ends moved where the recording's
// pauses say (when the player snaps to them).
std::pair<size_t, size_t> StretchFrames(const Recording& recording, const BlockPlay& block) {
  const size_t frames = recording.samples.size();
  size_t from = recording.pauses.Move(FrameAt(block.start, recording.rate, frames));
  size_t to = recording.pauses.Move(FrameAt(block.end, recording.rate, frames));
  return {from, to};
}

}  // namespace

// One block's stretch, resampled by a worker while earlier blocks play.
struct Job {
  const int16_t* in;
  size_t n;
  double speed;
  size_t target;
  int rate;
  bool keepPitch;
  std::vector<float> out;
  bool done = false;
  uint8_t failure = 0;  // a status, when the stretch could not be resampled
  std::string error;
};

class Workers {
 public:
  Workers(unsigned count, ResamplerPool& pool) : pool_(pool) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Submit(Job* job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(job);
    }
    work_.notify_one();
  }

  void Wait(Job* job) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [job] { return job->done; });
  }

 private:
  void Loop() {
    std::vector<float> buffer(kResampleOut);
    std::unique_ptr<PitchKeeper> keeper;  // made for the first stretch that keeps its pitch
    for (;;) {
      Job* job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        job = queue_.front();
        queue_.pop_front();
      }
      try {
        job->out.reserve(job->target);
        if (job->keepPitch && !keeper) keeper = std::make_unique<PitchKeeper>();
        Pass pass = SpeedStretch(pool_, job->keepPitch ? keeper.get() : nullptr, job->rate, job->in,
                                 job->n, job->speed, buffer, job->error,
                                 [job](const float* f, size_t k) {
                                   job->out.insert(job->out.end(), f, f + k);
                                   return true;
                                 });
        if (pass == Pass::Failed) job->failure = status::ResamplerFailed;
      } catch (const std::bad_alloc&) {
        job->out = {};
        job->failure = status::OutOfMemory;
        job->error = "no memory to resample a block";
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        job->done = true;
      }
      done_.notify_all();
    }
  }

  ResamplerPool& pool_;
  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::deque<Job*> queue_;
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

Renderer::Renderer(size_t keepFrames, unsigned workers, MakeResampler make)
    : keepFrames_(keepFrames),
      workerCount_(workers),
      resamplers_(std::make_unique<ResamplerPool>(make ? make : SoxrResampler)),
      resampled_(kResampleOut) {
  chunk_.reserve(kChunk);
}

Renderer::~Renderer() = default;

bool Renderer::Flush() {
  if (chunk_.empty()) return true;
  bool more = (*sink_)(chunk_.data(), chunk_.size());
  chunk_.clear();
  return more;
}

bool Renderer::Emit(const int16_t* in, size_t n, float gain) {
  while (n > 0) {
    size_t take = std::min(n, kChunk - chunk_.size());
    if (gain == 1) {
      chunk_.insert(chunk_.end(), in, in + take);
    } else {
      for (size_t i = 0; i < take; ++i) chunk_.push_back(ToSample(in[i] * gain));
    }
    in += take;
    n -= take;
    if (chunk_.size() == kChunk && !Flush()) return false;
  }
  return true;
}

bool Renderer::Emit(const float* in, size_t n, float gain) {
  float scale = 32768 * gain;
  while (n > 0) {
    size_t take = std::min(n, kChunk - chunk_.size());
    for (size_t i = 0; i < take; ++i) chunk_.push_back(ToSample(in[i] * scale));
    in += take;
    n -= take;
    if (chunk_.size() == kChunk && !Flush()) return false;
  }
  return true;
}

bool Renderer::EmitSilence(size_t n) {
  while (n > 0) {
    size_t take = std::min(n, kChunk - chunk_.size());
    chunk_.insert(chunk_.end(), take, 0);
    n -= take;
    if (chunk_.size() == kChunk && !Flush()) return false;
  }
  return true;
}

uint64_t Renderer::Length(const Recording& recording, const uint8_t* area, int first, int last) {
  uint64_t total = 0;
  for (int b = std::max(first, 1); b <= std::min(last, 64); ++b) {
    BlockPlay block = ReadBlock(area, b);
    if (block.nothing) continue;
    auto [from, to] = StretchFrames(recording, block);
    if (to > from) total += uint64_t(block.count) * SpeedLength(to - from, block.speed);
    total += PauseFrames(block.pause, recording.rate);
  }
  return total;
}

Rendered Renderer::Play(const Recording& recording, const uint8_t* area, int first, int last,
                        const Sink& sink) {
  sink_ = &sink;
  chunk_.clear();
  failure_ = 0;
  error_.clear();
  block_ = first;
  if (keepPitch_ && !keeper_) keeper_ = std::make_unique<PitchKeeper>();
  PitchKeeper* keeper = keepPitch_ ? keeper_.get() : nullptr;

  struct Step {
    BlockPlay block;
    const int16_t* in;
    size_t n;
    std::unique_ptr<Job> job;  // resampled by a worker
  };
  std::vector<Step> steps;
  bool heard = false;  // a stretch before this one has sound
  for (int b = std::max(first, 1); b <= std::min(last, 64); ++b) {
    Step s{ReadBlock(area, b), nullptr, 0, nullptr};
    auto [from, to] = StretchFrames(recording, s.block);
    s.in = recording.samples.data() + from;
    s.n = to > from ? to - from : 0;
    if (s.block.nothing) s.n = 0;
    size_t target = SpeedLength(s.n, s.block.speed);
    // The first stretch heard is made here, piece by piece, so that its
    // sound starts at once instead of when a worker has made all of it.
    bool opening = !heard && s.n && s.block.count;
    heard = heard || opening;
    if (workerCount_ && !opening && s.n && s.block.count && s.block.speed != 1 && target <= keepFrames_)
      s.job = std::make_unique<Job>(
          Job{s.in, s.n, s.block.speed, target, recording.rate, keepPitch_, {}, false, 0, {}});
    steps.push_back(std::move(s));
  }
  if (!workers_ && workerCount_ &&
      std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.job != nullptr; }))
    workers_ = std::make_unique<Workers>(workerCount_, *resamplers_);

  // Jobs go to the workers in block order, as far ahead as memory allows.
  size_t submitted = 0, waiting = 0;  // waiting: frames of submitted jobs not yet played
  auto submit = [&](size_t now) {
    for (; submitted < steps.size(); ++submitted) {
      Job* job = steps[submitted].job.get();
      if (!job) continue;
      if (waiting > 0 && waiting + job->target > keepFrames_) break;
      if (submitted > now + kAhead * workerCount_) break;
      waiting += job->target;
      workers_->Submit(job);
    }
  };
  // Workers read the recording and the steps: none may still run when the
  // play returns, however it returns.
  struct Drain {
    Workers* workers;
    std::vector<Step>& steps;
    size_t& submitted;
    ~Drain() {
      for (size_t i = 0; i < submitted; ++i)
        if (steps[i].job) workers->Wait(steps[i].job.get());
    }
  } drain{workers_.get(), steps, submitted};
  auto finish = [&](Rendered how) {
    sink_ = nullptr;
    return how;
  };
  auto fail = [&](uint8_t failure, std::string error) {
    Flush();  // what came before the failure is played
    failure_ = failure;
    error_ = std::move(error);
    return finish(Rendered::Failed);
  };

  for (size_t i = 0; i < steps.size(); ++i) {
    Step& s = steps[i];
    if (s.block.nothing) continue;
    block_ = first + int(i);
    if (s.job) submit(i);
    if (s.job) workers_->Wait(s.job.get());
    if (s.job && s.job->failure) return fail(s.job->failure, s.job->error);
    float gain = 1;
    for (int k = 0; k < s.block.count && s.n > 0; ++k) {
      bool ok = true;
      if (s.job) {
        ok = Emit(s.job->out.data(), s.job->out.size(), gain);
      } else if (s.block.speed == 1) {
        ok = Emit(s.in, s.n, gain);
      } else if (k == 0 || stretch_.empty()) {
        bool keep = s.block.count > 1 && SpeedLength(s.n, s.block.speed) <= keepFrames_;
        stretch_.clear();
        std::string error;
        Pass pass = SpeedStretch(*resamplers_, keeper, recording.rate, s.in, s.n, s.block.speed,
                                 resampled_, error, [&](const float* f, size_t n) {
                                   if (keep) stretch_.insert(stretch_.end(), f, f + n);
                                   return Emit(f, n, gain);
                                 });
        if (pass == Pass::Failed) return fail(status::ResamplerFailed, error);
        ok = pass == Pass::Done;
      } else {
        ok = Emit(stretch_.data(), stretch_.size(), gain);
      }
      if (!ok) return finish(Rendered::Stopped);
      if (s.block.echo) gain *= float(kEchoDecay);
    }
    stretch_.clear();
    if (s.job) {
      waiting -= s.job->target;
      s.job.reset();
    }
    if (!EmitSilence(PauseFrames(s.block.pause, recording.rate))) return finish(Rendered::Stopped);
  }
  return finish(Flush() ? Rendered::Whole : Rendered::Stopped);
}

}  // namespace mireldon
