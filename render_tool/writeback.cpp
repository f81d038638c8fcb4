/*
 * Compares the file's offset with the last start and, from 8 MB on, begins asynchronous writeback.
 */
#include "render_tool/writeback.h"

#include <fcntl.h>
#include <unistd.h>

namespace render_tool {

void Writeback::Written() {
  const off_t end = lseek(fd_, 0, SEEK_CUR);
  if (end - started_ < kEvery) return;
  sync_file_range(fd_, started_, end - started_, SYNC_FILE_RANGE_WRITE);
  started_ = end;
}

}  // namespace render_tool
