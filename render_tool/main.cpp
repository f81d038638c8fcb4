// orbeline-render: the sound of F9 for settings files, written to files,
// without the editor or the resident player.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "contract/dos_names.h"
#include "contract/protocol.h"
#include "mireldon/prepare.h"
#include "mireldon/recording.h"
#include "mireldon/align.h"
#include "mireldon/words.h"
#include "os/command_line.h"
#include "os/config_file.h"
#include "render_tool/render.h"

#ifndef ORBELINE_VERSION
// Fallback for a build that defines no version of its own; -V prints this string.
#define ORBELINE_VERSION "unknown"
#endif

namespace {

using namespace render_tool;
namespace st = mireldon::status;

constexpr const char* kName = "orbeline-render";
// These match the exit statuses that the help text promises: 1 for an error while working, 2 for a
// wrong command line.
constexpr int kFailed = 1, kUsage = 2;

// Printed both in front of the help text and by Usage() after an error, so it has to end in a
// newline: Usage() puts its "Try ..." line straight after it.
constexpr const char* kSynopsis =
    "Usage: orbeline-render [-r RECORDING] [-o FILE|DIR] [-b A-B] [-f] [--keep-pitch]\n"
    "                       [--snap-to-pauses] [--snap-to-words] [--text FILE]\n"
    "                       [--cues FORMAT] [--split DIR] [--quiet]\n"
    "                       SETTINGS.BUF...\n"
    "       orbeline-render -h | --help | -V | --version\n";

// Starts with a blank line because -h prints it directly after kSynopsis. A new option needs its
// entry here as well as in the options table, the switch in main and, with a short letter, the
// getopt string.
constexpr const char* kHelp =
    "\n"
    "Writes what F9 in the editor plays for each settings file: the recording\n"
    "with the file's pauses, speeds, repeats and echoes.\n"
    "\n"
    "  -r, --recording FILE   the recording (default: SPEECH.SPK in the current directory)\n"
    "  -o, --output FILE|DIR  where the sound goes; the format follows the extension:\n"
    "                         .wav (16-bit PCM), .flac, .ogg (Vorbis), .mp3 where the\n"
    "                         installed libsndfile writes it. A directory gets NAME.wav\n"
    "                         for each settings file NAME.BUF; 'DIR/*.flac' gets\n"
    "                         NAME.flac; such a directory is made when missing.\n"
    "                         Default: the current directory\n"
    "  -b, --blocks A-B       the stretch to render, blocks 1 to 64 (default: the\n"
    "                         cursors saved in the file)\n"
    "  -w, --window FROM-TO   the 64 blocks cover only that part of the recording\n"
    "                         (times as h:mm:ss, m:ss or seconds), as orbeline's\n"
    "                         option of the same name\n"
    "  -f, --force            replace an existing output file\n"
    "      --keep-pitch       slower and faster speeds keep the recording's pitch\n"
    "      --snap-to-pauses   move block boundaries into the nearest pause of the speech\n"
    "      --snap-to-words    move block boundaries into the nearest gap between the\n"
    "                         words of the transcript, else into the nearest pause\n"
    "      --text FILE        the transcript (default: NAME.TXT beside the recording);\n"
    "                         English only, aligned once and then kept in\n"
    "                         $XDG_CACHE_HOME/orbeline\n"
    "      --slow-pauses      below natural speed, lengthen the pauses (up to three\n"
    "                         times) before the words are slowed\n"
    "      --loudness LUFS    bring each block's speech to LUFS (-50 to -5, e.g. -20)\n"
    "      --denoise          take the steady noise (hiss, hum) out of the speech\n"
    "                         (all as the player's options of the same names)\n"
    "      --no-keep-pitch, --no-snap-to-pauses, --no-snap-to-words, --no-slow-pauses\n"
    "                         switch off what the settings file switches on\n"
    "      --cues FORMAT      beside each sound file NAME.wav, NAME.srt (or .vtt,\n"
    "                         .TextGrid, .tsv): srt, vtt, textgrid or tsv, several\n"
    "                         as srt,tsv or by giving --cues again. One cue for each\n"
    "                         pass (\"Block 7, pass 2 of 3\") and each pause, timed by\n"
    "                         the rendered frames; SRT, VTT and TSV times are rounded\n"
    "                         to the nearest millisecond. With a transcript (as for\n"
    "                         --snap-to-words) each pass's cue holds its words\n"
    "      --split DIR        one sound file per played group in DIR instead of -o:\n"
    "                         B07.wav, B07-09.wav for a group of blocks 7 to 9, its\n"
    "                         passes and its pause ('DIR/*.flac': .flac files);\n"
    "                         with --cues, DIR/NAME.srt for the whole set. Several\n"
    "                         settings files go into DIR/NAME/ each\n"
    "      --quiet            no progress bar\n"
    "  -h, --help             this text\n"
    "  -V, --version          the version\n"
    "\n"
    "A file is written whole or not at all: it takes its name once all of it is\n"
    "on the disk, and a write that fails (a full disk) leaves nothing behind.\n"
    "What a killed run left in an output directory goes at the next run there.\n"
    "\n"
    "The three sound options are also read from the player's lines of the settings\n"
    "file $XDG_CONFIG_HOME/orbeline/config (~/.config/orbeline/config), such as\n"
    "\"keep-pitch = yes\"; the command line wins over the file.\n"
    "\n"
    "Exit status: 0 when every file was written, 1 on an error, 2 on a wrong\n"
    "command line.\n";

// Set by the signal handler, read by the loop over the settings files and handed to Render by
// address, so that one flag ends both. It is never cleared again.
std::atomic<bool> interrupted{false};
// Does nothing but store the flag, as very little else is allowed inside a signal handler;
// messages and the exit status are left to main.
void OnSignal(int) { interrupted = true; }

// Hands back kUsage so that a caller in main can print the complaint and leave in one statement,
// "return Usage(...)".
int Usage(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n%sTry '%s --help'.\n", kName, message.c_str(), kSynopsis, kName);
  return kUsage;
}

// The option of getopt's last complaint as the user gave it: "-z" of "-fz",
// "--loud" of "--loud=3".
std::string GivenOption(char** argv) {
  // getopt has already stepped past the argument it complains about, so that one is at optind - 1.
  const std::string arg = argv[optind - 1];
  // For "--loud=3", find gives 6 and the result is "--loud"; without a '=' find gives npos and
  // substr keeps the whole argument.
  if (arg.rfind("--", 0) == 0) return arg.substr(0, arg.find('='));
  return std::string("-") + char(optopt);
}

// Only prints. The caller still has to set or return kFailed, which lets the loop over the
// settings files go on after a failure.
void Error(const std::string& what, const std::string& message) {
  std::fprintf(stderr, "%s: %s: %s\n", kName, what.c_str(), message.c_str());
}

// Accepts "A-B" with 1 <= A <= B <= kBlocks and leaves `out` untouched on anything else. A single
// block has to be written as a range: "5-5" passes, "5" does not.
bool ParseBlocks(const char* text, std::pair<int, int>& out) {
  int a = 0, b = 0, used = 0;
  // %n stores how many characters were read and is not counted in sscanf's result, hence the 2.
  // For "3-7x" `used` is 3 and text[3] is 'x', so the trailing character is refused. `used` is
  // looked at only when both numbers were read, since otherwise %n was not reached.
  if (std::sscanf(text, "%d-%d%n", &a, &b, &used) != 2 || text[used] != '\0') return false;
  if (a < 1 || b > mireldon::kBlocks || a > b) return false;
  out = {a, b};
  return true;
}

// Turns a load status into the end of a sentence that begins with the recording's name, as Error()
// prints it. A status without a text of its own still shows its number.
std::string RecordingMessage(uint8_t status) {
  switch (status) {
    case st::NotFound: return "no such file";
    case st::NotReadable: return "cannot be read";
    case st::NotARecording: return "is not a recording: no sound in it";
    case st::TooLong: return "is too long for the player";
    case st::OutOfMemory: return "not enough memory to load it";
    case st::BadName: return "is not a usable file name";
    default: return "cannot be loaded (status " + std::to_string(status) + ")";
  }
}

// The recording's name as the player takes it: relative to the current
// directory, and when it does not exist, the one entry that differs from it
// only in letter case.
std::string RecordingPath(const std::string& name) {
  std::error_code e;
  const std::string path = std::filesystem::absolute(name, e).string();
  // symlink_status does not follow a link, so a link whose target is gone counts as existing and
  // its name is kept instead of being exchanged for a similar one.
  if (e || std::filesystem::exists(std::filesystem::symlink_status(path, e))) return path;
  std::vector<std::string> names;
  // The error_code forms throw nothing: a directory that cannot be opened or read to its end just
  // leaves fewer names to compare.
  for (std::filesystem::directory_iterator it(platform::DirectoryPart(path), e), end; !e && it != end;
       it.increment(e))
    names.push_back(it->path().filename().string());
  // Without a match the path comes back as it was given, so the failure shows up where the file is
  // opened, under the name the user typed.
  return platform::CaseFoldedPath(path, names).value_or(path);
}

// The transcript's words (NAME.TXT beside the recording, or --text's),
// aligned or read from the cache. Empty when there is none or it does not
// match: said, with `without` (what then happens), unless no text was named
// and none lies beside the recording and `sayMissing` is false.
std::optional<mireldon::Alignment> Transcript(const std::string& recordingName, const std::string& textName,
                                              bool quiet, const mireldon::Recording& recording,
                                              const std::string& without, bool sayMissing) {
  // The same name lookup is used for the recording and for the transcript, so a transcript is also
  // found when its name differs only in letter case.
  const std::string path = RecordingPath(recordingName);
  const std::string text = RecordingPath(!textName.empty() ? textName : mireldon::TranscriptBeside(path));
  std::error_code e;
  // Anything but a regular file, a directory of that name for instance, counts as no transcript.
  if (!std::filesystem::is_regular_file(text, e)) {
    if (sayMissing || !textName.empty()) Error(text, "no transcript; " + without);
    return std::nullopt;
  }
  mireldon::CachedRun run;
  if (!quiet && isatty(2))
    run.callbacks.progress = [](int permille) {
      // The carriage return redraws the same line. The value comes in thousandths, so 437 shows as
      // 43 %, and the newline at 1000 leaves the finished line standing.
      std::fprintf(stderr, "\raligning the transcript: %3d %%", permille / 10);
      if (permille == 1000) std::fputc('\n', stderr);
    };
  auto words = mireldon::CachedAlignment(path, text, &recording, run);
  if (!words) {
    Error(text, run.error + "; " + without);
  } else if (words->Score() < mireldon::kMatchingScore) {
    Error(text, "the text does not match the recording (score " + std::to_string(words->Score()) +
                    " %); " + without);
    // Dropping the words makes a poor match look to the caller just like a missing transcript, so
    // main has one fallback for both.
    words.reset();
  }
  return words;
}

// The placed words in the recording's frames, for the cues.
std::vector<TimedWord> InFrames(const mireldon::Alignment& a, int rate) {
  // Words the alignment could not place have no usable times and are left out. The factors are
  // widened to 64 bits first: at 44100 frames a second a 32-bit product would overflow after about
  // 97 seconds. The division rounds down, so 1500 ms at 11025 becomes frame 16537.
  std::vector<TimedWord> out;
  for (const mireldon::PlacedWord& w : a.words)
    if (w.Placed())
      out.push_back({w.written, uint64_t(w.startMs) * uint64_t(rate) / 1000,
                     uint64_t(w.endMs) * uint64_t(rate) / 1000});
  return out;
}

// NAME of NAME.BUF.
std::string BaseName(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  const size_t dot = name.rfind('.');
  return dot == 0 || dot == std::string::npos ? name : name.substr(0, dot);
}

// "srt,tsv": each format once.
bool AddCueFormats(const std::string& list, std::vector<CueFormat>& out) {
  // For "srt,tsv" the first comma is at 3, so "srt" is taken and `at` becomes 4; no further comma
  // gives the list's size 7, "tsv" is taken, `at` becomes 8 and the loop ends. Formats before a
  // bad one stay in `out`, which does no harm as the caller then quits.
  size_t at = 0;
  do {
    const size_t comma = std::min(list.find(',', at), list.size());
    const auto f = CueFormatOfName(list.substr(at, comma - at));
    if (!f) return false;
    if (std::find(out.begin(), out.end(), *f) == out.end()) out.push_back(*f);
    at = comma + 1;
  } while (at <= list.size());
  return true;
}

bool IsDirectory(const std::string& path) {
  struct stat s;
  // stat follows links, so a link to a directory is accepted as an output directory.
  return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// The progress bar on stderr: only on a terminal, only once a render has
// taken half a second. The play loop reports every kProgressMs.
class Progress {
 public:
  explicit Progress(bool shown) : shown_(shown) {}
  // Called before each render: the half second counts anew for every settings file.
  void Start() { begin_ = Clock::now(); drawn_ = false; }
  void Update(int done, int total) {
    if (!shown_) return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin_).count();
    if (elapsed < 0.5) return;
    constexpr int kWidth = 32;
    // Integer division keeps the bar within its width: 16 of 64 blocks fill 8 of 32 places. A
    // total of zero shows a full bar instead of dividing by zero.
    const int filled = total ? done * kWidth / total : kWidth;
    std::fprintf(stderr, "\r[%s%s] %2d/%d blocks %6.1f s", std::string(size_t(filled), '#').c_str(),
                 std::string(size_t(kWidth - filled), '.').c_str(), done, total, elapsed);
    std::fflush(stderr);
    drawn_ = true;
  }
  void End() {
    // Goes back to the start of the line and erases it, so that an error message printed next does
    // not run into the bar. Nothing is sent when no bar was drawn, which keeps escape codes out of
    // redirected output.
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool shown_;
  bool drawn_ = false;
  Clock::time_point begin_;
};

}  // namespace

int main(int argc, char** argv) {
  // Numbered from 256 up so that options without a short letter cannot collide with the character
  // codes that getopt_long returns for the others.
  enum { kQuiet = 256, kKeepPitch, kSnap, kSlowPauses, kNoKeepPitch, kNoSnap, kNoSlowPauses, kLoudness,
         kNoLoudness, kDenoise, kNoDenoise, kCues, kSplit,
         kWords, kNoWords, kText };
  const option options[] = {
      {"recording", required_argument, nullptr, 'r'}, {"output", required_argument, nullptr, 'o'},
      {"blocks", required_argument, nullptr, 'b'},    {"force", no_argument, nullptr, 'f'},
      {"window", required_argument, nullptr, 'w'},
      {"quiet", no_argument, nullptr, kQuiet},        {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},         {"keep-pitch", no_argument, nullptr, kKeepPitch},
      {"snap-to-pauses", no_argument, nullptr, kSnap},
      {"slow-pauses", no_argument, nullptr, kSlowPauses},
      {"no-keep-pitch", no_argument, nullptr, kNoKeepPitch},
      {"no-snap-to-pauses", no_argument, nullptr, kNoSnap},
      {"no-slow-pauses", no_argument, nullptr, kNoSlowPauses},
      {"loudness", required_argument, nullptr, kLoudness}, {"no-loudness", no_argument, nullptr, kNoLoudness},
      {"denoise", no_argument, nullptr, kDenoise}, {"no-denoise", no_argument, nullptr, kNoDenoise},
      {"cues", required_argument, nullptr, kCues}, {"split", required_argument, nullptr, kSplit},
      {"snap-to-words", no_argument, nullptr, kWords}, {"no-snap-to-words", no_argument, nullptr, kNoWords},
      {"text", required_argument, nullptr, kText},
      {nullptr, 0, nullptr, 0},
  };
  // An empty `output` means that no -o was given; the choice of directory and the check against
  // --split below both rely on that.
  std::string recordingName = "SPEECH.SPK", output, textName;
  std::optional<std::pair<int, int>> blocks;
  std::string windowText;
  std::optional<os::TimeWindow> window;
  bool force = false, quiet = false;
  std::vector<CueFormat> cues;
  std::string split;
  // The settings file first: the command line goes over it.
  mireldon::SoundOptions sound;
  const os::Config config = os::ReadConfig(os::ConfigProgram::Render);
  // Entries are taken in order, so a key given twice ends with its last value. Keys not named here
  // are passed over without a message.
  for (const os::ConfigEntry& e : config.entries) {
    if (e.key == "keep-pitch") sound.keepPitch = e.Yes();
    if (e.key == "snap-to-pauses") sound.snapToPauses = e.Yes();
    if (e.key == "snap-to-words") sound.snapToWords = e.Yes();
    if (e.key == "slow-pauses") sound.slowPauses = e.Yes();
    if (e.key == "denoise") sound.denoise = e.Yes();
    if (e.key == "loudness") {
      sound.loudness = mireldon::ParseLoudness(e.value);
      if (!sound.loudness) {
        std::fprintf(stderr, "%s:%d: %s\n", config.path.c_str(), e.line, mireldon::LoudnessError(e.value).c_str());
        return 2;
      }
    }
  }
  // Silences getopt's own messages, as Usage() words them instead.
  opterr = 0;
  // The leading ':' in the option string makes getopt_long return ':' for a missing value, which
  // would otherwise come back as '?' like an unknown option.
  for (int c; (c = getopt_long(argc, argv, ":r:o:b:w:fhV", options, nullptr)) != -1;) {
    switch (c) {
      case 'r': recordingName = optarg; break;
      case 'o': output = optarg; break;
      case 'b': {
        std::pair<int, int> range;
        if (!ParseBlocks(optarg, range))
          return Usage(std::string("bad block range '") + optarg + "' (A-B, 1 <= A <= B <= 64)");
        blocks = range;
        break;
      }
      case 'w': {
        std::string what;
        windowText = optarg;
        // Only the text is checked here; the window is applied once the recording is loaded, which
        // is also when a window that starts too late is noticed.
        window = os::ParseWindow(windowText, what);
        if (!window) {
          std::fprintf(stderr, "%s: --window %s: %s\n", kName, optarg, what.c_str());
          return kUsage;
        }
        break;
      }
      case 'f': force = true; break;
      case kQuiet: quiet = true; break;
      case kKeepPitch:
      // Each on/off pair shares one assignment, so the last one given wins, over the other and
      // over the config file.
      case kNoKeepPitch: sound.keepPitch = c == kKeepPitch; break;
      case kSnap:
      case kNoSnap: sound.snapToPauses = c == kSnap; break;
      case kSlowPauses:
      case kNoSlowPauses: sound.slowPauses = c == kSlowPauses; break;
      case kLoudness:
        if (!(sound.loudness = mireldon::ParseLoudness(optarg)))
          return Usage(mireldon::LoudnessError(optarg));
        break;
      case kNoLoudness: sound.loudness.reset(); break;
      case kWords:
      case kNoWords: sound.snapToWords = c == kWords; break;
      case kText: textName = optarg; break;
      case kDenoise:
      case kNoDenoise: sound.denoise = c == kDenoise; break;
      case kCues:
        if (!AddCueFormats(optarg, cues)) return Usage(std::string("bad cue format '") + optarg + "' (srt, vtt, textgrid, tsv)");
        break;
      case kSplit: split = optarg; break;
      case 'h':
        std::printf("%s%s", kSynopsis, kHelp);
        return 0;
      case 'V': std::printf("%s %s\n", kName, ORBELINE_VERSION); return 0;
      case ':': return Usage("option '" + GivenOption(argv) + "' needs a value");
      default: {
        // A long option that is known comes back here only with a value it does not take.
        const std::string given = GivenOption(argv);
        // getopt_long sets optopt to the option's value for a known option such as "--quiet=3",
        // and to 0 for a long name it does not know.
        const bool known = given.rfind("--", 0) == 0 && optopt != 0;
        return Usage(known ? "option '" + given + "' takes no value" : "unknown option '" + given + "'");
      }
    }
  }
  // Looked at only after the loop, by which time -h and -V have already answered and returned.
  if (!config.error.empty()) return os::WrongConfig(config);
  // GNU getopt_long by default moves the operands behind the options, so settings files may stand
  // before, between or after them.
  std::vector<std::string> settingsFiles(argv + optind, argv + argc);
  if (settingsFiles.empty()) return Usage("no settings file given");

  // Where each file's sound goes.
  std::string directory, extension = ".wav";
  // Stays empty until an extension decides it; .wav is filled in once both -o and --split have
  // been looked at. An empty `directory` in turn means that -o names the one output file itself.
  std::optional<Format> format;
  const bool pattern = !output.empty() && BaseName(output) == "*";
  if (output.empty()) {
    directory = ".";
  } else if (pattern) {
    directory = platform::DirectoryPart(output);
    format = FormatOfName(output);
    if (!format) return Usage("'" + output + "': the extension names no format (.wav, .flac, .ogg, .mp3)");
  } else if (IsDirectory(output) || output.back() == '/' ||
             (settingsFiles.size() > 1 && !FormatOfName(output))) {
    // Taken as a directory when it is one, when it ends in '/', or when there are several settings
    // files and the name has no known sound extension. So "-o out" with two files makes a
    // directory, while "-o out.wav" with two files is refused below.
    directory = output;
  } else if (settingsFiles.size() > 1) {
    return Usage("with several settings files, -o names a directory");
  } else {
    format = FormatOfName(output);
    if (!format) return Usage("'" + output + "': the extension names no format (.wav, .flac, .ogg, .mp3)");
  }
  const bool splitPattern = !split.empty() && BaseName(split) == "*";
  if (splitPattern) {
    format = FormatOfName(split);
    if (!format) return Usage("'" + split + "': the extension names no format (.wav, .flac, .ogg, .mp3)");
    split = platform::DirectoryPart(split);
  }
  // Checked after both were parsed, and before anything is created on disk.
  if (!split.empty() && !output.empty()) return Usage("--split writes no -o file");
  if (!format) format = Format::Wav;
  if (!directory.empty()) extension = ExtensionOf(*format);
  // Runs parallel to settingsFiles, index for index. With --split these names are not written, but
  // the check for duplicates still counts: a/TAPE.BUF and b/TAPE.BUF would share the directory
  // DIR/TAPE just as they would share TAPE.wav.
  std::vector<std::string> outputs;
  std::set<std::string> seen;
  for (const auto& s : settingsFiles) {
    const std::string in = directory.empty() || directory.back() == '/' ? directory : directory + "/";
    const std::string to = directory.empty() ? output : in + BaseName(s) + extension;
    if (!seen.insert(to).second) return Usage("two settings files would both write " + to);
    outputs.push_back(to);
  }

  // An end asked for removes the unfinished file; a signal ignored by whoever
  // started us (nohup, a background job) stays ignored.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old{}, action{};
    action.sa_handler = OnSignal;
    // The old handler is read first and ours is set only if the signal was not ignored. The zeroed
    // `action` has no SA_RESTART, so a blocking system call may return early when the signal
    // comes.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaction(sig, &action, nullptr);
  }
  // A file size limit shows as a failed write, like a full disk.
  signal(SIGXFSZ, SIG_IGN);

