/*
 * Opens, refreshes and ends sessions under random tokens. A list holds the sessions in order of
 * last use and a hash index points into it; both change together under mutex_. Touch and End share
 * Settle, while Open removes expired sessions before it adds one.
 */
#include "simulator/store/Sessions.h"

#include <openssl/rand.h>

namespace storesim {

namespace {

std::optional<std::string> NewToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(sizeof bytes * 2);
  // Each byte gives two digits, 0xA7 becoming a7, so a token has 64 characters.
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

}  // namespace

// A limit of 0 becomes 1, as the loop in Open would otherwise pop from an empty list. The clock is
// called outside mutex_, so it must allow concurrent calls.
SessionTable::SessionTable(std::chrono::seconds timeout, std::size_t maxSessions, SteadyClock clock)
    : timeout_(timeout), maxSessions_(maxSessions == 0 ? 1 : maxSessions), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void SessionTable::SweepExpired(TimePoint now) {
  // Caller holds mutex_. The front is idle longest, so the first unexpired entry ends the sweep.
  // The index entry goes first because its key views the token in the list node.
  while (!order_.empty() && Expired(order_.front(), now)) {
    byToken_.erase(order_.front().token);
    order_.pop_front();
  }
}

std::optional<std::string> SessionTable::Open(const std::string& user) {
  auto token = NewToken();
  if (!token) return std::nullopt;
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  SweepExpired(now);
  // A session dropped here or by the sweep is later reported as Unknown, not Expired.
  while (order_.size() >= maxSessions_) {
    byToken_.erase(order_.front().token);
    order_.pop_front();
  }
  order_.push_back(Entry{*token, user, now});
  auto last = std::prev(order_.end());
  // The key views the token held by the entry itself.
  byToken_.emplace(last->token, last);
  return token;
}

SessionState SessionTable::Touch(const std::string& token, std::string* user) {
  return Settle(token, false, user);
}

SessionState SessionTable::End(const std::string& token) { return Settle(token, true, nullptr); }

SessionState SessionTable::Settle(const std::string& token, bool end, std::string* user) {
  if (token.empty()) return SessionState::Missing;
  const TimePoint now = clock_();
  // One lock for the check and what follows, so that a session ends only once.
  std::lock_guard lock(mutex_);
  auto it = byToken_.find(token);
  if (it == byToken_.end()) return SessionState::Unknown;
  const Order::iterator entry = it->second;
  const bool expired = Expired(*entry, now);
  if (expired || end) {
    byToken_.erase(it);
    order_.erase(entry);
    return expired ? SessionState::Expired : SessionState::Live;
  }
  entry->lastUsed = now;
  // splice relinks the node without copying it, so the iterator and key view in byToken_ stay
  // valid.
  order_.splice(order_.end(), order_, entry);
  if (user) *user = entry->user;
  return SessionState::Live;
}

std::size_t SessionTable::Count() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace storesim
