#include <chrono>
#include <map>
#include <set>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include "OperationTable.h"
#include "ReplyQueue.h"
#include "ServiceAccess.h"
#include "StringManip.h"
#include "TestServer.h"
#include "qorCommon.h"
#include "qorThread.h"

namespace {

constexpr auto kPatience = std::chrono::seconds(60);

std::string Envelope(std::string_view body) {
  return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
         std::string(body) + "</soap:Body></soap:Envelope>";
}

std::string Frame(const std::string& id, const std::string& url, const std::string& function,
                  const std::string& xml) {
  return std::string(1, STX) + id + FS + url + FS + function + FS + "XML;" + xml;
}

// Reply data as the console takes it out of a frame.
std::string DataOf(const std::string& frame) {
  return StringManip::RemoveChar(StringManip::ExtractField(frame, FS, 3), ETX);
}

class WorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    SetReplyHandOver([this](std::string frame) { replies_.Push(std::move(frame)); });
  }
  void TearDown() override {
    WaitForWorkers();
    EXPECT_EQ(ActiveWorkers(), 0);
    EXPECT_EQ(replies_.Size(), 0u) << "a worker handed over more than one reply";
    SetReplyHandOver(nullptr);
  }

  // Workers free themselves just after handing over; let the last one go.
  static void WaitForWorkers() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (ActiveWorkers() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Starts a worker the way the console does and waits for its one frame.
  std::string Run(const std::string& frame) {
    auto* worker = new TQORThread(true);
    worker->Message.Parse(frame);
    worker->Start();
    std::optional<std::string> reply = replies_.WaitPop(kPatience);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or("");
  }

  qortest::TestServer server_;
  ReplyQueue replies_;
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

  const std::string data = DataOf(frame);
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
        WorkerRow{"Answer", "{URL}", "Login", {200, {}, Envelope("<LoginResponse><LoginResult>&lt;ok&gt;1&lt;/ok&gt;</LoginResult></LoginResponse>")}, "<ok>1</ok>"},
        WorkerRow{"LowerCaseName", "{URL}", "login", {200, {}, Envelope("<LoginResponse><LoginResult>yes</LoginResult></LoginResponse>")}, "yes"},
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
                  kDoc + "<A&lt;&amp;&gt;B><code>1008</code><desc> Create Interface Instance generated Invalid url 'ftp://h' - only supports 'http' and 'https' schemes</desc></A&lt;&amp;&gt;B>"},
        WorkerRow{"CallRaisesFault", "{URL}", "Logout", {500, {}, Envelope("<soap:Fault><faultcode>soap:Server</faultcode><faultstring>Token expired</faultstring></soap:Fault>")},
                  kDoc + "<Logout><code>1009</code><desc> Qor Function returned \"Token expired\"</desc></Logout>"},
        WorkerRow{"FaultTextEscaped", "{URL}", "Logout", {500, {}, Envelope("<soap:Fault><faultstring>a &lt; b &amp; c &gt; d</faultstring></soap:Fault>")},
                  kDoc + "<Logout><code>1009</code><desc> Qor Function returned \"a &lt; b &amp; c &gt; d\"</desc></Logout>"},
        WorkerRow{"ColonsInFailureKept", "{URL}", "eBizCount", {404, {}, ""},
                  kDoc + "<eBizCount><code>1009</code><desc> Qor Function returned \"Not Found (404) - '{URL}'\"</desc></eBizCount>"},
        WorkerRow{"EmptyAnswer", "{URL}", "Login", {200, {}, Envelope("<LoginResponse><LoginResult/></LoginResponse>")},
                  kDoc + "<Login><code>1008</code><desc> No action performed.</desc></Login>"},
        WorkerRow{"BadReply", "{URL}", "Login", {200, {}, "<html/>"},
                  kDoc + "<Login><code>1009</code><desc> Qor Function returned \"DocumentElement http://schemas.xmlsoap.org/soap/envelope/:Envelope expected, :html found\"</desc></Login>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, LowerCaseNameCallsLogin) {
  server_.Respond("/svc", {200, {}, Envelope("<A><R>x</R></A>")});
  Run(Frame("000001", server_.Url("/svc"), "login", "<q/>"));
  EXPECT_EQ(server_.LastRequest().Header("SOAPAction"), "\"" + ServiceNamespace() + "/Login\"");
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
  server_.Respond("/svc", {200, {}, Envelope("<A><R>answer</R></A>")});
  const std::string frame = Run(Frame("000001", server_.Url("/svc"), row.operation, "<q>&</q>"));
  EXPECT_EQ(DataOf(frame), "answer");
  const qortest::Request request = server_.LastRequest();
  EXPECT_EQ(request.Header("SOAPAction"), "\"" + ServiceNamespace() + "/" + row.operation + "\"");
  const std::string op = std::string("<") + row.operation + " xmlns=\"" + ServiceNamespace() + "\">";
  const std::string param = std::string("<") + row.parameter + ">&lt;q&gt;&amp;&lt;/q&gt;</" + row.parameter + ">";
  EXPECT_NE(request.body.find(op + param + "</" + row.operation + ">"), std::string::npos) << request.body;
}

