// Placeholder bodies until the editor is built; replaced file by file.
#include "editor/editor.h"

namespace orbeline {
void SetEditRows(Program&) {}
void ResetAll(EffectTable& t) { t = EffectTable{}; t.Block(1).speedSet = 1; }
void ClearRow(Program&, int) {}
uint8_t CellCode(const Program&, int, int) { return ' '; }
void DrawEffectScreen(Program& p) { p.screen.ResetWindow(); p.screen.ClearScreen(); p.RedrawWindow = 1; }
void RowEditor(Program&, int) {}
void ReportError(Program&, std::string_view) {}
void BufferRule(Program&, int) {}
void PauseRule(Program&, int) {}
void SpeedRule(Program&, int) {}
void RepeatRule(Program&, int) {}
}  // namespace orbeline
