/*
 * Opens one listening socket and runs a set of event loops that share it along with the settings
 * and callbacks. Start binds first, then builds the loops and starts their threads; Stop undoes
 * this in reverse. The listening descriptor doubles as the running mark: while it is negative,
 * Stop does nothing.
 */
#include "EventServer.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "EventLoop.h"
#include "QorError.h"

namespace storesim::http {

namespace {

// A listening socket on the address, or -1. SO_REUSEADDR only: SO_REUSEPORT
// would let a second server share the port.
int Listen(const std::string& host, int port, int& boundPort) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  // Addresses are tried in the order resolved until one listens; a failed one resets fd to -1,
  // which keeps the loop going.
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return -1;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // With port 0 the system picks the port, so the real one is read back from the socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  boundPort = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return fd;
}

}  // namespace

// Members are destroyed in reverse order, so the loops go before the Shared they refer to.
struct Server::Impl {
  Shared shared;
  std::vector<std::unique_ptr<EventLoop>> loops;
};

Server::Server(ServerSettings settings, Handler handler, ErrorReply errorReply, Logger logger)
    : impl_(std::make_unique<Impl>()) {
  impl_->shared.settings = std::move(settings);
  impl_->shared.handler = std::move(handler);
  impl_->shared.errorReply = std::move(errorReply);
  impl_->shared.logger = std::move(logger);
}

Server::~Server() { Stop(); }

int Server::Start() {
  Shared& s = impl_->shared;
  int port = 0;
  s.listenFd = Listen(s.settings.host, s.settings.port, port);
  if (s.listenFd < 0) {
    throw qor::QorError("cannot listen on " + s.settings.host + ":" + std::to_string(s.settings.port));
  }
  s.stopping = false;
  // Zero threads would leave nobody to accept, so it counts as one.
  const std::size_t threads = s.settings.threads == 0 ? 1 : s.settings.threads;
  for (std::size_t i = 0; i < threads; ++i) impl_->loops.push_back(std::make_unique<EventLoop>(s));
  for (auto& loop : impl_->loops) loop->Start();
  return port;
}

void Server::Stop() {
  Shared& s = impl_->shared;
  if (s.listenFd < 0) return;
  s.stopping = true;
  // The flag is set before the wake-ups so that a woken loop can see it, and all are woken before
  // the first join so that they wind down together.
  for (auto& loop : impl_->loops) loop->Wake();
  for (auto& loop : impl_->loops) loop->Join();
  impl_->loops.clear();
  ::close(s.listenFd);
  // Makes a second Stop, such as the destructor's, return at once.
  s.listenFd = -1;
}

}  // namespace storesim::http
