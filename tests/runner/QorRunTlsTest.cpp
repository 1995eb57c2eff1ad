// qor-run over TLS against the simulator's TLS mode with a client
// certificate: scenarios and load, the TLS paths from the command line or an
// environment file, bad input told before any call, and no file the run
// writes holding the passphrase.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ProcessRunner.h"
#include "common/StringManip.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestHost.h"

namespace {

namespace fs = std::filesystem;
using qortest::TestCertificates;

// Runs the real qor-run program against an in-process simulator that speaks TLS and demands a
// client certificate, then judges it by exit status, output, report files and the simulator's
// handshake count. Each test gets its own simulator, URL and scratch folder from SetUp, while the
// certificates are shared by the whole suite through a static pointer. A test writes its input
// with Write, names files with In and Cert, and starts the program through Run, which supplies the
// URL. SetUp must have finished before Run, because the port is known only once the simulator has
// started.
class QorRunTlsTest : public testing::Test {
 protected:
  // Runs once per suite, not per test. The parameterised suite below derives from this fixture, so
  // it runs again there and fills the same static pointer after the earlier suite has cleared it.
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
    // Port 0 lets the system choose a free port, which is why the URL is read only after Start.
    o.port = 0;
    o.tls.certFile = certs_->File("server-chain.pem");
    o.tls.keyFile = certs_->File("server.key");
    o.tls.clientCaFile = certs_->File("ca.pem");
    o.tls.requireClientCert = true;
    // Counts what the simulator logs, except failed handshakes, where no call came through. The
    // bad-input tests rely on this count staying at 0.
    o.log = [this](std::string_view line) {
      if (line.find("TLS handshake failed") == std::string_view::npos) ++requests_;
    };
    sim_ = std::make_unique<storesim::StoreSimulator>(o);
    sim_->Start();
    // Only the scheme is changed; host and port stay those the simulator reports.
    url_ = StringManip::ReplaceAll(qortest::ServiceUrlOf(*sim_), "http://", "https://");
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterised test's name holds a slash, so ToldBeforeAnyCall/MissingCertificate becomes
    // ToldBeforeAnyCall_MissingCertificate; left as it is, the slash would make a nested folder.
    // The process id in the path keeps test processes running side by side apart.
    for (char& c : name) if (c == '/') c = '_';
    dir_ = fs::temp_directory_path() / ("qor-run-tls-" + std::to_string(::getpid()) + "-" + name);
    // Clears what a run that never reached TearDown may have left under the same name, so that a
    // test sees only its own files.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Puts the history in the scratch folder, where the passphrase search finds it and TearDown
    // removes it.
    setenv("QORTEST_HISTORY", (dir_ / "history.sqlite").c_str(), 1);
    Write("login.qor", "call Login username=demo password=demo\n  expect code = 0\n  capture secret token = //token\n"
                       "call Logout token=$token\n  expect code = 0\n");
  }
  void TearDown() override {
    // The variable belongs to the whole test process, so a value left set would reach later tests,
    // and the row that expects a missing passphrase would no longer see one missing.
    unsetenv("QOR_CERT_PASSWORD");
    fs::remove_all(dir_);
  }

  // The temporary stream is closed at the end of its statement, so the text is written out before
  // the path is handed to qor-run.
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  std::string In(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Cert(const std::string& name) { return certs_->File(name); }

  // Takes the arguments by value, so putting --url in front leaves the caller's list as it was.
  qortest::ProcessOutcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--url", url_});
    return qortest::RunProgram(QOR_RUN_PROGRAM, args);
  }

  static TestCertificates* certs_;
  std::unique_ptr<storesim::StoreSimulator> sim_;
  // Atomic because the log callback may run on a simulator thread while the test reads the count.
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
  // The CA is still given, so the server's certificate can be verified and the missing client
  // certificate is what makes the call fail.
  const auto outcome = Run({"--cacert", Cert("ca.pem"), In("login.qor")});
  EXPECT_NE(outcome.exitStatus, 0);
  EXPECT_NE(outcome.out.find("certificate required"), std::string::npos) << outcome.out;
}

