#pragma once
// The file dialogs, the settings file and the recovery from file errors.
#include <string>

#include "shell/program.h"

namespace orbeline {

void LoadDialog(Program& p);
void SaveDialog(Program& p);

// Reports a handled failure and throws BackToQuestion, or ends the program.
[[noreturn]] void RecoverFileError(Program& p, int code, int location);
// The report that ends the program for every failure that is not handled.
[[noreturn]] void NonRecoverableError(Program& p, int code, int location);

}  // namespace orbeline
