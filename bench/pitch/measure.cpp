#include "measure.h"

#include <cmath>

#include "synth.h"

namespace bench {

namespace {

// The pitch of x[at, at + len), 0 where it has none.
double FramePitch(const Signal& x, size_t at, size_t len, int rate) {
  return at + len <= x.size() ? synth::FramePitch(x.data() + at, len, rate) : 0;
}

}  // namespace

// Speech changes its pitch within a few milliseconds, and a stretcher may
// take its pieces a little early or late: `nearby` tells a pitch that is off
// from one that is only taken from a neighbouring moment. A stretcher that
// breaks up the voice's periods leaves frames with no pitch at all, which
// only `held` counts against it.
PitchResult ComparePitch(const Signal& in, const Signal& out, double factor, int rate) {
  size_t len = size_t(rate * 0.04), hop = size_t(rate * 0.01), edge = size_t(rate * 0.1);
  constexpr long kNear = 3;  // hops either side
  std::vector<double> ratios;
  size_t ok = 0, near = 0, voiced = 0;
  for (size_t t = edge; t + len + edge < out.size(); t += hop) {
    long ti = long(std::llround(double(t + len / 2) * factor)) - long(len / 2);
    if (ti < long(edge) + kNear * long(hop) ||
        size_t(ti) + len + edge + kNear * hop > in.size())
      continue;
    double po = FramePitch(out, t, len, rate), pi = FramePitch(in, size_t(ti), len, rate);
    voiced += pi > 0;
    if (po <= 0 || pi <= 0) continue;
    ratios.push_back(po / pi);
    ok += std::fabs(po / pi - 1) <= 0.01;
    bool close = false;
    for (long k = -kNear; k <= kNear && !close; ++k) {
      double p = FramePitch(in, size_t(ti + k * long(hop)), len, rate);
      close = p > 0 && std::fabs(po / p - 1) <= 0.01;
    }
    near += close;
  }
  PitchResult r;
  r.frames = ratios.size();
  if (ratios.empty()) return r;
  r.held = double(near) / double(voiced);
  std::nth_element(ratios.begin(), ratios.begin() + long(ratios.size() / 2), ratios.end());
  r.ratio = ratios[ratios.size() / 2];
  r.within = double(ok) / double(r.frames);
  r.nearby = double(near) / double(r.frames);
  return r;
}

namespace {

Run Offline(const Signal& in, int rate, double factor, bool study) {
  using RB = RubberBand::RubberBandStretcher;
  Run run;
  auto start = Clock::now();
  RB rb(size_t(rate), 1, RB::OptionProcessOffline | RB::OptionEngineFiner | RB::OptionThreadingNever,
        1.0 / factor);
  rb.setExpectedInputDuration(in.size());
  rb.setMaxProcessSize(kPiece);
  for (size_t used = 0; study && used < in.size();) {
    size_t piece = std::min(kPiece, in.size() - used);
    const float* p = in.data() + used;
    used += piece;
    rb.study(&p, piece, used == in.size());
  }
  std::vector<float> buffer(kPiece * 8);
  auto drain = [&] {
    for (int a; (a = rb.available()) > 0;) {
      float* o = buffer.data();
      size_t got = rb.retrieve(&o, std::min(size_t(a), buffer.size()));
      if (run.out.empty() && got) run.firstMs = Seconds(Clock::now() - start) * 1000;
      run.out.insert(run.out.end(), buffer.begin(), buffer.begin() + long(got));
    }
  };
  FeedInPieces(rb, in, drain);
  run.seconds = Seconds(Clock::now() - start);
  return run;
}

}  // namespace

Run RubberBandOffline(const Signal& in, int rate, double factor) { return Offline(in, rate, factor, false); }
Run RubberBandStudied(const Signal& in, int rate, double factor) { return Offline(in, rate, factor, true); }

}  // namespace bench