  mireldon::Recording recording;
  // From here on the command line is known to be well formed; a wrong one has returned before the
  // recording was opened.
  const uint8_t loaded = OpenRecording(RecordingPath(recordingName), true, recording);
  if (loaded != st::Done) {
    Error(recordingName, RecordingMessage(loaded));
    return kFailed;
  }
  // Set before the steps below that work by blocks, because it decides which part of the recording
  // the 64 blocks cover.
  if (window && mireldon::SetWindow(recording, window->from, window->to) != st::Done) {
    std::fprintf(stderr, "%s: --window %s: the recording ends before the window starts\n", kName,
                 windowText.c_str());
    return kUsage;
  }
  mireldon::PrepareSound(recording, sound);
  // Snapping to words also asks for pauses here, so the boundaries already have their fallback if
  // no usable transcript turns up.
  mireldon::FollowBlocks(recording, sound.snapToPauses || sound.snapToWords, true);
  std::optional<mireldon::Alignment> transcript;
  // Cues alone are enough to look for a transcript, but then its absence passes in silence unless
  // --text named one, since cues work without words. Snapping to words was asked for, so there its
  // absence is reported.
  if (sound.snapToWords || !cues.empty())
    transcript = Transcript(recordingName, textName, quiet, recording,
                            sound.snapToWords ? "the boundaries snap to pauses" : "the cues have no words",
                            sound.snapToWords);
  if (sound.snapToWords && transcript) {
    // Replaces the pauses found from the sound by the gaps between words, as the places boundaries
    // move to.
    recording.pauses = mireldon::WordSnap(recording, transcript->words);
    mireldon::FollowBlocks(recording, false, true);  // the gains follow the boundaries that moved
  }
  const std::vector<TimedWord> cueWords = transcript ? InFrames(*transcript, recording.rate) : std::vector<TimedWord>{};
  // The pauses to lengthen come from the whole envelope: a file read as it
  // plays is measured first.
  if (sound.slowPauses && recording.envelope) recording.envelope->Wait();
  // Format and rate are the same for every output, so one check before the loop is enough and
  // spares a long render that could not be written.
  if (!CanWrite(*format, recording.rate)) {
    Error(outputs.front(), std::string("this libsndfile does not write ") + FormatName(*format));
    return kFailed;
  }
  const std::string made = split.empty() ? directory : split;
  // Makes one level only: the parent has to exist. The default "." is left out, as neither -o nor
  // --split was given.
  if ((!output.empty() || !split.empty()) && !made.empty() && !IsDirectory(made) && mkdir(made.c_str(), 0777) != 0) {
    Error(made, std::strerror(errno));
    return kFailed;
  }

