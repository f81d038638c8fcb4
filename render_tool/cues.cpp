/*
 * Turns the planned passes of a play into timed cues, and cues into subtitle, TextGrid or
 * tab-separated text. PlanCues walks the passes that mireldon::PlanPlay returns and keeps a
 * running output frame, so each cue starts where the one before it ended. GroupsOf folds those
 * cues into one stretch per entry or repeat group. WriteCues picks the formatter, and
 * WriteTextFile puts the finished text on disk by way of a temporary file. Times stay in frames
 * until a formatter divides by the rate, so the rate must not be zero.
 */
#include "render_tool/cues.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "mireldon/plan.h"
#include "mireldon/tables.h"

namespace render_tool {

namespace {

// The first block of entry b's stretch: the entries before it that only
// stand for it (an echo group's) or that lie inside it (a repeat group's).
int FirstBlock(const uint8_t* area, int b) {
  const mireldon::BlockPlay own = mireldon::ReadBlock(area, b);
  int first = b;
  // If entry 5 starts where block 3 starts, entries 4 and 3 lie inside it and the result is 3;
  // entry 2 begins before that start and ends the walk. An entry with an empty range of its own
  // takes in no others and gives b.
  for (int e = b - 1; e >= 1 && own.end > own.start; --e) {
    const mireldon::BlockPlay before = mireldon::ReadBlock(area, e);
    const bool inside = before.end > before.start && before.start >= own.start && before.end <= own.end;
    if (!before.nothing && !inside) break;
    first = e;
  }
  return first;
}

std::string Blocks(int first, int last) {
  return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

// Each character as `replace` gives it.
template <typename Replace>
std::string Escaped(const std::string& text, Replace&& replace) {
  std::string out;
  for (char c : text) out += replace(c);
  return out;
}

// One space per character, so a CR LF pair becomes two spaces.
std::string OneLine(char c) { return c == '\n' || c == '\r' || c == '\t' ? " " : std::string(1, c); }

// Cue text in the markup both subtitle formats read: line breaks would end
// the cue, and <, & begin tags and entities.
std::string Subtitle(const std::string& text) {
  return Escaped(text, [](char c) -> std::string {
    switch (c) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      default: return OneLine(c);
    }
  });
}

uint64_t Milliseconds(uint64_t frames, int rate) {
  // Half the rate is added to round to the nearest millisecond: at 22050, 11 frames give 0 and 12
  // give 1. Working from the absolute frame keeps rounding errors from adding up over many cues.
  return (frames * 1000 + uint64_t(rate) / 2) / uint64_t(rate);
}

std::string Clock(uint64_t frames, int rate, char comma) {
  const uint64_t ms = Milliseconds(frames, rate);
  char text[40];
  // 3725042 ms becomes 01:02:05.042. Hours are not wrapped, so they may grow past two digits.
  std::snprintf(text, sizeof text, "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 "%c%03" PRIu64, ms / 3600000,
                ms / 60000 % 60, ms / 1000 % 60, comma, ms % 1000);
  return text;
}

std::string Seconds(uint64_t frames, int rate) {
  char text[40];
  std::snprintf(text, sizeof text, "%.15g", double(frames) / rate);
  return text;
}

std::string Subtitles(CueFormat format, const std::vector<Cue>& cues, int rate) {
  const bool vtt = format == CueFormat::Vtt;
  std::string out = vtt ? "WEBVTT\n\n" : "";
  int n = 0;
  for (const Cue& c : cues) {
    // SRT wants a comma before the milliseconds, WebVTT a full stop.
    out += std::to_string(++n) + "\n" + Clock(c.from, rate, vtt ? '.' : ',') + " --> " +
           Clock(c.to, rate, vtt ? '.' : ',') + "\n" + Subtitle(c.Label()) + "\n";
    // An empty words line would read as the blank line that ends the cue.
    if (!c.words.empty()) out += Subtitle(c.words) + "\n";
    out += "\n";
  }
  return out;
}

// Praat's long text form with one interval tier; the intervals cover the
// sound from its first frame to its last, each text on one line.
std::string TextGrid(const std::vector<Cue>& cues, uint64_t frames, int rate) {
  // The tier is completed before any text is written, because the header states the number of
  // intervals.
  std::vector<Cue> tier;
  uint64_t at = 0;
  auto gap = [&](uint64_t to) {
    Cue g;
    g.from = at;
    g.to = to;
    tier.push_back(g);
  };
  for (const Cue& c : cues) {
    // Cues must come in time order without overlap. A sound of 1000 frames whose last cue ends at
    // 900 gets an empty interval from 900 to 1000.
    if (c.from > at) gap(c.from);
    tier.push_back(c);
    at = c.to;
  }
  if (frames > at) gap(frames);
  auto quoted = [](const std::string& s) {
    return "\"" + Escaped(s, [](char c) { return c == '"' ? std::string("\"\"") : std::string(1, c); }) + "\"";
  };
  const std::string end = Seconds(frames, rate);
  std::string out = "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\nxmin = 0\nxmax = " + end +
                    "\ntiers? <exists>\nsize = 1\nitem []:\n    item [1]:\n        class = \"IntervalTier\"\n"
                    "        name = \"passes\"\n        xmin = 0\n        xmax = " + end +
                    "\n        intervals: size = " + std::to_string(tier.size()) + "\n";
  for (size_t i = 0; i < tier.size(); ++i) {
    const Cue& c = tier[i];
    // Block 0 marks a gap, which has to stay an interval with empty text; played blocks count from
    // 1.
    const std::string text = c.block == 0 ? "" : c.words.empty() ? c.Label() : c.Label() + ": " + c.words;
    out += "        intervals [" + std::to_string(i + 1) + "]:\n            xmin = " + Seconds(c.from, rate) +
           "\n            xmax = " + Seconds(c.to, rate) + "\n            text = " + quoted(Escaped(text, OneLine)) +
           "\n";
  }
  return out;
}

// Tab-separated values: a field holds no tab and no line break.
std::string Table(const std::vector<Cue>& cues, int rate) {
  std::string out = "start\tend\tblocks\tpass\twords\n";
  auto ms = [&](uint64_t f) {
    const uint64_t m = Milliseconds(f, rate);
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64, m / 1000, m % 1000);
    return std::string(text);
  };
  for (const Cue& c : cues)
    out += ms(c.from) + "\t" + ms(c.to) + "\t" + Blocks(c.first, c.last) + "\t" +
           (c.Pause() ? std::string("pause") : std::to_string(c.pass) + " of " + std::to_string(c.passes)) +
           "\t" + Escaped(c.words, OneLine) + "\n";
  return out;
}

}  // namespace

