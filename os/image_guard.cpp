/*
 * Keeps a fixed table of eight watched mappings, which GuardImage fills and the SIGBUS handler
 * searches for the faulting address. On a hit the handler maps zeros over the image and sets
 * `lost`, which ImageLost reads until UnguardImage frees the slot.
 */
#include "os/image_guard.h"

#include <sys/mman.h>

#include <atomic>
#include <csignal>

namespace os {

namespace {

struct Guarded {
  std::atomic<char*> base{nullptr};
  std::atomic<size_t> size{0};
  std::atomic<bool> lost{false};
};
Guarded g_images[8];

extern "C" void OnBusError(int, siginfo_t* info, void*) {
  char* at = static_cast<char*>(info->si_addr);
  for (auto& g : g_images) {
    char* base = g.base.load();
    size_t size = g.size.load();
    // The whole image is replaced, not just the page that faulted. MAP_FIXED keeps the address, so
    // pointers into it stay usable, but later writes no longer reach the shared file.
    if (base && at >= base && at < base + size &&
        mmap(base, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
            MAP_FAILED) {
      g.lost = true;
      return;  // the access is made again, on zeros
    }
  }
  signal(SIGBUS, SIG_DFL);  // not ours: the fault comes again and ends the process
}

}  // namespace

void GuardImage(void* image, size_t size) {
  static bool installed = false;
  if (!installed) {
    struct sigaction sa{};
    sa.sa_sigaction = OnBusError;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
    installed = true;
  }
  for (auto& g : g_images) {
    char* none = nullptr;
    if (g.base.load() == nullptr) {
      g.size = size;
      g.lost = false;
      if (g.base.compare_exchange_strong(none, static_cast<char*>(image))) return;
    }
  }
}

void UnguardImage(void* image) {
  for (auto& g : g_images)
    if (g.base.load() == image) g.base = nullptr;
}

bool ImageLost(const void* image) {
  for (auto& g : g_images)
    if (g.base.load() == image) return g.lost.load();
  return false;
}

}  // namespace os
