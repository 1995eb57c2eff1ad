#pragma once

// What the console's benchmarks measure the window with: time to the
// nanosecond, the process's memory figures, and the longest block of the
// user-interface thread.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace uimeter {

// Milliseconds since the clock started, to the nanosecond.
inline double MsOf(const QElapsedTimer& clock) { return static_cast<double>(clock.nsecsElapsed()) / 1e6; }

// Starts the peak resident size afresh.
inline void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A figure of /proc/self/status in MB, 0 when it is not there.
inline double StatusMb(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
  return 0;
}
inline double RssMb() { return StatusMb("VmRSS:"); }
inline double PeakRssMb() { return StatusMb("VmHWM:"); }

// The largest gap between the ticks of a 10 ms timer on the user-interface
// thread while it runs: how long the window could not react.
class GapMeter final {
 public:
  GapMeter() {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
  }
  void Start() {
    maxGap_ = 0;
    clock_.start();
    timer_.start();
  }
  double Stop() {
    Tick();
    timer_.stop();
    return maxGap_;
  }

 private:
  void Tick() {
    maxGap_ = std::max(maxGap_, MsOf(clock_));
    clock_.restart();
  }
  QTimer timer_;
  QElapsedTimer clock_;
  double maxGap_ = 0;
};

}  // namespace uimeter
