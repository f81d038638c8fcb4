#include "mireldon/align.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pocketsphinx.h>
#include <soxr.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "contract/protocol.h"
#include "mireldon/recording.h"
#include "mireldon/snap.h"

namespace mireldon {

namespace {

constexpr const char* kModel = "/usr/share/pocketsphinx/model/en-us/en-us";
constexpr const char* kDictionary = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";
// A piece ends in the quietest 10 ms of its last third.
constexpr int kCutSearchSeconds = 10;
// Skipping a word of the text costs this much, so that the decoder does it
// only where the speech holds no trace of the word: at 1e-20 it still
// skipped clearly spoken words.
// Words of the last piece that the next may place again.
constexpr size_t kWordsBack = 8;
constexpr double kSkipProbability = 1e-50;

struct Decoder {
  ps_decoder_t* ps = nullptr;
  ~Decoder() {
    if (ps) ps_free(ps);
  }
};

// Samples [from, from + n) of the recording at the model's rate.
std::vector<int16_t> PieceAt16k(const Recording& r, uint64_t from, size_t n) {
  std::vector<int16_t> scratch;
  const int16_t* in = r.Get(from, n, scratch);
  if (r.rate == kModelRate) return std::vector<int16_t>(in, in + n);
  std::vector<int16_t> out(size_t(uint64_t(n) * kModelRate / uint64_t(r.rate)) + 64);
  size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
  if (soxr_oneshot(r.rate, kModelRate, 1, in, n, nullptr, out.data(), out.size(), &done, &io,
                   &quality, nullptr))
    return {};
  out.resize(done);
  return out;
}

// Where the piece that starts at `from` ends: the recording's end when near,
// else the quietest frame of its last kCutSearchSeconds.
uint64_t PieceEnd(const Recording& r, uint64_t from) {
  const uint64_t most = uint64_t(kPieceSeconds) * uint64_t(r.rate);
  if (r.Frames() - from <= most) return r.Frames();
  const uint64_t searchFrom = from + most - uint64_t(kCutSearchSeconds) * uint64_t(r.rate);
  const size_t n = size_t(from + most - searchFrom);
  std::vector<int16_t> scratch;
  const Envelope levels = ComputeEnvelope(r.Get(searchFrom, n, scratch), n, r.rate);
  const auto quietest = std::min_element(levels.begin(), levels.end()) - levels.begin();
  return searchFrom + EnvelopeFrameStart(size_t(quietest), r.rate) + uint64_t(r.rate) / 200;
}

std::string Base(const char* word) {
  std::string w = word;
  const size_t paren = w.find('(');  // an alternative pronunciation: "read(2)"
  return paren == std::string::npos ? w : w.substr(0, paren);
}

// Decodes one piece with a grammar of `window` (dictionary forms, in order):
// each word may be skipped at a cost, the piece may end after any of them,
// and silence and noise may come between. Gives, for each word placed, its
// index in the window and its frames (100 per second).
struct Placed {
  size_t index;
  int first, last;
};
std::vector<Placed> DecodePiece(ps_decoder_t* ps, const std::vector<int16_t>& audio,
                                const std::vector<const std::string*>& window, int entries) {
  logmath_t* lmath = ps_get_logmath(ps);
  const int n = int(window.size());
  fsg_model_t* fsg = fsg_model_init("piece", lmath, 1.0f, n + 2);
  fsg->start_state = 0;
  fsg->final_state = n + 1;
  const int32 skip = logmath_log(lmath, kSkipProbability);
  for (int i = 0; i < n; ++i) {
    const int wid = fsg_model_word_add(fsg, window[size_t(i)]->c_str());
    fsg_model_trans_add(fsg, i, i + 1, 0, wid);
    fsg_model_null_trans_add(fsg, i, i + 1, skip);
    fsg_model_null_trans_add(fsg, i + 1, n + 1, 0);
  }
  fsg_model_null_trans_add(fsg, 0, n + 1, skip);
  // The piece may begin at any of the first words: those the last piece
  // placed again, so that one that ran ahead of the speech is undone here.
  for (int k = 1; k < entries && k < n; ++k) fsg_model_null_trans_add(fsg, 0, k, 0);
  fsg_model_add_silence(fsg, "<sil>", -1, 0.1f);
  glist_t nulls = fsg_model_null_trans_closure(fsg, nullptr);
  glist_free(nulls);
  std::vector<Placed> placed;
  const bool set = ps_set_fsg(ps, "piece", fsg) >= 0;
  fsg_model_free(fsg);  // the search holds its own reference
  if (!set || ps_set_search(ps, "piece") < 0) return placed;
  if (ps_start_utt(ps) < 0) return placed;
  ps_process_raw(ps, audio.data(), audio.size(), FALSE, TRUE);
  ps_end_utt(ps);
  size_t cursor = 0;
  for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
    const std::string word = Base(ps_seg_word(seg));
    size_t i = cursor;
    while (i < window.size() && *window[i] != word) ++i;
    if (i == window.size()) continue;  // silence, noise, the sentence marks
    int first, last;
    ps_seg_frames(seg, &first, &last);
    placed.push_back({i, first, last});
    cursor = i + 1;
  }
  return placed;
}

std::string Hex(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", (unsigned long long)v);
  return text;
}

bool HashFile(XXH3_state_t* state, const std::string& path, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<char> buffer(1 << 20);
  uint64_t total = 0;
  for (ssize_t got; (got = read(fd, buffer.data(), buffer.size())) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    XXH3_64bits_update(state, buffer.data(), size_t(got));
    total += uint64_t(got);
  }
  close(fd);
  // The length too, so that no split of the two contents hashes alike.
  XXH3_64bits_update(state, &total, sizeof total);
  return true;
}

}  // namespace

