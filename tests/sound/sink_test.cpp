// The real player playing through a real sound server: what reaches the
// sink, sample for sample.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/real/resident_player.h"
#include "tests/mireldon/player_calls.h"
#include "tests/sound/sound_server.h"

namespace {

using namespace std::chrono_literals;
using sound_test::Monitor;
using sound_test::Process;
using sound_test::Server;

constexpr int kRate = 11025;  // not a rate any server would pick by itself

// Noise that is never 0, so a sound starts and ends where its first and last
// samples are, and no two stretches of it look alike.
std::vector<int16_t> Noise(size_t frames) {
  std::vector<int16_t> s(frames);
  uint32_t x = 12345;
  for (auto& v : s) {
    x = x * 1664525u + 1013904223u;
    int magnitude = 300 + int((x >> 8) % 12000);
    v = int16_t((x >> 31) ? magnitude : -magnitude);
  }
  return s;
}

// Where `heard` first differs from `want` by more than `by` (their common
// length if nowhere), or npos when they are the same. A fade computed here
// may round a sample the other way: 1 apart.
size_t FirstDifference(const std::vector<int16_t>& heard, const std::vector<int16_t>& want, int by = 0) {
  auto [h, w] = std::mismatch(heard.begin(), heard.end(), want.begin(), want.end(),
                              [by](int16_t a, int16_t b) { return std::abs(a - b) <= by; });
  return h == heard.end() && w == want.end() ? std::string::npos : size_t(h - heard.begin());
}

// A sound from its first sample that is not 0 on: where a sink hears it start.
std::vector<int16_t> FromFirstSound(std::vector<int16_t> v) {
  v.erase(v.begin(), std::find_if(v.begin(), v.end(), [](int16_t x) { return x != 0; }));
  return v;
}

class Sink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Ready()) << "pulseaudio (from ./test's packages) did not start:\n"
                                << server.Log();
    server.Export();
    ASSERT_TRUE(monitor.Ready()) << "parec records nothing";
    sound = Noise(4 * kRate);
    synth::WriteSound(dir / "NOISE.SPK", sound, kRate);
  }

  // Starts a player in a runtime directory of its own; the memory that calls it.
  std::unique_ptr<platform::ResidentPlayerMemory> StartPlayer(
      const std::string& name, std::vector<std::string> output,
      std::vector<std::pair<std::string, std::string>> env = {}) {
    std::string runtime = dir / name;
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::vector<std::string> argv{MIRELDON_BINARY, "--foreground"};
    argv.insert(argv.end(), output.begin(), output.end());
    auto& p = players.emplace_back(std::make_unique<Process>(argv, env));
    EXPECT_TRUE(p->WaitForLine("is resident in " + runtime)) << p->Output();
    EXPECT_EQ(p->Output().find("does not answer"), std::string::npos) << p->Output();
    auto m = std::make_unique<platform::ResidentPlayerMemory>();
    EXPECT_EQ(synth::Find(*m), 0x60);
    m->CallLoad(dir / "NOISE.SPK");
    EXPECT_EQ(m->ReadAreaByte(mireldon::area::LoadStatus), mireldon::status::Done);
    return m;
  }

  // Plays blocks first..last and returns what the sink heard from the first
  // sound on: `frames` samples and a tenth of a second more.
  std::vector<int16_t> Heard(platform::PlayerMemory& m, int first, int last, size_t frames) {
    return Heard(m, first, last, frames, monitor);
  }
  std::vector<int16_t> Heard(platform::PlayerMemory& m, int first, int last, size_t frames,
                             Monitor& monitor) {
    size_t mark = monitor.Size();
    m.CallPlay(int16_t(first), int16_t(last));
    std::optional<size_t> start = monitor.WaitForSound(mark, 10s);
    if (!start) {
      ADD_FAILURE() << "no sound reached the sink";
      return {};
    }
    size_t tail = kRate / 10;
    EXPECT_TRUE(monitor.WaitFor(*start + frames + tail, 20s));
    return monitor.Samples(*start, *start + frames + tail);
  }

  synth::TempDir dir;
  Server server{kRate};
  Monitor monitor{server};
  std::vector<int16_t> sound;
  std::vector<std::unique_ptr<Process>> players;  // stopped before the server goes
};