INSTANTIATE_TEST_SUITE_P(All25, DispatchTest, testing::Range(0, 25),
                         [](const auto& info) { return std::string(DispatchRow(info.param).operation); });

// --- Arguments ----------------------------------------------------------------------

TEST_F(WorkerTest, MessageWithoutParametersSendsEmptyArgument) {
  server_.Respond("/svc", {200, {}, Envelope("<A><R>x</R></A>")});
  const std::string frame = std::string(1, STX) + "000001" + FS + server_.Url("/svc") + FS + "Login";
  EXPECT_EQ(DataOf(Run(frame)), "x");
  EXPECT_NE(server_.LastRequest().body.find("<xmlLogin/>"), std::string::npos);
}

TEST_F(WorkerTest, NonAsciiTextRoundTrips) {
  server_.Respond("/svc", {200, {}, Envelope("<A><R>\xC3\xBC\xE4\xB8\xAD</R></A>")});
  const std::string frame = Run(Frame("000001", server_.Url("/svc"), "Login", "\xC3\xA9"));
  EXPECT_EQ(DataOf(frame), "\xC3\xBC\xE4\xB8\xAD");
  EXPECT_NE(server_.LastRequest().body.find("<xmlLogin>\xC3\xA9</xmlLogin>"), std::string::npos);
}

TEST_F(WorkerTest, InvalidBytesAreReplaced) {
  server_.Respond("/svc", {200, {}, Envelope("<A><R>ok</R></A>")});
  EXPECT_EQ(DataOf(Run(Frame("000001", server_.Url("/svc"), "Login", "a\xFF" "b"))), "ok");
  EXPECT_NE(server_.LastRequest().body.find("<xmlLogin>a\xEF\xBF\xBD" "b</xmlLogin>"), std::string::npos);
}

// --- Many at once ---------------------------------------------------------------------

TEST_F(WorkerTest, HundredRequestsInFlightEachReplyOnce) {
  server_.SetHandler([](const qortest::Request& r) -> qortest::Response {
    // Echo the argument back, so that every reply can be matched to its request.
    const std::size_t from = r.body.find("<xmlLogin>") + 10;
    const std::string arg = r.body.substr(from, r.body.find("</xmlLogin>") - from);
    return {200, {}, Envelope("<A><R>" + arg + "</R></A>")};
  });
  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i) {
    auto* worker = new TQORThread(true);
    const std::string id = std::to_string(100000 + i);
    worker->Message.Parse(Frame(id, server_.Url("/svc"), "Login", "n" + std::to_string(i)));
    worker->Start();
  }
  std::map<std::string, std::string> byId;
  for (int i = 0; i < kCount; ++i) {
    const std::optional<std::string> frame = replies_.WaitPop(kPatience);
    ASSERT_TRUE(frame.has_value()) << "replies so far: " << i;
    const std::string id = StringManip::ExtractField(StringManip::RemoveChar(*frame, STX), FS, 1);
    EXPECT_TRUE(byId.emplace(id, DataOf(*frame)).second) << "second reply for " << id;
  }
  ASSERT_EQ(byId.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ(byId[std::to_string(100000 + i)], "n" + std::to_string(i));
  EXPECT_EQ(server_.RequestCount(), static_cast<std::size_t>(kCount));
  WaitForWorkers();
  EXPECT_EQ(replies_.Size(), 0u);
}

}  // namespace
