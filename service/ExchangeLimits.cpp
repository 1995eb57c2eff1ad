/*
 * Cancels a transfer by setting a flag, then waking it.
 */
#include "service/ExchangeLimits.h"

#include <utility>

namespace qor {

void CancelSignal::Cancel() {
  cancelled_.store(true);
  std::lock_guard lock(mutex_);
  // Runs under the lock, so SetWake waits for it and wake must not call SetWake.
  if (wake_) wake_();
}

void CancelSignal::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

}  // namespace qor
