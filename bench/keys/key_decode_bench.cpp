// The key decoder in a burst: every key sequence of a terminfo entry (TERM,
// or xterm-256color) defined as the front end defines them, then a burst of
// keys (arrows, F-keys, letters, Alt-digits) decoded as it would arrive.
//
//   build/bench/keys/key_decode_bench [keys]
#include <curses.h>
#include <term.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/key_decode.h"

int main(int argc, char** argv) {
  const long keys = argc > 1 ? std::atol(argv[1]) : 2000000;
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') term = "xterm-256color";
  int error = 0;
  if (setupterm(term, 1, &error) != OK) {
    std::fprintf(stderr, "no terminfo entry for %s\n", term);
    return 1;
  }
  platform::KeyDecoder decoder;
  int defined = 0;
  for (const auto& [name, key] : platform::TerminfoKeyNames()) {
    const char* seq = tigetstr(name.c_str());
    if (seq != nullptr && seq != reinterpret_cast<char*>(-1)) decoder.Define(seq, key), ++defined;
  }

  const char* burst[] = {"\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x1bOP", "\x1b[15~", "a", "5",
                         "\x1b" "1", "\x1b[1;5H", "\r", "\x1b[24;2~"};
  std::string input;
  for (const char* k : burst) input += k;
  const long rounds = keys / long(std::size(burst));

  long decoded = 0;
  unsigned sum = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long r = 0; r < rounds; ++r) {
    decoder.Feed(input);  // one read() of a burst
    while (auto k = decoder.Next()) sum += k->code, ++decoded;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("TERM=%s, %d sequences defined\n", term, defined);
  std::printf("%ld keys in %.3f s: %.1f ns per key (checksum %u)\n", decoded, seconds,
              seconds * 1e9 / double(decoded), sum);
  return 0;
}
