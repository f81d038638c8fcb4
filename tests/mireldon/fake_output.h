#pragma once
// An output that records what a play does to it, for tests that run plays
// in-process: the calls in order, the frames written, and faults on cue.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "contract/protocol.h"
#include "mireldon/output.h"

namespace fake {

class RecordingOutput : public mireldon::Output {
 public:
  // Faults and cues, set before the play.
  uint8_t openResult = mireldon::status::Done;
  int failWrite = -1;  // this write (0-based) fails with writeFailure
  uint8_t writeFailure = mireldon::status::OutputFailed;
  int stopAfter = -1;  // after this many writes, sets *stop
  std::atomic<bool>* stop = nullptr;
  bool realTime = false;  // each write takes as long as its sound
  int blockAt = -1;       // this write waits for room that never comes, asking interrupt()
  size_t piece = 80;      // PieceFrames
  bool answers = true;
  std::string name = "fake";

  // What happened.
  std::vector<std::string> calls;  // "open", "write", "drain", "drop", "close"
  std::vector<int16_t> frames;
  std::vector<size_t> writeSizes;
  mireldon::OutputFormat format;

  const char* Name() const override { return name.c_str(); }
  std::string Where() const override { return "into " + name; }
  bool Answers() override { return answers; }
  size_t PieceFrames(int) const override { return piece; }

  uint8_t Open(const mireldon::OutputFormat& f) override {
    calls.push_back("open");
    format = f;
    if (openResult != mireldon::status::Done) error_ = name + " refuses";
    return openResult;
  }
  uint8_t Write(const int16_t* f, size_t n, const Interrupt& interrupt) override {
    int index = int(writeSizes.size());
    calls.push_back("write");
    writeSizes.push_back(n);
    if (index == blockAt) {
      for (int i = 0; i < 5000; ++i) {  // five seconds at most: the test fails, never hangs
        if (interrupt && interrupt()) return mireldon::status::Done;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      error_ = name + " was never interrupted";
      return mireldon::status::OutputStalled;
    }
    if (index == failWrite) {
      error_ = name + " broke";
      return writeFailure;
    }
    frames.insert(frames.end(), f, f + n);
    if (realTime && format.rate)
      std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / size_t(format.rate)));
    if (stop && index + 1 == stopAfter) stop->store(true);
    return mireldon::status::Done;
  }
  uint8_t Drain(const Interrupt&) override {
    calls.push_back("drain");
    return mireldon::status::Done;
  }
  void Drop() override { calls.push_back("drop"); }
  void Close() override { calls.push_back("close"); }

  // The calls other than writes, in order.
  std::vector<std::string> Steps() const {
    std::vector<std::string> s;
    for (auto& c : calls)
      if (c != "write") s.push_back(c);
    return s;
  }
};

}  // namespace fake