std::string Cue::Label() const {
  // Tested first because PlanCues sets no pass numbers on a pause.
  if (Pause()) return "Pause";
  return (first == last ? "Block " : "Blocks ") + Blocks(first, last) + ", pass " + std::to_string(pass) +
         " of " + std::to_string(passes);
}

std::string Group::Name() const {
  char text[16];
  if (first == last) std::snprintf(text, sizeof text, "B%02d", first);
  else std::snprintf(text, sizeof text, "B%02d-%02d", first, last);
  return text;
}

std::vector<Cue> PlanCues(const mireldon::Recording& recording, const uint8_t* area, int first, int last,
                          const std::vector<TimedWord>& words) {
  std::vector<Cue> cues;
  uint64_t at = 0;
  const std::vector<mireldon::Pass> passes = mireldon::PlanPlay(recording, area, first, last, 0);
  for (size_t i = 0; i < passes.size();) {
    // The passes of one entry: its passes are counted together.
    const int b = passes[i].block, from = FirstBlock(area, b);
    // The run's end is found before its cues are made, since each cue carries the total of audible
    // passes. With blocks 3-5 as a repeat group and four audible passes at entry 5, the cues
    // already made for blocks 3 and 4 change from "1 of 1" to "1 of 4".
    size_t end = i;
    int heard = 0;
    for (; end < passes.size() && passes[end].block == b; ++end) heard += passes[end].Sound() > 0;
    // A repeat group's earlier blocks were its first round.
    if (from < b)
      for (Cue& c : cues)
        if (c.block >= from && !c.Pause()) c.passes = heard;
    int pass = 0;
    for (; i < end; ++i) {
      const mireldon::Pass& p = passes[i];
      if (p.Sound() > 0) {
        Cue c;
        c.block = b;
        c.from = at;
        c.to = at += p.Sound();
        // A group's first round is completed by its last block's own part.
        c.first = p.from == passes[end - 1].from ? from : b;
        c.last = b;
        c.pass = ++pass;
        c.passes = heard;
        for (const TimedWord& w : words) {
          // A word belongs to the pass in which it starts, even if it runs on past the end. For a
          // pass from 1000 with 500 frames, a word at 1000 is in and one at 1500 is out; a
          // repeated pass lists its words again.
          if (w.from >= p.from && w.from < p.from + p.n) c.words += (c.words.empty() ? "" : " ") + w.text;
        }
        cues.push_back(c);
      }
      // A pause gets its own cue after the sound and moves the clock on, so later cues stay in
      // step with the output.
      if (p.pause > 0) {
        Cue c;
        c.block = b;
        c.first = from;
        c.last = b;
        c.from = at;
        c.to = at += p.pause;
        cues.push_back(c);
      }
    }
  }
  return cues;
}

