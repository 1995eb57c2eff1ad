#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

// A server on 127.0.0.1 (port chosen by the system) that misbehaves the way
// real services and networks do, for the time-out and cancel tests. Every
// connection is served on a thread of its own by the same behaviour; Stop (or
// the destructor) closes everything at once.
namespace qortest {

enum class Misbehaviour {
  Silent,         // reads the request and never answers
  Drip,           // answers 200 with a body sent one byte per `interval`
  CloseMidBody,   // promises `bodyBytes` and closes after a few of them
  SlowLarge,      // `bodyBytes` of reply in 64 KB pieces, one per `interval`
  Unaccepting,    // never accepts: connections wait in the backlog
  EndlessChunked, // a chunked body of 64 KB chunks that never ends
  HugeLength,     // announces a Content-Length of 1 TB, sends `bodyBytes` and closes
  HugeHeader,     // a reply header line of `bodyBytes`
};

struct MisbehaviourOptions {
  Misbehaviour behaviour = Misbehaviour::Silent;
  std::chrono::milliseconds interval{100};
  std::size_t bodyBytes = 20;
};

class MisbehavingServer final {
 public:
  explicit MisbehavingServer(MisbehaviourOptions options);
  ~MisbehavingServer();
  MisbehavingServer(const MisbehavingServer&) = delete;
  MisbehavingServer& operator=(const MisbehavingServer&) = delete;

  int Port() const;
  std::string Url(std::string_view path = "/svc") const;
  // Connections accepted so far.
  int Connections() const;
  void Stop();

  // The body a Drip or SlowLarge reply carries in full: `bytes` of a SOAP
  // answer whose result text is padding.
  static std::string Body(std::size_t bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qortest
