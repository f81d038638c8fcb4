#pragma once
// Has the kernel start writing to the disk what has been written into a
// file, a few MB at a time, so that the fsync at the end waits only for the
// last of it instead of the whole file.
#include <sys/types.h>

namespace render_tool {

class Writeback {
 public:
  static constexpr off_t kEvery = off_t(8) << 20;  // bytes between two starts

  explicit Writeback(int fd) : fd_(fd) {}
  // After each write into the file, at the file's own offset.
  void Written();

 private:
  int fd_;
  off_t started_ = 0;  // written back from here on
};

}  // namespace render_tool
