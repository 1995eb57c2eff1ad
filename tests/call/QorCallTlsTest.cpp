// qor-call over TLS, against the simulator's TLS mode: trust, client
// certificates (PEM, encrypted PEM, PKCS#12), pins and versions; every bad
// file or value is told naming it, exit 2, before anything is sent; the
// passphrase is in nothing the program writes.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "tests/support/ProcessRunner.h"
#include "common/StringManip.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestHost.h"

namespace {

using qortest::TestCertificates;

// The pin of a PEM certificate's public key, as --pin takes it.
std::string PinOf(const std::string& certFile) {
  // Only the first certificate in the file is read, so a chain file would give the pin of its
  // first entry.
  FILE* f = std::fopen(certFile.c_str(), "r");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  // A null pointer makes i2d_PUBKEY allocate the buffer itself, which is why it is released with
  // OPENSSL_free and not free().
  unsigned char* der = nullptr;
  // The digest covers the DER of the public key with its algorithm, not the whole certificate, so
  // another certificate over the same key has the same pin. X509_get0_pubkey lends the key without
  // passing ownership: cert must outlive this call, and the key must not be freed.
  const int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(der, static_cast<std::size_t>(n), digest, &size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  X509_free(cert);
  // Base64 turns the 32 digest bytes into 44 characters with padding; EVP_EncodeBlock adds a NUL,
  // so 45 of the 64 bytes are used and the result can be read as a C string.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, static_cast<int>(size));
  return "sha256//" + std::string(reinterpret_cast<char*>(b64));
}

// Holds one set of certificates for the whole suite and one request count per test. GoogleTest
// builds a new fixture object for each test, so requests_ starts at 0 each time, while certs_ is
// static and shared. QorCallTlsTest derives from this class but is a suite of its own, so the
// set-up and tear-down below run once for each of the two.
class QorCallTlsFixture : public testing::Test {
 protected:
  // Must run before Start, Expand or a test body, since they all dereference certs_.
  static void SetUpTestSuite() {
    qortest::BypassProxyForLoopback();
    certs_ = new TestCertificates();
  }
  // The pointer goes back to null because the other suite using this fixture assigns it again in
  // its own set-up.
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  // The environment belongs to the whole test process and outlasts a test. If the variable stayed
  // set, a later row that expects "give its passphrase in $QOR_CERT_PASSWORD" would find one
  // there.
  void TearDown() override { unsetenv("QOR_CERT_PASSWORD"); }

  // A TLS simulator asking for client certificates of the test CA (and
  // refusing clients without one when `require`); counts the requests it gets.
  std::unique_ptr<storesim::StoreSimulator> Start(bool require) {
    storesim::SimulatorOptions o;
    // Port 0 asks the system for a free port, so the address is known only once the simulator has
    // started; Url must be called after Start.
    o.port = 0;
    o.tls.certFile = certs_->File("server-chain.pem");
    o.tls.keyFile = certs_->File("server.key");
    o.tls.clientCaFile = certs_->File("ca.pem");
    // The client CA is set in both cases: with false, a client without a certificate is still
    // served, while one that offers a certificate can be checked against the CA.
    o.tls.requireClientCert = require;
    // Each log line counts as a request unless it reports a failed handshake, so requests_ stays 0
    // when a client connects but TLS never completes. The callback holds `this`, so the simulator
    // must not outlive the fixture; the tests keep it in a local variable, which ends before the
    // fixture does.
    o.log = [this](std::string_view line) {
      if (line.find("TLS handshake failed") == std::string_view::npos) ++requests_;
    };
    auto sim = std::make_unique<storesim::StoreSimulator>(o);
    sim->Start();
    return sim;
  }
  static std::string Url(const storesim::StoreSimulator& sim) {
    // Only the scheme changes; host, port and path stay as ServiceUrlOf gives them.
    return StringManip::ReplaceAll(qortest::ServiceUrlOf(sim), "http://", "https://");
  }
  // `args` with "{CERTS}/" made the certificates' folder.
  static std::vector<std::string> Expand(std::vector<std::string> args) {
    // The list is taken by value, so the placeholders in the caller's row stay as they were.
    // Arguments without "{CERTS}" pass through unchanged.
    for (std::string& a : args) a = StringManip::ReplaceAll(a, "{CERTS}", certs_->Folder());
    return args;
  }
  // Builds the command line in the order URL, TLS options, extra options, then the operation with
  // its fields, and runs the program to its end. Only `tls` goes through Expand; a "{CERTS}" in
  // `extra` would reach the program as written.
  static qortest::ProcessOutcome Call(const storesim::StoreSimulator& sim, const std::vector<std::string>& tls,
                                      std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--url", Url(sim)};
    for (const std::string& a : Expand(tls)) args.push_back(a);
    for (std::string& a : extra) args.push_back(std::move(a));
    args.insert(args.end(), {"Login", "username=demo", "password=demo"});
    return qortest::RunProgram(QOR_CALL_PROGRAM, args);
  }

  static TestCertificates* certs_;
  // Atomic, so that the log callback may add to it from a simulator thread while the test reads
  // it.
  std::atomic<int> requests_{0};
};

TestCertificates* QorCallTlsFixture::certs_ = nullptr;

// One call: its TLS options, whether the passphrase is given, and what comes of it.
struct TlsCallRow {
  // Becomes the last part of the test's name, so it must be unique among the rows and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> tls;
  // True puts the right passphrase in $QOR_CERT_PASSWORD; false leaves the variable alone. A wrong
  // passphrase can't be expressed here and has its own test below.
  bool passphrase;
  bool requireClientCert;
  // Also chooses how strictly `said` is compared: 2 means the whole of stderr, any other value a
  // part of stdout.
  int exitStatus;
  const char* said;  // in stdout (exit 0 or 1) or stderr (exit 2)
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TlsCallRow; without it a failure would print the row as raw bytes.
void PrintTo(const TlsCallRow& row, std::ostream* os) { *os << row.name; }

class QorCallTlsTest : public QorCallTlsFixture, public testing::WithParamInterface<TlsCallRow> {};

// Runs one row: sets the passphrase, starts the simulator, makes the call and compares the outcome
// with the row.
TEST_P(QorCallTlsTest, Call) {
  const TlsCallRow& row = GetParam();
  // Has to come before Call, because the program gets its environment when it is started.
  if (row.passphrase) setenv("QOR_CERT_PASSWORD", TestCertificates::Passphrase(), 1);
  auto sim = Start(row.requireClientCert);
  const qortest::ProcessOutcome outcome = Call(*sim, row.tls);
  EXPECT_EQ(outcome.exitStatus, row.exitStatus) << outcome.out << outcome.err;
  const std::string said = StringManip::ReplaceAll(row.said, "{CERTS}", certs_->Folder());
  // For exit 2 the message must be all of stderr, with its prefix and newline, so a second message
  // or a stray warning fails the row. Stdout must be empty and the simulator must have logged no
  // request.
  if (row.exitStatus == 2) {
    EXPECT_EQ(outcome.err, "qor-call: " + said + "\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(requests_.load(), 0) << "a call was made";
  } else {
    // Here a fragment is enough, as the rest of the reply or of the TLS error isn't fixed by the
    // row.
    EXPECT_NE(outcome.out.find(said), std::string::npos) << outcome.out << outcome.err;
  }
}

// The folder stays a placeholder because GoogleTest builds the rows before any SetUpTestSuite
// runs, when certs_ is still null. Call and the test body fill it in later.
const std::vector<std::string> kTrust{"--cacert", "{CERTS}/ca.pem"};
// Appends to a copy, so kTrust is the same for each row. With({"--tls-min", "1.3"}) gives --cacert
// {CERTS}/ca.pem --tls-min 1.3.
std::vector<std::string> With(std::vector<std::string> more) {
  std::vector<std::string> all = kTrust;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// The rows go from calls that succeed, through calls that fail in TLS (exit 1), to input refused
// beforehand (exit 2). The two pin rows show the border: a well-formed pin of another key gets as
// far as the server and ends in 1, while 'sha256//short' is refused as an argument and ends in 2.
// A new row needs the exit status of its group, since that selects the checks made.
INSTANTIATE_TEST_SUITE_P(
    Rows, QorCallTlsTest,
    testing::Values(
        TlsCallRow{"TrustedCaNoClientCertificate", kTrust, false, false, 0, "<token>"},
        TlsCallRow{"PemCertificateAndKey", With({"--cert", "{CERTS}/client.pem", "--key", "{CERTS}/client.key"}),
                   false, true, 0, "<token>"},
        TlsCallRow{"EncryptedKeyWithPassphrase",
                   With({"--cert", "{CERTS}/client.pem", "--key", "{CERTS}/client-locked.key"}), true, true, 0,
                   "<token>"},
        TlsCallRow{"Pkcs12WithPassphrase", With({"--cert", "{CERTS}/client.p12"}), true, true, 0, "<token>"},
        TlsCallRow{"Tls13Only", With({"--tls-min", "1.3"}), false, false, 0, "<token>"},
        TlsCallRow{"Tls12Ciphers", With({"--ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256"}), false, false, 0,
                   "<token>"},
        TlsCallRow{"InsecureWithoutTheCa", {"--insecure"}, false, false, 0, "<token>"},
        TlsCallRow{"CaNotGiven", {}, false, false, 1, "certificate"},
        TlsCallRow{"OnlyTheGivenCasAndNotTheTestCa", {"--no-system-ca", "--cacert", "{CERTS}/other-ca.pem"}, false,
                   false, 1, "certificate"},
        TlsCallRow{"ClientCertificateRequired", kTrust, false, true, 1, "certificate required"},
        TlsCallRow{"WrongPin", With({"--pin", "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}), false, false,
                   1, "pinned"},
        // Bad input: told before any call.
        TlsCallRow{"MissingCaFile", {"--cacert", "{CERTS}/absent.pem"}, false, false, 2,
                   "cannot read the CA file {CERTS}/absent.pem: No such file or directory"},
        TlsCallRow{"CaFileWithoutCertificate", {"--cacert", "{CERTS}/ca.key"}, false, false, 2,
                   "the CA file {CERTS}/ca.key holds no certificate (PEM, \"-----BEGIN CERTIFICATE-----\")"},
        TlsCallRow{"CaFolderMissing", {"--capath", "{CERTS}/absent"}, false, false, 2,
                   "the CA folder {CERTS}/absent is not a folder"},
        TlsCallRow{"NoSystemCaAndNoneGiven", {"--no-system-ca"}, false, false, 2,
                   "--no-system-ca needs --cacert or --capath: no server could be trusted"},
        TlsCallRow{"MissingCertificate", With({"--cert", "{CERTS}/absent.pem"}), false, false, 2,
                   "cannot read the certificate {CERTS}/absent.pem: No such file or directory"},
        TlsCallRow{"PemWithoutCertificate", With({"--cert", "{CERTS}/client.key"}), false, false, 2,
                   "the certificate file {CERTS}/client.key holds no certificate (PEM, \"-----BEGIN "
                   "CERTIFICATE-----\")"},
        TlsCallRow{"CertificateWithoutKey", With({"--cert", "{CERTS}/client.pem"}), false, false, 2,
                   "the certificate file {CERTS}/client.pem holds no key; give it with --key"},
        TlsCallRow{"KeyOfAnotherCertificate", With({"--cert", "{CERTS}/client.pem", "--key", "{CERTS}/server.key"}),
                   false, false, 2, "the key {CERTS}/server.key does not match the certificate {CERTS}/client.pem"},
        TlsCallRow{"EncryptedKeyWithoutPassphrase",
                   With({"--cert", "{CERTS}/client.pem", "--key", "{CERTS}/client-locked.key"}), false, false, 2,
                   "cannot open the key {CERTS}/client-locked.key: it is encrypted; give its passphrase in "
                   "$QOR_CERT_PASSWORD"},
        TlsCallRow{"Pkcs12WithoutPassphrase", With({"--cert", "{CERTS}/client.p12"}), false, false, 2,
                   "cannot open the PKCS#12 file {CERTS}/client.p12: give its passphrase in $QOR_CERT_PASSWORD"},
        TlsCallRow{"Pkcs12NotABundle", With({"--cert", "{CERTS}/ca.p12"}), false, false, 2,
                   "cannot read the PKCS#12 file {CERTS}/ca.p12: No such file or directory"},
        TlsCallRow{"KeyWithoutCertificate", With({"--key", "{CERTS}/client.key"}), false, false, 2,
                   "the key {CERTS}/client.key needs its certificate (--cert)"},
        TlsCallRow{"PinNotADigest", With({"--pin", "sha256//short"}), false, false, 2,
                   "--pin needs sha256// and the base64 SHA-256 of the server's public key, not 'sha256//short'"},
        TlsCallRow{"UnknownVersion", With({"--tls-min", "1.1"}), false, false, 2,
                   "--tls-min needs 1.2 or 1.3, not '1.1'"},
        TlsCallRow{"UnknownCiphers", With({"--ciphers", "NO-SUCH-CIPHER"}), false, false, 2,
                   "--ciphers 'NO-SUCH-CIPHER' names no cipher this OpenSSL knows"},
        TlsCallRow{"UnknownCiphersLast", With({"--ciphers", "TLS_NO_SUCH"}), false, false, 2,
                   "--ciphers 'TLS_NO_SUCH' names no cipher this OpenSSL knows"}),
    [](const testing::TestParamInfo<TlsCallRow>& info) { return std::string(info.param.name); });

// Stands apart from the rows because the pin is computed from a certificate file, which needs
// certs_ to be set.
TEST_F(QorCallTlsFixture, PinOfTheServersKeyIsAccepted) {
  auto sim = Start(false);
  // The pin comes from server.pem while the simulator presents server-chain.pem; the call passes
  // only if both carry the same public key.
  const auto outcome = Call(*sim, With({"--pin", PinOf(certs_->File("server.pem"))}));
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("<token>"), std::string::npos) << outcome.out;
}

// The trace shows the server's chain (its own certificate first, with its
// names and fingerprint) and the subject of the client certificate given.
TEST_F(QorCallTlsFixture, TraceShowsTheServersChainAndTheClientCertificate) {
  // With a client certificate required, exit 0 also shows that the certificate was really
  // presented and not merely listed in the trace.
  auto sim = Start(true);
  const auto outcome = Call(*sim, With({"--cert", "{CERTS}/client.pem", "--key", "{CERTS}/client.key"}), {"--trace"});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  // The trace is looked for in stderr. The fragments stop before the validity dates and the
  // fingerprint, whose values the test doesn't fix, and each is searched for on its own, so their
  // order in the trace isn't checked.
  for (const char* line :
       {"* TLS server certificate: subject O=QorTest tests,CN=127.0.0.1, issuer CN=QorTest Test CA,O=QorTest tests, "
        "valid ",
        ", names 127.0.0.1, localhost, SHA-256 ", "* TLS chain 1: subject CN=QorTest Test CA,O=QorTest tests, issuer "
        "CN=QorTest Test CA,O=QorTest tests, valid ",
        "* TLS client certificate: subject O=QorTest tests,CN=qortest-client\n"})
    EXPECT_NE(outcome.err.find(line), std::string::npos) << line << "\n" << outcome.err;
}

TEST_F(QorCallTlsFixture, WrongPassphraseOfAPkcs12FileIsTold) {
  // A value that is set but wrong must give another message than an unset variable, which the row
  // Pkcs12WithoutPassphrase covers. TearDown removes it.
  setenv("QOR_CERT_PASSWORD", "not-the-passphrase", 1);
  auto sim = Start(true);
  const auto outcome = Call(*sim, With({"--cert", "{CERTS}/client.p12"}));
  EXPECT_EQ(outcome.exitStatus, 2);
  EXPECT_EQ(outcome.err, "qor-call: cannot open the PKCS#12 file " + certs_->File("client.p12") +
                             ": wrong passphrase (from $QOR_CERT_PASSWORD)\n");
  EXPECT_EQ(requests_.load(), 0);
}

// The passphrase reaches libcurl and nothing else: not the trace, the
// output, nor any file of the history.
TEST_F(QorCallTlsFixture, NoFileTheProgramWritesHoldsThePassphrase) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qor-call-tls-history-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const char* previous = std::getenv("QORTEST_HISTORY");
  // Copied because the setenv below may invalidate the string getenv points to. After that,
  // `previous` is only tested for null, which tells a variable that was unset from one that was
  // empty.
  const std::string kept = previous ? previous : "";
  setenv("QORTEST_HISTORY", (folder / "history.sqlite").c_str(), 1);
  setenv("QOR_CERT_PASSWORD", TestCertificates::Passphrase(), 1);
  auto sim = Start(true);
  // Both --trace and --history are on, so the passphrase is looked for in the fullest output as
  // well as in the stored files.
  const auto outcome = Call(*sim, With({"--cert", "{CERTS}/client.p12"}), {"--trace", "--history"});
  // Restored right after the call, so later tests in this process see the history setting they
  // would have had.
  if (previous) setenv("QORTEST_HISTORY", kept.c_str(), 1);
  else unsetenv("QORTEST_HISTORY");
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  const std::string pass = TestCertificates::Passphrase();
  EXPECT_EQ(outcome.out.find(pass), std::string::npos);
  EXPECT_EQ(outcome.err.find(pass), std::string::npos);
  int files = 0;
  // Walks the whole folder rather than opening history.sqlite alone, so a journal or other file
  // left beside the database is searched too.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration. The bytes are read raw, so text inside a binary database file is found as well.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(pass), std::string::npos) << entry.path();
  }
  // Without this check, a run that wrote no history at all would pass, as the loop would have
  // nothing to search.
  EXPECT_GT(files, 0);
  std::filesystem::remove_all(folder);
}

}  // namespace