std::vector<Group> GroupsOf(const std::vector<Cue>& cues) {
  std::vector<Group> groups;
  for (const Cue& c : cues) {
    if (!groups.empty() && groups.back().last == c.block) {
      groups.back().to = c.to;
      // The first cue of a group's last entry may name that block alone; a later one brings the
      // group's real first block.
      groups.back().first = std::min(groups.back().first, c.first);
    } else {
      groups.push_back({c.first, c.block, c.from, c.to});
    }
    // A repeat group's last entry takes in the blocks played before it.
    Group g = groups.back();
    // Taken off the list so that the loop sees the groups before it. With 3, 4 and then 3-5, both
    // earlier ones are dropped and the start time of 3 is kept.
    groups.pop_back();
    while (!groups.empty() && groups.back().first >= g.first) {
      g.from = groups.back().from;
      groups.pop_back();
    }
    groups.push_back(g);
  }
  return groups;
}

// Names must match exactly, in lower case.
std::optional<CueFormat> CueFormatOfName(const std::string& name) {
  if (name == "srt") return CueFormat::Srt;
  if (name == "vtt") return CueFormat::Vtt;
  if (name == "textgrid") return CueFormat::TextGrid;
  if (name == "tsv") return CueFormat::Tsv;
  return std::nullopt;
}

const char* ExtensionOf(CueFormat format) {
  switch (format) {
    case CueFormat::Srt: return ".srt";
    case CueFormat::Vtt: return ".vtt";
    case CueFormat::TextGrid: return ".TextGrid";
    case CueFormat::Tsv: return ".tsv";
  }
  return "";
}

std::string WriteCues(CueFormat format, const std::vector<Cue>& cues, uint64_t frames, int rate) {
  switch (format) {
    case CueFormat::Srt:
    case CueFormat::Vtt: return Subtitles(format, cues, rate);
    // The sound's full length matters here alone, for the interval after the last cue.
    case CueFormat::TextGrid: return TextGrid(cues, frames, rate);
    case CueFormat::Tsv: return Table(cues, rate);
  }
  return "";
}

std::optional<std::string> WriteTextFile(const std::string& path, const std::string& text, bool replace) {
  const std::string temporary = path + ".part";
  // The temporary file sits beside the target, as rename and link cannot cross file systems. One
  // left by an earlier run is emptied.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::strerror(errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  const int error = done < text.size() ? (errno ? errno : ENOSPC) : fsync(fd) != 0 ? errno : 0;
  // close comes first in the condition so that the descriptor is released even when writing or
  // fsync failed.
  if (close(fd) != 0 || error) {
    unlink(temporary.c_str());
    return std::strerror(error ? error : errno);
  }
  // Without `replace`, never over a file that is there by now.
  const int placed = replace ? rename(temporary.c_str(), path.c_str()) : link(temporary.c_str(), path.c_str());
  // Kept now because the unlink below may change errno.
  const int placeError = errno;
  // After link the file has two names and the temporary one must go; a successful rename has
  // already used it up.
  if (!replace || placed != 0) unlink(temporary.c_str());
  if (placed != 0) return placeError == EEXIST ? std::string("exists (--force replaces it)") : std::strerror(placeError);
  return std::nullopt;
}

}  // namespace render_tool
