#include "mireldon/image_guard.h"

#include <sys/mman.h>

#include <atomic>
#include <csignal>

namespace mireldon {

namespace {

std::atomic<char*> g_image{nullptr};
std::atomic<size_t> g_size{0};
volatile sig_atomic_t g_lost = 0;

extern "C" void OnBusError(int, siginfo_t* info, void*) {
  char* base = g_image.load();
  char* at = static_cast<char*>(info->si_addr);
  if (base && at >= base && at < base + g_size.load() &&
      mmap(base, g_size.load(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
           -1, 0) != MAP_FAILED) {
    g_lost = 1;
    return;  // the access is made again, on zeros
  }
  signal(SIGBUS, SIG_DFL);  // not the image: the fault comes again and ends the player
}

}  // namespace

void GuardImage(void* image, size_t size) {
  struct sigaction sa{};
  sa.sa_sigaction = OnBusError;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  g_image = nullptr;
  g_size = size;
  g_image = static_cast<char*>(image);
  g_lost = 0;
  sigaction(SIGBUS, &sa, nullptr);
}

bool ImageLost() { return g_lost != 0; }

}  // namespace mireldon
