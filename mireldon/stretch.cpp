#include "mireldon/stretch.h"

#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <type_traits>

#include "mireldon/tables.h"

namespace mireldon {

namespace {
constexpr size_t kPiece = 1024;  // frames given at a time: the first sound comes soon
}

// SoundTouch: by measurement (bench/pitch) as true to the pitch as Rubber
// Band's R3 engine, far faster, and LGPL.
struct PitchKeeper::Library {
  soundtouch::SoundTouch st;
};

PitchKeeper::PitchKeeper() : library_(std::make_unique<Library>()), out_(4 * kPiece) {
  library_->st.setChannels(1);
}

PitchKeeper::~PitchKeeper() = default;

bool PitchKeeper::Stretch(const int16_t* in, size_t n, int rate, double speed,
                          const StretchPut& put) {
  return Run(in, n, rate, speed, put);
}

bool PitchKeeper::Stretch(const float* in, size_t n, int rate, double speed,
                          const StretchPut& put) {
  return Run(in, n, rate, speed, put);
}

template <typename Sample>
bool PitchKeeper::Run(const Sample* in, size_t n, int rate, double speed, const StretchPut& put) {
  const size_t target = SpeedLength(n, speed);
  size_t produced = 0;
  bool more = true;
  // Whatever the library makes beyond the target is cut; a shortfall is made
  // up with silence at the end.
  auto hand = [&](const float* f, size_t got) {
    got = std::min(got, target - produced);
    produced += got;
    if (got) more = put(f, got);
  };
  // The next piece of input as floats.
  in_.resize(kPiece);
  auto load = [&](size_t used, size_t piece) -> const float* {
    if constexpr (std::is_integral_v<Sample>) {
      for (size_t i = 0; i < piece; ++i) in_[i] = float(in[used + i]) / 32768.0f;
      return in_.data();
    } else {
      return in + used;
    }
  };
  if (speed == 1) {
    for (size_t used = 0; more && used < n; used += kPiece)
      hand(load(used, std::min(kPiece, n - used)), std::min(kPiece, n - used));
    return more;
  }
  soundtouch::SoundTouch& st = library_->st;
  st.clear();
  st.setSampleRate(unsigned(rate));
  st.setTempo(speed);
  auto drain = [&] {
    for (unsigned got; more && produced < target &&
                       (got = st.receiveSamples(out_.data(), unsigned(out_.size()))) > 0;)
      hand(out_.data(), got);
  };
  for (size_t used = 0; more && produced < target && used < n;) {
    size_t piece = std::min(kPiece, n - used);
    st.putSamples(load(used, piece), unsigned(piece));
    used += piece;
    drain();
  }
  if (more && produced < target) {
    st.flush();
    drain();
  }
  st.clear();
  std::fill(out_.begin(), out_.end(), 0.0f);
  while (more && produced < target) hand(out_.data(), std::min(out_.size(), target - produced));
  return more;
}

std::vector<float> KeepPitch(const int16_t* in, size_t n, int rate, double speed) {
  std::vector<float> out;
  out.reserve(SpeedLength(n, speed));
  PitchKeeper().Stretch(in, n, rate, speed, [&](const float* f, size_t k) {
    out.insert(out.end(), f, f + k);
    return true;
  });
  return out;
}

}  // namespace mireldon
