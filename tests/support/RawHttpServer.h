#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A tiny HTTP server on a plain socket (127.0.0.1, port chosen by the system)
// for what cpp-httplib cannot do: custom reason phrases, malformed or cut-off
// responses, and the exact bytes and header order of a request.
//
// One connection at a time: it reads one request (head up to the blank line,
// then Content-Length bytes of body), records it verbatim, writes the next
// scripted response bytes verbatim and closes the connection. A client that
// stalls is dropped after a few seconds, so a test never hangs on it.
//
//   qortest::RawHttpServer raw;
//   raw.Enqueue(qortest::RawHttpServer::Reply(404, "Gone Fishing", "text/xml", ""));
//   ... POST to raw.Url("/svc") ...
//   raw.Requests()[0]  // "POST /svc HTTP/1.1\r\nHost: ...\r\n...\r\n\r\n<body>"
namespace qortest {

class RawHttpServer final {
 public:
  RawHttpServer();
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int Port() const;
  std::string Url(std::string_view path = "/") const;

  // Responses are used in order, one per connection; when the queue is empty
  // the default is sent (initially a 200 with an empty text/xml body).
  void Enqueue(std::string rawResponse);
  void SetDefault(std::string rawResponse);

  // Raw bytes of every request received, in order.
  std::vector<std::string> Requests() const;

  // A complete response with Content-Length and "Connection: close". An empty
  // contentType sends no Content-Type header.
  static std::string Reply(int status, std::string_view reason, std::string_view contentType,
                           std::string_view body,
                           const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qortest
