// qor-run over TLS against the simulator's TLS mode with a client
// certificate: scenarios and load, the TLS paths from the command line or an
// environment file, bad input told before any call, and no file the run
// writes holding the passphrase.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/HistoryStore.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/SoftHsmToken.h"
#include "common/StringManip.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestHost.h"

namespace {

namespace fs = std::filesystem;
using qortest::TestCertificates;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class QorRunTlsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    qortest::BypassProxyForLoopback();
    certs_ = new TestCertificates();
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    storesim::SimulatorOptions o;
    o.port = 0;
    o.tls.certFile = certs_->File("server-chain.pem");
    o.tls.keyFile = certs_->File("server.key");
    o.tls.clientCaFile = certs_->File("ca.pem");
    o.tls.requireClientCert = true;
    o.log = [this](std::string_view line) {
      if (line.find("TLS handshake failed") == std::string_view::npos) ++requests_;
    };
    sim_ = std::make_unique<storesim::StoreSimulator>(o);
    sim_->Start();
    url_ = StringManip::ReplaceAll(qortest::ServiceUrlOf(*sim_), "http://", "https://");
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) if (c == '/') c = '_';
    dir_ = fs::temp_directory_path() / ("qor-run-tls-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("QORTEST_HISTORY", (dir_ / "history.sqlite").c_str(), 1);
    Write("login.qor", "call Login username=demo password=demo\n  expect code = 0\n  capture secret token = //token\n"
                       "call Logout token=$token\n  expect code = 0\n");
  }
  void TearDown() override {
    unsetenv("QOR_CERT_PASSWORD");
    fs::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  std::string In(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Cert(const std::string& name) { return certs_->File(name); }

  qortest::ProcessOutcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--url", url_});
    return qortest::RunProgram(QOR_RUN_PROGRAM, args);
  }

  static TestCertificates* certs_;
  std::unique_ptr<storesim::StoreSimulator> sim_;
  std::atomic<int> requests_{0};
  std::string url_;
  fs::path dir_;
};

TestCertificates* QorRunTlsTest::certs_ = nullptr;

TEST_F(QorRunTlsTest, ScenarioWithAPemCertificateFromTheCommandLine) {
  const auto outcome = Run({"--cacert", Cert("ca.pem"), "--cert", Cert("client.pem"), "--key", Cert("client.key"),
                            In("login.qor")});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("2 passed, 0 failed"), std::string::npos) << outcome.out;
}

TEST_F(QorRunTlsTest, WithoutTheClientCertificateTheCallFails) {
  const auto outcome = Run({"--cacert", Cert("ca.pem"), In("login.qor")});
  EXPECT_NE(outcome.exitStatus, 0);
  EXPECT_NE(outcome.out.find("certificate required"), std::string::npos) << outcome.out;
}

// The PKCS#12 file and the CA from the environment file, the passphrase from
// the environment; every report, the history and the output are then looked
// through for the passphrase.
TEST_F(QorRunTlsTest, NoFileTheRunWritesHoldsThePassphrase) {
  setenv("QOR_CERT_PASSWORD", TestCertificates::Passphrase(), 1);
  const std::string env =
      Write("ward.env", "environment = Ward\ntls.cacert = " + Cert("ca.pem") + "\ntls.cert = " + Cert("client.p12") + "\n");
  const auto outcome =
      Run({"--env", env, "--history", "--verbose", "--report-junit", In("r.xml"), "--report-json", In("r.json"),
           "--report-html", In("r.html"), "--report-tap", In("r.tap"), In("login.qor")});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  const std::string pass = TestCertificates::Passphrase();
  EXPECT_EQ(outcome.out.find(pass), std::string::npos);
  EXPECT_EQ(outcome.err.find(pass), std::string::npos);
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(pass), std::string::npos) << entry.path();
  }
  EXPECT_GE(files, 6);  // the four reports, the history, the files given
}

