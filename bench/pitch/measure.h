#pragma once
// What the two stretcher benchmarks share: the pitch comparison and the
// reference stretch by Rubber Band's R3 engine, offline.
#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using Signal = std::vector<float>;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct PitchResult {
  double ratio = 0;   // median of output pitch / input pitch at the matching time
  double within = 0;  // share of frames within 1 % of the input at the matching time
  double nearby = 0;  // share within 1 % of the input somewhere within 30 ms of it
  double held = 0;    // nearby, as a share of all the frames voiced in the input
  size_t frames = 0;  // voiced in both
};

// Compares 40 ms frames every 10 ms of the output with the input at the
// matching time (output time x factor), leaving out 100 ms at either end.
PitchResult ComparePitch(const Signal& in, const Signal& out, double factor, int rate);

struct Run {
  Signal out;          // the library's output, as long as it made it
  double firstMs = 0;  // until the first output frames
  double seconds = 0;  // the whole stretch
};

constexpr size_t kPiece = 4096;  // the renderer hands its sink chunks of this size

// Hands `in` to the stretcher piece by piece, taking what it has made after
// each piece and at the end.
template <typename Drain>
void FeedInPieces(RubberBand::RubberBandStretcher& rb, const Signal& in, Drain&& drain) {
  for (size_t used = 0; used < in.size();) {
    size_t piece = std::min(kPiece, in.size() - used);
    const float* p = in.data() + used;
    used += piece;
    rb.process(&p, piece, used == in.size());
    drain();
  }
  drain();
}

// Offline mode: told the input's length, the library compensates its own
// delay and makes the output exactly as long as asked.
Run RubberBandOffline(const Signal& in, int rate, double factor);
// The same, first shown the whole input (study), as its documentation asks
// of offline use.
Run RubberBandStudied(const Signal& in, int rate, double factor);

}  // namespace bench
