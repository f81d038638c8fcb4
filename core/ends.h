#pragma once
// The ends of the program that any subsystem can reach. Each prints its
// report and throws ProgramEnd.
#include <string>

#include "core/program.h"

namespace orbeline {

// A failure that ends the program: its error code and LocationNumber.
struct Fatal {
  int code = 0;
  int location = 0;
};

// The report that ends the program for every failure that is not handled:
// NonRecoverableText on the screen.
[[noreturn]] void NonRecoverableError(Program& p, int code, int location);
std::string NonRecoverableText(const Fatal& f);
[[noreturn]] void AbortMissingSpeech(Program& p);
// The end question; returns when the answer is not yes.
void ConfirmEnd(Program& p);

}  // namespace orbeline
