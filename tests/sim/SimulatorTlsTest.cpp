// The simulator over TLS: calls, pipelining, limits and drills hold as over
// plain HTTP; client certificates are asked for, checked and required; bad
// certificate files stop it from starting with a message naming the file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/QorError.h"
#include "tests/sim/SimTestSupport.h"
#include "tests/support/TestCertificates.h"

namespace {

using namespace std::chrono_literals;
using qortest::TestCertificates;

// A TLS connection to 127.0.0.1 that checks the server against the test CA
// and its address, with an optional client certificate. Blocking, with a
// guard on every read so that a faulty server fails the test instead of
// hanging it.
class TlsConnection final {
 public:
  // The constructor does not throw: the outcome is read from Handshook() and Error(). If the
  // connect fails, ssl_ stays null, so Handshook() must be checked before anything is sent or
  // read.
  TlsConnection(int port, const std::string& caFile, const std::string& certFile = "",
                const std::string& keyFile = "") {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
    // With SSL_VERIFY_PEER on the client side, a server certificate that does not lead to the CA
    // file makes the handshake fail. The null callback leaves OpenSSL's own check in force.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (!certFile.empty()) {
      // The chain form also sends the intermediate certificates of the file, if it has them. The
      // key loaded next has to belong to the first certificate in it.
      SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM);
    }
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // 20 seconds for each receive. The limit is set before the handshake, so it covers the reads
    // inside SSL_connect too.
    timeval guard{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ssl_ = SSL_new(ctx_);
    // Makes the check compare the certificate's IP addresses with the one dialled; a good chain
    // alone would not be enough. It must come before SSL_connect, where the check takes place.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    handshook_ = SSL_connect(ssl_) == 1;
    if (!handshook_) error_ = LastError();
  }
  ~TlsConnection() {
    // SSL_set_fd leaves the socket to the caller, so SSL_free does not close it and close has to
    // follow. No close-notify is sent first, as SSL_shutdown is not called.
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }
  // A copy would free the same OpenSSL objects and close the same socket a second time.
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  bool Handshook() const { return handshook_; }
  const std::string& Error() const { return error_; }

