// Placeholder bodies until the file dialogs are built; replaced file by file.
#include "files/files.h"

namespace orbeline {
void LoadDialog(Program&) {}
void SaveDialog(Program&) {}
void RecoverFileError(Program& p, int code, int location) { NonRecoverableError(p, code, location); }
}  // namespace orbeline
