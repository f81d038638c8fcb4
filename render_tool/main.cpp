// orbeline-render: the sound of F9 for settings files, written to files,
// without the editor or the resident player.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "mireldon/recording.h"
#include "mireldon/align.h"
#include "mireldon/words.h"
#include "render_tool/render.h"

#ifndef ORBELINE_VERSION
#define ORBELINE_VERSION "unknown"
#endif

namespace {

using namespace render_tool;
namespace st = mireldon::status;

constexpr const char* kName = "orbeline-render";
constexpr int kFailed = 1, kUsage = 2;

const char kHelp[] =
    "Usage: orbeline-render [OPTIONS] SETTINGS.BUF...\n"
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
    "                         (all as the player's options of the same names)\n"
    "      --quiet            no progress bar\n"
    "      --help             this text\n"
    "      --version          the version\n"
    "\n"
    "Exit status: 0 when every file was written, 1 on an error, 2 on a wrong\n"
    "command line.\n";

std::atomic<bool> interrupted{false};
void OnSignal(int) { interrupted = true; }

int Usage(const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kName, message.c_str(), kName);
  return kUsage;
}

void Error(const std::string& what, const std::string& message) {
  std::fprintf(stderr, "%s: %s: %s\n", kName, what.c_str(), message.c_str());
}

bool ParseBlocks(const char* text, std::pair<int, int>& out) {
  int a = 0, b = 0, used = 0;
  if (std::sscanf(text, "%d-%d%n", &a, &b, &used) != 2 || text[used] != '\0') return false;
  if (a < 1 || b > 64 || a > b) return false;
  out = {a, b};
  return true;
}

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
  if (e || std::filesystem::exists(std::filesystem::symlink_status(path, e))) return path;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(platform::DirectoryPart(path), e), end; !e && it != end;
       it.increment(e))
    names.push_back(it->path().filename().string());
  return platform::CaseFoldedPath(path, names).value_or(path);
}

// The boundaries go between the transcript's words; where there is none,
// or it does not match, they stay in the pauses, saying why.
void SnapToWords(const std::string& recordingName, const std::string& textName, bool quiet,
                 mireldon::Recording& recording) {
  const std::string path = RecordingPath(recordingName);
  const size_t slash = path.rfind('/'), dot = path.rfind('.');
  const std::string text = RecordingPath(
      !textName.empty() ? textName : (dot != path.npos && dot > slash ? path.substr(0, dot) : path) + ".TXT");
  std::error_code e;
  if (!std::filesystem::is_regular_file(text, e)) {
    Error(text, "no transcript; the boundaries snap to pauses");
    return;
  }
  mireldon::CachedRun run;
  if (!quiet && isatty(2))
    run.callbacks.progress = [](int permille) {
      std::fprintf(stderr, "\raligning the transcript: %3d %%", permille / 10);
      if (permille == 1000) std::fputc('\n', stderr);
    };
  const auto words = mireldon::CachedAlignment(path, text, &recording, run);
  if (!words) {
    Error(text, run.error + "; the boundaries snap to pauses");
  } else if (words->Score() < mireldon::kMatchingScore) {
    Error(text, "the text does not match the recording (score " + std::to_string(words->Score()) +
                    " %); the boundaries snap to pauses");
  } else {
    recording.pauses = mireldon::WordSnap(recording, words->words);
  }
}

// NAME of NAME.BUF.
std::string BaseName(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  const size_t dot = name.rfind('.');
  return dot == 0 || dot == std::string::npos ? name : name.substr(0, dot);
}

bool IsDirectory(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// The progress bar on stderr: only on a terminal, only once a render has
// taken half a second.
class Progress {
 public:
  explicit Progress(bool shown) : shown_(shown) {}
  void Start() { begin_ = Clock::now(); drawn_ = false; }
  void Update(int done, int total) {
    if (!shown_) return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin_).count();
    if (elapsed < 0.5 || (drawn_ && Clock::now() - last_ < std::chrono::milliseconds(100) && done < total))
      return;
    constexpr int kWidth = 32;
    const int filled = total ? done * kWidth / total : kWidth;
    std::fprintf(stderr, "\r[%s%s] %2d/%d blocks %6.1f s", std::string(size_t(filled), '#').c_str(),
                 std::string(size_t(kWidth - filled), '.').c_str(), done, total, elapsed);
    std::fflush(stderr);
    drawn_ = true;
    last_ = Clock::now();
  }
  void End() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool shown_;
  bool drawn_ = false;
  Clock::time_point begin_, last_;
};

}  // namespace

