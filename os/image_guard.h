#pragma once
// Keeps a shared memory image that someone truncates from killing the
// process: a fault on its pages puts zeros there instead and marks the image
// lost, so that the player puts a fresh one in place and the editor learns
// of it at its next call.
#include <cstddef>

namespace os {

// Watches the `size` bytes mapped at `image` (a few images at most).
void GuardImage(void* image, size_t size);
// Stops watching them, before they are unmapped.
void UnguardImage(void* image);
// Whether a fault hit the watched `image` since it was guarded.
bool ImageLost(const void* image);

}  // namespace os