  // Returns true once all bytes are handed over; on failure, part of them may already have gone
  // out.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) {
        error_ = LastError();
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything until the server closes (or refuses us in a late alert).
  std::string ReadUntilClosed() {
    std::string out;
    char buf[16384];
    for (;;) {
      // A result of 0 or less covers an orderly close, an alert and the receive guard running out
      // alike. What came before it is returned, and error_ keeps the reason.
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        error_ = LastError();
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  // One reply with a Content-Length body.
  std::string ReadReply() {
    char buf[16384];
    for (;;) {
      // in_ outlives the call: one read can bring the end of one reply and the start of the next,
      // and the rest must be there for the next call.
      const auto end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = in_.find("Content-Length: ");
        // The header counts only if it stands before the blank line, and 16 is the length of
        // "Content-Length: ". When it is not found, npos is not below end, so the length is 0 and
        // the reply ends with its head.
        const std::size_t length = at < end ? std::stoul(in_.substr(at + 16)) : 0;
        // The 4 is the blank line's CR LF CR LF. With fewer bytes than this the loop reads on.
        if (in_.size() >= end + 4 + length) {
          std::string reply = in_.substr(0, end + 4 + length);
          in_.erase(0, reply.size());
          return reply;
        }
      }
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        error_ = LastError();
        // If the connection ends early, the incomplete reply is handed out and in_ is left empty.
        return std::exchange(in_, {});
      }
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  static std::string LastError() {
    // Takes the oldest entry of the thread's error queue, then empties the queue so that a later
    // failure does not report this one. No entry means that OpenSSL recorded nothing, as after an
    // orderly close or a timed-out read.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "closed";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool handshook_ = false;
  // error_ holds the reason of the latest failure, in_ the bytes received but not yet returned by
  // ReadReply.
  std::string error_, in_;
};

// The search moves on by one character, so overlapping matches count: "aa" is found twice in
// "aaa".
int Count(std::string_view text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The certificates are made once per test suite and not per test. The fixtures derived from this
// one are suites of their own, so each gets a new set in the same static pointer, and the one
// before has been deleted by then.
class SimulatorTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  // clientCa makes the server ask for a client certificate and check it against the test CA;
  // require also turns away clients that send none.
  static storesim::SimulatorOptions TlsOptions(bool clientCa = false, bool require = false) {
    storesim::SimulatorOptions o;
    o.tls.certFile = certs_->File("server-chain.pem");
    o.tls.keyFile = certs_->File("server.key");
    if (clientCa) o.tls.clientCaFile = certs_->File("ca.pem");
    o.tls.requireClientCert = require;
    return o;
  }
  static std::string Ca() { return certs_->File("ca.pem"); }
  static std::string File(const char* name) { return certs_->File(name); }

  static TestCertificates* certs_;
};

TestCertificates* SimulatorTlsTest::certs_ = nullptr;

TEST_F(SimulatorTlsTest, LoginAndCallOverTlsAnswerAsOverPlainHttp) {
  auto sim = StartQuietSimulator(TlsOptions());
  TlsConnection c(sim->Port(), Ca());
  ASSERT_TRUE(c.Handshook()) << c.Error();
  ASSERT_TRUE(c.Send(RawCall("Login", FilledTemplate("Login", {{"username", "demo"}, {"password", "demo"}}))));
  const std::string reply = c.ReadReply();
  ASSERT_EQ(RawStatus(reply), 200) << reply;
  const AnswerReading answer = ReadAnswer(RawBody(reply));
  ASSERT_TRUE(answer.ok) << reply;
  EXPECT_EQ(Element(answer.document, "token").size(), 64u) << answer.document;
}

// The server takes the plain text for a broken handshake and may answer with a TLS alert. The test
// therefore looks for the absence of an HTTP status line, not for an empty answer.
TEST_F(SimulatorTlsTest, PlainHttpToTheTlsPortGetsNoReply) {
  auto sim = StartQuietSimulator(TlsOptions());
  RawConnection raw(sim->Port());
  ASSERT_TRUE(raw.Connected());
  raw.Send(RawCall("Login", FilledTemplate("Login", {{"username", "demo"}, {"password", "demo"}})));
  EXPECT_EQ(raw.ReadUntilClosed().find("HTTP/1.1"), std::string::npos);
}

TEST_F(SimulatorTlsTest, PipelinedRequestsAreAnsweredInOrder) {
  auto options = TlsOptions();
  options.threads = 1;
  auto sim = StartQuietSimulator(options);
  TlsConnection c(sim->Port(), Ca());
  ASSERT_TRUE(c.Handshook()) << c.Error();
  const std::string login = RawCall("Login", FilledTemplate("Login", {{"username", "demo"}, {"password", "demo"}}));
  const std::string wrong = RawCall("Login", FilledTemplate("Login", {{"username", "demo"}, {"password", "x"}}));
  // Three requests in one write, the last asking to close.
  ASSERT_TRUE(c.Send(login + wrong + RawCall("Login", FilledTemplate("Login", {{"username", "demo"},
                                                                               {"password", "demo"}}),
                                             "Connection: close\r\n")));
  // Reading to the end works because the third request asks the server to close; otherwise the
  // read would last until the guard ran out.
  const std::string all = c.ReadUntilClosed();
  ASSERT_EQ(Count(all, "HTTP/1.1 200 OK"), 3) << all;
  // The second answer is the refused login, between the two accepted ones.
  std::vector<std::size_t> tokens;
  // Cuts the stream at each status line; the last piece takes all that remains.
  for (auto at = all.find("HTTP/1.1 200 OK"); at != std::string::npos;) {
    const auto next = all.find("HTTP/1.1 200 OK", at + 1);
    const std::string one = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
    tokens.push_back(Element(ReadAnswer(RawBody(one)).document, "token").size());
    at = next;
  }
  // The lengths of the tokens stand for the answers: 64 for an accepted login, 0 for the refused
  // one. Answers out of order would move the 0.
  EXPECT_EQ(tokens, (std::vector<std::size_t>{64, 0, 64})) << all;
}

// A limit or drill of the simulator over TLS: the request, and the status of
// the reply (0: the connection closes without one).
struct TlsLimitCase {
  // The function pointers take lambdas without captures, so a row can hold both its settings and
  // its request.
  const char* name;
  void (*configure)(storesim::SimulatorOptions&);
  std::string (*request)();
  int status;
};

// TestWithParam cannot be used here, as it would bring in a second ::testing::Test base; the
// interface adds only the parameter.
class SimulatorTlsLimitTest : public SimulatorTlsTest, public ::testing::WithParamInterface<TlsLimitCase> {};

TEST_P(SimulatorTlsLimitTest, HoldsAsOverPlainHttp) {
  const TlsLimitCase& t = GetParam();
  auto options = TlsOptions();
  t.configure(options);
  auto sim = StartQuietSimulator(options);
  TlsConnection c(sim->Port(), Ca());
  ASSERT_TRUE(c.Handshook()) << c.Error();
  ASSERT_TRUE(c.Send(t.request()));
  // Each row ends with the server closing, either because LoginRequest asks for it or because the
  // limit or drill cuts the connection.
  const std::string reply = c.ReadUntilClosed();
  EXPECT_EQ(RawStatus(reply), t.status) << reply;
}

std::string LoginRequest() {
  return RawCall("Login", FilledTemplate("Login", {{"username", "demo"}, {"password", "demo"}}),
                 "Connection: close\r\n");
}

// Every row breaks one limit. 4096 bytes pass a limit of 1024, the slow head lacks its closing
// blank line, and the slow body stops after 3 of its 100 promised bytes. A rate of 1 makes a drill
// hit every request, so no row depends on chance.
INSTANTIATE_TEST_SUITE_P(
    LimitsAndDrills, SimulatorTlsLimitTest,
    ::testing::Values(
        TlsLimitCase{"BodyOverTheLimit", [](storesim::SimulatorOptions& o) { o.maxBodyBytes = 1024; },
                     [] { return RawCall("Login", std::string(4096, 'x')); }, 413},
        TlsLimitCase{"HeadTooSlow", [](storesim::SimulatorOptions& o) { o.headTimeout = 200ms; },
                     [] { return std::string("POST /Storews/StoreSrv.asmx HTTP/1.1\r\nHost: x\r\n"); }, 408},
        TlsLimitCase{"BodyTooSlow", [](storesim::SimulatorOptions& o) { o.bodyTimeout = 200ms; },
                     [] {
                       return std::string(
                           "POST /Storews/StoreSrv.asmx HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
                     },
                     408},
        TlsLimitCase{"FaultDrill", [](storesim::SimulatorOptions& o) { o.drills.faultRate = 1; }, LoginRequest,
                     500},
        TlsLimitCase{"DropDrill", [](storesim::SimulatorOptions& o) { o.drills.dropRate = 1; }, LoginRequest, 0},
        TlsLimitCase{"SlowDrill",
                     [](storesim::SimulatorOptions& o) {
                       // The slow answer must still arrive whole with status 200; the short
                       // interval only keeps the test quick.
                       o.drills.slowRate = 1;
                       o.slowInterval = 2ms;
                     },
                     LoginRequest, 200}),
    [](const ::testing::TestParamInfo<TlsLimitCase>& info) { return std::string(info.param.name); });

TEST_F(SimulatorTlsTest, ABodyPastTheSharedBudgetGets503) {
  constexpr std::size_t kBody = 40 * 1024;  // two of them pass the budget
  auto options = TlsOptions();
  // One body of 40 KiB fits the limit for a single body, but two make 80 KiB against a shared 64.
  // The refusal can therefore only come from the budget, and must be 503 and not 413.
  options.memoryBudget = options.maxBodyBytes = 64 * 1024;
  options.threads = 1;
  auto sim = StartQuietSimulator(options);
  std::string call = RawCall("Login", FilledTemplate("Login", {{"username", "demo"}, {"password", "demo"}}));
  std::string body = RawBody(call);
  // White space after the root element is allowed in XML, so the padded request is still a valid
  // login. The subtraction is unsigned and needs the body to start out smaller than kBody.
  body.append(kBody - body.size(), ' ');
  // Keeps the head up to the old Content-Length and writes the new length in its place; whatever
  // followed that header is left out.
  const std::string login =
      call.substr(0, call.find("Content-Length")) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  TlsConnection first(sim->Port(), Ca());
  ASSERT_TRUE(first.Handshook()) << first.Error();
  ASSERT_TRUE(first.Send(login.substr(0, login.size() - 10)));  // stalls ten bytes short
  // Gives the server time to take in the first body, so that its share of the budget is in use
  // when the second arrives.
  std::this_thread::sleep_for(100ms);
  TlsConnection second(sim->Port(), Ca());
  ASSERT_TRUE(second.Handshook()) << second.Error();
  // The result is not checked: the server may refuse and close before it has read the whole body,
  // and then the write fails.
  second.Send(login);
  EXPECT_EQ(RawStatus(second.ReadUntilClosed()), 503);
  // The first, once whole, is served.
  ASSERT_TRUE(first.Send(login.substr(login.size() - 10)));
  // ReadReply is used since this request does not ask the server to close.
  EXPECT_EQ(RawStatus(first.ReadReply()), 200);
}

// Who the client says it is, and whether the server lets it in.
struct ClientCertCase {
  const char* name;
  bool require;
  const char* cert;  // "" for none
  const char* key;
  bool served;
};

class SimulatorClientCertTest : public SimulatorTlsTest, public ::testing::WithParamInterface<ClientCertCase> {};

TEST_P(SimulatorClientCertTest, ServesOnlyTheClientsItTrusts) {
  const ClientCertCase& t = GetParam();
  auto sim = StartQuietSimulator(TlsOptions(true, t.require));
  // The first character tells whether the row names a file; an empty string leaves the client
  // without a certificate.
  TlsConnection c(sim->Port(), Ca(), *t.cert ? File(t.cert) : "", *t.key ? File(t.key) : "");
  // Under TLS 1.3 the client finishes its handshake before the server has
  // checked its certificate: a refusal can arrive on the first read.
  std::string reply;
  if (c.Handshook() && c.Send(LoginRequest())) reply = c.ReadUntilClosed();
  if (t.served) {
    EXPECT_EQ(RawStatus(reply), 200) << c.Error() << reply;
  } else {
    // Status 0 covers both ways of being refused, as the reply also stays empty when the handshake
    // itself fails.
    EXPECT_EQ(RawStatus(reply), 0) << reply;
  }
}

// The rows with require off show that asking is not the same as ignoring: a client without a
// certificate is served, but one that shows a certificate from a stranger is refused.
INSTANTIATE_TEST_SUITE_P(
    ClientCertificates, SimulatorClientCertTest,
    ::testing::Values(ClientCertCase{"TrustedWhenRequired", true, "client.pem", "client.key", true},
                      ClientCertCase{"NoneWhenRequired", true, "", "", false},
                      ClientCertCase{"StrangerWhenRequired", true, "stranger.pem", "stranger.key", false},
                      ClientCertCase{"StrangerWhenAsked", false, "stranger.pem", "stranger.key", false},
                      ClientCertCase{"NoneWhenAsked", false, "", "", true},
                      ClientCertCase{"TrustedWhenAsked", false, "client.pem", "client.key", true}),
    [](const ::testing::TestParamInfo<ClientCertCase>& info) { return std::string(info.param.name); });

// A file the simulator cannot serve with: it does not start, and says which.
struct BadFileCase {
  const char* name;
  const char* cert;
  const char* key;
  const char* clientCa;
  const char* named;  // the file the message names
};

class SimulatorTlsBadFileTest : public SimulatorTlsTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(SimulatorTlsBadFileTest, RefusesToStartNamingTheFile) {
  const BadFileCase& t = GetParam();
  storesim::SimulatorOptions o;
  o.quiet = true;
  // Port 0 lets the system pick a free one, so a simulator that started by mistake would not
  // collide with another.
  o.port = 0;
  o.tls.certFile = File(t.cert);
  o.tls.keyFile = File(t.key);
  if (*t.clientCa) o.tls.clientCaFile = File(t.clientCa);
  storesim::StoreSimulator sim(o);
  try {
    sim.Start();
    // FAIL returns from the test without throwing, so the catch below does not see it. An
    // exception of another type is not caught here and fails the test as well.
    FAIL() << "started";
  } catch (const qor::QorError& e) {
    EXPECT_NE(std::string(e.what()).find(File(t.named)), std::string::npos) << e.what();
  }
}

// The files a row does not name are good ones, so the message can only blame the right file. In
// "KeyOfAnotherCertificate" both files can be read but do not match, and it is the key that must
// be named.
INSTANTIATE_TEST_SUITE_P(
    BadFiles, SimulatorTlsBadFileTest,
    ::testing::Values(BadFileCase{"MissingCertificate", "absent.pem", "server.key", "", "absent.pem"},
                      BadFileCase{"MissingKey", "server.pem", "absent.key", "", "absent.key"},
                      BadFileCase{"KeyOfAnotherCertificate", "server.pem", "client.key", "", "client.key"},
                      BadFileCase{"KeyGivenAsCertificate", "server.key", "server.key", "", "server.key"},
                      BadFileCase{"MissingClientCa", "server.pem", "server.key", "absent-ca.pem", "absent-ca.pem"}),
    [](const ::testing::TestParamInfo<BadFileCase>& info) { return std::string(info.param.name); });

}  // namespace
