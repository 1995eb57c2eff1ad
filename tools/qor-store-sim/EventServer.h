#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HttpRequest.h"

// An event-driven HTTP/1.1 server: a few threads, each waiting on epoll for
// many connections, so that idle, kept-alive and slow connections cost a
// little memory and no thread. Every phase of a connection has a deadline.
namespace storesim::http {

struct Reply {
  enum class Delivery {
    Normal,
    Drop,  // close without a reply
    Hang,  // never answer; close when the client leaves
    Slow,  // send the reply in small pieces with pauses
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length and Connection
  std::string body;
  Delivery delivery = Delivery::Normal;
  std::chrono::milliseconds delay{0};  // before the reply goes out
  bool close = false;                  // close the connection after the reply
  // For the request log: what was called, and anything unusual about the reply.
  std::string operation = "-";
  std::string note;
};

// One exchange as the request log sees it.
struct Exchange {
  std::string method;     // as sent; empty when the request line was not read
  bool handled = false;   // false for requests refused before they were whole
  int status = 0;         // 0 when no reply was sent
  double milliseconds = 0;  // from the whole request to the end of the reply
  std::string operation = "-";
  std::string note;
};

struct ServerSettings {
  std::string host = "127.0.0.1";
  int port = 0;
  std::size_t threads = 2;
  Limits limits;
  std::chrono::milliseconds headTimeout{10'000};
  std::chrono::milliseconds bodyTimeout{60'000};
  std::chrono::milliseconds idleTimeout{30'000};
  // A slow reply goes out in this many pieces, this far apart.
  int slowPieces = 20;
  std::chrono::milliseconds slowInterval{50};
};

class Server final {
 public:
  using Handler = std::function<Reply(const Request&)>;
  // The reply to a request refused by the server itself (400, 408, 413, 431).
  using ErrorReply = std::function<Reply(int status, const std::string& text)>;
  using Logger = std::function<void(const Exchange&)>;

  Server(ServerSettings settings, Handler handler, ErrorReply errorReply, Logger logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts the threads; returns the bound port. Throws
  // QorError when the address cannot be bound.
  int Start();
  // Ends every connection and joins the threads; harmless when not started.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace storesim::http
