#pragma once
// Monotonic seconds with fractions. Tests drive a scripted clock by hand.
namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double Now() = 0;
};

class SteadyClock : public Clock {
 public:
  double Now() override;
};

class ScriptedClock : public Clock {
 public:
  double Now() override { return now_; }
  void Set(double t) { if (t > now_) now_ = t; }
  void Advance(double dt) { now_ += dt; }

 private:
  double now_ = 0;
};

}  // namespace platform
