#include <atomic>
#include <chrono>
#include <memory>
#include <map>
#include <set>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include "tests/service/OperationTable.h"
#include "common/ReplyQueue.h"
#include "service/ServiceAccess.h"
#include "common/StringManip.h"
#include "tests/support/MisbehavingServer.h"
#include "tests/support/SoapText.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestServer.h"
#include "common/qorCommon.h"
#include "service/qorThread.h"

namespace {

constexpr auto kPatience = std::chrono::seconds(60);

using qortest::SoapBody;

std::string Frame(const std::string& id, const std::string& url, const std::string& function,
                  const std::string& xml) {
  return qor::BuildRequestFrame(url, function, xml, id);
}

class WorkerTest : public testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(qor::WaitForWorkers(kPatience));
    EXPECT_EQ(qor::ActiveWorkers(), 0);
    EXPECT_EQ(replies_.Size(), 0u) << "a worker handed over more than one reply";
  }

  // Starts a worker the way the console does and waits for its one frame.
  std::string Run(const std::string& frame) {
    qor::StartWorker(frame);
    std::optional<std::string> reply = replies_.WaitPop(kPatience);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or("");
  }

  qortest::TestServer server_;
  qor::ReplyQueue& replies_ = qortest::WorkerReplies();
};

// --- Each row of the worker's reply table -----------------------------------------

struct WorkerRow {
  const char* name;
  std::string url;       // "{URL}" is the test server's service URL
  std::string function;
  qortest::Response response;
  std::string expected;  // reply data; "{URL}" as above
};
void PrintTo(const WorkerRow& row, std::ostream* os) { *os << row.name; }

class WorkerReplyTest : public WorkerTest, public testing::WithParamInterface<WorkerRow> {};

