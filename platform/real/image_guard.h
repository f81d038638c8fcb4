#pragma once
// Keeps a shared memory image that someone truncates from killing the
// program: a fault on its pages puts zeros there instead and marks the image
// lost, so that the program can find or make a fresh one. Used by both
// programs.
#include <cstddef>

namespace platform {

// Watches the `size` bytes mapped at `image` (a few images at most).
void GuardImage(void* image, size_t size);
// Stops watching them, before they are unmapped.
void UnguardImage(void* image);
// Whether a fault hit the image since it was guarded.
bool ImageLost(const void* image);

}  // namespace platform
