// The server's limits, seen from raw connections: deadlines, head and body
// sizes, framing, half-closed clients, many idle or slow connections, and the
// cap on sessions.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sim/SimTestSupport.h"

namespace {

using namespace std::chrono_literals;

// The demo account is what a store accepts by default, and no test in this file changes it. Every
// login built from this document is therefore expected to succeed, whatever limits the simulator
// runs with.
std::string LoginDocument() { return FilledTemplate("Login", {{"username", "demo"}, {"password", "demo"}}); }

// Peels three layers in turn: the HTTP head, the SOAP envelope, then the answer document. It
// asserts nothing itself, so callers check that the token has 64 characters.
std::string TokenOf(std::string_view rawReply) {
  return Element(ReadAnswer(RawBody(rawReply)).document, "token");
}

// The body limit and deadlines are small so that a row can cross them with few bytes and a short
// wait. With one serving thread, a request that kept hold of it would block the next one. The
// limits on head size and header lines are not set here, so rows that test those rely on the
// simulator's own values.
storesim::SimulatorOptions SmallLimits() {
  storesim::SimulatorOptions options;
  options.maxBodyBytes = 2048;
  options.headTimeout = 300ms;
  options.bodyTimeout = 300ms;
  options.threads = 1;
  return options;
}

// ---- requests refused with a status, the connection closed after it ----

struct Refusal {
  std::string name;
  std::string bytes;  // sent as is; the connection stays open for writing
  int status;
};
// GoogleTest finds this overload by argument type and prints the name. Without it a failure would
// dump the row's contents, which can run to 70,000 bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Host counts as the first header line and the request line does not count, so the loop starts at
// 1. For 101 lines it writes Host and X-Filler-1 to X-Filler-100.
std::string HeadWithLines(std::size_t lines) {
  std::string head = "GET /Storews/StoreSrv.asmx?wsdl HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (std::size_t i = 1; i < lines; ++i) head += "X-Filler-" + std::to_string(i) + ": x\r\n";
  return head + "\r\n";
}

// Ends with the blank line that closes the head, so whatever a caller appends is read as the first
// chunk-size line.
std::string ChunkedStart() {
  return "POST /Storews/StoreSrv.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
         "Transfer-Encoding: chunked\r\n\r\n";
}

std::vector<Refusal> Refusals() {
  const std::string post = "POST /Storews/StoreSrv.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n";
  return {
      // Chunks that pass the 2048-byte limit, with no end chunk: the refusal
      // comes before the body is over.
      {"ChunkedBodyOverTheLimit", ChunkedStart() + "400\r\n" + std::string(1024, 'a') + "\r\n400\r\n" +
                                      std::string(1024, 'b') + "\r\n1\r\n",
       413},
      {"OneHugeChunk", ChunkedStart() + "FFFFFFFF\r\n", 413},
      {"ContentLengthOverTheLimit", post + "Content-Length: 2049\r\n\r\n", 413},
      {"HundredAndOneHeaderLines", HeadWithLines(101), 431},
      {"HeadOverSixtyFourKilobytes",
       "GET /Storews/StoreSrv.asmx?wsdl HTTP/1.1\r\nX-Big: " + std::string(70'000, 'x') + "\r\n\r\n", 431},
      {"TwoDifferingContentLengths", post + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", 400},
      {"ListOfDifferingContentLengths", post + "Content-Length: 3, 5\r\n\r\nabcde", 400},
      {"ContentLengthAndChunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"UnknownTransferCoding", post + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"MalformedChunkSize", ChunkedStart() + "zz\r\n", 400},
      {"FoldedHeaderLine", "GET /x HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", 400},
      {"NotHttp", "HELLO\r\n\r\n", 400},
      {"HttpTwo", "GET / HTTP/2.0\r\n\r\n", 400},
      {"HeadTooSlow", "POST /Storews/StoreSrv.asmx HTTP/1.1\r\nHost: 127", 408},
      // Blank lines before a request line are its first bytes: the head deadline runs.
      {"BlankLinesThenNothing", "\r\n\r\n", 408},
      {"BodyTooSlow", post + "Content-Length: 100\r\n\r\n<?xml", 408},
  };
}

class SimulatorRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(SimulatorRefusalTest, GetsItsStatusWithAFaultAndTheConnectionCloses) {
  auto sim = StartQuietSimulator(SmallLimits());
  RawConnection raw(sim->Port());
  ASSERT_TRUE(raw.Connected());
  raw.Send(GetParam().bytes);
  // Reading until the close, instead of reading one reply, makes the close itself part of what is
  // tested.
  const std::string reply = raw.ReadUntilClosed();
  EXPECT_EQ(RawStatus(reply), GetParam().status) << reply.substr(0, 200);
  EXPECT_NE(reply.find("Content-Type: text/xml; charset=utf-8"), std::string::npos);
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  EXPECT_EQ(ReadFault(RawBody(reply)).faultcode, "SOAP-ENV:Client");
  // A fresh connection to the same simulator must still log in, which shows that the refusal gave
  // back the single serving thread.
  EXPECT_EQ(SimClient(sim->Port()).Login().size(), 64u) << "the simulator stopped serving";
}

// The row's name becomes part of the test name, so names must be unique and hold just letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Requests, SimulatorRefusalTest, ::testing::ValuesIn(Refusals()),
                         [](const auto& info) { return info.param.name; });

// ---- requests at the edge of a limit are served ----

struct Accepted {
  std::string name;
  std::string bytes;
};
void PrintTo(const Accepted& a, std::ostream* os) { *os << a.name; }

// Takes its body from RawCall, so the chunked rows carry the same login as the Content-Length row.
// The piece size must be above zero, or the loop would not advance.
std::string ChunkedLogin(std::size_t pieceSize) {
  const std::string body = RawBody(RawCall("Login", LoginDocument()));
  std::string out = "POST /Storews/StoreSrv.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nSOAPAction: " +
        ConsoleSoapAction("Login") + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += pieceSize) {
    // substr stops at the end of the body, so the last piece may be shorter. A piece size of
    // 100,000 yields a single chunk holding the whole body.
    const std::string piece = body.substr(at, pieceSize);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    // The extension after the size must be skipped by the reader and not taken as part of the
    // number or the data.
    out += std::string(size) + ";ext=1\r\n" + piece + "\r\n";
  }
  // The zero chunk ends the data, but a trailer line follows it. The request is over only at the
  // blank line after that trailer.
  return out + "0\r\nX-Trailer: t\r\n\r\n";
}

std::vector<Accepted> Accepteds() {
  const std::string call = RawCall("Login", LoginDocument());
  const std::string body = RawBody(call);
  std::string twoSameLengths = call;
  // The added line goes right before the existing Content-Length and repeats the body's real size.
  // Repeated lengths are acceptable only when they agree; the refusal rows cover 3 against 5.
  twoSameLengths.insert(twoSameLengths.find("Content-Length"),
                        "Content-Length: " + std::to_string(body.size()) + "\r\n");
  std::string hundredLines = call;
  // Adds 94 lines, numbered 6 to 99, which come to 100 only together with six header lines from
  // RawCall. If RawCall writes more or fewer, the start value must change with it. The position is
  // searched again each time because every insertion moves it.
  for (int i = 6; i < 100; ++i) hundredLines.insert(hundredLines.find("Content-Length"), "X-F" + std::to_string(i) + ": x\r\n");
  // The HTTP/1.0 row replaces everything before Content-Type with a new request line, which is how
  // the Host line drops out.
  return {
      {"ContentLength", call},
      {"ChunkedInSmallPieces", ChunkedLogin(7)},
      {"ChunkedInOnePiece", ChunkedLogin(100'000)},
      {"TwoEqualContentLengths", twoSameLengths},
      {"HundredHeaderLines", hundredLines},
      {"ExpectContinue", RawCall("Login", LoginDocument(), "Expect: 100-continue\r\n")},
      {"BlankLineBeforeRequest", "\r\n" + call},
      {"Http10WithoutHost", "POST /Storews/StoreSrv.asmx HTTP/1.0" + call.substr(call.find("\r\nContent-Type"))},
  };
}

class SimulatorAcceptsTest : public ::testing::TestWithParam<Accepted> {};

TEST_P(SimulatorAcceptsTest, AnswersTheLogin) {
  auto sim = StartQuietSimulator(SmallLimits());
  RawConnection raw(sim->Port());
  raw.Send(GetParam().bytes);
  std::string reply = raw.ReadReply();
  // A client that sent Expect: 100-continue may first get an interim 100 reply. The real answer is
  // then the next reply on the same connection.
  if (RawStatus(reply) == 100) reply = raw.ReadReply();
  EXPECT_EQ(RawStatus(reply), 200) << reply.substr(0, 300);
  EXPECT_EQ(TokenOf(reply).size(), 64u);
}

INSTANTIATE_TEST_SUITE_P(Requests, SimulatorAcceptsTest, ::testing::ValuesIn(Accepteds()),
                         [](const auto& info) { return info.param.name; });

// ---- connections ----

TEST(SimulatorConnections, AClientThatHalfClosesAfterItsRequestGetsItsReply) {
  auto sim = StartQuietSimulator(SmallLimits());
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<RawConnection>(sim->Port()));
    clients.back()->Send(RawCall("Login", LoginDocument()));
    // The server now sees end of stream while it still owes a reply. It must not take that for a
    // client that has gone away.
    clients.back()->ShutdownWrite();
  }
  for (auto& c : clients) {
    const std::string reply = c->ReadUntilClosed();
    EXPECT_EQ(RawStatus(reply), 200);
    EXPECT_EQ(TokenOf(reply).size(), 64u);
  }
}

TEST(SimulatorConnections, PipelinedRequestsAreAnsweredInOrder) {
  auto sim = StartQuietSimulator(SmallLimits());
  RawConnection raw(sim->Port());
  // All three requests go out in one write. Their answers differ in kind (a token, a failed login,
  // the service description), so a swapped order would show. The last one asks for a close, which
  // lets ReadUntilClosed finish.
  raw.Send(RawCall("Login", LoginDocument()) + RawCall("Login", "<login/>") +
           "GET /Storews/StoreSrv.asmx?wsdl HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string first = raw.ReadReply();
  const std::string second = raw.ReadReply();
  const std::string third = raw.ReadUntilClosed();
  EXPECT_EQ(TokenOf(first).size(), 64u);
  EXPECT_EQ(Code(ReadAnswer(RawBody(second)).document), storesim::kCodeLoginFailed);
  EXPECT_EQ(RawStatus(third), 200);
  EXPECT_NE(third.find("wsdl:definitions"), std::string::npos);
}

// One serving thread: slow and idle connections must not take it.
struct HeldConnections {
  std::string name;
  std::string sentBytes;  // what each held connection sends, then nothing more
  int count;
  bool answered = false;  // the bytes are a whole Login, answered before the connection idles
};
void PrintTo(const HeldConnections& h, std::ostream* os) { *os << h.name; }

class SimulatorHeldConnectionsTest : public ::testing::TestWithParam<HeldConnections> {};

TEST_P(SimulatorHeldConnectionsTest, LoginIsStillAnswered) {
  // The default deadlines apply here, not the 300 ms ones of SmallLimits, so the held connections
  // are not cut off early by those.
  storesim::SimulatorOptions options;
  options.threads = 1;
  auto sim = StartQuietSimulator(options);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < GetParam().count; ++i) {
    held.push_back(std::make_unique<RawConnection>(sim->Port()));
    ASSERT_TRUE(held.back()->Connected());
    held.back()->Send(GetParam().sentBytes);
  }
  // Reading each answer first makes sure that these connections are idle after a finished request,
  // not still waiting to be served.
  for (auto& h : held) {
    if (GetParam().answered) {
      EXPECT_EQ(TokenOf(h->ReadReply()).size(), 64u);
    }
  }
  EXPECT_EQ(SimClient(sim->Port()).Login().size(), 64u);
}

INSTANTIATE_TEST_SUITE_P(
    Connections, SimulatorHeldConnectionsTest,
    ::testing::Values(HeldConnections{"SlowHeads", "POST /Storews/StoreSrv.asmx HTTP/1.1\r\nHost: 1", 200},
                      HeldConnections{"SlowBodies",
                                      "POST /Storews/StoreSrv.asmx HTTP/1.1\r\nContent-Length: 500\r\n\r\n<", 200},
                      HeldConnections{"IdleUnused", "", 300},
                      HeldConnections{"IdleKeptAlive", RawCall("Login", LoginDocument()), 200, true}),
    [](const auto& info) { return info.param.name; });

TEST(SimulatorConnections, AnIdleKeptAliveConnectionClosesAfterTheIdleTimeout) {
  storesim::SimulatorOptions options;
  options.idleTimeout = 200ms;
  auto sim = StartQuietSimulator(options);
  RawConnection raw(sim->Port());
  raw.Send(RawCall("Login", LoginDocument()));
  EXPECT_EQ(RawStatus(raw.ReadReply()), 200);
  // An empty result means that the server closed without sending an error such as a 408 first.
  EXPECT_EQ(raw.ReadUntilClosed(), "") << "closed without another byte";
}

// ---- sessions ----

std::string StoreLogin(storesim::DemoStore& store) {
  return Element(store.Answer(storesim::Operation::Login, LoginDocument()), "token");
}

// The query counts as a use of the session: checking a live token also makes it the most recently
// used. The order of checks in a test therefore decides which session ends next.
int StatusCode(storesim::DemoStore& store, const std::string& token) {
  return Code(store.Answer(storesim::Operation::GetTimeoutValue,
                           "<gettimeoutvalue><token>" + token + "</token></gettimeoutvalue>"));
}

TEST(SimulatorSessionCap, DefaultIsTenThousand) { EXPECT_EQ(storesim::StoreSettings{}.maxSessions, 10'000u); }

TEST(SimulatorSessionCap, BeyondTheCapTheIdleLongestSessionEndsFirst) {
  storesim::StoreSettings settings;
  settings.maxSessions = 3;
  storesim::DemoStore store(settings);
  const std::string a = StoreLogin(store), b = StoreLogin(store), c = StoreLogin(store);
  ASSERT_EQ(StatusCode(store, a), storesim::kCodeOk);  // a is now the most recently used
  const std::string d = StoreLogin(store);               // b, idle longest, ends
  EXPECT_EQ(StatusCode(store, b), storesim::kCodeUnknownToken);
  // The order in the braces matters. The checks touch a, then c, then d, which leaves a idle
  // longest for the login that follows.
  for (const auto& live : {a, c, d}) EXPECT_EQ(StatusCode(store, live), storesim::kCodeOk);
  const std::string e = StoreLogin(store);  // now a is idle longest
  EXPECT_EQ(StatusCode(store, a), storesim::kCodeUnknownToken);
  EXPECT_EQ(StatusCode(store, e), storesim::kCodeOk);
}

TEST(SimulatorSessionCap, ManySessionsStayDistinctAndLive) {
  storesim::StoreSettings settings;
  settings.maxSessions = 20'000;
  storesim::DemoStore store(settings);
  std::vector<std::string> tokens;
  // Fills the store exactly to its cap, so no session has been pushed out yet.
  for (int i = 0; i < 20'000; ++i) tokens.push_back(StoreLogin(store));
  EXPECT_EQ(StatusCode(store, tokens.front()), storesim::kCodeOk);
  EXPECT_EQ(StatusCode(store, tokens.back()), storesim::kCodeOk);
  StoreLogin(store);  // the first was touched, so the second goes
  EXPECT_EQ(StatusCode(store, tokens[1]), storesim::kCodeUnknownToken);
}

}  // namespace