TEST_P(WorkerReplyTest, ExactlyOneFrame) {
  const WorkerRow& row = GetParam();
  server_.Respond("/svc", row.response);
  const std::string url = server_.Url("/svc");
  const std::string frame = Run(Frame("000001", StringManip::ReplaceAll(row.url, "{URL}", url), row.function, "<q/>"));
  EXPECT_EQ(frame, std::string(1, STX) + "000001" + FS + row.function + FS +
                       StringManip::ReplaceAll(row.expected, "{URL}", url) + ETX);
  EXPECT_EQ(replies_.Size(), 0u);

  const std::string data = qor::ReplyDataOf(frame);
  const bool nameIsXmlName = row.function.find_first_of("<&> ") == std::string::npos;
  if (data.starts_with("<?xml") && nameIsXmlName) {  // the error document is well-formed
    xmlDoc* doc = xmlReadMemory(data.data(), static_cast<int>(data.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    EXPECT_NE(doc, nullptr) << data;
    xmlFreeDoc(doc);
  }
}

const std::string kDoc = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";

INSTANTIATE_TEST_SUITE_P(
    Rows, WorkerReplyTest,
    testing::Values(
        WorkerRow{"Answer", "{URL}", "Login", {200, {}, SoapBody("<LoginResponse><LoginResult>&lt;ok&gt;1&lt;/ok&gt;</LoginResult></LoginResponse>")}, "<ok>1</ok>"},
        WorkerRow{"LowerCaseName", "{URL}", "login", {200, {}, SoapBody("<LoginResponse><LoginResult>yes</LoginResult></LoginResponse>")}, "yes"},
        WorkerRow{"FindDocumentNotRecognised", "{URL}", "FindDocument", {}, "Error: function FindDocument not recognised."},
        WorkerRow{"DocumentReplicateNotRecognised", "{URL}", "DocumentReplicate", {}, "Error: function DocumentReplicate not recognised."},
        WorkerRow{"UnknownName", "{URL}", "Nope", {}, "Error: function Nope not recognised."},
        WorkerRow{"NameNotTrimmed", "{URL}", " Login", {}, "Error: function  Login not recognised."},
        WorkerRow{"BindingFails", "ftp://host/x", "Login", {},
                  kDoc + "<Login><code>1008</code><desc> Create Interface Instance generated Invalid url 'ftp://host/x' - only supports 'http' and 'https' schemes</desc></Login>"},
        WorkerRow{"UrlWithoutHost", "http:///x", "Login", {},
                  kDoc + "<Login><code>1008</code><desc> Create Interface Instance generated Invalid url 'http:///x' - only supports 'http' and 'https' schemes</desc></Login>"},
        WorkerRow{"UrlWithOneSlash", "http:/127.0.0.1/x", "Login", {},
                  kDoc + "<Login><code>1008</code><desc> Create Interface Instance generated Invalid url 'http:/127.0.0.1/x' - only supports 'http' and 'https' schemes</desc></Login>"},
        WorkerRow{"BindingFailsNameEscaped", "ftp://h", "A<&>B", {},
                  kDoc + "<A&lt;&amp;>B><code>1008</code><desc> Create Interface Instance generated Invalid url 'ftp://h' - only supports 'http' and 'https' schemes</desc></A&lt;&amp;>B>"},
        WorkerRow{"CallRaisesFault", "{URL}", "Logout", {500, {}, SoapBody("<soap:Fault><faultcode>soap:Server</faultcode><faultstring>Token expired</faultstring></soap:Fault>")},
                  kDoc + "<Logout><code>1009</code><desc> Qor Function returned \"Token expired\"</desc></Logout>"},
        WorkerRow{"FaultTextEscaped", "{URL}", "Logout", {500, {}, SoapBody("<soap:Fault><faultstring>a &lt; b &amp; c &gt; d</faultstring></soap:Fault>")},
                  kDoc + "<Logout><code>1009</code><desc> Qor Function returned \"a &lt; b &amp; c > d\"</desc></Logout>"},
        WorkerRow{"ColonsInFailureKept", "{URL}", "eBizCount", {404, {}, ""},
                  kDoc + "<eBizCount><code>1009</code><desc> Qor Function returned \"Not Found (404) - '{URL}'\"</desc></eBizCount>"},
        WorkerRow{"EmptyAnswer", "{URL}", "Login", {200, {}, SoapBody("<LoginResponse><LoginResult/></LoginResponse>")},
                  kDoc + "<Login><code>1008</code><desc> No action performed.</desc></Login>"},
        WorkerRow{"BadReply", "{URL}", "Login", {200, {}, "<html/>"},
                  kDoc + "<Login><code>1009</code><desc> Qor Function returned \"DocumentElement http://schemas.xmlsoap.org/soap/envelope/:Envelope expected, :html found\"</desc></Login>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, LowerCaseNameCallsLogin) {
  server_.Respond("/svc", {200, {}, SoapBody("<A><R>x</R></A>")});
  Run(Frame("000001", server_.Url("/svc"), "login", "<q/>"));
  EXPECT_EQ(server_.LastRequest().Header("SOAPAction"), "\"" + qor::ServiceNamespace() + "/Login\"");
}

// --- Dispatch of all 25 catalogue names --------------------------------------------

// Catalogue index i calls operation row i of the interface, skipping the two
// operations no catalogue position reaches.
const OperationRow& DispatchRow(int index) {
  const auto row = static_cast<std::size_t>(index);
  return kOperations[row < kFindDocumentRow ? row : row + 2];
}

class DispatchTest : public WorkerTest, public testing::WithParamInterface<int> {};

TEST_P(DispatchTest, CatalogueNameCallsItsOperation) {
  const OperationRow& row = DispatchRow(GetParam());
  ASSERT_EQ(FunctionList.Name(GetParam()), row.operation);
  server_.Respond("/svc", {200, {}, SoapBody("<A><R>answer</R></A>")});
  const std::string frame = Run(Frame("000001", server_.Url("/svc"), row.operation, "<q>&</q>"));
  EXPECT_EQ(qor::ReplyDataOf(frame), "answer");
  const qortest::Request request = server_.LastRequest();
  EXPECT_EQ(request.Header("SOAPAction"), "\"" + qor::ServiceNamespace() + "/" + row.operation + "\"");
  const std::string op = std::string("<") + row.operation + " xmlns=\"" + qor::ServiceNamespace() + "\">";
  const std::string param = std::string("<") + row.parameter + ">&lt;q&gt;&amp;&lt;/q&gt;</" + row.parameter + ">";
  EXPECT_NE(request.body.find(op + param + "</" + row.operation + ">"), std::string::npos) << request.body;
}

INSTANTIATE_TEST_SUITE_P(All25, DispatchTest, testing::Range(0, 25),
                         [](const auto& info) { return std::string(DispatchRow(info.param).operation); });

// --- Arguments ----------------------------------------------------------------------

TEST_F(WorkerTest, MessageWithoutParametersSendsEmptyArgument) {
  server_.Respond("/svc", {200, {}, SoapBody("<A><R>x</R></A>")});
  const std::string frame = std::string(1, STX) + "000001" + FS + server_.Url("/svc") + FS + "Login";
  EXPECT_EQ(qor::ReplyDataOf(Run(frame)), "x");
  EXPECT_NE(server_.LastRequest().body.find("<xmlLogin/>"), std::string::npos);
}

TEST_F(WorkerTest, NonAsciiTextRoundTrips) {
  server_.Respond("/svc", {200, {}, SoapBody("<A><R>\xC3\xBC\xE4\xB8\xAD</R></A>")});
  const std::string frame = Run(Frame("000001", server_.Url("/svc"), "Login", "\xC3\xA9"));
  EXPECT_EQ(qor::ReplyDataOf(frame), "\xC3\xBC\xE4\xB8\xAD");
  EXPECT_NE(server_.LastRequest().body.find("<xmlLogin>\xC3\xA9</xmlLogin>"), std::string::npos);
}

TEST_F(WorkerTest, InvalidBytesAreReplaced) {
  server_.Respond("/svc", {200, {}, SoapBody("<A><R>ok</R></A>")});
  EXPECT_EQ(qor::ReplyDataOf(Run(Frame("000001", server_.Url("/svc"), "Login", "a\xFF" "b"))), "ok");
  EXPECT_NE(server_.LastRequest().body.find("<xmlLogin>a\xEF\xBF\xBD" "b</xmlLogin>"), std::string::npos);
}

// --- Many at once ---------------------------------------------------------------------

TEST_F(WorkerTest, HundredRequestsInFlightEachReplyOnce) {
  server_.SetHandler([](const qortest::Request& r) -> qortest::Response {
    // Echo the argument back, so that every reply can be matched to its request.
    const std::size_t from = r.body.find("<xmlLogin>") + 10;
    const std::string arg = r.body.substr(from, r.body.find("</xmlLogin>") - from);
    return {200, {}, SoapBody("<A><R>" + arg + "</R></A>")};
  });
  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i) {
    qor::StartWorker(Frame(std::to_string(100000 + i), server_.Url("/svc"), "Login", "n" + std::to_string(i)));
  }
  std::map<std::string, std::string> byId;
  for (int i = 0; i < kCount; ++i) {
    const std::optional<std::string> frame = replies_.WaitPop(kPatience);
    ASSERT_TRUE(frame.has_value()) << "replies so far: " << i;
    const std::string id = qor::ReplyMessageIdOf(*frame);
    EXPECT_TRUE(byId.emplace(id, qor::ReplyDataOf(*frame)).second) << "second reply for " << id;
  }
  ASSERT_EQ(byId.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ(byId[std::to_string(100000 + i)], "n" + std::to_string(i));
  EXPECT_EQ(server_.RequestCount(), static_cast<std::size_t>(kCount));
}

// --- Cancel in every state, one reply each -------------------------------------

using namespace std::chrono_literals;

enum class CancelPoint { Connecting, Waiting, Receiving, AtPrompt, BeforeStart };
struct CancelRow {
  const char* name;
  CancelPoint point;
};
void PrintTo(const CancelRow& row, std::ostream* os) { *os << row.name; }

class WorkerCancelTest : public WorkerTest, public testing::WithParamInterface<CancelRow> {
 protected:
  void TearDown() override {
    qortest::SetWorkerPrompt(nullptr);
    WorkerTest::TearDown();
  }
};

TEST_P(WorkerCancelTest, OneReplySayingCancelled) {
  using qortest::Misbehaviour;
  const CancelPoint point = GetParam().point;
  std::unique_ptr<qortest::MisbehavingServer> bad;
  std::string url;
  std::atomic<bool> prompted{false};
  if (point == CancelPoint::AtPrompt) {
    server_.Respond("/svc", {401, {{"WWW-Authenticate", "Basic realm=\"r\""}}, ""});
    url = server_.Url("/svc");
    // Stays up until the request is cancelled, as the console's dialog does.
    qortest::SetWorkerPrompt([&](const qor::HttpAuthChallenge& c) -> std::optional<qor::HttpCredentials> {
      prompted = true;
      qortest::WaitUntil([&] { return c.cancel->IsCancelled(); });
      return std::nullopt;
    });
  } else {
    const Misbehaviour behaviour = point == CancelPoint::Connecting ? Misbehaviour::Unaccepting
                                   : point == CancelPoint::Receiving ? Misbehaviour::Drip
                                                                     : Misbehaviour::Silent;
    bad = std::make_unique<qortest::MisbehavingServer>(qortest::MisbehaviourOptions{behaviour, 100ms, 500});
    url = bad->Url();
  }
  const qor::WorkerTicket ticket = qor::StartWorker(Frame("000001", url, "Logout", "<q/>"));
  if (point == CancelPoint::AtPrompt) {
    ASSERT_TRUE(qortest::WaitUntil([&] { return prompted.load(); }));
  } else if (point != CancelPoint::Connecting && point != CancelPoint::BeforeStart) {
    ASSERT_TRUE(qortest::WaitUntil([&] { return bad->Connections() > 0; }));
    if (point == CancelPoint::Receiving) std::this_thread::sleep_for(300ms);
  } else if (point == CancelPoint::Connecting) {
    std::this_thread::sleep_for(200ms);
  }
  ticket.cancel->Cancel();
  ticket.cancel->Cancel();  // a second cancel changes nothing

  const std::optional<std::string> frame = replies_.WaitPop(5s);
  ASSERT_TRUE(frame.has_value()) << "no reply after the cancel";
  EXPECT_EQ(qor::ReplyDataOf(*frame),
            kDoc + "<Logout><code>1009</code><desc> Qor Function returned \"Cancelled by the user - URL:" + url +
                " - SOAPAction:" + qor::ServiceNamespace() + "/Logout\"</desc></Logout>");
  const std::optional<qor::ExchangeRecord> record = qortest::TakeRecord(ticket.sequence);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->state, qor::ExchangeState::Cancelled);
  EXPECT_EQ(record->resultCode, 1009);
  EXPECT_EQ(record->function, "Logout");
  EXPECT_FALSE(replies_.WaitPop(200ms).has_value()) << "a second reply";
}

INSTANTIATE_TEST_SUITE_P(States, WorkerCancelTest,
                         testing::Values(CancelRow{"Connecting", CancelPoint::Connecting},
                                         CancelRow{"Waiting", CancelPoint::Waiting},
                                         CancelRow{"Receiving", CancelPoint::Receiving},
                                         CancelRow{"AtThePrompt", CancelPoint::AtPrompt}),
                         [](const auto& info) { return std::string(info.param.name); });

// The record keeps the service's own answer apart from the worker's code:
// a refused Login is code 10 though the worker passed its answer on (0).
struct AnswerRow {
  const char* name;
  qortest::Response response;
  std::string answerCode;
  int resultCode;
};
void PrintTo(const AnswerRow& row, std::ostream* os) { *os << row.name; }
class AnswerCodeTest : public WorkerTest, public testing::WithParamInterface<AnswerRow> {};

TEST_P(AnswerCodeTest, RecordedApartFromTheWorkersCode) {
  server_.Respond("/svc", GetParam().response);
  const qor::WorkerTicket ticket = qor::StartWorker(Frame("000001", server_.Url("/svc"), "Login", "<q/>"));
  ASSERT_TRUE(replies_.WaitPop(kPatience).has_value());
  const std::optional<qor::ExchangeRecord> record = qortest::TakeRecord(ticket.sequence);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->answerCode, GetParam().answerCode);
  EXPECT_EQ(record->resultCode, GetParam().resultCode);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AnswerCodeTest,
    testing::Values(
        AnswerRow{"Refused", {200, {}, SoapBody("<LoginResponse><LoginResult>&lt;login&gt;&lt;code&gt; 10 &lt;/code&gt;&lt;/login&gt;</LoginResult></LoginResponse>")}, "10", 0},
        AnswerRow{"Accepted", {200, {}, SoapBody("<LoginResponse><LoginResult>&lt;login&gt;&lt;code&gt;0&lt;/code&gt;&lt;/login&gt;</LoginResult></LoginResponse>")}, "0", 0},
        AnswerRow{"NoCode", {200, {}, SoapBody("<LoginResponse><LoginResult>&lt;x/&gt;</LoginResult></LoginResponse>")}, "", 0},
        AnswerRow{"Fault", {500, {}, SoapBody("<soap:Fault><faultcode>soap:Server</faultcode><faultstring>no</faultstring></soap:Fault>")}, "soap:Server", 1009},
        AnswerRow{"TransportFailure", {404, {}, ""}, "", 1009}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, RecordOfALoginHoldsNoPassword) {
  server_.Respond("/svc", {200, {}, SoapBody("<LoginResponse><LoginResult>&lt;login&gt;&lt;code&gt;0&lt;/code&gt;&lt;/login&gt;</LoginResult></LoginResponse>")});
  const std::string url = "http://ann:UrlPw@127.0.0.1:" + std::to_string(server_.Port()) + "/svc";
  const qor::WorkerTicket ticket = qor::StartWorker(
      Frame("000001", url, "Login", "<login><username>ann</username><password>Pw-Secret</password></login>"));
  const std::optional<std::string> frame = replies_.WaitPop(kPatience);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(qor::ReplyDataOf(*frame), "<login><code>0</code></login>");
  const std::optional<qor::ExchangeRecord> record = qortest::TakeRecord(ticket.sequence);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->state, qor::ExchangeState::Done);
  EXPECT_EQ(record->url, "http://ann:********@127.0.0.1:" + std::to_string(server_.Port()) + "/svc");
  EXPECT_EQ(record->httpStatus, 200);
  EXPECT_NE(record->requestBody.find("&lt;username&gt;ann&lt;/username&gt;&lt;password&gt;********&lt;/password&gt;"),
            std::string::npos)
      << record->requestBody;
  const std::string all = record->url + record->requestHeaders + record->requestBody + record->replyHeaders;
  EXPECT_EQ(all.find("Pw-Secret"), std::string::npos);
  EXPECT_EQ(all.find("UrlPw"), std::string::npos);
  EXPECT_GT(record->timing.parse, 0.0);
  EXPECT_GE(record->elapsedMs, record->timing.total);
}

TEST_F(WorkerTest, SequenceNumbersGrow) {
  const qor::WorkerTicket a = qor::StartWorker(Frame("000001", "ftp://x/", "Login", "<q/>"));
  const qor::WorkerTicket b = qor::StartWorker(Frame("000001", "ftp://x/", "Login", "<q/>"));
  EXPECT_GT(b.sequence, a.sequence);
  ASSERT_TRUE(replies_.WaitPop(kPatience).has_value());
  ASSERT_TRUE(replies_.WaitPop(kPatience).has_value());
  EXPECT_EQ(qortest::TakeRecord(a.sequence)->state, qor::ExchangeState::Failed);
  EXPECT_EQ(qortest::TakeRecord(b.sequence)->state, qor::ExchangeState::Failed);
}

}  // namespace
