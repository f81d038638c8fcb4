/*
 * Passes frames from the rendering thread to a writing thread through a bounded queue of chunks.
 * Put fills a chunk without the lock and Hand queues it; Run takes the chunks in order, writes
 * them unlocked and gives their buffers back for reuse. A failed write empties the queue and makes
 * later hand-overs fail. Finish must follow the last Put, as only it queues a chunk that is partly
 * filled.
 */
#include "render_tool/write_behind.h"

#include <algorithm>

namespace render_tool {

// The thread is the last member, so the others exist before Run starts. Run does not touch
// `filling_`, which therefore needs no lock here.
WriteBehind::WriteBehind(Write write) : write_(std::move(write)), thread_([this] { Run(); }) {
  filling_.reserve(kChunkFrames);
}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
    full_.clear();
  }
  changed_.notify_all();
  thread_.join();
}

void WriteBehind::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !full_.empty() || finishing_; });
    if (full_.empty()) return;
    std::vector<int16_t> chunk = std::move(full_.front());
    full_.pop_front();
    writing_ = true;
    lock.unlock();
    changed_.notify_all();  // room for the next chunk while this one is written
    const bool written = write_(chunk.data(), chunk.size());
    lock.lock();
    writing_ = false;
    if (!written) {
      failed_ = true;
      full_.clear();
    }
    chunk.clear();
    spare_.push_back(std::move(chunk));
    changed_.notify_all();
  }
}

// Called with the lock held and a chunk in `filling_`.
void WriteBehind::Hand(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return full_.size() < kWaiting || failed_; });
  if (failed_) return;
  full_.push_back(std::move(filling_));
  if (spare_.empty()) {
    filling_ = {};
    filling_.reserve(kChunkFrames);
  } else {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  }
  changed_.notify_all();
}

bool WriteBehind::Put(const int16_t* frames, size_t count) {
  while (count > 0) {
    const size_t n = std::min(count, kChunkFrames - filling_.size());
    filling_.insert(filling_.end(), frames, frames + n);
    frames += n;
    count -= n;
    if (filling_.size() == kChunkFrames) {
      std::unique_lock<std::mutex> lock(mutex_);
      Hand(lock);
      if (failed_) return false;
    }
  }
  return true;
}

bool WriteBehind::Finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!filling_.empty()) Hand(lock);
  // An empty queue is not enough: the last chunk may still be inside `write_`.
  changed_.wait(lock, [&] { return (full_.empty() && !writing_) || failed_; });
  return !failed_;
}

}  // namespace render_tool
