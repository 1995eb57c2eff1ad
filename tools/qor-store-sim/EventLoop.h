#pragma once

// One thread of the event-driven server and the connections it serves.
// Internal to EventServer.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "EventServer.h"

namespace storesim::http {

using Clock = std::chrono::steady_clock;

struct Shared {
  ServerSettings settings;
  Server::Handler handler;
  Server::ErrorReply errorReply;
  Server::Logger logger;
  int listenFd = -1;
  std::atomic<bool> stopping{false};
};

struct Connection {
  enum class Phase { Reading, Delaying, Writing, Dripping, Hanging, Draining };

  explicit Connection(int f, const Limits& limits) : fd(f), reader(limits) {}

  int fd;
  RequestReader reader;
  Phase phase = Phase::Reading;
  std::string pending;  // bytes after a whole request, for the next one
  // The reply goes out as its head and then its body, without joining them.
  std::string out, outBody;
  std::size_t outPos = 0;  // over out and outBody together
  std::size_t OutSize() const { return out.size() + outBody.size(); }
  std::size_t dripPiece = 0;
  Reply reply;  // held while the reply waits out its delay
  Clock::time_point lastActivity, headStart, bodyStart, replyStart, stallSince;
  Clock::time_point wakeAt = Clock::time_point::max();
  bool keepAlive = true, headOnly = false, peerClosed = false, closeAfter = false;
  bool logged = true;  // false while an exchange awaits its log line
  Exchange exchange;
  unsigned events = 0;  // the epoll mask now registered
  std::list<Connection>::iterator self;
};

class EventLoop final {
 public:
  explicit EventLoop(Shared& shared);
  ~EventLoop();
  void Start();
  void Wake();
  void Join();

 private:
  using Conn = std::list<Connection>::iterator;

  void Run();
  void Accept();
  void RegisterAccept();
  void OnEvents(Connection& c, unsigned events);
  void ReadSome(Connection& c);
  void Consume(Connection& c, const char* data, std::size_t size);
  void Pump(Connection& c);
  void Process(Connection& c);
  void Deliver(Connection& c, Reply reply);
  void Refuse(Connection& c, int status, const std::string& text);
  void WriteSome(Connection& c);
  // Sends at most max bytes of the reply from outPos; what send gives.
  static ssize_t SendReply(Connection& c, std::size_t max);
  void DripNext(Connection& c);
  void ReplySent(Connection& c);
  void Drain(Connection& c);
  void Log(Connection& c);
  void Close(Connection& c);
  void UpdateEvents(Connection& c);
  void Sweep(Clock::time_point now);
  void Schedule(Clock::time_point t);

  Shared& shared_;
  int epfd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  std::list<Connection> connections_;
  std::vector<std::list<Connection>::iterator> closed_;  // freed after each round of events
  Clock::time_point nextDue_ = Clock::time_point::max();
  Clock::time_point acceptPausedUntil_ = Clock::time_point::min();
  bool acceptRegistered_ = false;
};

}  // namespace storesim::http
