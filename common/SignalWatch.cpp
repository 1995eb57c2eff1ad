#include "common/SignalWatch.h"

#include <pthread.h>

namespace qor {

namespace {
// What the watch's own end sends its thread; blocked with the others, so it
// reaches nobody else.
constexpr int kStopWatching = SIGUSR2;
}  // namespace

SignalWatch::SignalWatch(std::function<void(int signal, int count)> onSignal) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, kStopWatching);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  thread_ = std::thread([signals = signals_, onSignal = std::move(onSignal)] {
    int signal = 0;
    for (int count = 0; sigwait(&signals, &signal) == 0;) {
      if (signal == kStopWatching) return;
      onSignal(signal, ++count);
    }
  });
}

SignalWatch::~SignalWatch() {
  if (!thread_.joinable()) return;
  pthread_kill(thread_.native_handle(), kStopWatching);
  thread_.join();
}

}  // namespace qor