std::optional<Alignment> AlignText(const Recording& recording, const std::vector<TextWord>& text,
                                   const AlignProgress& callbacks, std::string* error) {
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", kModel, "-dict", kDictionary,
                                 "-logfn", "/dev/null", "-samprate", "16000",
                                 // Timestamps count every frame: none is dropped as silence.
                                 "-remove_silence", "no",
                                 // Wider beams than for recognition: the grammar is a line,
                                 // and at 8 kHz the default ones lost the true path.
                                 "-beam", "1e-80", "-pbeam", "1e-80", "-wbeam", "1e-60", nullptr);
  if (!config) {
    if (error) *error = "the pocketsphinx settings were refused";
    return std::nullopt;
  }
  Decoder decoder;
  decoder.ps = ps_init(config);
  cmd_ln_free_r(config);
  if (!decoder.ps) {
    if (error) *error = std::string("the English model could not be loaded from ") + kModel;
    return std::nullopt;
  }
  Alignment a;
  std::vector<size_t> known;  // indices of the words the dictionary has
  std::vector<std::string> spelled;
  for (size_t i = 0; i < text.size(); ++i) {
    a.words.push_back({text[i].written, -1, -1});
    char* p = ps_lookup_word(decoder.ps, text[i].spelled.c_str());
    if (p) {
      ckd_free(p);
      known.push_back(i);
      spelled.push_back(text[i].spelled);
    } else {
      ++a.unknown;
    }
  }
  const uint64_t frames = recording.Frames();
  size_t next = 0;  // the first known word not placed yet
  size_t pieces = 0;
  for (uint64_t from = 0; from < frames && next < known.size();) {
    const uint64_t to = PieceEnd(recording, from);
    // Room for fast speech, twice over.
    const double seconds = double(to - from) / recording.rate;
    const size_t back = std::min(next, kWordsBack), first = next - back;
    const size_t room = std::min(known.size() - first, back + size_t(20 + 12 * seconds));
    std::vector<const std::string*> window;
    for (size_t i = 0; i < room; ++i) window.push_back(&spelled[first + i]);
    const std::vector<int16_t> audio = PieceAt16k(recording, from, size_t(to - from));
    const int64_t startMs = int64_t(from * 1000 / uint64_t(recording.rate));
    for (const Placed& p : DecodePiece(decoder.ps, audio, window, int(back) + 1)) {
      PlacedWord& w = a.words[known[first + p.index]];
      w.startMs = startMs + int64_t(p.first) * 10;
      w.endMs = startMs + int64_t(p.last + 1) * 10;
      next = std::max(next, first + p.index + 1);
    }
    from = to;
    if (callbacks.progress) callbacks.progress(int(from * 1000 / frames));
    ++pieces;
    if (callbacks.partial && (pieces & (pieces - 1)) == 0 && from < frames) callbacks.partial(a);
  }
  return a;
}