  Progress progress(!quiet && isatty(2));
  // Keeps the worst result of the whole run: a settings file that fails is reported and skipped,
  // and the others are still rendered.
  int status = 0;
  for (size_t i = 0; i < settingsFiles.size() && !interrupted; ++i) {
    const SettingsOrMessage read = ReadSettingsAsTheEditorDoes(settingsFiles[i]);
    if (!read.settings) {
      Error(settingsFiles[i], read.message);
      status = kFailed;
      continue;
    }
    // With several settings files, each one's split play in a directory of its own.
    const std::string splitTo = split.empty() || settingsFiles.size() == 1 ? split : split + "/" + BaseName(settingsFiles[i]);
    if (!splitTo.empty() && !IsDirectory(splitTo) && mkdir(splitTo.c_str(), 0777) != 0) {
      Error(splitTo, std::strerror(errno));
      status = kFailed;
      continue;
    }
    struct stat there;
    // lstat makes a dangling link count as an existing file. Looking here avoids rendering for
    // nothing; `force` still goes along in the request for the moment of writing.
    if (split.empty() && !force && lstat(outputs[i].c_str(), &there) == 0) {
      Error(outputs[i], "exists (--force replaces it)");
      status = kFailed;
      continue;
    }
    // The values are matched to RenderRequest by position, so a change to the order of its fields
    // has to be followed here. The progress callback holds a reference to the bar, which outlives
    // the call.
    RenderRequest request{outputs[i], *format, force, blocks, &interrupted,
                          [&](int done, int total) { progress.Update(done, total); }, sound,
                          true, true, splitTo, cues,
                          // NAME.srt beside NAME.wav, or the set's in its directory
                          split.empty() ? (std::filesystem::path(outputs[i]).replace_extension()).string()
                                        : splitTo + "/" + BaseName(settingsFiles[i]),
                          cueWords};
    progress.Start();
    // Returns the error's text, or nothing on success. The bar is removed right after it, before
    // any message is printed.
    const auto failed = Render(recording, *read.settings, request);
    progress.End();
    if (failed) {
      // A message about a cue file or a split play's file names it first.
      const bool named = failed->rfind(request.cueBase + ".", 0) == 0 ||
                         (!splitTo.empty() && failed->rfind(splitTo + "/", 0) == 0);
      // With the cue base out/TAPE, a message that starts "out/TAPE.srt" already names its file
      // and is printed as it is; any other gets the output's name, or the split directory's, in
      // front.
      if (named) std::fprintf(stderr, "%s: %s\n", kName, failed->c_str());
      else Error(split.empty() ? outputs[i] : splitTo, *failed);
      status = kFailed;
    }
  }
  // Said only when no failure has been reported, so that an interrupted render which already
  // printed its message is not followed by a second line.
  if (interrupted && status == 0) std::fprintf(stderr, "%s: interrupted\n", kName);
  // An interrupted run counts as failed even if each file it reached was written, because later
  // ones may have been left out.
  return interrupted ? kFailed : status;
}
