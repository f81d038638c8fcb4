#pragma once
// The ends of the program that any subsystem can reach. Each prints its
// report and throws ProgramEnd.
#include "core/program.h"

namespace orbeline {

// The report that ends the program for every failure that is not handled.
[[noreturn]] void NonRecoverableError(Program& p, int code, int location);
[[noreturn]] void AbortMissingSpeech(Program& p);
// The end question; returns when the answer is not yes.
void ConfirmEnd(Program& p);

}  // namespace orbeline
