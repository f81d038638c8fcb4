#pragma once
// Helpers for the settings-file and dialog tests: a program that has started
// (defaults, Clock mode, at the main menu), a way to run a file operation and
// see how it ended, and the settings file of the defaults.
#include <gtest/gtest.h>

#include <string>

#include "files/files.h"
#include "tests/support/harness.h"

namespace files_test {

using testing_support::Harness;
using testing_support::Trim;

// Start-up has run; the program waits in the main menu.
struct Started : Harness {
  Started() { Run(); }
};

enum class Ending { Returned, BackToQuestion, ProgramEnded };

template <typename F>
Ending Attempt(F&& f) {
  try {
    f();
    return Ending::Returned;
  } catch (const orbeline::BackToQuestion&) {
    return Ending::BackToQuestion;
  } catch (const orbeline::ProgramEnd&) {
    return Ending::ProgramEnded;
  }
}

inline std::string Line(int v) { return orbeline::NumberText(v) + "\r\n"; }

// The file that a save right after start-up writes.
inline std::string DefaultFile() {
  std::string s;
  for (int b = 1; b <= 64; ++b) s += Line(0) + Line(5) + Line(1) + Line(0) + Line(b == 1 ? 1 : 0);
  s += Line(15) + Line(78) + Line(1);
  for (int v : {225, 241, 255, 100, 140, 255}) s += Line(v);
  return s;
}

}  // namespace files_test
