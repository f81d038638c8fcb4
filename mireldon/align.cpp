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
// Words of the last piece that the next may place again.
constexpr size_t kWordsBack = 8;
// Skipping a word of the text costs this much, so that the decoder does it
// only where the speech holds no trace of the word: at 1e-20 it still
// skipped clearly spoken words.
constexpr double kSkipProbability = 1e-50;
// Lost, a piece searches up to this many words either side of where the
// text is guessed to be (which bounds the search's memory), passing over
// words costs little, so that those not spoken (the text of a stretch of
// noise) are left out, and no fewer than kLostRun words in a row are its
// place again.
constexpr double kLostReach = 100;
constexpr double kLostSkipProbability = 1e-5;
constexpr size_t kLostRun = 4;
// A run of words whose acoustic score per frame is this far below the
// median of the recording's confident runs was forced onto speech that is
// not its own (in the decoder's units: a right run is seldom 6 below it, a
// forced one 15 or more).
constexpr double kScoreMargin = 10;
// The share of the sound (in percent) that the words of a run cover
// between its first and last word, and until there is a median, that the
// words of a piece cover of the piece's.
constexpr size_t kCoverage = 60;
// A piece whose confident words end this long before its end is decoded
// again from their end.
constexpr double kRetrySeconds = 3;
// The longest a word lasts, in frames: this much and as much per phone.
constexpr int kLongestBase = 30, kLongestPerPhone = 20;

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
// and silence and noise may come between. The piece may begin at any of
// the first `entries` words at no cost. Gives, for each word placed, its
// index in the window, its frames (100 per second) and acoustic score.
struct Placed {
  size_t index;
  int first, last;
  int32 score;
};
std::vector<Placed> DecodePiece(ps_decoder_t* ps, const std::vector<int16_t>& audio,
                                const std::vector<const std::string*>& window, size_t entries,
                                double skipProbability) {
  logmath_t* lmath = ps_get_logmath(ps);
  const int n = int(window.size());
  fsg_model_t* fsg = fsg_model_init("piece", lmath, 1.0f, n + 2);
  fsg->start_state = 0;
  fsg->final_state = n + 1;
  const int32 skip = logmath_log(lmath, skipProbability);
  for (int i = 0; i < n; ++i) {
    const int wid = fsg_model_word_add(fsg, window[size_t(i)]->c_str());
    fsg_model_trans_add(fsg, i, i + 1, 0, wid);
    fsg_model_null_trans_add(fsg, i, i + 1, skip);
    fsg_model_null_trans_add(fsg, i + 1, n + 1, 0);
  }
  fsg_model_null_trans_add(fsg, 0, n + 1, skip);
  for (int k = 1; size_t(k) < entries && k < n; ++k) fsg_model_null_trans_add(fsg, 0, k, 0);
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
  // The words say nothing of the grammar's states: a word the window holds
  // twice is taken where the words after it follow on, and at the piece's
  // start where the longest such run begins.
  std::vector<std::string> words;
  std::vector<Placed> segs;
  for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
    int first, last;
    ps_seg_frames(seg, &first, &last);
    int32 ascr = 0, lscr = 0, lback = 0;
    ps_seg_prob(seg, &ascr, &lscr, &lback);
    const std::string word = Base(ps_seg_word(seg));
    if (word.empty() || word[0] == '<' || word[0] == '[') continue;  // silence, noise
    words.push_back(word);
    segs.push_back({0, first, last, ascr});
  }
  auto follows = [&](size_t s, size_t i) {  // how many of the words from s match from i on
    size_t k = 0;
    while (s + k < words.size() && i + k < window.size() && *window[i + k] == words[s + k]) ++k;
    return k;
  };
  size_t cursor = 0;
  for (size_t s = 0; s < segs.size(); ++s) {
    size_t best = window.size(), bestRun = 0;
    const size_t end = placed.empty() ? std::max(entries, size_t(1)) : window.size();
    for (size_t i = cursor; i < window.size(); ++i) {
      if (*window[i] != words[s]) continue;
      const size_t run = follows(s, i);
      if (best == window.size() || (placed.empty() && i < end && run > bestRun)) best = i, bestRun = run;
      if (!placed.empty() || i >= end) break;
    }
    if (best == window.size()) continue;
    segs[s].index = best;
    placed.push_back(segs[s]);
    cursor = best + 1;
  }
  return placed;
}

