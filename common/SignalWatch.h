#pragma once

#include <csignal>
#include <functional>
#include <thread>

namespace qor {

// Ctrl-C and SIGTERM told to a thread that waits for them, so nothing runs
// inside a signal handler. Made before any other thread starts (the signals
// are blocked in every thread made after it); its end stops that thread and
// joins it, so a program's exit leaves none behind.
class SignalWatch {
 public:
  // `onSignal` is told each SIGINT or SIGTERM with how many have come so far.
  explicit SignalWatch(std::function<void(int signal, int count)> onSignal);
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch();

 private:
  sigset_t signals_{};
  std::thread thread_;
};

}  // namespace qor
