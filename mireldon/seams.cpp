#include "mireldon/seams.h"

#include <algorithm>
#include <cmath>

namespace mireldon {

namespace {

// Raised cosine: the gain of frame i of a fade in over f frames.
inline float Rise(size_t i, size_t f) {
  return 0.5f - 0.5f * float(std::cos(M_PI * (double(i) + 0.5) / double(f)));
}

inline int16_t Sample(float x) {
  return int16_t(std::clamp(std::nearbyint(x), -32768.0f, 32767.0f));
}

}  // namespace

long BestShift(const int16_t* a, const int16_t* b, size_t centre, size_t window, size_t search) {
  double ea = 0;
  for (size_t i = 0; i < window; ++i) ea += double(a[i]) * a[i];
  if (ea == 0) return 0;
  auto score = [&](long d) {
    const int16_t* w = b + (long(centre) + d - long(window / 2));
    double num = 0, eb = 0;
    for (size_t i = 0; i < window; ++i) {
      num += double(a[i]) * w[i];
      eb += double(w[i]) * w[i];
    }
    return eb > 0 ? num / std::sqrt(eb) : -HUGE_VAL;
  };
  long best = 0;
  double top = score(0);
  for (long k = 1; k <= long(search); ++k)
    for (long d : {-k, k}) {
      double s = score(d);
      if (s > top) top = s, best = d;
    }
  return best;
}

Joiner::Joiner(int rate) : len_(rate) {}

void Joiner::Begin(const Pass& pass, const int16_t* anchor) {
  pass_ = &pass;
  taken_ = 0;
  head_.clear();
  after_.clear();
  if (anchor && pass.in != Join::Cross) {
    before_.assign(anchor, anchor + len_.window);
    beforeReach_ = len_.window / 2;
  }
  placed_ = !(pass.align && !before_.empty());
  start_ = pass.lead;
}

bool Joiner::Take(const int16_t* frames, size_t count, const Emit& emit) {
  if (placed_) return Run(frames, count, emit);
  head_.insert(head_.end(), frames, frames + count);
  if (head_.size() < pass_->lead + pass_->shift + len_.window / 2) return true;
  return Place(emit);
}

// Where the pass's own sound starts: at the shift whose frames best match
// the end of the pass before, so that the two meet in phase.
bool Joiner::Place(const Emit& emit) {
  const Pass& p = *pass_;
  head_.resize(std::max(head_.size(), p.lead + p.shift + len_.window / 2), 0);
  const int16_t* a = before_.data() + (beforeReach_ - len_.window / 2);
  start_ = size_t(long(p.lead) + BestShift(a, head_.data(), p.lead, len_.window, p.shift));
  placed_ = true;
  std::vector<int16_t> head;
  head.swap(head_);
  taken_ = 0;
  return Run(head.data(), head.size(), emit);
}

bool Joiner::Out(const int16_t* frames, size_t count, const Emit& emit) {
  return count == 0 || emit(frames, count);
}

// Frames [taken_, taken_ + count) of the pass's made sound: dropped where
// they are only its surroundings, mixed with the pass before where the two
// cross, faded near the edges, and kept back where they cross the next.
bool Joiner::Run(const int16_t* frames, size_t count, const Emit& emit) {
  const Pass& p = *pass_;
  const size_t s = start_, e = s + p.Sound();
  const bool crossIn = p.in == Join::Cross && !before_.empty();
  const bool crossOut = p.out == Join::Cross;
  const size_t hIn = crossIn ? p.crossIn : 0, hOut = crossOut ? p.crossOut : 0;
  const size_t reach = crossOut ? std::min(p.tail - p.shift, e) : 0;
  const size_t from = s - hIn, heard = e - hOut;
  const size_t k0 = taken_;
  taken_ += count;
  bool more = true;

  if (reach) {  // the end of this pass, kept for the next one's crossfade
    size_t lo = std::max(k0, e - reach), hi = std::min(k0 + count, e + reach);
    if (lo < hi) after_.insert(after_.end(), frames + (lo - k0), frames + (hi - k0));
  }
  size_t k = std::max(k0, from);
  const size_t stop = std::min(k0 + count, heard);
  // The crossfade with the pass before.
  if (k < std::min(stop, s + hIn)) {
    size_t hi = std::min(stop, s + hIn);
    scratch_.resize(hi - k);
    for (size_t j = k; j < hi; ++j) {
      size_t i = j - from;
      float w = Rise(i, 2 * hIn);
      float a = before_[beforeReach_ - hIn + i], b = frames[j - k0];
      scratch_[j - k] = Sample(a + (b - a) * w);
    }
    more = Out(scratch_.data(), hi - k, emit);
    k = hi;
  }
  if (k >= s + hIn) pending_ = 0;  // the pass before is heard whole
  // Its own sound, with the fades at its edges.
  const size_t fadeInEnd = p.in == Join::Fade ? s + p.fadeIn : s;
  const size_t fadeOutStart = p.out == Join::Fade ? e - p.fadeOut : e;
  while (more && k < stop) {
    size_t hi;
    if (k < fadeInEnd || k >= fadeOutStart) {
      hi = k < fadeInEnd ? std::min(stop, fadeInEnd) : stop;
      scratch_.resize(hi - k);
      for (size_t j = k; j < hi; ++j) {
        float g = j < fadeInEnd ? Rise(j - s, p.fadeIn) : 1.0f;
        if (j >= fadeOutStart) g *= Rise(e - 1 - j, p.fadeOut);
        scratch_[j - k] = Sample(frames[j - k0] * g);
      }
      more = Out(scratch_.data(), hi - k, emit);
    } else {
      hi = std::min(stop, fadeOutStart);
      more = Out(frames + (k - k0), hi - k, emit);
    }
    k = hi;
  }
  return more;
}

bool Joiner::End(const Emit& emit) {
  bool more = placed_ ? true : Place(emit);
  const Pass& p = *pass_;
  if (more && taken_ < p.Made()) {  // made short: the rest is silent
    std::vector<int16_t> zeros(p.Made() - taken_, 0);
    more = Run(zeros.data(), zeros.size(), emit);
  }
  if (p.out == Join::Cross) {
    const size_t e = start_ + p.Sound();
    beforeReach_ = std::min(p.tail - p.shift, e);
    after_.resize(2 * beforeReach_, 0);
    before_.swap(after_);
    pending_ = p.crossOut;
  } else {
    before_.clear();
    beforeReach_ = 0;
  }
  after_.clear();
  pass_ = nullptr;
  return more;
}

bool Joiner::Close(const Emit& emit) {
  if (!pending_) return true;
  scratch_.resize(pending_);
  for (size_t i = 0; i < pending_; ++i)
    scratch_[i] = Sample(before_[beforeReach_ - pending_ + i] * Rise(pending_ - 1 - i, pending_));
  pending_ = 0;
  before_.clear();
  return Out(scratch_.data(), scratch_.size(), emit);
}

}  // namespace mireldon
