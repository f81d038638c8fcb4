/*
 * Sends each message under one lock to a single destination, a stream or syslog; choosing one
 * drops the other, and with neither the message is discarded.
 */
#include "mireldon/log.h"

#include <syslog.h>

#include <cstdarg>
#include <mutex>

namespace mireldon {

namespace {
std::mutex g_mutex;  // renderer workers may report too
FILE* g_stream = nullptr;
bool g_syslog = false;
}  // namespace

void LogToStream(FILE* stream) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stream = stream;
  g_syslog = false;
}

void LogToSyslog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  openlog("mireldon", LOG_PID, LOG_USER);
  g_stream = nullptr;
  g_syslog = true;
}

void Log(const char* format, ...) {
  std::lock_guard<std::mutex> lock(g_mutex);
  va_list args;
  va_start(args, format);
  if (g_stream) {
    // Three writes make one line; the lock keeps another thread's message from landing between
    // them.
    std::fputs("mireldon: ", g_stream);
    std::vfprintf(g_stream, format, args);
    std::fputc('\n', g_stream);
  } else if (g_syslog) {
    vsyslog(LOG_NOTICE, format, args);
  }
  va_end(args);
}

}  // namespace mireldon
