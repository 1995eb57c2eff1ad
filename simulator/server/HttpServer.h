#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "simulator/server/HttpRequest.h"

// The simulator's HTTP/1.1 server, on Boost.Beast and Asio: a few threads,
// each running its own io_context for many connections, so that idle,
// kept-alive and slow connections cost a little memory and no thread. Every
// phase of a connection has a deadline; replies go out as the socket drains.
namespace storesim::http {

// A body made as it is sent, a piece at a time, so that a big answer never
// sits whole in memory.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Work that may take long before Size() is known (a pass over the body,
  // say); the server runs it away from the threads that serve connections.
  virtual void Prepare() {}
  // The bytes of the whole body; after Prepare().
  virtual std::uint64_t Size() const = 0;
  // Replaces piece with the next bytes, about `want` of them; empty at the end.
  virtual void Next(std::string& piece, std::size_t want) = 0;
};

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
  std::shared_ptr<BodySource> source;  // when set, the body instead of `body`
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

// TLS on every connection when certFile is set: the certificate chain (PEM,
// the server's first) and its key; with clientCaFile, client certificates
// are asked for and checked against it, and with requireClientCert a client
// without one is refused in the handshake.
struct TlsSettings {
  std::string certFile, keyFile, clientCaFile;
  bool requireClientCert = false;
  std::string maxVersion;  // "1.2" to refuse TLS 1.3 clients; empty: no cap
  std::string ciphers;     // OpenSSL's TLS 1.2 cipher list; empty: its default
  bool Enabled() const { return !certFile.empty(); }
};

struct ServerSettings {
  std::string host = "127.0.0.1";
  int port = 0;
  std::size_t threads = 2;
  Limits limits;
  // Request bodies in flight share this many bytes; past it a body is refused.
  std::size_t bodyBudget = 512u * 1024u * 1024u;
  std::chrono::milliseconds headTimeout{10'000};
  std::chrono::milliseconds bodyTimeout{60'000};
  std::chrono::milliseconds idleTimeout{30'000};
  // A slow reply goes out in this many pieces, this far apart.
  int slowPieces = 20;
  std::chrono::milliseconds slowInterval{50};
  TlsSettings tls;
};

class Server final {
 public:
  using Handler = std::function<Reply(const Request&)>;
  // The reply to a request refused by the server itself (400, 408, 413, 431, 503).
  using ErrorReply = std::function<Reply(int status, const std::string& text)>;
  using Logger = std::function<void(const Exchange&)>;

  Server(ServerSettings settings, Handler handler, ErrorReply errorReply, Logger logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts the threads; returns the bound port. Throws
  // QorError when the address cannot be bound, or a TLS file cannot be used
  // (the message names the file).
  int Start();
  // Ends every connection and joins the threads; harmless when not started.
  void Stop();
  // TLS handshakes completed since the start: one per connection.
  std::uint64_t TlsHandshakes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace storesim::http
