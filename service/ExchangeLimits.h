#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// What bounds an exchange and what ends it early: given by whoever starts a
// request, read by the HTTP exchange.
namespace qor {

// How long an exchange may wait; zero means no limit.
struct ExchangeLimits {
  std::chrono::milliseconds connect{30000};  // until the connection (and TLS) stands
  std::chrono::milliseconds idle{60000};     // without a byte sent or received
  std::chrono::milliseconds total{0};        // the whole exchange
  std::uint64_t maxReplyBytes = std::uint64_t{1} << 30;  // the reply body; 0: no limit
};

// What a caller adds to a request besides the SOAP headers (none by
// default, so the bytes sent stay as they are): header lines "Name: value",
// and HTTP authentication as libcurl does it.
struct RequestExtras {
  std::vector<std::string> headers;
  // "basic", "digest", "ntlm", "any" (user and password), "bearer" (password
  // holds the token); empty: none.
  std::string auth;
  std::string user, password;
  bool Empty() const { return headers.empty() && auth.empty(); }
};

// Set from any thread to end a request early. The exchange in progress ends
// at once; the worker still delivers its one reply.
class CancelSignal final {
 public:
  void Cancel();
  bool IsCancelled() const { return cancelled_.load(); }
  // While set, Cancel also calls `wake` (on the cancelling thread) so that a
  // waiting transfer notices at once. Empty clears it.
  void SetWake(std::function<void()> wake);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::function<void()> wake_;
};

}  // namespace qor