TEST_F(Sink, HearsTheWavRenderOfTheSamePlaySampleForSample) {
  // Natural speed, resampled slower and faster, an echo, a pause: the first
  // and the last block at natural speed, so the sound starts and ends with
  // sound.
  synth::Tables t;
  t.Block(1, 0, 40, 140, 2).Block(2, 40, 80, 100, 1, 0, 1).Block(3, 80, 120, 200, 3, 1)
      .Block(4, 370, 400, 140, 1);
  auto wav = StartPlayer("wav", {"--output=wav", "--wav-dir", dir / "plays"});
  synth::WriteTables(*wav, t);
  wav->CallPlay(1, 4);
  std::vector<int16_t> render = synth::ReadSound(dir / "plays/play-0001.wav").samples;
  ASSERT_GT(render.size(), size_t(kRate));
  ASSERT_NE(render.front(), 0);
  ASSERT_NE(render.back(), 0);

  auto pulse = StartPlayer("pulse", {"--output=pulse"});
  synth::WriteTables(*pulse, t);
  std::vector<int16_t> heard = Heard(*pulse, 1, 4, render.size());
  std::vector<int16_t> after(kRate / 10, 0);
  render.insert(render.end(), after.begin(), after.end());  // and then silence
  size_t at = FirstDifference(heard, render);
  EXPECT_EQ(at, std::string::npos) << "the sink heard " << heard.size() << " samples, the render has "
                                   << render.size() << "; first difference at " << at;
}

// A repeat group as the playback tables give it: blocks 1..g-1 once, block g
// spanning the whole group with the count less one (a lone block: its count).
TEST_F(Sink, RepeatGroupsAreHeardAsOftenAsTheirCountWhole) {
  auto m = StartPlayer("pulse", {"--output=pulse"});
  constexpr uint16_t kStart = 10, kLength = 2;  // positions: a block of 20 ms
  for (int g : {1, 2, 4}) {
    for (int c = 2; c <= 9; ++c) {
      SCOPED_TRACE("a group of " + std::to_string(g) + " blocks with the count " + std::to_string(c));
      synth::Tables t;
      auto at = [&](int b) { return uint16_t(kStart + kLength * (b - 1)); };
      for (int b = 1; b < g; ++b) t.Block(b, at(b), at(b + 1));
      t.Block(g, at(1), at(g + 1), 140, uint8_t(g == 1 ? c : c - 1));
      synth::WriteTables(*m, t);
      std::vector<int16_t> group(sound.begin() + at(1) * kRate / 100,
                                 sound.begin() + at(g + 1) * kRate / 100);
      // Each round leaves the recording at both ends: faded in and out.
      group = synth::Faded(group, true, true, kRate);
      std::vector<int16_t> want;
      for (int k = 0; k < c; ++k) want.insert(want.end(), group.begin(), group.end());
      want = FromFirstSound(want);
      while (!want.empty() && want.back() == 0) want.pop_back();
      std::vector<int16_t> heard = Heard(*m, 1, g, want.size());
      size_t sounding = heard.size();
      while (sounding > 0 && heard[sounding - 1] == 0) --sounding;
      EXPECT_EQ(sounding, want.size()) << "frames at the sink; the group has " << group.size();
      heard.resize(sounding);
      if (sounding == want.size()) {
        EXPECT_EQ(FirstDifference(heard, want, 1), std::string::npos) << "the passes differ from the group";
      }
    }
  }
}

