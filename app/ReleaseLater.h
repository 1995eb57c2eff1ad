#pragma once

#include <cstddef>
#include <thread>
#include <type_traits>
#include <utility>

namespace console {

// Below this a value is freed faster than a thread starts.
inline constexpr std::size_t kReleaseLaterBytes = std::size_t{1} << 20;

// Frees a large value on a short-lived thread of its own: giving hundreds of
// megabytes back to the system takes tens of milliseconds on some machines,
// which the user-interface thread should not wait for. Small buffers and
// empty pointers are freed at once.
template <class T>
void ReleaseLater(T&& value) {
  bool small = false;
  if constexpr (requires { value.capacity(); *value.data(); }) {
    small = value.capacity() * sizeof(*value.data()) < kReleaseLaterBytes;
  } else if constexpr (requires { value == nullptr; }) {
    small = value == nullptr;
  }
  if (small) {
    [[maybe_unused]] std::decay_t<T> dropped = std::forward<T>(value);
    return;
  }
  try {
    std::thread([held = std::forward<T>(value)]() mutable { (void)held; }).detach();
  } catch (...) {
    // No thread to be had: the value is freed here, as it would have been.
  }
}

}  // namespace console
