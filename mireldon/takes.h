#pragma once
// Takes: the listener recorded in the pauses of a play (from the sound
// server's source, or an ALSA capture device when the play goes to ALSA),
// each pause exactly as it is heard at the sink, and saved as a WAV file
// with a line in the directory's takes.tsv.
//
// The play (play.cpp) tells a TakeSession which output frame reaches the
// sink now; the session turns that into the sink times of each pause and
// cuts the source's sound between them. The source's frames carry the time
// they were captured (the source's latency taken off), so both latencies
// are accounted for.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mireldon/capture.h"

namespace mireldon {

struct TakeSettings {
  bool record = false;    // every pause is a recording window
  bool replay = false;    // each take is played back right after its pause
  std::string directory;  // absolute
  std::string source;     // empty: $PULSE_SOURCE or the server's default; ALSA's "default"
};

// $XDG_DATA_HOME/orbeline/takes, else ~/.local/share/orbeline/takes.
std::string DefaultTakeDirectory();

// The names of the sound server's sources; nothing when no server answers.
std::optional<std::vector<std::string>> PulseSourceNames();
// Whether the ALSA capture device `device` ("default" when empty) opens.
bool AlsaCaptureOpens(const std::string& device);

// A recording stream from Start to Stop: on the sound server's source, or
// an ALSA capture device, as the play's output is.
class Capture {
 public:
  enum class From { Pulse, Alsa };
  Capture() = default;
  ~Capture() { Stop(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  bool Start(From from, const std::string& source, int rate);  // false: Error() says why
  void Stop();
  // The source's frames, filled by the back end's thread while it records.
  CaptureFrames& Frames() { return *frames_; }
  std::string Error() const { return error_; }

 private:
  std::unique_ptr<CaptureFrames> frames_;
  CloseCapture close_;
  std::string error_;
};

// One pause of a play, in the play's own frames (without takes played back).
struct PauseWindow {
  int block = 0;
  uint64_t start = 0, length = 0;
};

class TakeSession {
 public:
  enum class Turn { None, Yours, Take };
  using Notice = std::function<void(const std::string&)>;

  // `playStart` names the files; `notice` hears why takes cannot be made.
  TakeSession(const TakeSettings& settings, Capture::From from, int rate,
              std::vector<PauseWindow> pauses, std::time_t playStart, Notice notice);
  ~TakeSession();

  // Opens the source; false (and a notice) when it cannot.
  bool Begin();
  bool Recording() const { return recording_; }

  // Output frame `heard` reaches the sink at `now`; saves the takes whose
  // sound has come. Returns where the listener is.
  Turn Heard(uint64_t heard, TakeClock::time_point now);
  // The output frame that output frame `at` stands for in the play (a
  // take played back stands for the end of its pause).
  uint64_t PlayFrame(uint64_t at) const;

  // With replay: the play frame at which the next take is to be played
  // back (the end of its pause); none when there is none.
  std::optional<uint64_t> NextReplay() const;
  // Everything up to that frame has been heard: the take is closed now,
  // waited for (asking `stop` meanwhile) and saved; its frames, to be
  // written at output frame `at`.
  std::vector<int16_t> TakeForReplay(uint64_t at, const std::function<bool()>& stop);

  // The play ended (`stopped`: by a key or a signal, at `now`): an open
  // take closes where the sound stopped, and every take is saved.
  void Finish(bool stopped, TakeClock::time_point now);

  const std::vector<std::string>& Saved() const { return saved_; }

 private:
  struct Window {
    PauseWindow pause;
    uint64_t outStart = 0;  // output frames, known once the takes before it are in
    TakeClock::time_point from, to;
    bool opened = false, closed = false, saved = false, replayed = false;
  };
  void Save(Window& w, bool cut);
  void Collect(TakeClock::time_point now);
  uint64_t Inserted() const;

  TakeSettings settings_;
  Capture::From from_;
  int rate_;
  std::vector<Window> windows_;
  std::vector<std::pair<uint64_t, uint64_t>> inserted_;  // output frame, length of a take played back
  std::time_t playStart_;
  Notice notice_;
  Capture capture_;
  bool recording_ = false;
  std::vector<std::string> saved_;
  std::vector<int> passes_;  // takes so far per block
};

}  // namespace mireldon
