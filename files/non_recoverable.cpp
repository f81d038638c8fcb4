/*
 * Prints the error code and location number, then throws ProgramEnd, so RecoverFileError never
 * gets control back from it.
 */
#include <string>

#include "files/files.h"

namespace orbeline {

void NonRecoverableError(Program& p, int code, int location) {
  p.screen.ResetWindow();
  p.screen.NewLine();
  p.screen.PrintLine("We have a non-recoverable error.  Error # " + std::to_string(code) +
                     " In line # " + std::to_string(location) + " ");
  throw ProgramEnd{};
}

}  // namespace orbeline