std::string CacheDirectory(const char* xdgCacheHome, const char* home) {
  if (xdgCacheHome && xdgCacheHome[0] == '/') return std::string(xdgCacheHome) + "/orbeline";
  if (home && home[0] == '/') return std::string(home) + "/.cache/orbeline";
  return "";
}

bool MakeCacheDirectory(const std::string& directory, std::string& error) {
  const std::string parent = directory.substr(0, directory.rfind('/'));
  if (!parent.empty()) mkdir(parent.c_str(), 0700);  // ~/.cache may be missing
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    error = directory + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (lstat(directory.c_str(), &st) != 0) {
    error = directory + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) error = directory + " is not a directory";
  else if (st.st_uid != getuid()) error = directory + " is owned by another user";
  else if ((st.st_mode & 0777) != 0700) error = directory + " is not mode 0700";
  else return true;
  return false;
}

std::string CacheFile(const std::string& directory, const std::string& recording,
                      const std::string& text, std::string& error) {
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), XXH3_freeState);
  XXH3_64bits_reset(state.get());
  if (!HashFile(state.get(), recording, error) || !HashFile(state.get(), text, error)) return "";
  return directory + "/" + Hex(XXH3_64bits_digest(state.get())) + ".words";
}

bool WriteCache(const std::string& file, const Alignment& a, std::string& error) {
  const std::string temporary = file + "." + std::to_string(getpid()) + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = temporary + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = FormatAlignment(a);
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.c_str(), file.c_str()) != 0) {
    error = file + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int Failed(const std::string& why) {
  Say("failed " + why);
  return 1;
}

// Transcripts are small; a larger file is not one.
constexpr size_t kMaxTranscript = size_t(64) << 20;
// The aligner reads the recording as it goes, so that a long one does not
// count against its memory ceiling.
constexpr uint64_t kAlignerHeldBytes = uint64_t(64) << 20;

}  // namespace

std::optional<Alignment> CachedAlignment(const std::string& recording, const std::string& textPath,
                                         const Recording* loaded, CachedRun& run) {
  const std::string directory = CacheDirectory(getenv("XDG_CACHE_HOME"), getenv("HOME"));
  auto failed = [&](std::string why) -> std::optional<Alignment> {
    run.error = std::move(why);
    return std::nullopt;
  };
  if (directory.empty()) return failed("no cache directory ($XDG_CACHE_HOME and $HOME are not set)");
  if (!MakeCacheDirectory(directory, run.error)) return std::nullopt;
  run.file = CacheFile(directory, recording, textPath, run.error);
  if (run.file.empty()) return std::nullopt;
  if (run.found) run.found(run.file);
  if (auto cached = ReadCache(run.file)) {
    run.cached = true;
    return cached;
  }
  std::string text;
  const int fd = open(textPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(textPath + ": " + std::strerror(errno));
  char buffer[65536];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxTranscript;)
    text.append(buffer, size_t(got));
  close(fd);
  if (text.size() > kMaxTranscript) return failed(textPath + " is too large to be a transcript");
  Recording own;
  if (!loaded) {
    const uint8_t result = DecodeRecording(recording, own, kAlignerHeldBytes);
    if (result != status::Done) return failed(recording + ": " + TextOfStatus(result));
    loaded = &own;
  }
  const std::string part = run.file + ".part";
  AlignProgress callbacks = run.callbacks;
  if (run.partial)
    callbacks.partial = [&](const Alignment& sofar) {
      std::string ignored;  // early words are a courtesy: the whole result still comes
      if (WriteCache(part, sofar, ignored)) run.partial(part);
    };
  auto a = AlignText(*loaded, SplitWords(text), callbacks, &run.error);
  const bool written = a && WriteCache(run.file, *a, run.error);
  unlink(part.c_str());
  if (!written) return std::nullopt;
  return a;
}

int RunAligner(const std::string& recording, const std::string& textPath) {
  CachedRun run;
  run.found = [](const std::string& file) { Say("cache " + file); };
  run.callbacks.progress = [](int permille) { Say("progress " + std::to_string(permille)); };
  run.partial = [](const std::string& file) { Say("partial " + file); };
  auto a = CachedAlignment(recording, textPath, nullptr, run);
  if (!a) return Failed(run.error);
  Say("done " + std::to_string(a->Score()) + " " + std::to_string(a->Placed()) + " " +
      std::to_string(a->words.size()) + " " + std::to_string(a->unknown) + " " +
      (run.cached ? "cached" : "aligned"));
  return 0;
}

}  // namespace mireldon