TEST_F(QorRunTlsTest, LoadOverTlsWithAClientCertificate) {
  const auto outcome = Run({"--cacert", Cert("ca.pem"), "--cert", Cert("client.pem"), "--key", Cert("client.key"),
                            "--load", "--users", "2", "--duration", "1s", "--max-requests", "20",
                            "--report-json", In("load.json"), In("login.qor")});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  std::ifstream in(In("load.json"));
  const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The run's total: answered calls and no error of any kind.
  EXPECT_NE(report.find("\"errors\": {\"total\": 0, \"transport\": 0"), std::string::npos) << report.substr(0, 2000);
  EXPECT_EQ(report.find("\"answered\": 0,"), std::string::npos) << report.substr(0, 2000);
  // Each user keeps its connection: one handshake per user, not per call.
  EXPECT_EQ(sim_->TlsHandshakes(), 2u);
  // The chain and the client certificate the handshake met.
  EXPECT_NE(report.find("\"tls\": {\"serverChain\": [{\"subject\": \"O=QorTest tests,CN=127.0.0.1\""), std::string::npos)
      << report;
  EXPECT_NE(report.find("\"clientCertificate\": \"O=QorTest tests,CN=qortest-client\", \"certificateChecked\": true}"),
            std::string::npos)
      << report;
  const auto valid = qortest::RunProgram("/usr/bin/python3", {QOR_JSON_VALIDATOR, QOR_JSON_SCHEMA, In("load.json")});
  EXPECT_EQ(valid.exitStatus, 0) << valid.out << valid.err;
  EXPECT_NE(outcome.out.find("tls server certificate: subject O=QorTest tests,CN=127.0.0.1"), std::string::npos)
      << outcome.out;
}

// A load run with --insecure says so in its table and every report.
TEST_F(QorRunTlsTest, LoadMarksACertificateNotChecked) {
  const auto outcome = Run({"--insecure", "--cert", Cert("client.pem"), "--key", Cert("client.key"), "--load",
                            "--users", "1", "--duration", "1s", "--max-requests", "4", "--report-json", In("load.json"),
                            "--report-junit", In("load.xml"), "--report-html", In("load.html"), In("login.qor")});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("tls --insecure: certificate not checked\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.err.find("qor-run: --insecure: certificate not checked"), std::string::npos) << outcome.err;
  EXPECT_NE(Slurp(In("load.json")).find("\"certificateChecked\": false}"), std::string::npos);
  EXPECT_NE(Slurp(In("load.xml")).find("<property name=\"tls insecure\" value=\"certificate not checked\"/>"),
            std::string::npos)
      << Slurp(In("load.xml"));
  EXPECT_NE(Slurp(In("load.html")).find("<span class=\"breached\">certificate not checked</span>"), std::string::npos);
  const auto schema = qortest::RunProgram("/usr/bin/xmllint", {"--noout", "--schema", QOR_JUNIT_SCHEMA, In("load.xml")});
  EXPECT_EQ(schema.exitStatus, 0) << schema.err;
}

// A TLS failure under load is told in words too, in the report's first errors.
// A scenario's user keeps its connection from step to step, as a browser
// would: one handshake per user, not one per step, and each data row is a
// user of its own.
TEST_F(QorRunTlsTest, AScenarioUserMakesOneHandshakeForAllItsSteps) {
  std::string steps = "data users.csv\ncall Login username=demo password=demo\n  capture secret token = //token\n";
  for (int i = 0; i < 5; ++i) steps += "call GetTimeoutValue\n  expect code = 0\n";
  steps += "call Logout token=$token\n  expect code = 0\n";
  Write("users.csv", "row\none\ntwo\n");
  const std::string file = Write("steps.qor", steps);
  const auto outcome = Run({"--cacert", Cert("ca.pem"), "--cert", Cert("client.pem"), "--key", Cert("client.key"), file});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("14 passed"), std::string::npos) << outcome.out;
  EXPECT_EQ(sim_->TlsHandshakes(), 2u);
}

TEST_F(QorRunTlsTest, LoadTellsATlsFailureInWords) {
  const auto outcome = Run({"--cacert", Cert("ca.pem"), "--load", "--users", "1", "--duration", "1s", "--max-requests",
                            "3", "--report-json", In("load.json"), In("login.qor")});
  EXPECT_NE(outcome.exitStatus, 0);
  std::ifstream in(In("load.json"));
  const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(report.find("TLS: the server requires a client certificate and none was given (use --cert); host asked "
                        "for: 127.0.0.1"),
            std::string::npos)
      << report.substr(0, 2000);
}

// Bad TLS input: exit 2 with the message, and no call made.
struct BadRunRow {
  const char* name;
  std::vector<std::string> args;  // "{CERTS}" the certificates' folder, "{DIR}" the test's
  const char* env;                // the environment file's text, "" for none
  const char* said;
};
void PrintTo(const BadRunRow& row, std::ostream* os) { *os << row.name; }

