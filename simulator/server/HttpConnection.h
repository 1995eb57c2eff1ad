#pragma once

// One connection of the HTTP server, and what the connections share.
// Internal to HttpServer.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "simulator/server/HttpServer.h"
#include "simulator/server/RequestParser.h"

namespace storesim::http {

using Clock = std::chrono::steady_clock;

struct Shared {
  Shared(ServerSettings s, Server::Handler h, Server::ErrorReply e, Server::Logger l)
      : settings(std::move(s)), handler(std::move(h)), errorReply(std::move(e)), logger(std::move(l)),
        budget(settings.bodyBudget) {}
  ServerSettings settings;
  Server::Handler handler;
  Server::ErrorReply errorReply;
  Server::Logger logger;
  BodyBudget budget;
  std::atomic<bool> stopping{false};
  // Set when every connection speaks TLS; owned by the server.
  boost::asio::ssl::context* tls = nullptr;
  std::atomic<std::uint64_t> handshakes{0};  // TLS handshakes completed
  // Runs BodySource::Prepare away from the serving threads.
  std::function<void(std::function<void()>)> runAside;
};

// Reads a request, answers it, and reads the next from the same buffer, so
// that pipelined requests are answered one after the other, in order. All of
// it runs on the one thread of the connection's io_context.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, Shared& shared);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  boost::asio::any_io_executor Executor() { return Socket().get_executor(); }

 private:
  using error_code = boost::beast::error_code;
  enum class Phase { Idle, Head, Body };
  enum class Parsed { NeedMore, Complete, Failed };

  // The TCP socket under TLS or plain; reads and writes go through these,
  // so that everything above them is the same for both.
  boost::asio::ip::tcp::socket& Socket() { return tls_ ? tls_->next_layer() : socket_; }
  template <class Buffers, class Handler>
  void ReadSome(const Buffers& buffers, Handler&& handler);
  template <class Buffers, class Handler>
  void WriteSomeAsync(const Buffers& buffers, Handler&& handler);
  void Handshake();
  void ReadRequest();
  void OnRead(const error_code& ec, std::size_t bytes);
  Parsed ParseBuffered();
  bool SkipBlankLines();
  // Every phase has one deadline; the timer is armed again only when it
  // comes earlier than the one it waits for, so a busy connection arms none.
  void Due(Clock::time_point due);
  void OnDeadline(const error_code& ec);
  void SendContinue();
  void Process();
  void Refuse(int status, const std::string& text);
  void Deliver(Reply reply);
  void WriteSome();
  void OnWritten(const error_code& ec, std::size_t bytes);
  void ReplySent();
  void WaitForLeave();
  void Drain();
  void DrainRaw();  // under a failed TLS handshake: bytes read and dropped
  void Log();
  void Close();

  Shared& shared_;
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>> tls_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  boost::asio::steady_timer deadline_;  // the phase's deadline
  boost::asio::steady_timer timer_;     // delayed and dripped replies
  Phase phase_ = Phase::Idle;
  Clock::time_point idleSince_, headStart_, bodyStart_, replyStart_;
  Clock::time_point due_ = Clock::time_point::max();
  Clock::time_point armedFor_ = Clock::time_point::max();  // max: not armed
  bool reading_ = false, timedOut_ = false, continueSent_ = false;

  // The reply going out: its head, then its body (whole, or the current
  // piece of a generated one); pos_ runs over both.
  std::string head_, body_;
  std::shared_ptr<BodySource> source_;
  std::size_t pos_ = 0;
  std::size_t dripPiece_ = 0;  // non-zero while the reply trickles out
  Reply delayed_;
  bool keepAlive_ = true, headOnly_ = false, closeAfter_ = false, refused_ = false;
  bool waiting_ = false;  // delayed or hung: logged if the connection ends first
  bool closed_ = false;
  bool prepared_ = false;  // the reply's body source has been prepared
  bool sendingNow_ = false;  // inside a send tried at once
  bool logged_ = true;
  Exchange exchange_;
};

}  // namespace storesim::http
