#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace storesim {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

enum class SessionState { Live, Missing, Unknown, Expired };

// The open sessions by token. Lookups are by hash; the sessions are also kept
// in order of last use, so that expired ones are swept from the front and the
// idle-longest one is the first to go when the table is full. Safe to call
// from many threads at once.
class SessionTable final {
 public:
  SessionTable(std::chrono::seconds timeout, std::size_t maxSessions, SteadyClock clock);

  // A new session for the user; nullopt when there is no random source.
  std::optional<std::string> Open(const std::string& user);
  // Marks the session used now; gives its user when live.
  SessionState Touch(const std::string& token, std::string* user);
  // Ends the session; Live when it was live, Expired when it had timed out
  // (it ends either way), Unknown when there is none.
  SessionState End(const std::string& token);
  std::size_t Count() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    std::string token, user;
    TimePoint lastUsed;
  };
  using Order = std::list<Entry>;

  bool Expired(const Entry& e, TimePoint now) const { return now - e.lastUsed > timeout_; }
  // Touch and End: a live session is kept and refreshed, or ended when `end`;
  // an expired one is removed either way.
  SessionState Settle(const std::string& token, bool end, std::string* user);
  void SweepExpired(TimePoint now);

  const std::chrono::seconds timeout_;
  const std::size_t maxSessions_;
  SteadyClock clock_;
  mutable std::mutex mutex_;
  Order order_;  // front: used longest ago
  std::unordered_map<std::string_view, Order::iterator> byToken_;
};

}  // namespace storesim
