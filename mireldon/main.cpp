// mireldon: the resident speech player. Installs itself into the shared
// memory image, says so, and serves load and play calls until it is unloaded.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mireldon/output.h"
#include "mireldon/image.h"
#include "contract/protocol.h"
#include "mireldon/prepare.h"
#include "mireldon/runtime.h"
#include "mireldon/server.h"
#include "os/command_line.h"
#include "os/config_file.h"

using namespace mireldon;

namespace {

constexpr const char* kSynopsis =
    "Usage: mireldon [--foreground] [--output=pulse|alsa|wav] [--device NAME] [--wav-dir DIR]\n"
    "                [--[no-]keep-pitch] [--[no-]snap-to-pauses] [--[no-]snap-to-words]\n"
    "                [--[no-]slow-pauses] [--loudness LUFS] [--[no-]denoise]\n"
    "                [--[no-]turn-pauses] [--record-pauses[=DIR]] [--replay-takes] [--source NAME]\n"
    "       mireldon --status | --unload | --help | --version\n";

constexpr const char* kHelp =
    "\n"
    "Installs the resident speech player MIRELDON.EXE, which ORBELINE finds in\n"
    "memory and calls to load and play a recording, and returns to the prompt\n"
    "while the player stays resident.\n"
    "\n"
    "  --foreground     stay in the foreground (for tests and service managers)\n"
    "  --output=KIND    pulse: the sound server; alsa: an ALSA device;\n"
    "                   wav: a WAV file per play. Without it: the sound server,\n"
    "                   else the ALSA device, else WAV files.\n"
    "  --device NAME    the sound server's sink, or the ALSA device, to play on\n"
    "                   (without it: $PULSE_SINK or the server's default sink,\n"
    "                   the ALSA device \"default\")\n"
    "  --wav-dir DIR    write each play as DIR/play-0001.wav, play-0002.wav, ...\n"
    "  --keep-pitch     slower and faster speeds keep the recording's pitch\n"
    "  --snap-to-pauses move block boundaries into the nearest pause of the speech\n"
    "  --snap-to-words  move block boundaries into the nearest gap between the words\n"
    "                   of the recording's transcript (NAME.TXT beside it, English\n"
    "                   only), else into the nearest pause\n"
    "  --slow-pauses    below natural speed, lengthen the pauses (up to three\n"
    "                   times) before the words are slowed\n"
    "  --turn-pauses    a pause lasts as long again as the sound heard since the\n"
    "                   pause before it: the listener's turn to repeat it\n"
    "  --record-pauses[=DIR]\n"
    "                   record the listener in every pause (implies\n"
    "                   --turn-pauses): a WAV file per take in DIR, default\n"
    "                   $XDG_DATA_HOME/orbeline/takes, listed in DIR/takes.tsv;\n"
    "                   takes are never removed by the player\n"
    "  --replay-takes   play each take back right after its pause\n"
    "  --source NAME    the sound server's source to record, or the ALSA capture\n"
    "                   device when the play goes to ALSA (without it:\n"
    "                   $PULSE_SOURCE or the server's default source; ALSA's default)\n"