class QorRunTlsBadInputTest : public QorRunTlsTest, public testing::WithParamInterface<BadRunRow> {};

TEST_P(QorRunTlsBadInputTest, ToldBeforeAnyCall) {
  const BadRunRow& row = GetParam();
  const auto expand = [&](std::string s) {
    s = StringManip::ReplaceAll(s, "{CERTS}", certs_->Folder());
    return StringManip::ReplaceAll(s, "{DIR}", dir_.string());
  };
  std::vector<std::string> args;
  for (const std::string& a : row.args) args.push_back(expand(a));
  if (*row.env) args.insert(args.begin(), {"--env", Write("bad.env", expand(row.env))});
  args.push_back(In("login.qor"));
  const auto outcome = Run(args);
  EXPECT_EQ(outcome.exitStatus, 2) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.err, expand(row.said) + "\n");
  EXPECT_EQ(requests_.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, QorRunTlsBadInputTest,
    testing::Values(
        BadRunRow{"MissingCertificate", {"--cert", "{CERTS}/absent.pem"}, "",
                  "qor-run: cannot read the certificate {CERTS}/absent.pem: No such file or directory"},
        BadRunRow{"KeyOfAnotherCertificate", {"--cert", "{CERTS}/client.pem", "--key", "{CERTS}/server.key"}, "",
                  "qor-run: the key {CERTS}/server.key does not match the certificate {CERTS}/client.pem"},
        BadRunRow{"Pkcs12WithoutPassphraseFromTheEnvironmentFile", {}, "tls.cert = {CERTS}/client.p12\n",
                  "qor-run: cannot open the PKCS#12 file {CERTS}/client.p12: give its passphrase in "
                  "$QOR_CERT_PASSWORD"},
        BadRunRow{"InsecureInTheEnvironmentFile", {}, "environment = x\ntls.insecure = yes\n",
                  "{DIR}/bad.env:2:1: \"tls.insecure\" is not taken from a file: give --insecure to the run itself"},
        BadRunRow{"UnknownTlsKey", {}, "tls.certificate = x\n",
                  "{DIR}/bad.env:1:1: \"tls.certificate\" is not a TLS setting (tls.cacert, tls.capath, tls.cert, "
                  "tls.key, tls.pin, tls.min, tls.ciphers, tls.no-system-ca)"},
        BadRunRow{"NoSystemCaNotYesOrNo", {}, "tls.no-system-ca = maybe\n",
                  "{DIR}/bad.env:1:1: \"tls.no-system-ca\" is yes or no, not \"maybe\""},
        BadRunRow{"NoSystemCaWithoutACa", {}, "tls.no-system-ca = yes\n",
                  "qor-run: --no-system-ca needs --cacert or --capath: no server could be trusted"},
        BadRunRow{"PassphraseInTheEnvironmentFile", {}, "tls.passphrase = x\n",
                  "{DIR}/bad.env:1:1: \"tls.passphrase\" reads like a password, and an environment never holds one "
                  "(give it to the run as $env{QOR_PASSWORD})"},
        BadRunRow{"CaFileFromTheEnvironmentMissing", {}, "tls.cacert = {DIR}/none.pem\n",
                  "qor-run: cannot read the CA file {DIR}/none.pem: No such file or directory"}),
    [](const testing::TestParamInfo<BadRunRow>& info) { return std::string(info.param.name); });


// A scenario file's tls lines: paths found beside the file, the run's
// options first, the file's lines where those say nothing.
TEST_F(QorRunTlsTest, ScenarioFileTlsLinesGiveTheCaAndClientCertificate) {
  for (const char* name : {"ca.pem", "client.pem", "client.key"}) fs::copy_file(Cert(name), dir_ / name);
  const std::string scenario = Write("ward.qor", "tls cacert ca.pem\ntls cert client.pem\ntls key client.key\n"
                                                 "tls min 1.2\nscenario Ward\n"
                                                 "call Login username=demo password=demo\n  expect code = 0\n");
  const auto outcome = Run({scenario});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("1 passed, 0 failed"), std::string::npos) << outcome.out;
  // The same lines drive a load test.
  const auto load = Run({"--load", "--users", "1", "--duration", "1s", "--max-requests", "3", scenario});
  EXPECT_EQ(load.exitStatus, 0) << load.out << load.err;
  // A certificate of the command line is used with its own key, not the file's.
  const auto other = Run({"--cert", Cert("stranger.pem"), "--key", Cert("stranger.key"), scenario});
  EXPECT_NE(other.exitStatus, 0) << other.out << other.err;
  EXPECT_NE(other.out.find("refused"), std::string::npos) << other.out;
}