TEST_F(Sink, DeviceOrPulseSinkPlaysOnTheSinkNamed) {
  ASSERT_TRUE(server.AddSink("other"));
  Monitor other(server, "other.monitor");
  ASSERT_TRUE(other.Ready());
  synth::Tables t;
  t.Block(1, 0, 20);
  // From the recording's start, and faded out where it stops inside it.
  const std::vector<int16_t> block =
      synth::Faded({sound.begin(), sound.begin() + 20 * kRate / 100}, false, true, kRate);
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"--device", {"--output=pulse", "--device", "other"}, {}},
      {"PULSE_SINK", {"--output=pulse"}, {{"PULSE_SINK", "other"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = StartPlayer(c.what, c.options, c.env);
    if (c.env.empty()) {
      EXPECT_NE(players.back()->Output().find("PulseAudio, sink other."), std::string::npos);
    }
    synth::WriteTables(*m, t);
    size_t quiet = monitor.Size();
    std::vector<int16_t> heard = Heard(*m, 1, 1, block.size(), other);
    heard.resize(std::min(heard.size(), block.size()));
    EXPECT_EQ(FirstDifference(heard, block, 1), std::string::npos);
    std::vector<int16_t> elsewhere = monitor.Samples(quiet, monitor.Size());
    EXPECT_EQ(std::count(elsewhere.begin(), elsewhere.end(), 0), long(elsewhere.size()))
        << "the default sink heard it too";
    players.back()->Stop();
  }
  // A sink that is not there is said at the start, with those that are.
  mkdir((dir / "misspelt").c_str(), 0700);
  Process misspelt({MIRELDON_BINARY, "--foreground", "--output=pulse", "--device", "othr"},
                   {{"XDG_RUNTIME_DIR", dir / "misspelt"}});
  ASSERT_TRUE(misspelt.WaitForLine("is resident in")) << misspelt.Output();
  EXPECT_NE(misspelt.Output().find(
                "the sound server has no sink othr (its sinks: testsink, other); each play looks for it again."),
            std::string::npos)
      << misspelt.Output();
}

// A headset that is not plugged in when the player starts: the plays go to
// WAV files, each told to the caller, until the sink is there; the next
// play is heard on it.
TEST_F(Sink, AMissingSinkIsNamedAndUsedFromThePlayAfterItAppears) {
  const std::string cache = dir / "cache";
  auto m = StartPlayer("headset", {"--device", "headset"}, {{"XDG_CACHE_HOME", cache}});
  EXPECT_NE(players.back()->Output().find(
                "the sound server has no sink headset (its sinks: testsink); each play looks for it again, "
                "meanwhile no sound device: each play written to " + cache + "/mireldon/play-NNNN.wav."),
            std::string::npos)
      << players.back()->Output();
  synth::Tables t;
  t.Block(1, 0, 20);
  synth::WriteTables(*m, t);
  const std::vector<int16_t> block =
      synth::Faded({sound.begin(), sound.begin() + 20 * kRate / 100}, false, true, kRate);
  EXPECT_EQ(m->CallPlay(1, 1).wavFile, cache + "/mireldon/play-0001.wav");
  EXPECT_EQ(synth::ReadSound(cache + "/mireldon/play-0001.wav").samples.size(), block.size());

  ASSERT_TRUE(server.AddSink("headset"));
  Monitor headset(server, "headset.monitor");
  ASSERT_TRUE(headset.Ready());
  size_t mark = headset.Size();
  EXPECT_EQ(m->CallPlay(1, 1).wavFile, "");
  std::optional<size_t> start = headset.WaitForSound(mark, 10s);
  ASSERT_TRUE(start) << "the headset heard nothing";
  ASSERT_TRUE(headset.WaitFor(*start + block.size(), 10s));
  EXPECT_EQ(FirstDifference(headset.Samples(*start, *start + block.size()), block, 1), std::string::npos);
}

TEST_F(Sink, StatusAnswersDuringAPlayAndLeavesItWhole) {
  auto m = StartPlayer("pulse", {"--output=pulse"});
  synth::Tables t;
  t.Block(1, 0, 300);  // 3 s
  synth::WriteTables(*m, t);
  const size_t frames = 300 * kRate / 100;
  size_t mark = monitor.Size();
  std::atomic<bool> playing{true};
  std::thread play([&] {
    EXPECT_EQ(m->CallPlay(1, 1).status, mireldon::status::Done);
    playing = false;
  });
  std::optional<size_t> start = monitor.WaitForSound(mark, 10s);
  ASSERT_TRUE(start);
  auto [status, output] = sound_test::Run({MIRELDON_BINARY, "--status"});
  EXPECT_TRUE(playing) << "--status waited for the play to end";
  EXPECT_EQ(status, 0);
  EXPECT_NE(output.find("is resident in"), std::string::npos) << output;
  EXPECT_EQ(output.find("does not answer"), std::string::npos) << output;
  play.join();
  EXPECT_TRUE(monitor.WaitFor(*start + frames + kRate / 10, 10s));
  std::vector<int16_t> heard = monitor.Samples(*start, *start + frames + kRate / 10);
  std::vector<int16_t> want =
      synth::Faded({sound.begin(), sound.begin() + long(frames)}, false, true, kRate);
  want.resize(heard.size(), 0);
  EXPECT_EQ(FirstDifference(heard, want, 1), std::string::npos);
}

// Each Progress of a play says which position the sink hears now: against
// the time at which parec receives that position's sound, it is within
// 50 ms (the median of the play's Progress messages; nine in ten within
// 100 ms: on a machine busy with other tests the test's own reader of the
// sink is late now and then). Four blocks, so that block changes are told too.
TEST_F(Sink, ProgressTellsThePositionTheSinkHearsAsItHearsIt) {
  auto m = StartPlayer("pulse", {"--output=pulse"});
  synth::Tables t;
  t.Block(1, 0, 100).Block(2, 100, 200).Block(3, 200, 300).Block(4, 300, 400);
  synth::WriteTables(*m, t);
  std::vector<std::pair<sound_test::Clock::time_point, uint16_t>> told;
  m->heard = [&](uint16_t position) { told.emplace_back(sound_test::Clock::now(), position); };
  const size_t mark = monitor.Size();
  EXPECT_EQ(m->CallPlay(1, 4).status, mireldon::status::Done);
  std::optional<size_t> start = monitor.WaitForSound(mark, 10s);
  ASSERT_TRUE(start);
  ASSERT_TRUE(monitor.WaitFor(*start + 4 * kRate, 10s));
  std::vector<double> late;  // ms: positive when the Progress came after the sound
  for (auto [when, position] : told) {
    if (position == mireldon::kNothingHeard || position >= 399) continue;
    const auto arrival = monitor.ArrivalOf(*start + size_t(position) * kRate / 100);
    late.push_back(std::chrono::duration<double, std::milli>(when - arrival).count());
  }
  ASSERT_GE(late.size(), 30u) << "a 4 s play tells its position every 100 ms";
  std::vector<double> sorted = late;
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return std::abs(a) < std::abs(b); });
  const double median = sorted[sorted.size() / 2], ninth = sorted[sorted.size() * 9 / 10];
  std::printf("marker against the sink: median %.1f ms, 90th percentile %.1f ms, worst %.1f ms of %zu\n",
              median, ninth, sorted.back(), sorted.size());
  EXPECT_LE(std::abs(median), 50.0);
  EXPECT_LE(std::abs(ninth), 100.0);
  // Positions only go forward in a play without repeats.
  for (size_t i = 1; i < told.size(); ++i)
    if (told[i].second != mireldon::kNothingHeard && told[i - 1].second != mireldon::kNothingHeard) {
      EXPECT_GE(told[i].second, told[i - 1].second) << i;
    }
}

}  // namespace
