// What loading a long compressed recording costs: the peak memory of the
// load (in a child of its own) against the samples it holds, and its time.
// One and two hours of 44.1 kHz mono as FLAC, with the frame count in the
// header and without (as a FLAC written to a pipe), and the hour as WAV.
// Run by hand (writes about 1 GB to /tmp):
//   build/bench/decode/bench_decode
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mireldon/recording.h"
#include "synth.h"

namespace {

struct Load {
  int status = 0;
  bool streamed = false;
  double seconds = 0, peakMb = 0;
};

Load Measure(const std::string& path) {
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    mireldon::Recording r;
    auto start = std::chrono::steady_clock::now();
    Load l;
    l.status = mireldon::DecodeRecording(path, r);
    l.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    l.streamed = r.Streamed();
    l.peakMb = double(after.ru_maxrss - before.ru_maxrss) * 1024 / 1e6;
    (void)!write(p[1], &l, sizeof l);
    _exit(0);
  }
  close(p[1]);
  Load l;
  if (read(p[0], &l, sizeof l) != ssize_t(sizeof l)) l = {};
  close(p[0]);
  waitpid(child, nullptr, 0);
  return l;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/bench-decode-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  constexpr int kRate = 44100;
  const int flac = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  {
    auto hour = synth::Speech(size_t(3600) * kRate, kRate);
    synth::WriteSound(dir + "/hour.wav", hour, kRate);
    synth::WriteSound(dir + "/hour.flac", hour, kRate, 1, flac);
    hour.insert(hour.end(), hour.begin(), hour.end());
    synth::WriteSound(dir + "/two.flac", hour, kRate, 1, flac);
  }
  for (const char* name : {"hour", "two"}) {
    const std::string from = dir + "/" + name + ".flac", to = dir + "/" + name + "-piped.flac";
    std::filesystem::copy_file(from, to);
    synth::ForgeFlacClaim(to, 0, kRate);
  }
  struct Row {
    const char* name;
    const char* file;
    double samplesMb;
  } rows[] = {{"1 h WAV", "hour.wav", 317.5},
              {"1 h FLAC", "hour.flac", 317.5},
              {"1 h FLAC, no frame count", "hour-piped.flac", 317.5},
              {"2 h FLAC", "two.flac", 635.0},
              {"2 h FLAC, no frame count", "two-piped.flac", 635.0}};
  std::printf("Loads of 44.1 kHz mono (a child each; the hold limit is 512 MiB)\n");
  std::printf("| recording | file | status | held or streamed | load | peak grown | peak - samples held |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  bool met = true;
  for (const auto& row : rows) {
    const std::string path = dir + "/" + row.file;
    Load l = Measure(path);
    double held = l.streamed ? 0 : row.samplesMb;
    std::printf("| %s | %.0f MB | %d | %s | %.2f s | %.0f MB | %.1f MB |\n", row.name,
                double(std::filesystem::file_size(path)) / 1e6, l.status, l.streamed ? "streamed" : "held",
                l.seconds, l.peakMb, l.peakMb - held);
    // A count that says "streamed" costs nothing; without one, the hold fills first.
    double allowed = l.streamed && std::string(row.file).find("piped") != std::string::npos ? 537 + 16 : 16;
    met = met && l.status == mireldon::status::Done && l.peakMb - held <= allowed;
  }
  std::printf("goal: a held load peaks at its samples + 16 MB; one streamed by its count at 16 MB, one\n"
              "without a count at the hold limit + 16 MB: %s\n", met ? "met" : "NOT MET");
  std::filesystem::remove_all(dir);
  return met ? 0 : 1;
}
