/*
 * Gives the steady clock's reading in seconds; only differences between readings carry meaning.
 */
#include "platform/clock.h"

#include <chrono>

namespace platform {

double SteadyClock::Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace platform
