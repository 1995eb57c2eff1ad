#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ErrorOf.h"
#include "service/ExchangeRecord.h"
#include "tests/support/MisbehavingServer.h"
#include "tests/support/TestHost.h"
#include "service/HttpExchange.h"
#include "common/QorError.h"
#include "tests/support/RawHttpServer.h"
#include "tests/support/TestServer.h"
#include "common/StringManip.h"

using qortest::RawHttpServer;

namespace {

using qortest::ErrorOf;

constexpr const char* kAction = "urn:test/Op";

struct RequestHead {
  std::string requestLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "<absent>";
  }
  int IndexOf(const std::string& name) const {
    for (std::size_t i = 0; i < headers.size(); ++i)
      if (headers[i].first == name) return static_cast<int>(i);
    return -1;
  }
};

RequestHead SplitRequest(const std::string& raw) {
  RequestHead head;
  const std::size_t end = raw.find("\r\n\r\n");
  std::string_view lines = std::string_view(raw).substr(0, end);
  head.body = raw.substr(end + 4);
  bool first = true;
  while (!lines.empty()) {
    const std::size_t eol = lines.find("\r\n");
    const std::string_view line = lines.substr(0, eol);
    lines = eol == std::string_view::npos ? std::string_view() : lines.substr(eol + 2);
    if (first) {
      head.requestLine = line;
      first = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    std::string value(line.substr(colon + 1));
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    head.headers.emplace_back(line.substr(0, colon), value);
  }
  return head;
}

class HttpExchangeTest : public testing::Test {
 protected:
  void TearDown() override {
    unsetenv("http_proxy");
    unsetenv("https_proxy");
  }
};

// --- Setting the URL ---------------------------------------------------------

struct UrlRow {
  const char* name;
  const char* url;
  bool valid;
  const char* scheme;
  const char* host;
  int port;
  const char* path;
};
void PrintTo(const UrlRow& row, std::ostream* os) { *os << row.name; }

class SetUrlTest : public testing::TestWithParam<UrlRow> {};

TEST_P(SetUrlTest, ChecksAndSplits) {
  const UrlRow& row = GetParam();
  qor::HttpExchange exchange;
  exchange.SetUrl("http://before/x");
  if (!row.valid) {
    EXPECT_EQ(ErrorOf([&] { exchange.SetUrl(row.url); }),
              std::string("Invalid url '") + row.url + "' - only supports 'http' and 'https' schemes");
    EXPECT_EQ(exchange.Url(), "http://before/x");
    EXPECT_EQ(exchange.Host(), "before");
    return;
  }
  exchange.SetUrl(row.url);
  EXPECT_EQ(exchange.Url(), row.url);
  EXPECT_EQ(exchange.Scheme(), row.scheme);
  EXPECT_EQ(exchange.Host(), row.host);
  EXPECT_EQ(exchange.Port(), row.port);
  EXPECT_EQ(exchange.Path(), row.path);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SetUrlTest,
    testing::Values(
        UrlRow{"HttpDefaultPort", "http://example.com/Storews/StoreSrv.asmx", true, "http", "example.com", 80, "/Storews/StoreSrv.asmx"},
        UrlRow{"HttpsDefaultPort", "https://example.com/s", true, "https", "example.com", 443, "/s"},
        UrlRow{"ExplicitPort", "http://127.0.0.1:8080/a/b", true, "http", "127.0.0.1", 8080, "/a/b"},
        UrlRow{"UpperCaseScheme", "HTTP://Host/p", true, "http", "Host", 80, "/p"},
        UrlRow{"NoPath", "http://host", true, "http", "host", 80, "/"},
        UrlRow{"Ftp", "ftp://example.com/x", false, "", "", 0, ""},
        UrlRow{"File", "file:///etc/passwd", false, "", "", 0, ""},
        UrlRow{"NoScheme", "example.com/x", false, "", "", 0, ""},
        UrlRow{"NotAUrl", "not a url", false, "", "", 0, ""},
        UrlRow{"NoHost", "http://", false, "", "", 0, ""},
        UrlRow{"EmptyHostBeforePath", "http:///x", false, "", "", 0, ""},
        UrlRow{"OneSlash", "http:/127.0.0.1/x", false, "", "", 0, ""},
        UrlRow{"NoSlashes", "https:127.0.0.1/x", false, "", "", 0, ""},
        UrlRow{"UserButNoHost", "http://user@/x", false, "", "", 0, ""},
        UrlRow{"PortButNoHost", "http://:8080/x", false, "", "", 0, ""},
        UrlRow{"EmptyHostBeforeQuery", "http://?a=b", false, "", "", 0, ""},
        UrlRow{"UserAndHost", "http://user@host:81/p", true, "http", "host", 81, "/p"},
        UrlRow{"Ipv6Host", "http://[::1]:8080/x", true, "http", "[::1]", 8080, "/x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpExchangeTest, EmptyUrlClears) {
  qor::HttpExchange exchange;
  exchange.SetUrl("http://host/x");
  exchange.SetUrl("");
  EXPECT_EQ(exchange.Url(), "");
  EXPECT_EQ(exchange.Host(), "");
  EXPECT_EQ(exchange.Port(), 0);
}

// --- What the service receives ----------------------------------------------

TEST_F(HttpExchangeTest, RequestCarriesExactlyTheSoapHeaders) {
  RawHttpServer raw;
  qor::HttpExchange exchange;
  exchange.SetUrl(raw.Url("/Storews/StoreSrv.asmx"));
  const std::string body = "<a>b &amp; c</a>";
  exchange.Send(body, "urn:test/Login");

  ASSERT_EQ(raw.Requests().size(), 1u);
  const RequestHead head = SplitRequest(raw.Requests()[0]);
  EXPECT_EQ(head.requestLine, "POST /Storews/StoreSrv.asmx HTTP/1.1");
  std::vector<std::string> names;
  for (const auto& [n, v] : head.headers) names.push_back(n);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Host", "SOAPAction", "User-Agent"}));
  EXPECT_EQ(head.Header("SOAPAction"), "\"urn:test/Login\"");
  EXPECT_EQ(head.Header("Content-Type"), "text/xml");
  EXPECT_LT(head.IndexOf("SOAPAction"), head.IndexOf("Content-Type"));
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(head.Header("User-Agent"), qor::HttpExchange::AgentName);
  EXPECT_EQ(head.Header("Host"), "127.0.0.1:" + std::to_string(raw.Port()));
  EXPECT_EQ(head.body, body);
}

TEST_F(HttpExchangeTest, CredentialsInTheUrlAreNotSent) {
  RawHttpServer raw;
  qor::HttpExchange exchange;
  const std::string url = "http://alice:secret@127.0.0.1:" + std::to_string(raw.Port()) + "/s";
  exchange.SetUrl(url);
  EXPECT_EQ(exchange.Url(), url);
  exchange.Send("<a/>", "urn:test/Login");
  const RequestHead head = SplitRequest(raw.Requests().at(0));
  EXPECT_EQ(head.requestLine, "POST /s HTTP/1.1");
  EXPECT_EQ(head.IndexOf("Authorization"), -1);
}

TEST_F(HttpExchangeTest, EmptySoapActionIsTwoQuotes) {
  RawHttpServer raw;
  qor::HttpExchange exchange;
  exchange.SetUrl(raw.Url("/s"));
  exchange.Send("<a/>", "");
  EXPECT_EQ(SplitRequest(raw.Requests().at(0)).Header("SOAPAction"), "\"\"");
}

TEST_F(HttpExchangeTest, LargeBodyGoesWithoutExpectContinue) {
  RawHttpServer raw;
  qor::HttpExchange exchange;
  exchange.SetUrl(raw.Url("/s"));
  const std::string body(2 * 1024 * 1024, 'x');
  exchange.Send(body, kAction);
  const RequestHead head = SplitRequest(raw.Requests().at(0));
  EXPECT_EQ(head.Header("Expect"), "<absent>");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(head.body.size(), body.size());
}

// The system's proxy configuration: the request goes to the proxy named by
// http_proxy, in absolute form, for the default port of the service's host.
TEST_F(HttpExchangeTest, UsesProxyFromEnvironment) {
  RawHttpServer proxy;
  setenv("http_proxy", proxy.Url("").c_str(), 1);
  qor::HttpExchange exchange;
  exchange.SetUrl("http://service.test/Storews/StoreSrv.asmx");
  exchange.Send("<a/>", kAction);
  const RequestHead head = SplitRequest(proxy.Requests().at(0));
  EXPECT_EQ(head.requestLine, "POST http://service.test/Storews/StoreSrv.asmx HTTP/1.1");
  EXPECT_EQ(head.Header("Host"), "service.test");
}

// --- Responses ---------------------------------------------------------------

enum class Outcome { Body, Error, Transport };

struct ResponseRow {
  const char* name;
  std::string response;  // raw bytes the server sends
  Outcome outcome;
  std::string expected;  // body or message; "{URL}" stands for the URL
};
void PrintTo(const ResponseRow& row, std::ostream* os) { *os << row.name; }

class ResponseTest : public testing::TestWithParam<ResponseRow> {};

TEST_P(ResponseTest, Send) {
  const ResponseRow& row = GetParam();
  RawHttpServer raw;
  raw.Enqueue(row.response);
  qor::HttpExchange exchange;
  const std::string url = raw.Url("/svc");
  exchange.SetUrl(url);
  // The user cancels the credentials prompt.
  exchange.SetCredentialsPrompt([](const qor::HttpAuthChallenge&) { return std::optional<qor::HttpCredentials>(); });
  const std::string expected = StringManip::ReplaceAll(row.expected, "{URL}", url);
  std::string body, error;
  try {
    body = exchange.Send("<a/>", kAction);
  } catch (const qor::QorError& e) {
    error = e.what();
  }
  switch (row.outcome) {
    case Outcome::Body:
      EXPECT_EQ(error, "");
      EXPECT_EQ(body, expected);
      break;
    case Outcome::Error:
      EXPECT_EQ(error, expected);
      break;
    case Outcome::Transport: {
      const std::string tail = " - URL:" + url + " - SOAPAction:" + kAction;
      ASSERT_GT(error.size(), tail.size()) << error;
      EXPECT_TRUE(error.ends_with(tail)) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
      break;
    }
  }
}

std::string Reply(int status, std::string_view reason, std::string_view type, std::string_view body,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return RawHttpServer::Reply(status, reason, type, body, headers);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ResponseTest,
    testing::Values(
        ResponseRow{"Ok", Reply(200, "OK", "text/xml; charset=utf-8", "<r/>"), Outcome::Body, "<r/>"},
        ResponseRow{"NoContent", Reply(204, "No Content", "", ""), Outcome::Body, ""},
        ResponseRow{"Status500ReturnsBody", Reply(500, "Internal Server Error", "text/xml", "<fault/>"), Outcome::Body, "<fault/>"},
        ResponseRow{"NotFound", Reply(404, "Not Found", "text/xml", ""), Outcome::Error, "Not Found (404) - '{URL}'"},
        ResponseRow{"CustomReason", Reply(503, "Down For Lunch", "text/xml", ""), Outcome::Error, "Down For Lunch (503) - '{URL}'"},
        ResponseRow{"Status300", Reply(300, "Multiple Choices", "text/xml", ""), Outcome::Error, "Multiple Choices (300) - '{URL}'"},
        ResponseRow{"RedirectNotFollowed", Reply(302, "Found", "text/xml", "", {{"Location", "/elsewhere"}}), Outcome::Error, "Found (302) - '{URL}'"},
        ResponseRow{"Status501", Reply(501, "Not Implemented", "text/xml", ""), Outcome::Error, "Not Implemented (501) - '{URL}'"},
        ResponseRow{"StatusBeforeContentType", Reply(404, "Not Found", "text/html", ""), Outcome::Error, "Not Found (404) - '{URL}'"},
        ResponseRow{"TextPlain", Reply(200, "OK", "text/plain", "x"), Outcome::Error, "Received content of invalid Content-Type setting: text/plain - SOAP expects \"text/xml\""},
        ResponseRow{"TextHtmlCapitals", Reply(200, "OK", "TEXT/HTML", "x"), Outcome::Error, "Received content of invalid Content-Type setting: TEXT/HTML - SOAP expects \"text/xml\""},
        ResponseRow{"TextHtmlOn500", Reply(500, "Internal Server Error", "text/html", "x"), Outcome::Error, "Received content of invalid Content-Type setting: text/html - SOAP expects \"text/xml\""},
        ResponseRow{"TextHtmlWithCharsetPasses", Reply(200, "OK", "text/html; charset=utf-8", "x"), Outcome::Body, "x"},
        ResponseRow{"NoContentTypePasses", Reply(200, "OK", "", "x"), Outcome::Body, "x"},
        ResponseRow{"Unauthorized401Cancelled", Reply(401, "Unauthorized", "text/xml", "", {{"WWW-Authenticate", "Basic realm=\"qor\""}}), Outcome::Error, "Operation aborted"},
        ResponseRow{"Proxy407Cancelled", Reply(407, "Proxy Authentication Required", "text/xml", "", {{"Proxy-Authenticate", "Basic realm=\"proxy\""}}), Outcome::Error, "Operation aborted"},
        ResponseRow{"BodyCutOff", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 100\r\n\r\nshort", Outcome::Transport, ""},
        ResponseRow{"NotHttp", "garbage\r\n\r\n", Outcome::Transport, ""},
        ResponseRow{"NothingSent", "", Outcome::Transport, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpExchangeTest, ConnectionRefusedIsTransportError) {
  // A port that was just free: nothing listens on it any more.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/svc";

  qor::HttpExchange exchange;
  exchange.SetUrl(url);
  const std::string error = ErrorOf([&] { exchange.Send("<a/>", kAction); });
  EXPECT_TRUE(error.ends_with(" - URL:" + url + " - SOAPAction:" + kAction)) << error;
  EXPECT_NE(error.find("onnect"), std::string::npos) << error;
}

TEST_F(HttpExchangeTest, SelfSignedCertificateFailsVerification) {
  qortest::TestServer server(qortest::TestServer::Transport::Https);
  server.Respond("/svc", {200, {}, "<r/>"});
  qor::HttpExchange exchange;
  exchange.SetUrl(server.Url("/svc"));
  const std::string error = ErrorOf([&] { exchange.Send("<a/>", kAction); });
  EXPECT_TRUE(error.ends_with(" - URL:" + server.Url("/svc") + " - SOAPAction:" + kAction)) << error;
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(HttpExchangeTest, FailureLeavesExchangeUsable) {
  RawHttpServer raw;
  raw.Enqueue(Reply(404, "Not Found", "text/xml", ""));
  raw.Enqueue(Reply(200, "OK", "text/xml", "<second/>"));
  qor::HttpExchange exchange;
  exchange.SetUrl(raw.Url("/svc"));
  EXPECT_EQ(ErrorOf([&] { exchange.Send("<a/>", kAction); }), "Not Found (404) - '" + raw.Url("/svc") + "'");
  EXPECT_EQ(exchange.Send("<a/>", kAction), "<second/>");
  EXPECT_EQ(exchange.Url(), raw.Url("/svc"));
}

// --- Credentials prompt ------------------------------------------------------

TEST_F(HttpExchangeTest, SuppliedCredentialsSendTheRequestOnceMore) {
  qortest::TestServer server;
  server.SetHandler([](const qortest::Request& r) -> qortest::Response {
    if (r.Header("Authorization") == "Basic dXNlcjpzM2NyZXQ=")  // user:s3cret
      return {200, {}, "<granted/>"};
    return {401, {{"WWW-Authenticate", "Basic realm=\"QorRealm\""}}, ""};
  });
  std::vector<qor::HttpAuthChallenge> challenges;
  qor::HttpExchange exchange;
  exchange.SetCredentialsPrompt([&](const qor::HttpAuthChallenge& c) -> std::optional<qor::HttpCredentials> {
    challenges.push_back(c);
    return qor::HttpCredentials{"user", "s3cret"};
  });
  exchange.SetUrl(server.Url("/svc"));
  EXPECT_EQ(exchange.Send("<a/>", kAction), "<granted/>");
  ASSERT_EQ(challenges.size(), 1u);
  EXPECT_EQ(challenges[0].status, 401);
  EXPECT_EQ(challenges[0].realm, "QorRealm");
  EXPECT_EQ(challenges[0].url, server.Url("/svc"));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].HasHeader("Authorization"));
  EXPECT_EQ(requests[1].body, "<a/>");
  EXPECT_EQ(requests[1].Header("SOAPAction"), std::string("\"") + kAction + "\"");
}

// libcurl answers with the scheme the server offers, here Digest.
TEST_F(HttpExchangeTest, DigestChallengeIsAnsweredWithDigest) {
  qortest::TestServer server;
  server.SetHandler([](const qortest::Request& r) -> qortest::Response {
    if (r.Header("Authorization").starts_with("Digest username=\"user\"")) return {200, {}, "<granted/>"};
    return {401, {{"WWW-Authenticate", "Digest realm=\"dig\", nonce=\"4e6f6e6365\", qop=\"auth\""}}, ""};
  });
  int asked = 0;
  qor::HttpExchange exchange;
  exchange.SetCredentialsPrompt([&](const qor::HttpAuthChallenge& c) -> std::optional<qor::HttpCredentials> {
    ++asked;
    EXPECT_EQ(c.realm, "dig");
    return qor::HttpCredentials{"user", "s3cret"};
  });
  exchange.SetUrl(server.Url("/svc"));
  EXPECT_EQ(exchange.Send("<a/>", kAction), "<granted/>");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(server.LastRequest().body, "<a/>");
}

TEST_F(HttpExchangeTest, WrongCredentialsAskAgainUntilCancelled) {
  qortest::TestServer server;
  server.SetHandler([](const qortest::Request&) -> qortest::Response {
    return {401, {{"WWW-Authenticate", "Basic realm=\"r\""}}, ""};
  });
  int asked = 0;
  qor::HttpExchange exchange;
  exchange.SetCredentialsPrompt([&](const qor::HttpAuthChallenge&) -> std::optional<qor::HttpCredentials> {
    if (++asked == 1) return qor::HttpCredentials{"user", "wrong"};
    return std::nullopt;
  });
  exchange.SetUrl(server.Url("/svc"));
  EXPECT_EQ(ErrorOf([&] { exchange.Send("<a/>", kAction); }), "Operation aborted");
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(server.RequestCount(), 2u);
}

// Without a prompt nobody can be asked: the failure says what was wanted.
TEST_F(HttpExchangeTest, NoPromptSaysCredentialsWereWanted) {
  qortest::TestServer server;
  server.SetHandler([](const qortest::Request&) -> qortest::Response {
    return {401, {{"WWW-Authenticate", "Basic realm=\"r\""}}, ""};
  });
  qor::HttpExchange exchange;
  exchange.SetUrl(server.Url("/svc"));
  EXPECT_EQ(ErrorOf([&] { exchange.Send("<a/>", kAction); }),
            "Unauthorized (401) - '" + server.Url("/svc") + "': the service asks for credentials (realm \"r\") and "
            "none were given");
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(HttpExchangeTest, ProxyCredentialsGoToTheProxy) {
  RawHttpServer proxy;
  proxy.Enqueue(Reply(407, "Proxy Authentication Required", "text/xml", "",
                      {{"Proxy-Authenticate", "Basic realm=\"gate\""}}));
  proxy.Enqueue(Reply(200, "OK", "text/xml", "<through/>"));
  setenv("http_proxy", proxy.Url("").c_str(), 1);
  std::vector<qor::HttpAuthChallenge> challenges;
  qor::HttpExchange exchange;
  exchange.SetCredentialsPrompt([&](const qor::HttpAuthChallenge& c) -> std::optional<qor::HttpCredentials> {
    challenges.push_back(c);
    return qor::HttpCredentials{"user", "s3cret"};
  });
  exchange.SetUrl("http://service.test/svc");
  EXPECT_EQ(exchange.Send("<a/>", kAction), "<through/>");
  ASSERT_EQ(challenges.size(), 1u);
  EXPECT_EQ(challenges[0].status, 407);
  EXPECT_EQ(challenges[0].realm, "gate");
  ASSERT_EQ(proxy.Requests().size(), 2u);
  EXPECT_EQ(SplitRequest(proxy.Requests()[1]).Header("Proxy-Authorization"), "Basic dXNlcjpzM2NyZXQ=");
}

TEST_F(HttpExchangeTest, ProxyAskingCredentialsForTunnelIsPrompted) {
  RawHttpServer proxy;
  const std::string challenge =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"gate\"\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n";
  proxy.Enqueue(challenge);
  proxy.Enqueue(challenge);
  setenv("https_proxy", proxy.Url("").c_str(), 1);
  std::vector<int> asked;
  qor::HttpExchange exchange;
  exchange.SetCredentialsPrompt([&](const qor::HttpAuthChallenge& c) -> std::optional<qor::HttpCredentials> {
    asked.push_back(c.status);
    if (asked.size() == 1) return qor::HttpCredentials{"user", "s3cret"};
    return std::nullopt;
  });
  exchange.SetUrl("https://service.test/svc");
  EXPECT_EQ(ErrorOf([&] { exchange.Send("<a/>", kAction); }), "Operation aborted");
  EXPECT_EQ(asked, (std::vector<int>{407, 407}));
  ASSERT_EQ(proxy.Requests().size(), 2u);
  EXPECT_EQ(SplitRequest(proxy.Requests()[0]).requestLine, "CONNECT service.test:443 HTTP/1.1");
  EXPECT_EQ(SplitRequest(proxy.Requests()[1]).Header("Proxy-Authorization"), "Basic dXNlcjpzM2NyZXQ=");
}

// --- Limits -------------------------------------------------------------------

using namespace std::chrono_literals;
using qortest::Misbehaviour;

struct LimitRow {
  const char* name;
  qortest::MisbehaviourOptions server;
  qor::ExchangeLimits limits;
  std::string error;  // "{URL}" is the server's URL; empty: the send succeeds
  qor::ExchangeState state;
  std::chrono::milliseconds endsAfter;  // the limit that must run out first (0: none)
};
void PrintTo(const LimitRow& row, std::ostream* os) { *os << row.name; }

class ExchangeLimitTest : public testing::TestWithParam<LimitRow> {};

// How far past its limit an exchange may end. AddressSanitizer makes a
// reservation of 1 GB (an announced length without a cap) cost seconds.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kSlack = 8s;
#else
constexpr auto kSlack = 2s;
#endif

TEST_P(ExchangeLimitTest, EndsWithinItsLimit) {
  const LimitRow& row = GetParam();
  qortest::MisbehavingServer server(row.server);
  qor::ExchangeRecord record;
  qor::HttpExchange exchange;
  exchange.SetUrl(server.Url());
  exchange.SetLimits(row.limits);
  exchange.SetRecord(&record);
  const auto start = std::chrono::steady_clock::now();
  std::string body;
  const std::string error = ErrorOf([&] { body = exchange.Send("<a/>", kAction); });
  const auto took = std::chrono::steady_clock::now() - start;
  if (row.error.empty()) {
    EXPECT_EQ(error, "<no error>");
    EXPECT_EQ(body, qortest::MisbehavingServer::Body(row.server.bodyBytes));
  } else {
    EXPECT_EQ(error, StringManip::ReplaceAll(row.error, "{URL}", server.Url()));
  }
  EXPECT_EQ(record.state, row.state);
  EXPECT_GE(took + 50ms, row.endsAfter);  // libcurl starts its clock a little earlier
  EXPECT_LT(took, row.endsAfter + kSlack) << "the exchange ran on past its limit";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExchangeLimitTest,
    testing::Values(
        LimitRow{"SilentServerTripsIdle", {Misbehaviour::Silent}, {1s, 300ms, 0ms},
                 "No data received for 0.3 s - URL:{URL} - SOAPAction:urn:test/Op", qor::ExchangeState::TimedOut, 300ms},
        LimitRow{"DripKeepsIdleAwakeButTripsTotal", {Misbehaviour::Drip, 100ms, 500}, {1s, 400ms, 900ms},
                 "The exchange took longer than 0.9 s - URL:{URL} - SOAPAction:urn:test/Op", qor::ExchangeState::TimedOut, 900ms},
        LimitRow{"SlowLargeReplyArrivesWhole", {Misbehaviour::SlowLarge, 100ms, 1 << 20}, {1s, 500ms, 0ms},
                 "", qor::ExchangeState::InFlight, 0ms},
        LimitRow{"UnacceptedConnectTripsConnect", {Misbehaviour::Unaccepting}, {300ms, 0ms, 0ms},
                 "No connection within 0.3 s - URL:{URL} - SOAPAction:urn:test/Op", qor::ExchangeState::TimedOut, 300ms},
        LimitRow{"NoLimitsStillEndOnACutBody", {Misbehaviour::CloseMidBody, 100ms, 1000}, {0ms, 0ms, 0ms},
                 "transfer closed with 990 bytes remaining to read - URL:{URL} - SOAPAction:urn:test/Op",
                 qor::ExchangeState::InFlight, 0ms},
        // An announced length beyond memory is reserved only as far as it can be.
        LimitRow{"HugeAnnouncedLengthWithoutACap", {Misbehaviour::HugeLength, 100ms, 1000}, {0ms, 0ms, 0ms, 0},
                 "transfer closed with 999999999000 bytes remaining to read - URL:{URL} - SOAPAction:urn:test/Op",
                 qor::ExchangeState::InFlight, 0ms},
        LimitRow{"HugeAnnouncedLengthOverTheCap", {Misbehaviour::HugeLength, 100ms, 1000}, {0ms, 0ms, 0ms},
                 "The reply is larger than the reply-size limit of 1024 MB - URL:{URL} - SOAPAction:urn:test/Op",
                 qor::ExchangeState::InFlight, 0ms},
        LimitRow{"EndlessChunkedReplyStopsAtTheCap", {Misbehaviour::EndlessChunked}, {0ms, 0ms, 0ms, 8 << 20},
                 "The reply is larger than the reply-size limit of 8 MB - URL:{URL} - SOAPAction:urn:test/Op",
                 qor::ExchangeState::InFlight, 0ms},
        LimitRow{"HeaderLineOverLibcurlsLimit", {Misbehaviour::HugeHeader, 100ms, 200000}, {0ms, 0ms, 0ms},
                 "A reply header line is longer than the limit of 100 KB - URL:{URL} - SOAPAction:urn:test/Op",
                 qor::ExchangeState::InFlight, 0ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExchangeCancelTest, CancelEndsAWaitAtOnce) {
  qortest::MisbehavingServer server({Misbehaviour::Silent});
  auto cancel = std::make_shared<qor::CancelSignal>();
  qor::ExchangeRecord record;
  qor::HttpExchange exchange;
  exchange.SetUrl(server.Url());
  exchange.SetCancelSignal(cancel);
  exchange.SetRecord(&record);
  std::thread canceller([&] {
    qortest::WaitUntil([&] { return server.Connections() > 0; });
    cancel->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { exchange.Send("<a/>", kAction); }),
            "Cancelled by the user - URL:" + server.Url() + " - SOAPAction:urn:test/Op");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(record.state, qor::ExchangeState::Cancelled);
}

// --- The record ------------------------------------------------------------------

TEST(ExchangeRecordTest, HoldsWhatWentOverTheWire) {
  qortest::TestServer server;
  server.Respond("/svc", {200, {{"X-Extra", "1"}}, "<answer/>"});
  qor::ExchangeRecord record;
  qor::HttpExchange exchange;
  exchange.SetUrl(server.Url("/svc"));
  exchange.SetRecord(&record);
  EXPECT_EQ(exchange.Send("<a>&lt;password&gt;pw&lt;/password&gt;</a>", kAction), "<answer/>");
  EXPECT_TRUE(record.requestHeaders.starts_with("POST /svc HTTP/1.1\r\n")) << record.requestHeaders;
  EXPECT_NE(record.requestHeaders.find("SOAPAction: \"urn:test/Op\"\r\n"), std::string::npos);
  EXPECT_EQ(record.requestBody, "<a>&lt;password&gt;********&lt;/password&gt;</a>");
  EXPECT_EQ(record.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(record.httpStatus, 200);
  EXPECT_NE(record.replyHeaders.find("X-Extra: 1"), std::string::npos);
  EXPECT_EQ(record.replyBodyBytes, 9u);
  EXPECT_GT(record.bytesSent, record.requestHeaders.size());
  EXPECT_GT(record.bytesReceived, record.replyHeaders.size());
  EXPECT_GT(record.timing.total, 0.0);
  EXPECT_LE(record.timing.connect, record.timing.total);
  EXPECT_LE(record.timing.firstByte, record.timing.total);
}

TEST(ExchangeRecordTest, NoPasswordInRecordOrErrorText) {
  qortest::TestServer server;
  server.Respond("/svc", {401, {{"WWW-Authenticate", "Basic realm=\"r\""}}, ""});
  server.Respond("/gone", {404, {}, ""});
  qor::ExchangeRecord record;
  qor::HttpExchange exchange;
  exchange.SetRecord(&record);
  std::vector<std::string> promptedUrls;
  int asked = 0;
  exchange.SetCredentialsPrompt([&](const qor::HttpAuthChallenge& c) -> std::optional<qor::HttpCredentials> {
    promptedUrls.push_back(c.url);
    if (++asked > 1) return std::nullopt;
    return qor::HttpCredentials{"user", "PromptSecret"};
  });
  const std::string base = "http://alice:UrlSecret@127.0.0.1:" + std::to_string(server.Port());
  exchange.SetUrl(base + "/svc");
  std::string error = ErrorOf([&] { exchange.Send("<p>&lt;password&gt;BodySecret&lt;/password&gt;</p>", kAction); });
  EXPECT_EQ(error, "Operation aborted");
  exchange.SetUrl(base + "/gone");
  error += ErrorOf([&] { exchange.Send("<a/>", kAction); });
  EXPECT_NE(error.find("alice:********@127.0.0.1"), std::string::npos) << error;
  error += ErrorOf([&] { exchange.SetUrl("ftp://bob:FtpSecret@h/x"); });
  for (const std::string& url : promptedUrls) error += url;
  const std::string all = error + record.url + record.requestHeaders + record.requestBody + record.replyHeaders +
                          record.statusLine + record.failure;
  for (const char* secret : {"UrlSecret", "PromptSecret", "BodySecret", "FtpSecret", "dXNlcjpQcm9tcHRTZWNyZXQ="})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
}

// A proxy that refuses the tunnel of an https URL outright answers the
// CONNECT like a service refusing a request: reason phrase, status, URL.
struct TunnelRefusalRow {
  const char* name;
  std::string response;
  std::string expected;  // "{URL}" stands for the service URL
};
void PrintTo(const TunnelRefusalRow& row, std::ostream* os) { *os << row.name; }

class TunnelRefusalTest : public HttpExchangeTest, public testing::WithParamInterface<TunnelRefusalRow> {};

TEST_P(TunnelRefusalTest, FailsWithTheProxysStatus) {
  const TunnelRefusalRow& row = GetParam();
  RawHttpServer proxy;
  proxy.Enqueue(row.response);
  setenv("https_proxy", proxy.Url("").c_str(), 1);
  int asked = 0;
  qor::HttpExchange exchange;
  exchange.SetCredentialsPrompt([&](const qor::HttpAuthChallenge&) -> std::optional<qor::HttpCredentials> {
    ++asked;
    return std::nullopt;
  });
  const std::string url = "https://service.test/Storews/StoreSrv.asmx";
  exchange.SetUrl(url);
  EXPECT_EQ(ErrorOf([&] { exchange.Send("<a/>", kAction); }), StringManip::ReplaceAll(row.expected, "{URL}", url));
  EXPECT_EQ(asked, 0);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(SplitRequest(proxy.Requests()[0]).requestLine, "CONNECT service.test:443 HTTP/1.1");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TunnelRefusalTest,
    testing::Values(
        TunnelRefusalRow{"Forbidden", Reply(403, "Forbidden", "text/html", "<p>no</p>"), "Forbidden (403) - '{URL}'"},
        TunnelRefusalRow{"OwnReasonPhrase", Reply(403, "Blocked By Policy", "", ""), "Blocked By Policy (403) - '{URL}'"},
        TunnelRefusalRow{"BadGateway", Reply(502, "Bad Gateway", "text/plain", "down"), "Bad Gateway (502) - '{URL}'"},
        TunnelRefusalRow{"ProxyError", Reply(500, "Internal Server Error", "text/xml", ""),
                         "Internal Server Error (500) - '{URL}'"},
        TunnelRefusalRow{"Redirect", Reply(302, "Found", "", "", {{"Location", "http://elsewhere.test/"}}),
                         "Found (302) - '{URL}'"}),
    [](const auto& info) { return std::string(info.param.name); });


// --- Reply-size limit -----------------------------------------------------------

struct ReplySizeRow {
  const char* name;
  std::uint64_t maxReplyBytes;
  bool chunked;        // no Content-Length: the limit trips while the body arrives
  std::size_t bodyBytes;
  std::string error;   // "{URL}" is the server's URL; empty: the send succeeds
};
void PrintTo(const ReplySizeRow& row, std::ostream* os) { *os << row.name; }

class ReplySizeLimitTest : public testing::TestWithParam<ReplySizeRow> {};

std::string ChunkedReply(const std::string& body) {
  std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    const std::string piece = body.substr(at, 1000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    raw += size + piece + "\r\n";
  }
  return raw + "0\r\n\r\n";
}

TEST_P(ReplySizeLimitTest, RefusesALargerReply) {
  const ReplySizeRow& row = GetParam();
  const std::string body(row.bodyBytes, 'x');
  RawHttpServer raw;
  raw.Enqueue(row.chunked ? ChunkedReply(body) : RawHttpServer::Reply(200, "OK", "text/xml", body));
  qor::ExchangeLimits limits;
  limits.maxReplyBytes = row.maxReplyBytes;
  qor::ExchangeRecord record;
  qor::HttpExchange exchange;
  exchange.SetUrl(raw.Url("/svc"));
  exchange.SetLimits(limits);
  exchange.SetRecord(&record);
  std::string received;
  const std::string error = ErrorOf([&] { received = exchange.Send("<a/>", kAction); });
  if (row.error.empty()) {
    EXPECT_EQ(error, "<no error>");
    EXPECT_EQ(received, body);
  } else {
    EXPECT_EQ(error, StringManip::ReplaceAll(row.error, "{URL}", raw.Url("/svc")));
  }
  // The exchange stays usable after the refusal.
  raw.Enqueue(RawHttpServer::Reply(200, "OK", "text/xml", "<ok/>"));
  EXPECT_EQ(exchange.Send("<a/>", kAction), "<ok/>");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReplySizeLimitTest,
    testing::Values(
        ReplySizeRow{"DefaultLimitTakesAnOrdinaryReply", qor::ExchangeLimits{}.maxReplyBytes, false, 100000, ""},
        ReplySizeRow{"ExactlyTheLimit", 5000, false, 5000, ""},
        ReplySizeRow{"ExactlyTheLimitChunked", 5000, true, 5000, ""},
        ReplySizeRow{"NoLimit", 0, true, 100000, ""},
        ReplySizeRow{"AnnouncedLengthOverTheLimit", 5000, false, 5001,
                     "The reply is larger than the reply-size limit of 5000 bytes - URL:{URL} - SOAPAction:urn:test/Op"},
        ReplySizeRow{"ChunkedBodyOverTheLimit", 5000, true, 20000,
                     "The reply is larger than the reply-size limit of 5000 bytes - URL:{URL} - SOAPAction:urn:test/Op"},
        ReplySizeRow{"LimitInMegabytes", 1 << 20, true, (1 << 20) + 1,
                     "The reply is larger than the reply-size limit of 1 MB - URL:{URL} - SOAPAction:urn:test/Op"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplySizeLimitDefaultTest, IsOneGigabyte) {
  EXPECT_EQ(qor::ExchangeLimits{}.maxReplyBytes, std::uint64_t{1} << 30);
}

}  // namespace
