#pragma once
// Keeps the player's memory image from killing the editor when someone
// truncates it: a fault on its pages puts zeros there instead, and the next
// call learns from the player that the image was replaced.
#include <cstddef>

namespace platform {

// Watches the `size` bytes mapped at `image` (a few images at most).
void GuardImage(void* image, size_t size);
// Stops watching them, before they are unmapped.
void UnguardImage(void* image);

}  // namespace platform
