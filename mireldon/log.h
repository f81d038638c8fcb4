#pragma once
// The player's own messages: every failure and every WAV file written. In
// the foreground they go to a copy of stderr (the audio libraries may write
// to the real one, which is silenced); detached, to syslog.
#include <cstdio>

namespace mireldon {

// Messages go to `stream` (line-buffered by the caller) or to syslog from
// the call on; before either call, nowhere.
void LogToStream(FILE* stream);
void LogToSyslog();

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace mireldon