// The server's chain and the client certificate's subject reach the history
// and every report; with --insecure each says "certificate not checked".
class QorRunTlsReportsTest : public QorRunTlsTest, public testing::WithParamInterface<bool> {};

TEST_P(QorRunTlsReportsTest, ChainAndClientCertificateInHistoryAndReports) {
  const bool insecure = GetParam();
  std::vector<std::string> args = {"--cert", Cert("client.pem"), "--key", Cert("client.key"), "--history",
                                   "--report-junit", In("r.xml"), "--report-json", In("r.json"),
                                   "--report-html", In("r.html"), "--report-tap", In("r.tap"), In("login.qor")};
  const std::vector<std::string> trust =
      insecure ? std::vector<std::string>{"--insecure"} : std::vector<std::string>{"--cacert", Cert("ca.pem")};
  args.insert(args.begin(), trust.begin(), trust.end());
  const auto outcome = Run(args);
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  const std::string mark = "certificate not checked";
  EXPECT_EQ(outcome.err.find("--insecure: " + mark) != std::string::npos, insecure) << outcome.err;
  EXPECT_EQ(outcome.out.find("--insecure: " + mark) != std::string::npos, insecure) << outcome.out;

  const std::string server = "O=QorTest tests,CN=127.0.0.1";
  const std::string client = "O=QorTest tests,CN=qortest-client";
  const std::string json = Slurp(In("r.json"));
  EXPECT_NE(json.find("\"serverChain\": [{\"subject\": \"" + server + "\", \"issuer\": \"CN=QorTest Test CA,O=QorTest "
                      "tests\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"clientCertificate\": \"" + client + "\""), std::string::npos) << json;
  EXPECT_NE(json.find(std::string("\"certificateChecked\": ") + (insecure ? "false" : "true")), std::string::npos);
  EXPECT_NE(json.find(std::string("\"certificateNotChecked\": ") + (insecure ? "true" : "false")), std::string::npos);
  EXPECT_NE(json.find("\"note\": \"\", \"tls\": 0}"), std::string::npos) << json;
  const auto valid = qortest::RunProgram("/usr/bin/python3", {QOR_JSON_VALIDATOR, QOR_JSON_SCHEMA, In("r.json")});
  EXPECT_EQ(valid.exitStatus, 0) << valid.out << valid.err;

  const std::string junit = Slurp(In("r.xml"));
  EXPECT_NE(junit.find("<property name=\"tls server certificate\" value=\"127.0.0.1:"), std::string::npos) << junit;
  EXPECT_NE(junit.find("subject " + server + ", issuer CN=QorTest Test CA,O=QorTest tests, valid "), std::string::npos);
  EXPECT_NE(junit.find("<property name=\"tls chain 1\""), std::string::npos) << junit;
  EXPECT_NE(junit.find("<property name=\"tls client certificate\""), std::string::npos) << junit;
  EXPECT_EQ(junit.find(mark) != std::string::npos, insecure) << junit;
  const auto schema = qortest::RunProgram("/usr/bin/xmllint", {"--noout", "--schema", QOR_JUNIT_SCHEMA, In("r.xml")});
  EXPECT_EQ(schema.exitStatus, 0) << schema.err << junit;

  const std::string html = Slurp(In("r.html"));
  EXPECT_NE(html.find("server certificate: subject " + server), std::string::npos) << html;
  EXPECT_NE(html.find("client certificate: subject " + client), std::string::npos);
  EXPECT_EQ(html.find("<span class=\"unchecked\">" + mark + "</span>") != std::string::npos, insecure);
  EXPECT_EQ(Slurp(In("r.tap")).find("tls: \"" + mark + "\"") != std::string::npos, insecure);

  // The history's rows keep the chain, and their details show it.
  history::HistoryStore store((dir_ / "history.sqlite").string());
  const auto rows = store.Rows({}, -1, 0);
  ASSERT_EQ(rows.size(), 2u);
  const auto entry = store.Load(rows[0].id);
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->record.serverChain.size(), 2u);
  EXPECT_EQ(entry->record.serverChain[0].subject, server);
  EXPECT_EQ(entry->record.clientCertificate, client);
  EXPECT_EQ(entry->record.certificateUnchecked, insecure);
  const std::string details = qor::DescribeExchange(entry->record);
  EXPECT_NE(details.find("* TLS server certificate: subject " + server), std::string::npos) << details;
  EXPECT_EQ(details.find(mark) != std::string::npos, insecure) << details;
}

