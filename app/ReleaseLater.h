#pragma once

#include <thread>
#include <utility>

namespace console {

// Frees a large value on a short-lived thread of its own: giving hundreds of
// megabytes back to the system takes tens of milliseconds on some machines,
// which the user-interface thread should not wait for.
template <class T>
void ReleaseLater(T&& value) {
  try {
    std::thread([held = std::forward<T>(value)]() mutable { (void)held; }).detach();
  } catch (...) {
    // No thread to be had: the value is freed here, as it would have been.
  }
}

}  // namespace console