// The PKCS#12 file and the CA from the environment file, the passphrase from
// the environment; every report, the history and the output are then looked
// through for the passphrase.
TEST_F(QorRunTlsTest, NoFileTheRunWritesHoldsThePassphrase) {
  // Set in this process and inherited by qor-run; the passphrase appears neither in the arguments
  // nor in the environment file.
  setenv("QOR_CERT_PASSWORD", TestCertificates::Passphrase(), 1);
  const std::string env =
      Write("ward.env", "environment = Ward\ntls.cacert = " + Cert("ca.pem") + "\ntls.cert = " + Cert("client.p12") + "\n");
  // Every report goes into the scratch folder, because the search below covers that folder only.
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
    // The extra parentheses keep this from being parsed as a function declaration. The string may
    // hold zero bytes, as the history database does, and find still searches all of it.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(pass), std::string::npos) << entry.path();
  }
  // Keeps the search from passing because it found nothing to read: four reports, login.qor and
  // ward.env already make six, and the history is a seventh.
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
  // Needed beside the error check, since a run that made no calls would have no errors either.
  EXPECT_EQ(report.find("\"answered\": 0,"), std::string::npos) << report.substr(0, 2000);
  // Each user keeps its connection: one handshake per user, not per call.
  EXPECT_EQ(sim_->TlsHandshakes(), 2u);
}

// A TLS failure under load is told in words too, in the report's first errors.
// A scenario's user keeps its connection from step to step, as a browser
// would: one handshake per user, not one per step, and each data row is a
// user of its own.
TEST_F(QorRunTlsTest, AScenarioUserMakesOneHandshakeForAllItsSteps) {
  // Login, five GetTimeoutValue calls and Logout make 7 steps; with the two data rows that gives
  // the 14 passed expected below. A handshake per step would show as 14 instead of 2.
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

// Leaves out --cert and --key as the scenario test above does, but looks for the reason in the
// JSON report. The text must name the option to use and the host asked for.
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
  // Becomes the last part of the test's name, so it must be unique among the rows and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;  // "{CERTS}" the certificates' folder, "{DIR}" the test's
  const char* env;                // the environment file's text, "" for none
  // The whole of the error output except its final newline; the same placeholders are expanded
  // here as in the arguments.
  const char* said;
};
// GoogleTest finds this by the argument's type and shows the row's name rather than its raw bytes.
void PrintTo(const BadRunRow& row, std::ostream* os) { *os << row.name; }

class QorRunTlsBadInputTest : public QorRunTlsTest, public testing::WithParamInterface<BadRunRow> {};

TEST_P(QorRunTlsBadInputTest, ToldBeforeAnyCall) {
  const BadRunRow& row = GetParam();
  // The folders are known only at run time, so the table holds placeholders that are filled in
  // here.
  const auto expand = [&](std::string s) {
    s = StringManip::ReplaceAll(s, "{CERTS}", certs_->Folder());
    return StringManip::ReplaceAll(s, "{DIR}", dir_.string());
  };
  std::vector<std::string> args;
  for (const std::string& a : row.args) args.push_back(expand(a));
  // Tests the first character: an empty text adds no --env, so the pointer itself must not be
  // null.
  if (*row.env) args.insert(args.begin(), {"--env", Write("bad.env", expand(row.env))});
  // The scenario is the valid one from SetUp, which leaves the row's TLS input as the cause of the
  // failure.
  args.push_back(In("login.qor"));
  const auto outcome = Run(args);
  EXPECT_EQ(outcome.exitStatus, 2) << outcome.out << outcome.err;
  // Compares the whole text, so an additional warning or a second message fails the row too.
  EXPECT_EQ(outcome.err, expand(row.said) + "\n");
  EXPECT_EQ(requests_.load(), 0);
}

// Messages about an environment file begin with path, line and column: tls.insecure stands on the
// second line of its text, hence 2:1, while the other rejected keys open theirs, hence 1:1.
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
                  "tls.key, tls.pin, tls.min, tls.ciphers)"},
        BadRunRow{"PassphraseInTheEnvironmentFile", {}, "tls.passphrase = x\n",
                  "{DIR}/bad.env:1:1: \"tls.passphrase\" reads like a password, and an environment never holds one "
                  "(give it to the run as $env{QOR_PASSWORD})"},
        BadRunRow{"CaFileFromTheEnvironmentMissing", {}, "tls.cacert = {DIR}/none.pem\n",
                  "qor-run: cannot read the CA file {DIR}/none.pem: No such file or directory"}),
    [](const testing::TestParamInfo<BadRunRow>& info) { return std::string(info.param.name); });

}  // namespace