INSTANTIATE_TEST_SUITE_P(Checked, QorRunTlsReportsTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Insecure" : "Verified"; });

// A client certificate on a PKCS#11 token (SoftHSM 2): scenarios and load
// from the command line, an environment file and a scenario's tls line, the
// PIN from the environment and in no file the run writes.
TEST_F(QorRunTlsTest, Pkcs11TokenInEveryWayOfGivingIt) {
  if (const std::string missing = qortest::SoftHsmToken::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  const qortest::SoftHsmToken token(*certs_);
  setenv("QOR_CERT_PASSWORD", qortest::SoftHsmToken::Pin(), 1);
  const std::string uri = qortest::SoftHsmToken::Uri();
  const std::string env = Write("ward.env", "environment = Ward\ntls.cacert = " + Cert("ca.pem") + "\ntls.cert = " + uri + "\n");
  const std::string lined = Write("lined.qor", "tls cacert " + Cert("ca.pem") + "\ntls cert " + uri +
                                                   "\ncall Login username=demo password=demo\n  expect code = 0\n");
  const std::vector<std::vector<std::string>> ways = {
      {"--cacert", Cert("ca.pem"), "--cert", uri, "--history", "--report-json", In("a.json"), "--report-junit",
       In("a.xml"), "--report-html", In("a.html"), "--report-tap", In("a.tap"), In("login.qor")},
      {"--env", env, "--history", In("login.qor")},
      {"--history", lined},
      {"--cacert", Cert("ca.pem"), "--cert", uri, "--load", "--users", "2", "--duration", "1s", "--max-requests",
       "6", "--report-json", In("load.json"), In("login.qor")}};
  for (const auto& args : ways) {
    const auto outcome = Run(args);
    EXPECT_EQ(outcome.exitStatus, 0) << args.back() << "\n" << outcome.out << outcome.err;
    EXPECT_EQ((outcome.out + outcome.err).find(qortest::SoftHsmToken::Pin()), std::string::npos);
  }
  EXPECT_NE(Slurp(In("a.json")).find("\"clientCertificate\": \"O=QorTest tests,CN=qortest-client\""), std::string::npos);
  EXPECT_NE(Slurp(In("load.json")).find("\"errors\": {\"total\": 0, \"transport\": 0"), std::string::npos)
      << Slurp(In("load.json")).substr(0, 2000);
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(Slurp(entry.path().string()).find(qortest::SoftHsmToken::Pin()), std::string::npos) << entry.path();
  }
  EXPECT_GE(files, 8);
  // A URI that finds nothing, in a scenario file: its place, exit 2, no call.
  const std::string absent = Write("absent.qor", "tls cacert " + Cert("ca.pem") + "\ntls cert pkcs11:token=qortest;object=absent\n"
                                                 "call Login username=demo password=demo\n");
  const int before = requests_.load();
  const auto bad = Run({absent});
  EXPECT_EQ(bad.exitStatus, 2);
  EXPECT_EQ(bad.err, absent + ":2:10: the PKCS#11 URI pkcs11:token=qortest;object=absent finds no certificate (its "
                              "token= and object= name a token and a certificate on it; pkcs11-tool --list-objects "
                              "shows what a token holds)\n");
  EXPECT_EQ(requests_.load(), before);
}

int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

// The request and failure counts of a row of a Locust stats CSV
// ("SOAP,GetTimeoutValue," or ",Aggregated,"); -1, -1 when it is missing.
std::pair<long, long> RowCounts(const std::string& csv, const std::string& row) {
  std::istringstream in(csv);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(row)) {
      std::istringstream fields(line.substr(row.size()));
      std::string requests, failures;
      std::getline(fields, requests, ',');
      std::getline(fields, failures, ',');
      return {std::stol(requests), std::stol(failures)};
    }
  return {-1, -1};
}

