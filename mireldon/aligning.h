#pragma once
// The aligner of the loaded recording's transcript, as the player runs it:
// the program mireldon-align in a child process at the lowest priority and
// under a memory ceiling, so that neither its model nor a hang of it touches
// the player's calls. Its report lines are read as they come.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "contract/protocol.h"

namespace mireldon {

struct AlignerReport {
  uint8_t state = words::None;
  int permille = 0, score = 0;
  uint32_t placed = 0, total = 0, unknown = 0;
  bool cached = false;  // read from the cache: no alignment ran
  std::string cache;    // the cache file
  std::string partial;  // while running: a file of the words so far, if any
  std::string failure;  // why it failed
};

// Takes one line of the aligner's output (without its newline) into `r`.
// False for a line it does not know.
bool TakeAlignerLine(const std::string& line, AlignerReport& r);

// The address space the aligner may take, in bytes; 0 in a build with a
// sanitizer, which cannot have one.
uint64_t AlignerCeiling();

// Where the aligner program is: beside the running program (in the build),
// else where it is installed.
std::string AlignerProgram();

class Aligner {
 public:
  Aligner() = default;
  ~Aligner() { Stop(); }
  Aligner(const Aligner&) = delete;
  Aligner& operator=(const Aligner&) = delete;

  // Starts aligning `text` to `recording` (absolute paths); a running
  // alignment is stopped first. False, with the report saying why, when
  // the child cannot be started.
  bool Start(const std::string& program, const std::string& recording, const std::string& text);
  // Ends the child, if any; the report goes back to None.
  void Stop();
  // The pipe to poll for the child's lines; -1 when none runs.
  int Fd() const { return fd_; }
  // Reads what the child has written, without waiting. True when the
  // report changed.
  bool Read();
  const AlignerReport& Report() const { return report_; }

 private:
  void Finish();
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
  AlignerReport report_;
};

}  // namespace mireldon
