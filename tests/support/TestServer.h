#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An in-process HTTP(S) server for tests, on cpp-httplib, listening on
// 127.0.0.1 with a port chosen by the system. Every request is recorded and
// answered from a script.
//
//   qortest::TestServer server;
//   server.Respond("/svc", {200, {}, "<ok/>"});
//   ... POST to server.Url("/svc") ...
//   EXPECT_EQ(server.LastRequest().Header("SOAPAction"), "\"ns/Login\"");
//
// How a request is answered, first match wins:
//   1. the front of the queue filled by Enqueue (any path), taken off;
//   2. the response set for its path by Respond;
//   3. the handler set by SetHandler;
//   4. 404 with an empty body.
// cpp-httplib sends its own reason phrases and does not keep the order of
// request headers; use RawHttpServer when a test needs either.
namespace qortest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 200;
  HeaderList headers;  // extra response headers
  std::string body;
  // Sent as the Content-Type header; empty sends no Content-Type at all.
  std::string contentType = "text/xml; charset=utf-8";
};

struct Request {
  std::string method;
  std::string path;     // without the query
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // as received, names in their original case
  std::string body;

  // First value of a header, name compared without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class TestServer final {
 public:
  enum class Transport { Http, Https };  // Https: throw-away self-signed certificate

  explicit TestServer(Transport transport = Transport::Http);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int Port() const;
  // "http://127.0.0.1:PORT" (or https) followed by `path`.
  std::string Url(std::string_view path = "/") const;

  void Respond(const std::string& path, Response response);
  void Enqueue(Response response);
  void SetHandler(std::function<Response(const Request&)> handler);

  std::vector<Request> Requests() const;
  std::size_t RequestCount() const;
  Request LastRequest() const;  // empty Request when none was received
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qortest
