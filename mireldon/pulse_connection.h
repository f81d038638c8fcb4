#pragma once
// A connection to the sound server through libpulse's threaded main loop,
// every wait on it limited: what the player's output and its recording of
// takes share.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// With the loop locked: waits up to kPulseConnectMilliseconds for `op`
// (null: it did not start) and lets it go, cancelled when it has not ended.
// Whether it ended.
bool AwaitOperation(pa_threaded_mainloop* loop, pa_operation* op);

// A name of each of the server's sinks or sources, as the info callbacks
// of pa_context_get_sink_info_list and ..._source_info_list hand them in.
template <typename Info>
void CollectName(pa_context*, const Info* info, int, void* names) {
  if (info) static_cast<std::vector<std::string>*>(names)->push_back(info->name);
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