int main(int argc, char** argv) {
  enum { kQuiet = 256, kHelpOption, kVersion, kKeepPitch, kSnap, kSlowPauses, kWords, kText };
  const option options[] = {
      {"recording", required_argument, nullptr, 'r'}, {"output", required_argument, nullptr, 'o'},
      {"blocks", required_argument, nullptr, 'b'},    {"force", no_argument, nullptr, 'f'},
      {"quiet", no_argument, nullptr, kQuiet},        {"help", no_argument, nullptr, kHelpOption},
      {"version", no_argument, nullptr, kVersion},    {"keep-pitch", no_argument, nullptr, kKeepPitch},
      {"snap-to-pauses", no_argument, nullptr, kSnap},
      {"slow-pauses", no_argument, nullptr, kSlowPauses},
      {"snap-to-words", no_argument, nullptr, kWords},    {"text", required_argument, nullptr, kText},
      {nullptr, 0, nullptr, 0},
  };
  std::string recordingName = "SPEECH.SPK", output, textName;
  std::optional<std::pair<int, int>> blocks;
  bool force = false, quiet = false;
  mireldon::SoundOptions sound;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":r:o:b:f", options, nullptr)) != -1;) {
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
      case 'f': force = true; break;
      case kQuiet: quiet = true; break;
      case kKeepPitch: sound.keepPitch = true; break;
      case kSnap: sound.snapToPauses = true; break;
      case kSlowPauses: sound.slowPauses = true; break;
      case kWords: sound.snapToWords = true; break;
      case kText: textName = optarg; break;
      case kHelpOption: std::fputs(kHelp, stdout); return 0;
      case kVersion: std::printf("%s %s\n", kName, ORBELINE_VERSION); return 0;
      case ':': return Usage(std::string("option '") + argv[optind - 1] + "' needs a value");
      default: return Usage(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  std::vector<std::string> settingsFiles(argv + optind, argv + argc);
  if (settingsFiles.empty()) return Usage("no settings file given");

  // Where each file's sound goes.
  std::string directory, extension = ".wav";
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
    directory = output;
  } else if (settingsFiles.size() > 1) {
    return Usage("with several settings files, -o names a directory");
  } else {
    format = FormatOfName(output);
    if (!format) return Usage("'" + output + "': the extension names no format (.wav, .flac, .ogg, .mp3)");
  }
  if (!format) format = Format::Wav;
  if (!directory.empty()) extension = ExtensionOf(*format);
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
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaction(sig, &action, nullptr);
  }
  // A file size limit shows as a failed write, like a full disk.
  signal(SIGXFSZ, SIG_IGN);

  mireldon::Recording recording;
  const uint8_t loaded = mireldon::DecodeRecording(RecordingPath(recordingName), recording);
  if (loaded != st::Done) {
    Error(recordingName, RecordingMessage(loaded));
    return kFailed;
  }
  if (sound.snapToPauses || sound.snapToWords) recording.pauses = mireldon::FindPauses(recording);
  if (sound.snapToWords) SnapToWords(recordingName, textName, quiet, recording);
  // The pauses to lengthen come from the whole envelope: a file read as it
  // plays is measured first.
  if (sound.slowPauses && recording.envelope) recording.envelope->Wait();
  if (!CanWrite(*format, recording.rate)) {
    Error(outputs.front(), std::string("this libsndfile does not write ") + FormatName(*format));
    return kFailed;
  }
  if (!output.empty() && !directory.empty() && !IsDirectory(directory) &&
      mkdir(directory.c_str(), 0777) != 0) {
    Error(directory, std::strerror(errno));
    return kFailed;
  }

  Progress progress(!quiet && isatty(2));
  int status = 0;
  for (size_t i = 0; i < settingsFiles.size() && !interrupted; ++i) {
    const SettingsOrMessage read = ReadSettingsAsTheEditorDoes(settingsFiles[i]);
    if (!read.settings) {
      Error(settingsFiles[i], read.message);
      status = kFailed;
      continue;
    }
    struct stat there;
    if (!force && lstat(outputs[i].c_str(), &there) == 0) {
      Error(outputs[i], "exists (--force replaces it)");
      status = kFailed;
      continue;
    }
    RenderRequest request{outputs[i], *format, force, blocks, &interrupted,
                          [&](int done, int total) { progress.Update(done, total); }, sound};
    progress.Start();
    const auto failed = Render(recording, *read.settings, request);
    progress.End();
    if (failed) {
      Error(outputs[i], *failed);
      status = kFailed;
    }
  }
  if (interrupted && status == 0) std::fprintf(stderr, "%s: interrupted\n", kName);
  return interrupted ? kFailed : status;
}
