#pragma once
// Where a play call's sound goes. Each back end (output_pulse.cpp,
// output_alsa.cpp, output_wav.cpp) is one Output; the list below names them
// for --output=NAME, and without a name the first that answers is used.
//
// The calls of one play, always in this order:
//   Open(format)          status::Done, or the status that the play ends with
//   Write(frames, n, interrupt) ...
//                         mono signed 16-bit frames at format.rate; returns
//                         within a few seconds: a sound server that stops
//                         taking sound fails it with OutputStalled. While it
//                         waits for room it asks interrupt() every few ms and
//                         returns Done at once (frames left unwritten) on true
//   Drain(interrupt)      the play is whole: wait until it has been heard
//                         (interrupt() as for Write: then Drop follows)
//   or Drop()             the play was stopped: discard what waits, at once
//   Close()               always, also after a failed Open or Write
// The play loop (play.h) hands real-time back ends pieces of PieceFrames()
// (10 ms of sound) and checks its stop flag between them as well.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mireldon {

struct OutputFormat {
  int rate = 0;
  uint64_t frames = 0;  // the play's length, when known ahead (0: unknown)
};

class Output {
 public:
  virtual ~Output() = default;

  // The name for --output, and where the sound goes, for the start message.
  virtual const char* Name() const = 0;
  virtual std::string Where() const = 0;
  // Whether the output could be opened now (a server or device answers).
  virtual bool Answers() = 0;
  // Frames per Write that keep the loop responsive; 0: any length.
  virtual size_t PieceFrames(int rate) const { return size_t(rate) / 100; }

  virtual uint8_t Open(const OutputFormat& format) = 0;
  using Interrupt = std::function<bool()>;
  virtual uint8_t Write(const int16_t* frames, size_t count, const Interrupt& interrupt) = 0;
  virtual uint8_t Drain(const Interrupt& interrupt) = 0;
  virtual void Drop() = 0;
  virtual void Close() = 0;
  // Frames written and not heard yet, while the play is open.
  virtual uint64_t Latency() { return 0; }

  // The file the last play went to, for outputs that write files.
  virtual std::string LastFile() const { return {}; }
  // Why the last Open, Write or Drain failed, for the log.
  const std::string& Error() const { return error_; }

 protected:
  std::string error_;
};

// How long a Write or Drain waits for a sound server that takes nothing.
constexpr int kStallMilliseconds = 4000;

// The directory for WAV files when no sound server and no device answer:
// $XDG_CACHE_HOME/mireldon, else ~/.cache/mireldon, else /tmp/mireldon-wav-<uid>.
std::string FallbackWavDirectory();

// `sink`, `device`: the sound server's sink or the ALSA device to play on;
// empty: $PULSE_SINK or the server's default sink, the ALSA device "default".
std::unique_ptr<Output> MakePulseOutput(std::string sink = {});
std::unique_ptr<Output> MakeAlsaOutput(std::string device = {});
// The names of the sound server's sinks; nothing when no server answers.
std::optional<std::vector<std::string>> PulseSinkNames();
// `directory` is absolute. `keepAll`: never remove older play files.
std::unique_ptr<Output> MakeWavOutput(std::string directory, bool keepAll);

// The names that --output takes, in the order "the first that answers" tries them.
const std::vector<std::string>& OutputNames();

// Tries the outputs in order at every Open and plays through the first that
// opens, so that a sound server started after the player is used from its
// next play on. The last is the fallback that the start message names.
std::unique_ptr<Output> MakeFirstThatAnswers(std::vector<std::unique_ptr<Output>> outputs);

// The output called `name`, or, for an empty name, the first that answers of
// the whole list. Null for an unknown name. `device` goes to the sound server
// and to ALSA.
std::unique_ptr<Output> MakeOutput(const std::string& name, std::string wavDirectory,
                                   bool keepAllWavs, const std::string& device = {});

}  // namespace mireldon
