/*
 * Runs the program's start-up for a test and turns how it ends, by return or by exception, into a
 * value; the key methods add to one script and return the harness, so calls chain.
 */
#include "tests/support/harness.h"

#include "shell/shell.h"

namespace testing_support {

Harness::Harness(bool install_player) {
  if (install_player) memory.InstallPlayer(kPlayerVector, kPlayerSegment, kPlayerNameOffset);
}

Harness::End Harness::Run() {
  try {
    orbeline::StartUp(program);
  } catch (const platform::ScriptExhausted&) {
    return End::ScriptExhausted;
  } catch (const orbeline::ProgramEnd& e) {
    return e.confirmed ? End::Confirmed : End::Ended;
  }
  // A plain return counts the same as an unconfirmed ProgramEnd; other exceptions reach the
  // caller.
  return End::Ended;
}

Harness& Harness::Key(uint8_t c, std::optional<double> at) {
  keys.Add(platform::Char(c), at);
  return *this;
}

Harness& Harness::Text(const char* text) {
  keys.AddText(text);
  return *this;
}

Harness& Harness::F(int n, std::optional<double> at) {
  // F1 to F10 have consecutive scan codes, so F(3) adds F1 + 2; F11 and F12 lie apart. An n above
  // 11 gives F12.
  uint8_t scan = n <= 10 ? uint8_t(platform::scan::F1 + n - 1)
                         : (n == 11 ? platform::scan::F11 : platform::scan::F12);
  keys.Add(platform::Extended(scan), at);
  return *this;
}

Harness& Harness::Ext(uint8_t scan, std::optional<double> at) {
  keys.Add(platform::Extended(scan), at);
  return *this;
}

}  // namespace testing_support
