#include "simulator/server/HttpServer.h"

#include <cstdio>
#include <fstream>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "simulator/server/HttpConnection.h"
#include "common/QorError.h"

namespace storesim::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// OpenSSL's own words for the last failure, or the error code's.
std::string Why(const boost::system::error_code& ec) {
  const unsigned long e = ERR_peek_last_error();
  std::string text;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : ec.message();
  } else {
    text = ec.message();
  }
  ERR_clear_error();
  return text;
}

void Readable(const std::string& what, const std::string& file) {
  if (!std::ifstream(file, std::ios::binary).good()) throw qor::QorError("cannot read the " + what + " " + file);
}

// The context every TLS connection shares; throws QorError naming the file
// that cannot be used.
std::unique_ptr<asio::ssl::context> MakeTlsContext(const TlsSettings& t) {
  if (t.keyFile.empty()) throw qor::QorError("a TLS certificate needs its key file");
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (t.maxVersion == "1.2") SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
  else if (!t.maxVersion.empty() && t.maxVersion != "1.3") throw qor::QorError("--tls-max needs 1.2 or 1.3");
  if (!t.ciphers.empty() && SSL_CTX_set_cipher_list(native, t.ciphers.c_str()) != 1) {
    ERR_clear_error();
    throw qor::QorError("--tls-ciphers '" + t.ciphers + "' names no cipher this OpenSSL knows");
  }
  boost::system::error_code ec;
  Readable("certificate", t.certFile);
  ERR_clear_error();
  if (ctx->use_certificate_chain_file(t.certFile, ec)) {
    throw qor::QorError("cannot use the certificate " + t.certFile + ": " + Why(ec));
  }
  Readable("key", t.keyFile);
  if (ctx->use_private_key_file(t.keyFile, asio::ssl::context::pem, ec)) {
    throw qor::QorError("cannot use the key " + t.keyFile + ": " + Why(ec));
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    throw qor::QorError("the key " + t.keyFile + " does not match the certificate " + t.certFile);
  }
  if (!t.clientCaFile.empty()) {
    Readable("client CA file", t.clientCaFile);
    if (ctx->load_verify_file(t.clientCaFile, ec)) {
      throw qor::QorError("cannot use the client CA file " + t.clientCaFile + ": " + Why(ec));
    }
    // Named in the certificate request, so that a client can pick its certificate.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(t.clientCaFile.c_str())) {
      SSL_CTX_set_client_CA_list(native, names);
    }
    ERR_clear_error();
    ctx->set_verify_mode(asio::ssl::verify_peer |
                         (t.requireClientCert ? asio::ssl::verify_fail_if_no_peer_cert : 0));
  } else if (t.requireClientCert) {
    throw qor::QorError("requiring a client certificate needs the client CA file");
  }
  return ctx;
}

}  // namespace

// One io_context per thread: a connection lives on one of them and needs no
// locks or strands; the acceptor hands new connections round the threads.
struct Server::Impl {
  Impl(ServerSettings s, Handler h, ErrorReply e, Logger l)
      : shared(std::move(s), std::move(h), std::move(e), std::move(l)) {}

  Shared shared;
  std::unique_ptr<asio::ssl::context> tls;  // outlives every connection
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
  if (s.settings.tls.Enabled() && !d.tls) {
    d.tls = MakeTlsContext(s.settings.tls);
    s.tls = d.tls.get();
  }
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

std::uint64_t Server::TlsHandshakes() const { return impl_->shared.handshakes.load(); }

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
