#pragma once
// A pass's sound: made from the recording around it at its speed, like a
// tape or at the recording's own pitch. The one place where a stretch of
// the recording becomes the sound of a pass, on whichever thread.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "mireldon/plan.h"
#include "mireldon/recording.h"
#include "mireldon/stretch.h"

typedef struct soxr* soxr_t;

namespace mireldon {

// Makes a resampler whose input runs at `speed` times its output rate; null
// with `error` set when it cannot.
using MakeResampler = soxr_t (*)(double speed, const char** error);

// Very high quality resamplers by speed, shared by the threads. Each serves
// one stretch at a time and is cleared before it goes back.
class ResamplerPool {
 public:
  explicit ResamplerPool(MakeResampler make) : make_(make) {}
  ~ResamplerPool();
  ResamplerPool(const ResamplerPool&) = delete;
  ResamplerPool& operator=(const ResamplerPool&) = delete;

  // Null, with `error` set, when one cannot be made.
  soxr_t Take(double speed, std::string& error);
  void Give(double speed, soxr_t s);

 private:
  struct Idle {
    double speed;
    soxr_t state;
  };
  MakeResampler make_;
  std::mutex mutex_;
  std::vector<Idle> idle_;  // oldest first
};

enum class Result { Done, Stopped, Failed };

// What one thread makes sound with.
struct SoundTools {
  ResamplerPool* pool = nullptr;
  PitchKeeper* keeper = nullptr;  // set: at the recording's pitch
  std::vector<float> resampled;   // the resampler's output
  std::vector<int16_t> around, scratch;  // frames read
  SoundTools();
};

// The pass's made frames (pass.Made(), its surroundings with it) at other
// speeds than 1, to put(frames, count) piece by piece as floats (1 = full
// scale), with one resampler or stretcher carried through the whole stretch
// however long. Stopped when put said stop; Failed, with `failure` and
// `error` set, when the resampler could not be made or failed, or a streamed
// file could not be read.
Result MakeSound(SoundTools& tools, const Recording& recording, const Pass& pass, uint8_t& failure,
                 std::string& error, const StretchPut& put);

// A streamed recording's file did not give frames [from, from + n): the
// play ends with "not readable", saying where.
void Unreadable(const Recording& recording, int64_t from, size_t n, uint8_t& failure,
                std::string& error);

// Frames [from, from + n) of the recording, which may reach past either
// end: silence there. `unread` is set when the file cannot give them.
const int16_t* ReadAround(const Recording& recording, int64_t from, size_t n,
                          std::vector<int16_t>& around, std::vector<int16_t>& scratch,
                          bool* unread);

}  // namespace mireldon
