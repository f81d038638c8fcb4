// The play path from the tables to an output, through a recording fake:
// what reaches the output, how a play is stopped, watched and failed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_output.h"
#include "mireldon/play.h"
#include "mireldon/render.h"
#include "synth.h"

namespace {

using mireldon::PlayBlocks;
using mireldon::status::Done;
using Steps = std::vector<std::string>;

class PlayPath : public ::testing::Test {
 protected:
  PlayPath() {
    tone.rate = 8000;
    tone.samples = synth::Tone(8000, 8000, 400, 16000);
    // About 1.9 s of sound over four blocks, one of them resampled.
    tables.Block(1, 0, 50).Block(2, 50, 60, 70, 3).Block(3, 60, 100, 140, 2, 0, 2).Block(4, 0, 10);
  }

  std::vector<int16_t> Rendered() {
    std::vector<int16_t> out;
    mireldon::Renderer r;
    r.Play(tone, tables.bytes, 1, 4, [&](const int16_t* f, size_t n) {
      out.insert(out.end(), f, f + n);
      return true;
    });
    return out;
  }

  mireldon::Recording tone;
  synth::Tables tables;
  mireldon::Renderer renderer;
  fake::RecordingOutput out;
};

TEST_F(PlayPath, AWholePlayIsWrittenInPiecesThenDrained) {
  auto outcome = PlayBlocks(out, renderer, tone, tables.bytes, 1, 4);
  EXPECT_EQ(outcome.status, Done);
  EXPECT_FALSE(outcome.stopped);
  EXPECT_EQ(out.Steps(), (Steps{"open", "drain", "close"}));
  EXPECT_EQ(out.frames, Rendered());
  EXPECT_EQ(outcome.frames, out.frames.size());
  EXPECT_EQ(out.format.rate, 8000);
  EXPECT_EQ(out.format.frames, out.frames.size());
  for (size_t n : out.writeSizes) ASSERT_LE(n, out.piece);
}

// A stop flag or a caller that wants no more: not one write after it, the
// output dropped and never drained, and the call itself done.
TEST_F(PlayPath, AStoppedPlayWritesNothingMoreAndIsDropped) {
  for (bool byFlag : {true, false}) {
    SCOPED_TRACE(byFlag ? "stop flag" : "keepGoing");
    fake::RecordingOutput o;
    std::atomic<bool> stop{false};
    o.stop = &stop;
    o.stopAfter = 7;
    mireldon::PlayControl control;
    if (byFlag) control.stop = &stop;
    else control.keepGoing = [&] { return !stop.load(); };
    auto outcome = PlayBlocks(o, renderer, tone, tables.bytes, 1, 4, control);
    EXPECT_EQ(outcome.status, Done);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(o.writeSizes.size(), 7u);
    EXPECT_EQ(o.Steps(), (Steps{"open", "drop", "close"}));
  }
}

// A write that waits for room in a full buffer is interrupted by the stop.
TEST_F(PlayPath, AStopReachesAWriteThatWaitsForRoom) {
  std::atomic<bool> stop{false};
  out.blockAt = 3;
  mireldon::PlayControl control;
  control.stop = &stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop = true;
  });
  auto outcome = PlayBlocks(out, renderer, tone, tables.bytes, 1, 4, control);
  stopper.join();
  EXPECT_EQ(outcome.status, Done);
  EXPECT_TRUE(outcome.stopped);
  EXPECT_EQ(out.writeSizes.size(), 4u);
  EXPECT_EQ(out.Steps(), (Steps{"open", "drop", "close"}));
}

TEST_F(PlayPath, ProgressNamesTheBlocksAsTheyArePlayed) {
  out.realTime = true;
  std::vector<int> seen;
  mireldon::PlayControl control;
  control.progress = [&](int block) { seen.push_back(block); };
  PlayBlocks(out, renderer, tone, tables.bytes, 2, 4, control);
  ASSERT_GE(seen.size(), 3u);  // 1.4 s of sound, a report every 250 ms
  EXPECT_EQ(seen.front(), 2);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LE(seen.back(), 4);
  EXPECT_GT(seen.back(), 2);
}

// The play ends with the output's own status; what was written stays.
TEST_F(PlayPath, AnOutputThatFailsEndsThePlayWithItsStatus) {
  for (uint8_t failure : {mireldon::status::OutputFailed, mireldon::status::OutputStalled}) {
    fake::RecordingOutput o;
    o.failWrite = 5;
    o.writeFailure = failure;
    auto outcome = PlayBlocks(o, renderer, tone, tables.bytes, 1, 4);
    EXPECT_EQ(outcome.status, failure);
    EXPECT_EQ(o.writeSizes.size(), 6u);
    EXPECT_EQ(outcome.frames, 5 * o.piece);
    EXPECT_EQ(o.Steps(), (Steps{"open", "drop", "close"}));
  }
  fake::RecordingOutput refusing;
  refusing.openResult = mireldon::status::SoundFailed;
  EXPECT_EQ(PlayBlocks(refusing, renderer, tone, tables.bytes, 1, 4).status,
            mireldon::status::SoundFailed);
  EXPECT_EQ(refusing.Steps(), (Steps{"open", "close"}));
}

TEST_F(PlayPath, AResamplerFailureIsTheCallsStatus) {
  mireldon::Renderer broken(size_t(1) << 20, 0, [](double, const char** e) -> soxr_t {
    *e = "refused";
    return nullptr;
  });
  auto outcome = PlayBlocks(out, broken, tone, tables.bytes, 1, 4);
  EXPECT_EQ(outcome.status, mireldon::status::ResamplerFailed);
  EXPECT_EQ(outcome.frames, 4000u);  // block 1, played before block 2 failed
  EXPECT_EQ(out.Steps(), (Steps{"open", "drop", "close"}));
}

// Each play goes to the first output that opens, tried again at every play.
TEST(FirstThatAnswers, PlaysThroughTheFirstOutputThatOpens) {
  auto first = std::make_unique<fake::RecordingOutput>(), second = std::make_unique<fake::RecordingOutput>();
  auto* a = first.get();
  auto* b = second.get();
  a->name = "a";
  b->name = "b";
  a->openResult = mireldon::status::SoundFailed;
  std::vector<std::unique_ptr<mireldon::Output>> list;
  list.push_back(std::move(first));
  list.push_back(std::move(second));
  auto chain = mireldon::MakeFirstThatAnswers(std::move(list));
  mireldon::Recording tone{8000, synth::Tone(800, 8000, 400, 16000)};
  synth::Tables t;
  t.Block(1, 0, 10);
  mireldon::Renderer r;
  EXPECT_EQ(PlayBlocks(*chain, r, tone, t.bytes, 1, 1).status, Done);
  EXPECT_EQ(a->frames.size(), 0u);
  EXPECT_EQ(b->frames.size(), 800u);
  a->openResult = Done;
  EXPECT_EQ(PlayBlocks(*chain, r, tone, t.bytes, 1, 1).status, Done);
  EXPECT_EQ(a->frames.size(), 800u);
  EXPECT_EQ(b->frames.size(), 800u);
  b->openResult = mireldon::status::SoundFailed;
  a->openResult = mireldon::status::SoundFailed;
  EXPECT_EQ(PlayBlocks(*chain, r, tone, t.bytes, 1, 1).status, mireldon::status::SoundFailed);
  EXPECT_EQ(chain->Error(), "b refuses");
}

}  // namespace
