#include "mireldon/workers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "contract/protocol.h"
#include "mireldon/convert.h"

namespace mireldon {

namespace {
constexpr unsigned kAhead = 2;  // passes in flight per worker
constexpr size_t kHeadPieces = 4;  // pieces the pass being played may have waiting, budget or not
constexpr size_t kSpares = 16;  // played pieces kept between plays
}  // namespace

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
class Crew {
 public:
  Crew(unsigned count, ResamplerPool& pool, size_t budget) : pool_(pool), budget_(budget) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~Crew() {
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
    waiting_ -= Workers::kPieceBytes;
    if (producers_) room_.notify_all();
    return true;
  }

  // Ends the task at its next piece and waits until no worker touches it.
  void Abandon(Task* task) {
    std::unique_lock<std::mutex> lock(mutex_);
    task->abandoned = true;
    room_.notify_all();
    made_.wait(lock, [task] { return task->finished; });
    waiting_ -= task->made.size() * Workers::kPieceBytes;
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
    SoundTools tools;
    tools.pool = &pool_;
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
        tools.keeper = task->keepPitch ? keeper.get() : nullptr;
        if (!task->abandoned) Make(task, tools);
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

  // Hands the sound on in pieces of Workers::kPieceBytes (the first smaller, so that
  // a play starts soon): each hand-over may wake another thread. The frames
  // are made here, at the pass's gain, so that the thread that plays them
  // only copies them on, and twice as many wait in the same memory.
  void Make(Task* task, SoundTools& tools) {
    const Pass& p = *task->pass;
    const bool floats = p.keep;
    const float scale = 32768 * p.gain;
    const size_t full = Workers::kPieceBytes / (floats ? sizeof(float) : sizeof(int16_t));
    Piece piece;
    size_t want = Workers::kFirstPiece;
    auto fresh = [&] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!spare_.empty()) {
          piece.memory = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      if (!piece.memory) piece.memory = std::make_unique_for_overwrite<std::byte[]>(Workers::kPieceBytes);
    };
    auto handOver = [&] {
      std::unique_lock<std::mutex> lock(mutex_);
      const size_t k = Workers::kPieceBytes;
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
    Result r = MakeSound(tools, *task->recording, p, task->failure, task->error,
                         [&](const float* f, size_t k) {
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


Workers::Workers(unsigned count, ResamplerPool& pool, size_t budgetBytes)
    : count_(count), pool_(pool), budget_(budgetBytes) {}

Workers::~Workers() { End(); }

void Workers::Start(const Recording& recording, const std::vector<Pass>& passes, bool keepPitch) {
  End();
  tasks_.clear();
  tasks_.resize(passes.size());
  submitted_ = inFlight_ = 0;
  if (!count_) return;
  for (size_t i = 1; i < passes.size(); ++i)
    if (passes[i].speed != 1 && passes[i].n > 0 && passes[i].keptFrom < 0)
      tasks_[i] = std::make_unique<Task>(
          Task{&recording, &passes[i], {}, false, false, 0, {}, keepPitch && !passes[i].tape});
  if (!crew_ && std::any_of(tasks_.begin(), tasks_.end(), [](auto& t) { return t != nullptr; }))
    crew_ = std::make_unique<Crew>(count_, pool_, budget_);
}

// Keeps the workers a few passes ahead of the one being played.
void Workers::Submit(size_t now) {
  for (; submitted_ < tasks_.size(); ++submitted_) {
    if (!tasks_[submitted_]) continue;
    if (submitted_ > now && inFlight_ >= kAhead * count_) break;
    crew_->Submit(tasks_[submitted_].get());
    ++inFlight_;
  }
}

Result Workers::Take(size_t pass, const std::function<bool(const Piece&)>& hear, uint8_t& failure,
                     std::string& error) {
  Task* task = tasks_[pass].get();
  Submit(pass);
  bool more = true;
  while (more && crew_->Next(task, piece_)) more = hear(piece_);
  if (task->failure) {
    failure = task->failure;
    error = task->error;
    return Result::Failed;
  }
  if (!more) return Result::Stopped;
  crew_->Abandon(task);  // finished: forget it
  tasks_[pass].reset();
  --inFlight_;
  return Result::Done;
}

void Workers::End() {
  if (!crew_) return;
  for (size_t i = 0; i < submitted_ && i < tasks_.size(); ++i)
    if (tasks_[i]) crew_->Abandon(tasks_[i].get());
  submitted_ = 0;
  tasks_.clear();
  crew_->KeepFewSpares();
}

}  // namespace mireldon
