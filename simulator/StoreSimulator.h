#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "simulator/record/PassThrough.h"
#include "simulator/record/Recording.h"
#include "simulator/store/DemoStore.h"

namespace storesim {

using LogSink = std::function<void(std::string_view line)>;

// Misbehaviour on purpose, for testing callers: each POSTed call draws once
// per drill. Rates are probabilities from 0 to 1.
struct FaultDrills {
  std::chrono::milliseconds delayMin{0}, delayMax{0};  // waited before answering
  double faultRate = 0;  // a SOAP Fault instead of the answer
  double dropRate = 0;   // the connection closed without a reply
  double hangRate = 0;   // no reply at all, until the client leaves
  double slowRate = 0;   // the reply dripped out in small pieces
  std::optional<std::uint64_t> seed;  // empty: a random seed
  // Functions answered every time with a failure: 0 a SOAP Fault (HTTP 500,
  // SOAP-ENV:Server, with a detail), another number that HTTP status with an
  // error page (text/html), as a failing front server gives.
  std::map<std::string, int, std::less<>> failFunctions;

  bool Any() const {
    return delayMax.count() > 0 || faultRate > 0 || dropRate > 0 || hangRate > 0 || slowRate > 0 ||
           !failFunctions.empty();
  }
};

// TLS on every connection when certFile is set (PEM files); clientCaFile
// asks clients for a certificate from that CA, requireClientCert refuses a
// client without one.
struct SimulatorTls {
  std::string certFile, keyFile, clientCaFile;
  bool requireClientCert = false;
  std::string maxVersion;  // "1.2": no TLS 1.3, for clients that insist on it
  std::string ciphers;     // TLS 1.2 ciphers offered (OpenSSL names)
};

struct SimulatorOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: any free port
  StoreSettings store;
  std::size_t maxBodyBytes = 16u * 1024u * 1024u;
  // Request bodies in flight share this many bytes; past it a new body is
  // answered 503 until others are served.
  std::size_t memoryBudget = 512u * 1024u * 1024u;
  // Threads that serve connections; each serves many at once.
  std::size_t threads = 16;
  // A request's head must arrive within headTimeout of its first byte, and
  // its body within bodyTimeout of the head; an idle kept-alive connection
  // closes after idleTimeout, as does a client that stops reading a reply.
  std::chrono::milliseconds headTimeout{10'000};
  std::chrono::milliseconds bodyTimeout{60'000};
  std::chrono::milliseconds idleTimeout{30'000};
  FaultDrills drills;
  // A slow reply goes out in slowPieces pieces, slowInterval apart.
  int slowPieces = 20;
  std::chrono::milliseconds slowInterval{50};
  // One line per request; empty: stderr.
  LogSink log;
  bool quiet = false;  // no request log at all
  SimulatorTls tls;
  // --record: every call is handed on to the real service and its answer
  // kept; `mask` rewrites each argument and answer before it is written.
  struct Record {
    PassThroughSettings pass;
    std::shared_ptr<RecordingWriter> writer;
    std::function<std::string(std::string_view)> mask;
  };
  std::optional<Record> record;
  // --replay: calls are answered from a recording instead of the store;
  // the drills still apply on top.
  std::shared_ptr<const ReplayBook> replay;
};

// The simulator as an embeddable object: Start binds and serves on threads
// of its own, Stop (or the destructor) ends it.
class StoreSimulator final {
 public:
  explicit StoreSimulator(SimulatorOptions options);
  ~StoreSimulator();
  StoreSimulator(const StoreSimulator&) = delete;
  StoreSimulator& operator=(const StoreSimulator&) = delete;

  // Binds and starts serving; returns the bound port. Throws QorError when
  // the address cannot be bound.
  int Start();
  void Stop();
  int Port() const;
  // TLS handshakes completed while serving: one per connection.
  std::uint64_t TlsHandshakes() const;

  DemoStore& Store();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "HOST:PORT" or "[V6HOST]:PORT"; false when malformed.
bool ParseListenAddress(std::string_view text, std::string& host, int& port);

}  // namespace storesim
