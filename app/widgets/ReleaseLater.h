#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "common/BackgroundJobs.h"

namespace console {

// Below this a value is freed faster than a thread starts.
inline constexpr std::size_t kReleaseLaterBytes = std::size_t{1} << 20;

// The memory that dropping `value` gives back: a container's capacity, a
// shared value's only when this is its last owner, what a class reports of
// itself through HeldBytes(); a value that says nothing counts as large.
template <class T>
std::size_t HeldBytes(const T& value) {
  if constexpr (requires { value.HeldBytes(); }) {
    return value.HeldBytes();
  } else if constexpr (requires { value.capacity(); *value.data(); }) {
    return value.capacity() * sizeof(*value.data());
  } else if constexpr (requires { value.use_count(); *value; }) {
    return value && value.use_count() == 1 ? HeldBytes(*value) : 0;
  } else if constexpr (requires { value == nullptr; }) {
    return value == nullptr ? 0 : kReleaseLaterBytes;
  } else {
    return kReleaseLaterBytes;
  }
}

// Frees a large value on a short-lived job of its own: giving hundreds of
// megabytes back to the system takes tens of milliseconds on some machines,
// which the user-interface thread should not wait for. Small values are freed
// at once, since a thread costs more than freeing them.
template <class T>
void ReleaseLater(T&& value) {
  if (HeldBytes(value) < kReleaseLaterBytes) {
    [[maybe_unused]] std::decay_t<T> dropped = std::forward<T>(value);
    return;
  }
  try {
    qor::Jobs().Start([held = std::forward<T>(value)](std::stop_token) mutable { (void)held; });
  } catch (...) {
    // No thread to be had: the value is freed here, as it would have been.
  }
}

}  // namespace console
