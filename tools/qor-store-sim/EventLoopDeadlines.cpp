// The timed side of the event loop: deadlines of each phase, delayed and
// dripped replies, and accepting again after running out of descriptors.
#include "EventLoop.h"

namespace storesim::http {

// Enforces the time limits of the connections in one pass over the list, acting on what is overdue
// and handing what still waits to Schedule. The next due time is reset first and built anew from
// the deadlines met on the way, so one that no longer applies cannot linger. A paused listener is
// registered again once its pause is over. Connections with a negative descriptor are skipped.
void EventLoop::Sweep(Clock::time_point now) {
  using Phase = Connection::Phase;
  using State = RequestReader::State;
  const ServerSettings& s = shared_.settings;
  nextDue_ = Clock::time_point::max();
  if (!acceptRegistered_ && now >= acceptPausedUntil_) RegisterAccept();
  if (!acceptRegistered_) Schedule(acceptPausedUntil_);
  for (Connection& c : connections_) {
    if (c.fd < 0) continue;
    switch (c.phase) {
      case Phase::Reading: {
        const State state = c.reader.state();
        // Head and body limits count from their start, not the last byte: with a 10 s head limit,
        // a head begun at 0 s is refused at 10 s even if bytes came at 9 s.
        const Clock::time_point due = state == State::Empty  ? c.lastActivity + s.idleTimeout
                                      : state == State::Head ? c.headStart + s.headTimeout
                                                             : c.bodyStart + s.bodyTimeout;
        if (now < due) {
          Schedule(due);
        } else if (state == State::Empty) {
          Close(c);
        } else {
          Refuse(c, 408, state == State::Head ? "the request head did not arrive in time"
                                              : "the request body did not arrive in time");
        }
        break;
      }
      case Phase::Delaying:
        if (now >= c.wakeAt) {
          // Cleared before Deliver, so a wake time set during that call is not overwritten.
          c.wakeAt = Clock::time_point::max();
          Deliver(c, std::move(c.reply));
        } else {
          Schedule(c.wakeAt);
        }
        break;
      case Phase::Dripping:
        if (now >= c.wakeAt) {
          DripNext(c);
        } else {
          Schedule(c.wakeAt);
        }
        break;
      case Phase::Writing:
        if (now >= c.stallSince + s.idleTimeout) {
          Log(c);
          Close(c);
        } else {
          Schedule(c.stallSince + s.idleTimeout);
        }
        break;
      case Phase::Draining:
        if (now >= c.lastActivity + std::chrono::seconds(2)) {
          Close(c);
        } else {
          Schedule(c.lastActivity + std::chrono::seconds(2));
        }
        break;
      // No deadline here, so a hung connection is never ended by time.
      case Phase::Hanging:
        break;
    }
  }
}

}  // namespace storesim::http
