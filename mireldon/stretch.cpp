#include "mireldon/stretch.h"

#include <soundtouch/SoundTouch.h>

#include <algorithm>

#include "mireldon/tables.h"

namespace mireldon {

namespace {
constexpr size_t kPiece = 1024;  // frames given at a time: the first sound comes soon
}

// SoundTouch: by measurement (bench/pitch) as true to the pitch as Rubber
// Band's R3 engine, far faster, and LGPL; libsonic's length is not exact.
// Its own settings: sequences of 35 ms sought over 12 ms come closer to R3
// on whole stretches, but lower the pitch of a play of short blocks by 2-3 %
// (the sample's 64 blocks at half speed), even joined with their surroundings.
struct PitchKeeper::Library {
  soundtouch::SoundTouch st;
};

PitchKeeper::PitchKeeper() : library_(std::make_unique<Library>()), in_(kPiece), out_(4 * kPiece) {
  library_->st.setChannels(1);
}

PitchKeeper::~PitchKeeper() = default;

void PitchKeeper::Start(size_t n, int rate, double speed) {
  Start(rate, speed, 0, SpeedLength(n, speed));
}

void PitchKeeper::Start(int rate, double speed, size_t skip, size_t want) {
  speed_ = speed;
  skip_ = skip;
  target_ = want;
  produced_ = 0;
  more_ = true;
  soundtouch::SoundTouch& st = library_->st;
  st.clear();
  st.setSampleRate(unsigned(rate));
  st.setTempo(speed);
}

bool PitchKeeper::Hand(const float* out, size_t k, const StretchPut& put) {
  size_t drop = std::min(k, skip_);
  skip_ -= drop;
  out += drop;
  k = std::min(k - drop, target_ - produced_);
  produced_ += k;
  if (k && more_) more_ = put(out, k);
  return more_;
}

bool PitchKeeper::Drain(const StretchPut& put) {
  soundtouch::SoundTouch& st = library_->st;
  for (unsigned got; more_ && produced_ < target_ &&
                     (got = st.receiveSamples(out_.data(), unsigned(out_.size()))) > 0;)
    Hand(out_.data(), got, put);
  return more_;
}

bool PitchKeeper::Take(const float* in, size_t k, const StretchPut& put) {
  if (speed_ == 1) return Hand(in, k, put);
  for (size_t used = 0; more_ && produced_ < target_ && used < k; used += kPiece) {
    library_->st.putSamples(in + used, unsigned(std::min(kPiece, k - used)));
    Drain(put);
  }
  return more_;
}

bool PitchKeeper::Feed(const float* in, size_t k, const StretchPut& put) { return Take(in, k, put); }

bool PitchKeeper::Feed(const int16_t* in, size_t k, const StretchPut& put) {
  for (size_t used = 0; more_ && used < k; used += kPiece) {
    size_t piece = std::min(kPiece, k - used);
    for (size_t i = 0; i < piece; ++i) in_[i] = float(in[used + i]) / 32768.0f;
    Take(in_.data(), piece, put);
  }
  return more_;
}

bool PitchKeeper::Finish(const StretchPut& put) {
  if (speed_ != 1 && more_ && produced_ < target_) {
    library_->st.flush();
    Drain(put);
  }
  library_->st.clear();
  std::fill(out_.begin(), out_.end(), 0.0f);
  while (more_ && produced_ < target_) Hand(out_.data(), std::min(out_.size(), target_ - produced_), put);
  return more_;
}

bool PitchKeeper::Stretch(const int16_t* in, size_t n, int rate, double speed, const StretchPut& put) {
  Start(n, rate, speed);
  return Feed(in, n, put) && Finish(put);
}

bool PitchKeeper::Stretch(const float* in, size_t n, int rate, double speed, const StretchPut& put) {
  Start(n, rate, speed);
  return Feed(in, n, put) && Finish(put);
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