// The frame-weighted median of (value, weight) pairs; 0 for none.
double Median(std::vector<std::pair<double, double>> v) {
  std::sort(v.begin(), v.end());
  double total = 0, sofar = 0;
  for (const auto& [value, weight] : v) total += weight;
  for (const auto& [value, weight] : v)
    if ((sofar += weight) >= total / 2) return value;
  return 0;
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
  // Wider beams than for recognition to place words: the grammar is a
  // line, and at 8 kHz the default ones lost the true path. The default
  // ones to find the text again: the grammar of a lost piece is wide, and
  // the wide beams kept gigabytes of its paths.
  auto make = [](bool wide) -> ps_decoder_t* {
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", kModel, "-dict", kDictionary,
                                   "-logfn", "/dev/null", "-samprate", "16000",
                                   // Timestamps count every frame: none is dropped as silence.
                                   "-remove_silence", "no", "-beam", wide ? "1e-80" : "1e-48", "-pbeam",
                                   wide ? "1e-80" : "1e-48", "-wbeam", wide ? "1e-60" : "7e-29", nullptr);
    if (!config) return nullptr;
    ps_decoder_t* ps = ps_init(config);
    cmd_ln_free_r(config);
    return ps;
  };
  Decoder decoder, finder;
  decoder.ps = make(true);
  finder.ps = decoder.ps ? make(false) : nullptr;
  if (!decoder.ps || !finder.ps) {
    if (error) *error = std::string("the English model could not be loaded from ") + kModel;
    return std::nullopt;
  }
  Alignment a;
  std::vector<size_t> known;  // indices of the words the dictionary has
  std::vector<std::string> spelled;
  std::vector<int> longest;  // frames: what no word of its phones takes when spoken
  for (size_t i = 0; i < text.size(); ++i) {
    a.words.push_back({text[i].written, -1, -1});
    char* p = ps_lookup_word(decoder.ps, text[i].spelled.c_str());
    if (p) {
      const int phones = 1 + int(std::count(p, p + std::strlen(p), ' '));
      ckd_free(p);
      known.push_back(i);
      spelled.push_back(text[i].spelled);
      longest.push_back(kLongestBase + kLongestPerPhone * phones);
    } else {
      ++a.unknown;
    }
  }
  const uint64_t frames = recording.Frames();
  const double perSecond = recording.rate;
  size_t next = 0;  // the first known word not placed yet
  // Where the last confident word ended.
  uint64_t anchorFrame = 0;
  std::vector<std::pair<double, double>> scores;  // of the confident runs: per frame, frames
  int64_t lastEnd = -1;

  // Judges the words that a decode of samples [from, to) placed from
  // window[first...], and places those it takes. A run must hold `fewest`
  // words; `finding`, the first good run is only reported (its first word
  // and frame), not placed.
  struct Found {
    size_t word = SIZE_MAX;
    int frame = 0;
  };
  bool pieceCovered = false;  // the last judged decode's words covered its sound
  auto judge = [&](const std::vector<Placed>& placed, size_t first, uint64_t from, uint64_t to,
                   size_t fewest, Found* finding) {
    std::vector<int16_t> scratch;
    const Envelope levels =
        ComputeEnvelope(recording.Get(from, size_t(to - from), scratch), size_t(to - from), recording.rate);
    const int quiet = int(LoudLevel(levels)) - kPauseDepth;
    auto loud = [&](int f) {
      return f >= 0 && size_t(f) < levels.size() && levels[size_t(f)] > 0 && levels[size_t(f)] > quiet;
    };
    // How much of the piece's sound its words cover: all but the pauses
    // when the text is the speech's, little when they were forced onto it.
    size_t soundFrames = 0, covered = 0;
    for (size_t f = 0; f < levels.size(); ++f) soundFrames += loud(int(f));
    for (const Placed& p : placed)
      for (int f = p.first; f <= p.last; ++f) covered += loud(f);
    const bool covers = soundFrames && covered >= soundFrames * kCoverage / 100;
    pieceCovered = covers;
    // A word that lasts longer than speech does took in noise or other
    // speech: it is not placed, and parts the runs around it.
    auto plausible = [&](const Placed& p) { return p.last - p.first < longest[first + p.index]; };
    // Runs of words placed one after another of the text, each judged by
    // its acoustic score per frame against what the recording's confident
    // runs score: a run forced onto speech that is not its own scores far
    // below them.
    const double reference = Median(scores);
    const int64_t startMs = int64_t(from * 1000 / uint64_t(recording.rate));
    size_t accepted = 0;
    for (size_t r = 0; r < placed.size();) {
      if (!plausible(placed[r])) {
        ++r;
        continue;
      }
      size_t e = r + 1;
      while (e < placed.size() && placed[e].index == placed[e - 1].index + 1 && plausible(placed[e])) ++e;
      double score = 0, framesIn = 0;
      for (size_t k = r; k < e; ++k) {
        score += placed[k].score;
        framesIn += placed[k].last - placed[k].first + 1;
      }
      score /= framesIn;
      // The sound between a run's first and last word is its words' (and
      // pauses'): a run whose words were spread over other speech leaves
      // much of it to the noise models.
      size_t spanSound = 0, spanCovered = 0;
      for (int f = placed[r].first; f <= placed[e - 1].last; ++f) spanSound += loud(f);
      for (size_t k = r; k < e; ++k)
        for (int f = placed[k].first; f <= placed[k].last; ++f) spanCovered += loud(f);
      const double margin = finding ? kScoreMargin * 1.5 : kScoreMargin;
      const bool ok = e - r >= fewest && spanCovered * 100 >= spanSound * kCoverage &&
                      (scores.empty() ? covers : score >= reference - margin);
      if (ok && finding) {
        *finding = {first + placed[r].index, placed[r].first};
        return accepted;
      }
      if (ok && first + placed[r].index + kWordsBack >= next) {
        int floor = 0;  // where the next word may start at the earliest
        for (size_t k = r; k < e; ++k) {
          Placed p = placed[k];
          // The model lets a word take in the quiet next to it (a short
          // one most of all): its edges go to where the sound is.
          while (p.first < p.last && !loud(p.first)) ++p.first;
          while (p.last > p.first && !loud(p.last)) --p.last;
          p.first = std::max(p.first, floor);
          // It also hangs a sentence's short first word ("A", "The") onto
          // the end of the sentence before, ahead of the pause between
          // them, and gives the pause and its sound to the next word: such
          // a word goes to the sound after the pause, as long as it was.
          if (text[known[first + p.index]].opensSentence && k + 1 < e) {
            const int length = p.last - p.first + 1;
            int pause = 0, onset = p.last + 1;
            for (; onset < placed[k + 1].last && !(pause > 2 * int(kPauseFrames) && loud(onset)); ++onset)
              pause = loud(onset) ? 0 : pause + 1;
            if (pause > 2 * int(kPauseFrames) && onset + length <= placed[k + 1].last) {
              int nextStart = placed[k + 1].first;
              while (nextStart < placed[k + 1].last && !loud(nextStart)) ++nextStart;
              p.first = onset;
              p.last = std::max(onset + length, nextStart) - 1;
              floor = p.last + 1;
            }
          }
          PlacedWord& w = a.words[known[first + p.index]];
          w.startMs = startMs + int64_t(p.first) * 10;
          w.endMs = startMs + int64_t(p.last + 1) * 10;
          next = std::max(next, first + p.index + 1);
          lastEnd = w.endMs;
        }
        accepted += e - r;
        if (e - r >= kLostRun) scores.push_back({score, framesIn});
      }
      r = e;
    }
    return accepted;
  };
  auto windowOf = [&](size_t first, size_t n) {
    std::vector<const std::string*> window;
    for (size_t i = 0; i < n; ++i) window.push_back(&spelled[first + i]);
    return window;
  };

  size_t pieces = 0;
  bool lost = false;
  uint64_t searched = UINT64_MAX;  // where a lost piece was last searched from
  struct {
    size_t next = SIZE_MAX;
    uint64_t anchor = 0;
  } unconfirmed;  // before a find that no decode has confirmed yet
  for (uint64_t from = 0; from < frames && next < known.size();) {
    const uint64_t to = PieceEnd(recording, from);
    const double seconds = double(to - from) / perSecond;
    const std::vector<int16_t> audio = PieceAt16k(recording, from, size_t(to - from));
    lastEnd = -1;
    size_t accepted = 0;
    if (!lost) {
      // Room for fast speech, twice over.
      const size_t back = std::min(next, kWordsBack), first = next - back;
      const size_t room = std::min(known.size() - first, back + size_t(20 + 12 * seconds));
      accepted = judge(DecodePiece(decoder.ps, audio, windowOf(first, room), back + 1, kSkipProbability),
                       first, from, to, 1, nullptr);
    } else {
      // Lost: a wider stretch of the text, around where the speech since
      // the last confident word may have got to, any of it may begin the
      // piece, and passing over words costs little, so that those of a
      // stretch of noise or of a passage not spoken are left out.
      const double since = double(to - anchorFrame) / perSecond;
      const double rate =
          anchorFrame ? std::clamp(double(next) / (double(anchorFrame) / perSecond), 1.0, 5.0) : 3.0;
      // Nothing placed yet, the speech may not have begun (music, an
      // introduction): the text is looked for from its start.
      const double guess = !anchorFrame && !next
                               ? 0
                               : double(next) + rate * (double(from - anchorFrame) / perSecond);
      const double half = std::min(kLostReach, 40 + 0.5 * rate * since);
      const size_t first = std::min(known.size() - 1, size_t(std::max(double(next), guess - half)));
      const size_t last = std::min(known.size(), size_t(guess + half + rate * seconds));
      const size_t room = last > first ? last - first : 1;
      Found found;
      searched = from;
      judge(DecodePiece(finder.ps, audio, windowOf(first, room), room, kLostSkipProbability), first, from, to,
            kLostRun, &found);
      if (found.word != SIZE_MAX) {
        // Found: the piece is decoded again from that run on, as one that
        // was not lost.
        // Until that decode places words, the find is not trusted: a run
        // of common words can pass the checks on other speech.
        unconfirmed = {next, anchorFrame};
        next = std::max(next, found.word);
        lost = false;
        const uint64_t at = from + uint64_t(found.frame) * uint64_t(recording.rate) / 100;
        anchorFrame = at;
        if (at > from) {
          from = at;
          continue;
        }
        const size_t room = std::min(known.size() - next, size_t(20 + 12 * seconds));
        accepted = judge(DecodePiece(decoder.ps, audio, windowOf(next, room), 1, kSkipProbability), next, from,
                         to, 1, nullptr);
      }
    }
    const uint64_t retry = uint64_t(kRetrySeconds * perSecond);
    if (accepted) anchorFrame = uint64_t(lastEnd) * uint64_t(recording.rate) / 1000;
    if (!lost && unconfirmed.next != SIZE_MAX && !accepted) {
      next = unconfirmed.next;  // a false find: the piece stays lost
      anchorFrame = unconfirmed.anchor;
      lost = true;
    }
    if (!lost) unconfirmed = {};
    if (!lost && !pieceCovered && (!accepted || anchorFrame + retry < to) &&
        (accepted || from != searched)) {
      // The decoder gave up on the text where it should be (it may end a
      // piece after any word and take the rest as noise): the rest of the
      // piece is searched again, lost, rather than passed over.
      if (accepted) from = anchorFrame;
      lost = true;
      continue;
    }
    lost = !accepted;
    // A piece whose confident words end well before its end is decoded
    // again from there, so that speech after them is not lost with it.
    if (accepted && anchorFrame + retry < to && anchorFrame > from + retry) from = anchorFrame;
    else from = to;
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
