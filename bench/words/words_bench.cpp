// The aligner of transcripts as the player runs it (the program, one core,
// its own process): seconds of CPU per second of speech, its peak memory,
// the time until the first piece's words are known, and how near the
// sentences' true starts it places them, at 16 kHz and at 8 kHz.
// Run by hand:
//   build/bench/words/bench_words [MINUTES...]     (default: 10 120)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mireldon/words.h"
#include "synth.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sentences made of common words, different from each other, so that an
// alignment that loses its place cannot find it again in a copy of the
// same words: the speech is one block of distinct sentences, repeated only
// for lengths beyond it.
std::vector<std::string> Sentences(size_t n) {
  const char* subjects[] = {"the old man", "a young woman", "the captain", "my brother", "the teacher",
                            "a small boy", "the farmer", "our neighbour", "the doctor", "a tired child"};
  const char* verbs[] = {"carried", "painted", "found", "lost", "opened", "cleaned", "sold", "watched",
                         "wanted", "forgot"};
  const char* objects[] = {"a heavy box", "the green door", "an empty glass", "the broken chair",
                           "a long letter", "the red car", "a warm coat", "the new window",
                           "a wooden table", "the silver key"};
  const char* places[] = {"near the river", "in the kitchen", "before dinner", "after the rain",
                          "at the market", "on the hill", "during the night", "by the station",
                          "behind the church", "under the bridge"};
  std::vector<std::string> out;
  uint32_t x = 7;
  auto pick = [&](size_t count) {
    x = x * 1664525u + 1013904223u;
    return size_t(x >> 16) % count;
  };
  for (size_t i = 0; i < n; ++i) {
    std::string s = std::string(subjects[pick(10)]) + " " + verbs[pick(10)] + " " + objects[pick(10)] +
                    " " + places[pick(10)] + ".";
    s[0] = char(s[0] - 'a' + 'A');
    out.push_back(s);
  }
  return out;
}

struct Run {
  double cpu = 0, wall = 0, firstWords = 0;
  long peakKb = 0;
  bool ok = false;
};

// Runs the aligner program on the pair; the cache goes into `cache`.
Run Align(const std::string& recording, const std::string& text, const std::string& cache) {
  Run r;
  int p[2];
  if (pipe(p) != 0) return r;
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    dup2(p[1], 1);
    execl(ALIGNER, ALIGNER, recording.c_str(), text.c_str(), nullptr);
    _exit(127);
  }
  close(p[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = read(p[0], buffer, sizeof buffer)) > 0;) {
    if (r.firstWords == 0 && out.find("progress") == std::string::npos &&
        std::string(buffer, size_t(n)).find("progress") != std::string::npos)
      r.firstWords = std::chrono::duration<double>(Clock::now() - start).count();
    out.append(buffer, size_t(n));
  }
  close(p[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  r.peakKb = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("\ndone ") != std::string::npos;
  if (!r.ok) std::fprintf(stderr, "the aligner said: %s\n", out.c_str());
  return r;
}

// The one cache file of a run's own cache directory.
std::string CacheFileIn(const std::string& directory) {
  for (const auto& e : std::filesystem::directory_iterator(directory))
    if (e.path().extension() == ".words") return e.path().string();
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> minutes, rates;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--rate" && i + 1 < argc) rates.push_back(std::atoi(argv[++i]));
    else minutes.push_back(std::atoi(argv[i]));
  }
  if (minutes.empty()) minutes = {10, 120};
  if (rates.empty()) rates = {16000, 8000};
  // Each sentence's true and placed start, a line each, for a closer look.
  const char* trace = std::getenv("BENCH_WORDS_TRACE");
  synth::TempDir dir;
  // About 10 minutes of distinct sentences.
  const std::vector<std::string> kSentences = Sentences(200);
  const synth::Spoken base = synth::Speak(dir.path, kSentences, {400, 900, 250, 1200, 600, 300, 700});
  if (!base.rate) {
    std::fprintf(stderr, "espeak-ng made no speech\n");
    return 1;
  }
  const std::string joined = dir / "joined.wav";
  synth::WriteSound(joined, base.samples, base.rate);
  std::printf("base: %zu sentences, %.1f s at %d Hz\n", kSentences.size(),
              double(base.samples.size()) / base.rate, base.rate);
  std::printf("| length | rate | CPU s | × real time | peak memory | first words after | starts within 50 ms | median error | worst error | score |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (int m : minutes) {
    const size_t copies = size_t(std::ceil(m * 60.0 / (double(base.samples.size()) / base.rate) - 0.05));
    std::string text;
    for (size_t c = 0; c < copies; ++c) text += base.text;
    synth::WriteBytes(dir / "long.txt", text);
    for (int rate : rates) {
      const std::string one = dir / "one.wav", recording = dir / "long.wav";
      std::string command = "sox '" + joined + "' -r " + std::to_string(rate) + " '" + one +
                            "' && sox";
      for (size_t c = 0; c < copies; ++c) command += " '" + one + "'";
      command += " '" + recording + "'";
      if (std::system(command.c_str()) != 0) return 1;
      const std::string cache = dir / ("cache" + std::to_string(m) + "-" + std::to_string(rate));
      const Run r = Align(recording, dir / "long.txt", cache);
      if (!r.ok) return 1;
      auto a = mireldon::ParseAlignment(synth::ReadBytes(CacheFileIn(cache + "/orbeline")));
      if (!a) return 1;
      // Every copy's sentences start where the base's do, a copy later.
      const double baseSeconds = double(base.samples.size()) / base.rate;
      std::vector<double> errors;
      std::string traced;
      size_t word = 0;
      for (size_t c = 0; c < copies; ++c)
        for (size_t s = 0; s < kSentences.size(); ++s) {
          const double truth = c * baseSeconds + double(base.sentenceStarts[s]) / base.rate;
          const auto& w = a->words[word];
          errors.push_back(w.Placed() ? std::fabs(double(w.startMs) / 1000 - truth) : 1e9);
          traced += std::to_string(truth) + " " + std::to_string(double(w.startMs) / 1000) + "\n";
          word += mireldon::SplitWords(kSentences[s]).size();
        }
      if (trace) {
        const std::string to = std::string(trace) + "-" + std::to_string(m) + "-" + std::to_string(rate);
        synth::WriteBytes(to, traced);
        std::filesystem::copy_file(recording, to + ".wav", std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(dir / "long.txt", to + ".txt", std::filesystem::copy_options::overwrite_existing);
      }
      std::sort(errors.begin(), errors.end());
      const double within = double(std::count_if(errors.begin(), errors.end(),
                                                 [](double e) { return e <= 0.05; })) /
                            double(errors.size());
      const double seconds = copies * baseSeconds;
      auto ms = [](double e) { return e > 1e8 ? std::string("not placed") : std::to_string(int(1000 * e)) + " ms"; };
      std::printf("| %d min | %d Hz | %.1f | %.4f | %.0f MB | %.2f s | %.1f %% | %s | %s | %d |\n", m, rate,
                  r.cpu, r.cpu / seconds, double(r.peakKb) / 1024, r.firstWords, 100 * within,
                  ms(errors[errors.size() / 2]).c_str(), ms(errors.back()).c_str(), a->Score());
      std::fflush(stdout);
    }
  }
  return 0;
}
