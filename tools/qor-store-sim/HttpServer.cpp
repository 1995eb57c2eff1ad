#include "HttpServer.h"

#include <cstdio>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "HttpConnection.h"
#include "QorError.h"

namespace storesim::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One io_context per thread: a connection lives on one of them and needs no
// locks or strands; the acceptor hands new connections round the threads.
struct Server::Impl {
  Impl(ServerSettings s, Handler h, ErrorReply e, Logger l)
      : shared(std::move(s), std::move(h), std::move(e), std::move(l)) {}

  Shared shared;
  // One thread for work set aside: sizing generated bodies one at a time
  // leaves the other cores to the serving threads.
  std::unique_ptr<asio::thread_pool> aside;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::thread> threads;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> acceptPause;
  std::size_t next = 0;

  void Accept() {
    asio::io_context& target = *contexts[next];
    next = (next + 1) % contexts.size();
    acceptor->async_accept(target, [this](const boost::system::error_code& ec, tcp::socket socket) {
      if (shared.stopping || !acceptor->is_open()) return;
      if (ec) {
        // Out of descriptors: stop accepting for a moment instead of spinning.
        acceptPause->expires_after(std::chrono::milliseconds(100));
        acceptPause->async_wait([this](const boost::system::error_code& e) {
          if (!e && !shared.stopping) Accept();
        });
        return;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // small replies must not wait for delayed ACKs
      auto connection = std::make_shared<Connection>(std::move(socket), shared);
      asio::post(connection->Executor(), [connection] { connection->Start(); });
      Accept();
    });
  }
};

Server::Server(ServerSettings settings, Handler handler, ErrorReply errorReply, Logger logger)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(handler), std::move(errorReply),
                                   std::move(logger))) {}

Server::~Server() { Stop(); }

int Server::Start() {
  Impl& d = *impl_;
  Shared& s = d.shared;
  const std::size_t threads = s.settings.threads == 0 ? 1 : s.settings.threads;
  for (std::size_t i = 0; i < threads; ++i) {
    d.contexts.push_back(std::make_unique<asio::io_context>(1));
    // Asio makes a context's reactor (epoll, eventfd, timerfd) with its
    // first socket. Made here, while descriptors are free: made later, out
    // of descriptors, it throws from the accept handler and ends the thread.
    tcp::socket warm(*d.contexts.back());
  }
  auto acceptor = std::make_unique<tcp::acceptor>(*d.contexts.front());
  boost::system::error_code ec;
  const auto found = tcp::resolver(*d.contexts.front())
                         .resolve(s.settings.host, std::to_string(s.settings.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  bool listening = false;
  for (const auto& entry : found) {
    ec.clear();
    acceptor->open(entry.endpoint().protocol(), ec);
    // SO_REUSEADDR only: SO_REUSEPORT would let a second server share the port.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(entry.endpoint(), ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      listening = true;
      break;
    }
    acceptor->close(ec);
  }
  if (!listening) {
    d.contexts.clear();
    throw qor::QorError("cannot listen on " + s.settings.host + ":" + std::to_string(s.settings.port));
  }
  const int port = acceptor->local_endpoint().port();
  d.acceptor = std::move(acceptor);
  d.acceptPause = std::make_unique<asio::steady_timer>(*d.contexts.front());
  s.stopping = false;
  d.aside = std::make_unique<asio::thread_pool>(1);
  s.runAside = [pool = d.aside.get()](std::function<void()> work) { asio::post(*pool, std::move(work)); };
  d.Accept();
  for (auto& context : d.contexts) {
    d.threads.emplace_back([c = context.get()] {
      auto work = asio::make_work_guard(*c);
      // A handler that throws (a resource the system refuses) ends its own
      // work, not the server's thread.
      for (;;) {
        try {
          c->run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "qor-store-sim: a connection's handler failed: %s\n", e.what());
        }
      }
    });
  }
  return port;
}

void Server::Stop() {
  Impl& d = *impl_;
  if (!d.acceptor) return;
  d.shared.stopping = true;
  d.aside->stop();
  for (auto& context : d.contexts) context->stop();
  for (auto& t : d.threads) t.join();
  d.threads.clear();
  d.aside->join();
  d.aside.reset();  // work still queued lets go of its connections
  d.acceptPause.reset();
  d.acceptor.reset();
  // Every connection ends with the handlers that hold it.
  d.contexts.clear();
}

}  // namespace storesim::http
