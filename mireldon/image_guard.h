#pragma once
// Keeps a memory image that someone truncates from killing the player: a
// fault on its pages puts zeros there instead and marks the image lost, so
// that the server puts a fresh one in place. (ORBELINE has its own guard:
// the two programs share no OS code.)
#include <cstddef>

namespace mireldon {

// Watches the image at `image` from now on, in place of any earlier one.
void GuardImage(void* image, size_t size);
// Whether a fault hit the watched image since it was guarded.
bool ImageLost();

}  // namespace mireldon
