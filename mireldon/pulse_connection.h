#pragma once
// A connection to the sound server through libpulse's threaded main loop,
// every wait on it limited: what the player's output and its recording of
// takes share.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <thread>

namespace mireldon {

constexpr int kPulseConnectMilliseconds = 2000;

// With the loop locked: unlocks it between looks, so that its thread runs.
template <typename Ready>
bool WaitLocked(pa_threaded_mainloop* loop, Ready ready, int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pa_threaded_mainloop_unlock(loop);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pa_threaded_mainloop_lock(loop);
  }
  return true;
}

enum class PulseOpen { Ready, NoConnection, NoAnswer };

struct PulseConnection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  int failure = PA_OK;  // libpulse's error when Open failed

  // Connects as `name` (never starting a server: no autospawn) and waits up
  // to kPulseConnectMilliseconds for the server; on failure nothing stays open.
  PulseOpen Open(const char* name);
  bool Ready() const;  // takes the loop's lock
  void Close();
};

}  // namespace mireldon
