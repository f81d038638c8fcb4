// mireldon-align: aligns a transcript to a recording for the player, which
// starts it in the background, and prints how far it has got.
#include <cstdio>
#include <string>

#include "mireldon/align.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("Usage: mireldon-align RECORDING TEXT\n", stderr);
    return 2;
  }
  return mireldon::RunAligner(argv[1], argv[2]);
}