    "  --loudness LUFS  bring each block's speech to LUFS (-50 to -5, e.g. -20),\n"
    "                   with no true peak above -1 dBTP\n"
    "  --denoise        take the steady noise (hiss, hum) out of the speech\n"
    "  --no-keep-pitch, --no-snap-to-pauses, --no-snap-to-words, --no-slow-pauses,\n"
    "  --no-denoise, --no-loudness, --no-turn-pauses, --no-record-pauses,\n"
    "  --no-replay-takes\n"
    "                   switch off what the settings file switches on\n"
    "  --status         say whether the player is resident, with which options,\n"
    "                   output and settings file, and what recording it loaded\n"
    "  --unload         end the resident player and remove its files\n"
    "  -h, --help       show this help\n"
    "  -V, --version    show the version\n"
    "\n"
    "Each option may be kept in the settings file $XDG_CONFIG_HOME/orbeline/config\n"
    "(~/.config/orbeline/config), a line \"keep-pitch = yes\" or \"device = NAME\"\n"
    "each; an option on the command line wins over the file. The player reads\n"
    "the file when it starts: after a change, start it again.\n"
    "The player lives in $XDG_RUNTIME_DIR/mireldon, or /tmp/mireldon-UID.\n";

struct Options {
  enum class Action { Install, Status, Unload, Help, Version } action = Action::Install;
  bool foreground = false;
  bool outputGiven = false;
  std::string output;  // a name of OutputNames(); empty: the first that answers
  std::string device;
  std::string wavDirectory;
  SoundOptions sound;
  TakeSettings takes;
  bool keepAllWavs = false;  // --wav-dir: the user's directory, never pruned
  // What the command line gave: the settings file has no say in it.
  struct {
    bool keepPitch = false, snap = false, words = false, slow = false, output = false, device = false,
         wavDir = false;
    bool loudness = false, denoise = false;
    bool turn = false, record = false, replay = false, source = false;
  } given;
  std::string configPath;  // the settings file read; empty: none
};

int Usage(const std::string& message) { return os::WrongCommandLine("mireldon", kSynopsis, message); }

// Fills `o`; returns 0 or the exit status of a usage error.
int ParseOptions(int argc, char** argv, Options& o) {
  enum { Foreground = 256, Output, Device, WavDir, Status, Unload, KeepPitch, Snap, SlowPauses,
         NoKeepPitch, NoSnap, NoSlowPauses, Loudness, NoLoudness, Denoise, NoDenoise,
         TurnPauses, NoTurnPauses, RecordPauses, NoRecordPauses, ReplayTakes, NoReplayTakes, Source,
         Words, NoWords };
  static const option longOptions[] = {
      {"foreground", no_argument, nullptr, Foreground}, {"output", required_argument, nullptr, Output},
      {"device", required_argument, nullptr, Device},   {"wav-dir", required_argument, nullptr, WavDir},
      {"status", no_argument, nullptr, Status},         {"unload", no_argument, nullptr, Unload},
      {"help", no_argument, nullptr, 'h'},              {"version", no_argument, nullptr, 'V'},
      {"keep-pitch", no_argument, nullptr, KeepPitch},  {"snap-to-pauses", no_argument, nullptr, Snap},
      {"slow-pauses", no_argument, nullptr, SlowPauses},
      {"no-keep-pitch", no_argument, nullptr, NoKeepPitch},
      {"no-snap-to-pauses", no_argument, nullptr, NoSnap},
      {"no-slow-pauses", no_argument, nullptr, NoSlowPauses},
      {"snap-to-words", no_argument, nullptr, Words},
      {"no-snap-to-words", no_argument, nullptr, NoWords},
      {"loudness", required_argument, nullptr, Loudness}, {"no-loudness", no_argument, nullptr, NoLoudness},
      {"denoise", no_argument, nullptr, Denoise}, {"no-denoise", no_argument, nullptr, NoDenoise},
      {"turn-pauses", no_argument, nullptr, TurnPauses},
      {"no-turn-pauses", no_argument, nullptr, NoTurnPauses},
      {"record-pauses", optional_argument, nullptr, RecordPauses},
      {"no-record-pauses", no_argument, nullptr, NoRecordPauses},
      {"replay-takes", no_argument, nullptr, ReplayTakes},
      {"no-replay-takes", no_argument, nullptr, NoReplayTakes},
      {"source", required_argument, nullptr, Source},
      {nullptr, 0, nullptr, 0}};
  bool actionGiven = false;
  auto setAction = [&](Options::Action a) {
    bool twice = actionGiven && o.action != a;
    o.action = a;
    actionGiven = true;
    return !twice;
  };
  optind = 1;
  std::string wrong;
  for (int c; (c = os::NextOption(argc, argv, "hV", longOptions, wrong)) != -1;) {
    std::string v = optarg ? optarg : "";
    switch (c) {
      case 'h': o.action = Options::Action::Help; return 0;
      case 'V': setAction(Options::Action::Version); break;
      case Status:
      case Unload:
        if (!setAction(c == Status ? Options::Action::Status : Options::Action::Unload))
          return Usage("--status and --unload go alone");
        break;
      case Foreground: o.foreground = true; break;
      case KeepPitch:
      case NoKeepPitch:
        o.sound.keepPitch = c == KeepPitch;
        o.given.keepPitch = true;
        break;
      case Snap:
      case NoSnap:
        o.sound.snapToPauses = c == Snap;
        o.given.snap = true;
        break;
      case Words:
      case NoWords:
        o.sound.snapToWords = c == Words;
        o.given.words = true;
        break;
      case SlowPauses:
      case NoSlowPauses:
        o.sound.slowPauses = c == SlowPauses;
        o.given.slow = true;
        break;
      case Loudness:
        if (!(o.sound.loudness = ParseLoudness(v))) return Usage(LoudnessError(v));
        o.given.loudness = true;
        break;
      case NoLoudness:
        o.sound.loudness.reset();
        o.given.loudness = true;
        break;
      case Denoise:
      case NoDenoise:
        o.sound.denoise = c == Denoise;
        o.given.denoise = true;
        break;
      case TurnPauses:
      case NoTurnPauses:
        o.sound.turnPauses = c == TurnPauses;
        o.given.turn = true;
        break;
      case RecordPauses:
      case NoRecordPauses:
        if (c == RecordPauses && optarg && v.empty()) return Usage("--record-pauses= needs a directory");
        o.takes.record = c == RecordPauses;
        if (!v.empty()) o.takes.directory = v;
        o.given.record = true;
        break;
      case ReplayTakes:
      case NoReplayTakes:
        o.takes.replay = c == ReplayTakes;
        o.given.replay = true;
        break;
      case Source:
        if (v.empty()) return Usage("--source needs a name");
        o.takes.source = v;
        o.given.source = true;
        break;
      case Output:
        o.outputGiven = o.given.output = true;
        if (std::find(OutputNames().begin(), OutputNames().end(), v) == OutputNames().end())
          return Usage("--output takes pulse, alsa or wav, not '" + v + "'");
        o.output = v;
        break;
      case Device:
        if (v.empty()) return Usage("--device needs a name");
        o.device = v;
        o.given.device = true;
        break;
      case WavDir:
        if (v.empty()) return Usage("--wav-dir needs a directory");
        o.wavDirectory = v;
        o.given.wavDir = true;
        break;
      default: return Usage(wrong);
    }
  }
  if (optind < argc) return Usage("unexpected argument '" + std::string(argv[optind]) + "'");
  const auto& g = o.given;
  bool installing = o.foreground || g.output || g.device || g.wavDir || g.keepPitch || g.snap || g.slow ||
                    g.words || g.loudness || g.denoise ||
                    g.turn || g.record || g.replay || g.source;
  if (o.action != Options::Action::Install && o.action != Options::Action::Version && installing)
    return Usage("--status and --unload go alone");
  return 0;
}

// The settings file's keys, below the command line. A file's output, device
// or WAV directory that would not go with the command line's is passed over.
int ApplyConfig(Options& o) {
  const os::Config config = os::ReadConfig(os::ConfigProgram::Player);
  if (!config.error.empty()) return os::WrongConfig(config);
  if (config.found) o.configPath = config.path;
  const auto& g = o.given;
  int deviceLine = 0, wavDirLine = 0;  // the lines that were taken
  for (const os::ConfigEntry& e : config.entries) {
    if (e.key == "keep-pitch" && !g.keepPitch) o.sound.keepPitch = e.Yes();
    if (e.key == "snap-to-pauses" && !g.snap) o.sound.snapToPauses = e.Yes();
    if (e.key == "snap-to-words" && !g.words) o.sound.snapToWords = e.Yes();
    if (e.key == "slow-pauses" && !g.slow) o.sound.slowPauses = e.Yes();
    if (e.key == "denoise" && !g.denoise) o.sound.denoise = e.Yes();
    if (e.key == "loudness" && !g.loudness) {
      o.sound.loudness = mireldon::ParseLoudness(e.value);
      if (!o.sound.loudness) {
        std::fprintf(stderr, "%s:%d: %s\n", config.path.c_str(), e.line, mireldon::LoudnessError(e.value).c_str());
        return 2;
      }
    }
    if (e.key == "turn-pauses" && !g.turn) o.sound.turnPauses = e.Yes();
    if (e.key == "replay-takes" && !g.replay) o.takes.replay = e.Yes();
    if (e.key == "source" && !g.source) o.takes.source = e.value;
    // yes, no, or the directory for the takes
    if (e.key == "record-pauses" && !g.record) {
      o.takes.record = e.value != "no";
      const char* home = std::getenv("HOME");
      if (e.value != "yes" && e.value != "no")
        o.takes.directory = e.value.rfind("~/", 0) == 0 && home ? home + e.value.substr(1) : e.value;
    }
    if (e.key == "output" && !g.output && !g.wavDir && !(g.device && e.value == "wav")) {
      o.output = e.value;
      o.outputGiven = true;
    }
    if (e.key == "device" && !g.device && !g.wavDir && !(g.output && o.output == "wav")) {
      o.device = e.value;
      deviceLine = e.line;
    }
    if (e.key == "wav-dir" && !g.wavDir && !g.device && !(g.output && o.output != "wav")) {
      // No shell expands the file's "~/plays"; a relative one goes by the
      // directory the player was started in, as on the command line.
      const char* home = std::getenv("HOME");
      o.wavDirectory = e.value.rfind("~/", 0) == 0 && home ? home + e.value.substr(1) : e.value;
      wavDirLine = e.line;
    }
  }
  // What is left to clash comes from the file alone.
  auto clash = [&](int line, const char* what) {
    std::fprintf(stderr, "%s:%d: %s\n", config.path.c_str(), line, what);
    return os::kWrongCommandLine;
  };
  if (wavDirLine && !o.output.empty() && o.output != "wav")
    return clash(wavDirLine, "'wav-dir' goes with output = wav");
  if (deviceLine && (o.output == "wav" || !o.wavDirectory.empty()))
    return clash(deviceLine, "'device' goes with the sound server or ALSA, not with WAV files");
  return 0;
}

// What the options imply, once the command line and the file are in.
int SettleOptions(Options& o) {
  o.keepAllWavs = !o.wavDirectory.empty();
  if (!o.wavDirectory.empty()) {
    if (o.outputGiven && o.output != "wav") return Usage("--wav-dir goes with --output=wav");
    o.output = "wav";
  }
  if (!o.device.empty() && o.output == "wav")
    return Usage("--device goes with the sound server or ALSA, not with WAV files");
  // Recording in the pauses needs a turn to record.
  if (o.takes.record) o.sound.turnPauses = true;
  if (o.takes.directory.empty()) o.takes.directory = DefaultTakeDirectory();
  if (o.takes.directory[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return Usage("cannot tell the working directory for --record-pauses");
    o.takes.directory = std::string(cwd) + "/" + o.takes.directory;
  }
  // Auto falls back to WAV files as well: its directory is settled now.
  if (o.wavDirectory.empty()) o.wavDirectory = FallbackWavDirectory();
  if (o.wavDirectory[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return Usage("cannot tell the working directory for --wav-dir");
    o.wavDirectory = std::string(cwd) + "/" + o.wavDirectory;
  }
  return 0;
}

// Whether takes are recorded, and where they go: through ALSA the source
// is a capture device.
std::string TakesText(const TakeSettings& t, const std::string& output) {
  if (!t.record) return "nothing is recorded";
  const std::string kind = output == "alsa" ? "ALSA capture device"
                           : output.empty() ? "source or ALSA capture device"
                                            : "source";
  return "the pauses are recorded from " + (t.source.empty() ? "the default " + kind : kind + " " + t.source) +
         ", takes in " + t.directory + (t.replay ? ", each played back" : "");
}

// The status lines of the lock file that --status tells.
void PutStatusLines(const Installation& in, const Options& o) {
  auto onOff = [](bool on) { return on ? "on" : "off"; };
  PutStatusLine(in, "keep-pitch", onOff(o.sound.keepPitch));
  PutStatusLine(in, "snap-to-pauses", onOff(o.sound.snapToPauses));
  PutStatusLine(in, "snap-to-words", onOff(o.sound.snapToWords));
  PutStatusLine(in, "slow-pauses", onOff(o.sound.slowPauses));
  char lufs[32] = "off";
  if (o.sound.loudness) std::snprintf(lufs, sizeof lufs, "%g LUFS", *o.sound.loudness);
  PutStatusLine(in, "loudness", lufs);
  PutStatusLine(in, "denoise", onOff(o.sound.denoise));
  PutStatusLine(in, "turn-pauses", onOff(o.sound.turnPauses));
  PutStatusLine(in, "takes", TakesText(o.takes, o.output));
  const std::string wavs = "WAV files in " + o.wavDirectory;
  PutStatusLine(in, "output",
                o.output == "pulse" ? "the sound server"
                : o.output == "alsa" ? "ALSA"
                : o.output == "wav"  ? wavs
                                     : "the sound server, else ALSA, else " + wavs);
  PutStatusLine(in, "device", o.device.empty() ? "the default" : o.device);
  PutStatusLine(in, "config", o.configPath.empty() ? "none" : o.configPath);
}

std::string StatusLinesText(const std::string& lock) {
  auto on = [&](const char* name) { return StatusLine(lock, name) == "on" ? "on" : "off"; };
  std::string text = std::string("--keep-pitch is ") + on("keep-pitch") + ", --snap-to-pauses is " +
                     on("snap-to-pauses") + ", --snap-to-words is " + on("snap-to-words") +
                     ", --slow-pauses is " + on("slow-pauses") +
                     ", --loudness is " + (StatusLine(lock, "loudness").empty() ? "off" : StatusLine(lock, "loudness")) +
                     ", --denoise is " + on("denoise") + ".\n";
  if (const std::string takes = StatusLine(lock, "takes"); !takes.empty())
    text += std::string("--turn-pauses is ") + on("turn-pauses") + "; " + takes + ".\n";
  // A player caught before it has written its lines tells only its options.
  const std::string output = StatusLine(lock, "output"), config = StatusLine(lock, "config");
  if (!output.empty())
    text += "Its output: " + output + "; its device: " + StatusLine(lock, "device") + ".\n";
  if (!config.empty())
    text += config == "none" ? "It read no settings file.\n" : "It read the settings file " + config + ".\n";
  return text;
}

// The options a streamed recording is being read for.
std::string PreparedText(const std::string& lock) {
  const bool loudness = !StatusLine(lock, "loudness").empty(), denoise = StatusLine(lock, "denoise") == "on";
  return loudness && denoise ? "--denoise and --loudness" : loudness ? "--loudness" : "--denoise";
}

std::string ProcessText(pid_t pid) {
  return pid > 0 ? "process " + std::to_string(pid) : "a process of another PID namespace";
}

// A lock holder that is not the player.
std::string StrangerText(const std::string& dir, const Resident& r) {
  return "mireldon: " + ProcessText(r.pid) + " holds " + dir + "/" + kLockFile + " but is not " +
         kPlayerName;
}

// What a player that wants to start says about the one that is there.
std::string AlreadyText(const std::string& dir, const Resident& r) {
  if (r.kind == Resident::Kind::Stranger) return StrangerText(dir, r) + "; end that process and start again.";
  std::string text = std::string(kPlayerName) + " is already resident in " + dir;
  if (r.pid > 0) text += " (" + ProcessText(r.pid) + ")";
  return text + (r.kind == Resident::Kind::Silent ? ", but does not answer now." : ".");
}

// The runtime directory as it is, without making it, and who lives there.
struct Look {
  int dirFd = -1;  // -1: there is no directory
  Resident resident;
  ~Look() {
    if (dirFd >= 0) close(dirFd);
  }
};

// False, said on stderr, when the directory is there but cannot be used.
bool LookInto(const std::string& dir, Look& look) {
  std::string error;
  look.dirFd = OpenRuntimeDirectory(dir, false, error);
  if (look.dirFd < 0 && !error.empty()) {
    std::fprintf(stderr, "mireldon: %s\n", error.c_str());
    return false;
  }
  if (look.dirFd >= 0) look.resident = WhoIsResident(dir, look.dirFd);
  return true;
}

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

// Tells whoever started the player how the start went: the terminal in the
// foreground, the waiting parent through a pipe in the background.
struct Starter {
  int pipeFd = -1;

  void Report(bool ready, const std::string& text) {
    if (pipeFd < 0) {
      std::fprintf(ready ? stdout : stderr, "%s\n", text.c_str());
      std::fflush(ready ? stdout : stderr);
      return;
    }
    std::string message = (ready ? "0" : "1") + text;
    (void)!write(pipeFd, message.data(), message.size());
    close(pipeFd);
    pipeFd = -1;
  }
};

void SilenceFd(int fd) {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, fd);
    close(null);
  }
}

int RunPlayer(const Options& o, const std::string& dir, Starter starter) {
  sigset_t stops, waitMask;
  sigemptyset(&stops);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
  sigprocmask(SIG_BLOCK, &stops, &waitMask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigdelset(&waitMask, s);
  struct sigaction action{};
  action.sa_handler = OnStop;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  int dirFd = OpenRuntimeDirectory(dir, true, error);
  if (dirFd < 0) {
    starter.Report(false, "mireldon: " + error);
    return 1;
  }
  Installation in;
  in.directory = dir;
  switch (Install(in, dirFd, error)) {
    case InstallResult::Installed: break;
    case InstallResult::AlreadyResident:
      starter.Report(false, AlreadyText(dir, WhoIsResident(dir, dirFd)));
      Uninstall(in);
      return 1;
    case InstallResult::Failed:
      Uninstall(in);
      starter.Report(false, "mireldon: " + error);
      return 1;
  }
  PutStatusLines(in, o);

  // The audio libraries may write to the standard streams from here on: only
  // our own messages reach the terminal, through a copy of stderr.
  if (starter.pipeFd < 0) {
    int copy = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0) {
      FILE* log = fdopen(copy, "w");
      if (log) setvbuf(log, nullptr, _IOLBF, 0);
      LogToStream(log);
    }
    SilenceFd(2);
  } else {
    LogToSyslog();  // detached: nobody reads its streams
  }
  std::unique_ptr<Output> out = MakeOutput(o.output, o.wavDirectory, o.keepAllWavs, o.device);
  std::string where = out->Where();
  if (!o.output.empty() && !out->Answers()) where += " (which does not answer now)";
  if (!o.device.empty() && o.output != "alsa") {
    if (auto sinks = PulseSinkNames(); sinks && std::find(sinks->begin(), sinks->end(), o.device) == sinks->end()) {
      std::string list;
      for (const auto& s : *sinks) list += (list.empty() ? "" : ", ") + s;
      where = "the sound server has no sink " + o.device + " (its sinks: " + (list.empty() ? "none" : list) +
              "); each play looks for it again" + (o.output.empty() ? ", meanwhile " + out->Where() : "");
    }
  }
  if (o.takes.record) {
    where += o.output == "wav" ? "; nothing is recorded into WAV files"
                               : "; the pauses are recorded, takes in " + o.takes.directory;
    // The source is the server's while it answers, else an ALSA capture device.
    auto sources = o.output == "wav" || o.output == "alsa" ? std::nullopt : PulseSourceNames();
    if (o.output != "wav" && !o.takes.source.empty()) {
      if (sources && std::find(sources->begin(), sources->end(), o.takes.source) == sources->end()) {
        std::string list;
        for (const auto& s : *sources) list += (list.empty() ? "" : ", ") + s;
        where += ", but the sound server has no source " + o.takes.source + " (its sources: " +
                 (list.empty() ? "none" : list) + ")";
      } else if (!sources && o.output != "pulse" && !AlsaCaptureOpens(o.takes.source)) {
        where += ", but ALSA has no capture device " + o.takes.source;
      }
    }
  }
  char place[64];
  std::snprintf(place, sizeof place, " (vector %02Xh, segment %04Xh), ", in.vector, kSegment);
  starter.Report(true, std::string(kPlayerName) + " is resident in " + dir + place + where + ".");
  SilenceFd(1);

  Server(in, *out, g_stop, waitMask, o.output.empty(), o.sound, o.takes).Run();
  Uninstall(in);
  Log("%s has been unloaded", kPlayerName);
  return 0;
}

int Detach(const Options& o, const std::string& dir) {
  // Say so at once when a player is resident; the child checks again under the lock.
  {
    Look look;
    if (!LookInto(dir, look)) return 1;
    if (look.resident.kind != Resident::Kind::None) {
      std::fprintf(stderr, "%s\n", AlreadyText(dir, look.resident).c_str());
      return 1;
    }
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    std::perror("mireldon: pipe");
    return 1;
  }
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    std::perror("mireldon: fork");
    return 1;
  }
  if (child == 0) {
    close(p[0]);
    setsid();
    if (fork() != 0) _exit(0);  // the player is no session leader: it never gets a terminal
    if (chdir("/") != 0) _exit(1);
    for (int s : {0, 1, 2}) SilenceFd(s);
    if (p[1] > 3) close_range(3, unsigned(p[1]) - 1, 0);
    close_range(unsigned(p[1]) + 1, ~0u, 0);
    _exit(RunPlayer(o, dir, Starter{p[1]}));
  }
  close(p[1]);
  waitpid(child, nullptr, 0);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = read(p[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    message.append(buffer, size_t(n));
  }
  close(p[0]);
  if (message.empty()) {
    std::fprintf(stderr, "mireldon: the player did not start\n");
    return 1;
  }
  bool ready = message[0] == '0';
  std::fprintf(ready ? stdout : stderr, "%s\n", message.c_str() + 1);
  return ready ? 0 : 1;
}

// What the alignment of the transcript has come to, as a line of --status.
std::string WordsText(const uint8_t* b, const std::string& path) {
  auto get = [&](uint16_t offset, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(b[offset - loaded::PositionUnit + i]) << (8 * i);
    return v;
  };
  const int score = int(get(words::Score, 1));
  const auto placed = (unsigned long long)get(words::Placed, 4),
             total = (unsigned long long)get(words::Total, 4),
             unknown = (unsigned long long)get(words::Unknown, 4);
  char text[5200];
  switch (get(words::State, 1)) {
    case words::Running:
      std::snprintf(text, sizeof text, "Its transcript is being aligned: %.1f %% done.\n",
                    double(get(words::Progress, 2)) / 10);
      break;
    case words::Done:
    case words::NoMatch:
      std::snprintf(text, sizeof text,
                    "%sIts transcript is aligned%s: %llu of %llu words placed (score %d %%)%s; "
                    "the words are in %s.\n",
                    get(words::State, 1) == words::NoMatch ? "The text does not match the recording. "
                                                           : "",
                    get(words::FromCache, 1) ? " (read from the cache)" : "", placed, total, score,
                    unknown ? (", " + std::to_string(unknown) + " not in the dictionary").c_str() : "",
                    path.c_str());
      break;
    case words::Failed:
      std::snprintf(text, sizeof text, "Its transcript could not be aligned (the player's log says why).\n");
      break;
    default: return "It has no transcript.\n";
  }
  return text;
}

// What the player wrote past the area at its last load, as lines of
// --status: empty before the first load.
std::string LoadedText(int dirFd, const std::string& file, const std::string& window,
                       const std::string& preparing) {
  int memory = openat(dirFd, kMemoryFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (memory < 0) return "";
  uint8_t b[words::End - loaded::PositionUnit] = {};
  char path[words::MaxPath + 1] = {};
  ssize_t n = pread(memory, b, sizeof b, off_t(Linear(kSegment, loaded::PositionUnit)));
  auto get = [&](uint16_t offset, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(b[offset - loaded::PositionUnit + i]) << (8 * i);
    return v;
  };
  const size_t pathLength = std::min<size_t>(get(words::PathLength, 2), words::MaxPath);
  (void)!pread(memory, path, pathLength, off_t(Linear(kSegment, words::Path)));
  close(memory);
  uint64_t unit = get(loaded::PositionUnit, 2), rate = get(loaded::Rate, 4),
           frames = get(loaded::Frames, 8);
  if (n != ssize_t(sizeof b) || !unit || !rate) return "";
  char text[160];
  uint64_t seconds = frames / rate;
  std::snprintf(text, sizeof text,
                "Its recording: %llu:%02llu:%02llu at %llu Hz; a position is %llu/100 s.\n",
                (unsigned long long)(seconds / 3600), (unsigned long long)(seconds / 60 % 60),
                (unsigned long long)(seconds % 60), (unsigned long long)rate,
                (unsigned long long)unit);
  return text + (file.empty() ? "" : "Its recording's file: " + file + ".\n") +
         (window.empty() ? "" : "Its blocks cover " + window + " of it.\n") +
         (preparing.empty() ? "" : "It is still being read for " + preparing + "; until then it plays as it is.\n") +
         WordsText(b, path);
}

int Status(const std::string& dir) {
  Look look;
  if (!LookInto(dir, look)) return 1;
  const Resident& r = look.resident;
  if (r.kind == Resident::Kind::None || r.kind == Resident::Kind::Stranger) {
    std::printf("%s is not resident.\n", kPlayerName);
    if (r.kind == Resident::Kind::Stranger) std::fprintf(stderr, "%s.\n", StrangerText(dir, r).c_str());
    return 1;
  }
  std::printf("%s is resident in %s", kPlayerName, dir.c_str());
  if (r.pid > 0) std::printf(" (process %d)", int(r.pid));
  std::printf(r.kind == Resident::Kind::Silent ? ", but does not answer now.\n" : ".\n");
  const std::string lock = LockText(look.dirFd);
  const std::string loaded =
      LoadedText(look.dirFd, StatusLine(lock, "recording"), StatusLine(lock, "window"),
                 StatusLine(lock, "preparing").empty() ? "" : PreparedText(lock));
  std::fputs((StatusLinesText(lock) + loaded).c_str(), stdout);
  return 0;
}

int Unload(const std::string& dir) {
  Look look;
  if (!LookInto(dir, look)) return 1;
  const Resident& r = look.resident;
  switch (r.kind) {
    case Resident::Kind::None:
      if (look.dirFd >= 0) {
        RemoveLeftovers(dir, look.dirFd);  // a killed player's files
        look.dirFd = -1;
      }
      std::printf("%s is not resident.\n", kPlayerName);
      return 1;
    case Resident::Kind::Stranger:
      std::printf("%s is not resident.\n", kPlayerName);
      std::fprintf(stderr, "%s; it was not signalled.\n", StrangerText(dir, r).c_str());
      return 1;
    case Resident::Kind::Silent:
      // Stopped or hung: it is the player only if it runs this program.
      // A stopped one is woken to end.
      if (RunsThisProgram(r.pid)) break;
      std::fprintf(stderr, "mireldon: %s holds %s/%s but does not answer; it was not signalled.\n",
                   ProcessText(r.pid).c_str(), dir.c_str(), kLockFile);
      return 1;
    case Resident::Kind::Player: break;
  }
  int lock = OpenLock(look.dirFd);
  // Still the same holder: never a process that took its place meanwhile.
  if (r.pid < 0 || LockHolder(lock) != r.pid || kill(r.pid, SIGTERM) != 0 ||
      (r.kind == Resident::Kind::Silent && kill(r.pid, SIGCONT) != 0)) {
    std::fprintf(stderr, "mireldon: cannot reach the resident player: %s\n",
                 r.pid < 0 ? "its process is unknown" : "it has changed or gone meanwhile");
    if (lock >= 0) close(lock);
    return 1;
  }
  // The player lets go of its lock as the last thing it does.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (LockHolder(lock) && std::chrono::steady_clock::now() < deadline) poll(nullptr, 0, 10);
  bool ended = !LockHolder(lock);
  close(lock);
  if (!ended) {
    std::fprintf(stderr, "mireldon: the player (process %d) has not ended\n", int(r.pid));
    return 1;
  }
  std::printf("%s has been unloaded.\n", kPlayerName);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (int usage = ParseOptions(argc, argv, o)) return usage;
  if (o.action == Options::Action::Install) {
    if (int wrong = ApplyConfig(o)) return wrong;
    if (int usage = SettleOptions(o)) return usage;
  }
  std::string dir = RuntimeDirectory(std::getenv("XDG_RUNTIME_DIR"), getuid());
  switch (o.action) {
    case Options::Action::Help: std::printf("%s%s", kSynopsis, kHelp); return 0;
    case Options::Action::Version: std::printf("mireldon %s\n", MIRELDON_VERSION); return 0;
    case Options::Action::Status: return Status(dir);
    case Options::Action::Unload: return Unload(dir);
    case Options::Action::Install: break;
  }
  return o.foreground ? RunPlayer(o, dir, Starter{}) : Detach(o, dir);
}