// qor-run as the worker of a real Locust master, calling the TLS simulator
// with a client certificate (PEM, or PKCS#12 with the passphrase); without
// one, every call fails and the master is told why in words.
struct WorkerRow {
  const char* name;
  std::vector<std::string> tls;  // "{CERTS}" the certificates' folder
  bool passphrase;
  bool answered;     // the calls get through
  bool token = false;  // "{TOKEN}": a SoftHSM 2 token's URI, the PIN given
};
void PrintTo(const WorkerRow& row, std::ostream* os) { *os << row.name; }

class QorRunTlsWorkerTest : public QorRunTlsTest, public testing::WithParamInterface<WorkerRow> {};

TEST_P(QorRunTlsWorkerTest, AgainstARealLocustMaster) {
  const WorkerRow& row = GetParam();
  if (row.passphrase) setenv("QOR_CERT_PASSWORD", TestCertificates::Passphrase(), 1);
  std::unique_ptr<qortest::SoftHsmToken> token;
  if (row.token) {
    if (const std::string missing = qortest::SoftHsmToken::Missing(); !missing.empty()) GTEST_SKIP() << missing;
    token = std::make_unique<qortest::SoftHsmToken>(*certs_);
    setenv("QOR_CERT_PASSWORD", qortest::SoftHsmToken::Pin(), 1);
  }
  const std::string file = Write("load.qor", "call Login username=demo password=demo\n  expect code = 0\n"
                                             "  capture secret token = //token\ncall GetTimeoutValue\n  expect code = 0\n"
                                             "call Logout\n");
  const int port = FreePort();
  std::vector<std::string> args = {"--url", url_, "--cacert", Cert("ca.pem")};
  for (const std::string& a : row.tls)
    args.push_back(StringManip::ReplaceAll(StringManip::ReplaceAll(a, "{CERTS}", certs_->Folder()), "{TOKEN}",
                                           qortest::SoftHsmToken::Uri()));
  args.insert(args.end(), {"--worker", "127.0.0.1:" + std::to_string(port), "--duration", "60s", file});
  qortest::ProcessOutcome master, worker;
  std::thread tm([&] {
    master = qortest::RunProgram(
        "/usr/bin/locust", {"-f", QOR_LOCUST_MASTER_FILE, "--master", "--headless", "--expect-workers", "1",
                            "--expect-workers-max-wait", "60", "-u", "2", "-r", "2", "-t", "2s", "--csv",
                            (dir_ / "out").string(), "--master-bind-host", "127.0.0.1", "--master-bind-port",
                            std::to_string(port), "--only-summary"});
  });
  std::thread tw([&] { worker = qortest::RunProgram(QOR_RUN_PROGRAM, args); });
  tm.join();
  tw.join();
  EXPECT_EQ(worker.exitStatus, 0) << worker.out << worker.err;
  const std::string stats = Slurp((dir_ / "out_stats.csv").string());
  const auto [requests, failures] = RowCounts(stats, ",Aggregated,");
  EXPECT_GT(requests, 0) << stats << master.err;
  if (row.answered) {
    EXPECT_EQ(master.exitStatus, 0) << master.err;
    EXPECT_EQ(failures, 0) << stats << Slurp((dir_ / "out_failures.csv").string());
    EXPECT_GT(RowCounts(stats, "SOAP,GetTimeoutValue,").first, 0) << stats;
    // Each user keeps its connection: at most one handshake per user.
    EXPECT_GE(sim_->TlsHandshakes(), 1u);
    EXPECT_LE(sim_->TlsHandshakes(), 2u);
  } else {
    EXPECT_EQ(failures, requests) << stats;
    const std::string told = Slurp((dir_ / "out_failures.csv").string());
    EXPECT_NE(told.find("the server requires a client certificate and none was given (use --cert)"), std::string::npos)
        << told;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, QorRunTlsWorkerTest,
    testing::Values(WorkerRow{"PemCertificate", {"--cert", "{CERTS}/client.pem", "--key", "{CERTS}/client.key"}, false,
                              true},
                    WorkerRow{"Pkcs12WithPassphrase", {"--cert", "{CERTS}/client.p12"}, true, true},
                    WorkerRow{"Pkcs11Token", {"--cert", "{TOKEN}"}, false, true, true},
                    WorkerRow{"NoClientCertificate", {}, false, false}),
    [](const testing::TestParamInfo<WorkerRow>& info) { return std::string(info.param.name); });

// A scenario's bad tls line: file:line:column: and exit 2 before any call.
struct BadScenarioRow {
  const char* name;
  const char* text;  // "{CERTS}" the certificates' folder
  bool passphrase;   // $QOR_CERT_PASSWORD set
  const char* said;  // "{FILE}" the scenario file
};
void PrintTo(const BadScenarioRow& row, std::ostream* os) { *os << row.name; }

class QorRunTlsBadScenarioTest : public QorRunTlsTest, public testing::WithParamInterface<BadScenarioRow> {};

TEST_P(QorRunTlsBadScenarioTest, ToldAtItsLineBeforeAnyCall) {
  const BadScenarioRow& row = GetParam();
  if (row.passphrase) setenv("QOR_CERT_PASSWORD", "not-the-passphrase", 1);
  const std::string text = StringManip::ReplaceAll(row.text, "{CERTS}", certs_->Folder()) +
                           "call Login username=demo password=demo\n  expect code = 0\n";
  const std::string file = Write("bad.qor", text);
  for (const bool load : {false, true}) {
    std::vector<std::string> args = {"--cacert", Cert("ca.pem")};
    if (load) args.insert(args.end(), {"--load", "--users", "1", "--duration", "1s"});
    args.push_back(file);
    const auto outcome = Run(args);
    EXPECT_EQ(outcome.exitStatus, 2) << outcome.out << outcome.err;
    std::string said = StringManip::ReplaceAll(row.said, "{FILE}", file);
    said = StringManip::ReplaceAll(StringManip::ReplaceAll(said, "{CERTS}", certs_->Folder()), "{DIR}", dir_.string());
    EXPECT_EQ(outcome.err, said + "\n");
  }
  EXPECT_EQ(requests_.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, QorRunTlsBadScenarioTest,
    testing::Values(
        BadScenarioRow{"Insecure", "tls insecure\n", false,
                       "{FILE}:1:5: tls insecure is not taken from a scenario file: give --insecure to the run itself"},
        BadScenarioRow{"Passphrase", "scenario A\n  tls password hunter2\n", false,
                       "{FILE}:2:7: a passphrase or PIN is never written in a file: give it in $QOR_CERT_PASSWORD"},
        BadScenarioRow{"UnknownSetting", "tls certificate x.pem\n", false,
                       "{FILE}:1:5: unknown TLS setting certificate (cacert, capath, no-system-ca, cert, key, pin, min, "
                       "ciphers)"},
        BadScenarioRow{"MissingCaFile", "tls cacert none.pem\n", false,
                       "{FILE}:1:12: cannot read the CA file {DIR}/none.pem: No such file or directory"},
        BadScenarioRow{"CaFileWithoutCertificate", "tls cacert {CERTS}/client.key\n", false,
                       "{FILE}:1:12: the CA file {CERTS}/client.key holds no certificate (PEM, \"-----BEGIN "
                       "CERTIFICATE-----\")"},
        BadScenarioRow{"KeyOfAnotherCertificate", "tls cert {CERTS}/client.pem\ntls key {CERTS}/server.key\n", false,
                       "{FILE}:1:10: the key {CERTS}/server.key does not match the certificate {CERTS}/client.pem"},
        BadScenarioRow{"MissingKey", "tls cert {CERTS}/client.pem\ntls key {CERTS}/absent.key\n", false,
                       "{FILE}:2:9: cannot read the key {CERTS}/absent.key: No such file or directory"},
        BadScenarioRow{"WrongPassphraseForPkcs12", "tls cert {CERTS}/client.p12\n", true,
                       "{FILE}:1:10: cannot open the PKCS#12 file {CERTS}/client.p12: wrong passphrase (from "
                       "$QOR_CERT_PASSWORD)"},
        BadScenarioRow{"BadPin", "tls pin sha256//short\n", false,
                       "{FILE}:1:9: --pin needs sha256// and the base64 SHA-256 of the server's public key, not "
                       "'sha256//short'"},
        BadScenarioRow{"BadMinimum", "tls min 1.1\n", false, "{FILE}:1:9: --tls-min needs 1.2 or 1.3, not '1.1'"},
        BadScenarioRow{"UnderACall", "call Logout token=x\ntls cacert ca.pem\n", false,
                       "{FILE}:2:1: tls lines go before the scenario's first call"}),
    [](const testing::TestParamInfo<BadScenarioRow>& info) { return std::string(info.param.name); });

}  // namespace
