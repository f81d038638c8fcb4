#pragma once
// The write of an export behind its render: frames are copied into chunks
// that a thread of their own writes, in order, while the render goes on. At
// most kWaiting chunks wait; the render waits when they are all full.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace render_tool {

class WriteBehind {
 public:
  // Writes frames; false when the write failed (nothing is written after).
  using Write = std::function<bool(const int16_t* frames, size_t count)>;

  // Little enough waits that a slow encoder holds the render back with it,
  // and the progress shows what is written.
  static constexpr size_t kChunkFrames = size_t(1) << 18;  // 512 KB
  static constexpr size_t kWaiting = 8;

  explicit WriteBehind(Write write);
  ~WriteBehind();  // what still waits is dropped
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // False once a write has failed.
  bool Put(const int16_t* frames, size_t count);
  // Hands on the last chunk and waits until everything is written; false
  // when a write failed.
  bool Finish();

 private:
  void Run();
  void Hand(std::unique_lock<std::mutex>& lock);

  const Write write_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<int16_t>> full_;
  std::vector<std::vector<int16_t>> spare_;  // written chunks, filled again
  std::vector<int16_t> filling_;
  bool finishing_ = false, failed_ = false, writing_ = false;
  std::thread thread_;
};

}  // namespace render_tool
