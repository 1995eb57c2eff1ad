// Every TLS failure told in words, with the certificate and the host asked
// for, made real against two peers: the simulator's TLS mode and OpenSSL's
// own s_server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

// Computes the pin of the first certificate in a PEM file: base64 of the SHA-256 of its DER public
// key, after "sha256//". The test uses it to fill "{PIN}" in the expected messages.
std::string PinOf(const std::string& certFile) {
  FILE* f = std::fopen(certFile.c_str(), "r");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned char* der = nullptr;
  // i2d_PUBKEY allocates `der` because it starts as null. The key is only borrowed from cert, so
  // cert is freed after the digest is taken.
  const int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(der, static_cast<std::size_t>(n), digest, &size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  X509_free(cert);
  // 32 bytes become 44 base64 characters and a NUL, which fits in 64.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, static_cast<int>(size));
  return "sha256//" + std::string(reinterpret_cast<char*>(b64));
}

// What the server is: its certificate and key, whether it wants a client
// certificate, its highest version and its ciphers.
struct Peer {
  // File names inside the certificates' folder. A row with {} as its peer gets this valid pair; a
  // row that replaces one name must replace the other, as the key has to belong to the
  // certificate.
  std::string cert = "server-chain.pem", key = "server.key";
  bool requireClientCert = false;
  // Empty means no limit. OpenSslServer acts on "1.2" only; another version would leave its
  // s_server unrestricted.
  std::string maxVersion = {}, ciphers = {};
};

// `openssl s_server` on a free loopback port, ended with the test.
class OpenSslServer final {
 public:
  // Starts the server and returns once its port is known or the wait is over. On failure nothing
  // is thrown: Port() stays 0, and the test must check it.
  OpenSslServer(const TestCertificates& certs, const Peer& p) {
    std::vector<std::string> args{"openssl", "s_server", "-accept", "127.0.0.1:0", "-www",
                                  "-cert", certs.File(p.cert), "-key", certs.File(p.key)};
    // The capital -Verify makes a client certificate compulsory, where -verify would only ask for
    // one. -verify_return_error ends the handshake when the certificate doesn't verify; s_server
    // would otherwise carry on, and the row with the stranger's certificate needs a refusal.
    if (p.requireClientCert) args.insert(args.end(), {"-Verify", "1", "-verify_return_error", "-CAfile", certs.File("ca.pem")});
    // This option allows TLS 1.2 alone, which serves as a highest version of 1.2.
    if (p.maxVersion == "1.2") args.push_back("-tls1_2");
    // -cipher governs TLS 1.2 and below; the 1.3 suites are set separately, so a cipher limit has
    // effect only together with maxVersion "1.2".
    if (!p.ciphers.empty()) args.insert(args.end(), {"-cipher", p.ciphers});
    // Its output goes to a file: it writes on long after it listens, and a
    // pipe left unread would stop it.
    char path[] = "/tmp/qor-s_server.XXXXXX";
    // mkstemp writes the real name over the X's, which is why `path` is a writable array.
    const int out = mkstemp(path);
    if (out < 0) return;
    log_ = path;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      std::vector<char*> argv;
      // argv points into the strings of `args`, so these must stay unchanged until execvp has
      // replaced the process.
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("openssl", argv.data());
      // Reached only if execvp failed. _exit skips the exit handlers and stdio buffers copied from
      // the test process, which exit() would run and flush a second time.
      _exit(127);
    }
    // The child has its own copies of the descriptor, so closing this one doesn't stop its output.
    close(out);
    // "ACCEPT 127.0.0.1:PORT" once it listens; bounded, so a broken openssl fails the test.
    std::string seen;
    qortest::WaitUntil([&] {
      std::ifstream in(log_);
      seen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      const auto at = seen.find("ACCEPT");
      return at != std::string::npos && seen.find('\n', at) != std::string::npos;
    });
    const auto at = seen.find("ACCEPT 127.0.0.1:");
    if (at != std::string::npos) port_ = std::atoi(seen.c_str() + at + 17);
  }
  // The test on pid_ matters, since kill with -1 would signal every process this user may signal.
  // waitpid then reaps the child, and the log is removed once its writer has ended.
  ~OpenSslServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!log_.empty()) unlink(log_.c_str());
  }
  // A copy would stop the same process and remove the same log twice.
  OpenSslServer(const OpenSslServer&) = delete;
  OpenSslServer& operator=(const OpenSslServer&) = delete;
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  // Stays 0 until the ACCEPT line has been read.
  int port_ = 0;
  std::string log_;
};

struct FailureRow {
  const char* name;
  Peer peer;
  // An option and its value are separate entries, as they are passed on as program arguments.
  std::vector<std::string> tls;  // "{CERTS}" the certificates' folder
  std::vector<std::string> said;  // each in the reply, "{CERTS}" and "{PIN}" (the server's) filled
};
void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

// Each failure is made with both peers and must be told in the same words, so the messages can't
// depend on how one TLS server behaves.
enum class Server { Simulator, OpenSsl };

class TlsFailureTest : public testing::TestWithParam<std::tuple<FailureRow, Server>> {
 protected:
  static void SetUpTestSuite() {
    qortest::BypassProxyForLoopback();
    certs_ = new TestCertificates();
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static TestCertificates* certs_;
};

TestCertificates* TlsFailureTest::certs_ = nullptr;

// Starts the peer the row describes, calls it over https and expects exit 1 with each fragment of
// `said` in stdout.
TEST_P(TlsFailureTest, ToldInWords) {
  const auto& [row, server] = GetParam();
  // Both owners are declared outside the branches so that the chosen peer lives until the call has
  // ended; the other stays null.
  std::unique_ptr<storesim::StoreSimulator> sim;
  std::unique_ptr<OpenSslServer> openssl;
  int port = 0;
  if (server == Server::Simulator) {
    storesim::SimulatorOptions o;
    o.port = 0;
    o.quiet = true;
    // Filled by position: certificate, key, client CA, whether a client certificate is required,
    // highest version, ciphers. The CA is left empty unless a client certificate is required.
    o.tls = {certs_->File(row.peer.cert), certs_->File(row.peer.key),
             row.peer.requireClientCert ? certs_->File("ca.pem") : "", row.peer.requireClientCert,
             row.peer.maxVersion, row.peer.ciphers};
    sim = std::make_unique<storesim::StoreSimulator>(o);
    port = sim->Start();
  } else {
    openssl = std::make_unique<OpenSslServer>(*certs_, row.peer);
    port = openssl->Port();
  }
  // Stops the test here if the peer gave no port, as for an openssl that couldn't be started; a
  // call to port 0 would fail for a reason that has nothing to do with the row.
  ASSERT_GT(port, 0);
  const auto fill = [&](std::string s) {
    s = StringManip::ReplaceAll(s, "{CERTS}", certs_->Folder());
    // "{PIN}" is the pin of server.pem, so it suits only rows that keep the default certificate,
    // as PinMismatch does.
    return StringManip::ReplaceAll(s, "{PIN}", PinOf(certs_->File("server.pem")));
  };
  std::vector<std::string> args{"--url", "https://127.0.0.1:" + std::to_string(port) + "/Storews/StoreSrv.asmx"};
  for (const std::string& a : row.tls) args.push_back(fill(a));
  args.insert(args.end(), {"--xml", "<login/>", "Login"});
  const qortest::ProcessOutcome outcome = qortest::RunProgram(QOR_CALL_PROGRAM, args);
  EXPECT_EQ(outcome.exitStatus, 1) << outcome.out << outcome.err;
  for (const std::string& s : row.said) EXPECT_NE(outcome.out.find(fill(s)), std::string::npos) << fill(s) << "\n" << outcome.out;
}

// Ends at "valid " because the dates of the default certificate aren't fixed here. Expired and
// NotYetValid append their fixed dates to it, and UnknownCa checks the text after the dates as a
// second fragment.
const std::string kServer =
    "subject O=QorTest tests,CN=127.0.0.1, issuer CN=QorTest Test CA,O=QorTest tests, valid ";

// Combine pairs the 9 rows with the 2 servers, giving 18 tests. NoCommonCipher also caps the
// server at 1.2, since with TLS 1.3 the two sides could agree on a 1.3 suite, which the cipher
// lists don't cover. NoCommonVersion sets a server that ends at 1.2 against a program that starts
// at 1.3.
INSTANTIATE_TEST_SUITE_P(
    Failures, TlsFailureTest,
    testing::Combine(
        testing::Values(
            FailureRow{"UnknownCa", {}, {}, {"TLS: the server's certificate is from a CA this program does not trust (" + kServer,
                                             "; host asked for: 127.0.0.1; use --cacert with your organisation's CA"}},
            FailureRow{"Expired", {"expired.pem", "expired.key"}, {"--cacert", "{CERTS}/ca.pem"},
                       {"TLS: the server's certificate has expired (" + kServer +
                        "2020-01-01 00:00:00 UTC to 2020-12-31 00:00:00 UTC); host asked for: 127.0.0.1"}},
            FailureRow{"NotYetValid", {"notyet.pem", "notyet.key"}, {"--cacert", "{CERTS}/ca.pem"},
                       {"TLS: the server's certificate is not valid yet (" + kServer +
                        "2090-01-01 00:00:00 UTC to 2091-12-31 00:00:00 UTC); host asked for: 127.0.0.1"}},
            FailureRow{"NameMismatch", {"wrong-name.pem", "wrong-name.key"}, {"--cacert", "{CERTS}/ca.pem"},
                       {"TLS: the server's certificate is not for 127.0.0.1: it names wrong.example (subject "
                        "O=QorTest tests,CN=wrong.example, issuer CN=QorTest Test CA"}},
            FailureRow{"PinMismatch", {}, {"--cacert", "{CERTS}/ca.pem", "--pin",
                                           "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                       {"TLS: the server's public key does not match --pin "
                        "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=; the server's pin is {PIN} (" + kServer}},
            FailureRow{"ClientCertificateRequired", {.requireClientCert = true}, {"--cacert", "{CERTS}/ca.pem"},
                       {"TLS: the server requires a client certificate and none was given (use --cert); host asked "
                        "for: 127.0.0.1"}},
            FailureRow{"ClientCertificateRefused", {.requireClientCert = true},
                       {"--cacert", "{CERTS}/ca.pem", "--cert", "{CERTS}/stranger.pem", "--key", "{CERTS}/stranger.key"},
                       {"TLS: the server refused the client certificate O=QorTest tests,CN=qortest-stranger (" + kServer}},
            FailureRow{"NoCommonVersion", {.maxVersion = "1.2"}, {"--cacert", "{CERTS}/ca.pem", "--tls-min", "1.3"},
                       {"TLS: the server and this program share no TLS version (--tls-min 1.3); host asked for: "
                        "127.0.0.1"}},
            FailureRow{"NoCommonCipher", {.maxVersion = "1.2", .ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384"},
                       {"--cacert", "{CERTS}/ca.pem", "--ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256"},
                       {"TLS: the server and this program share no cipher (--ciphers ECDHE-ECDSA-AES128-GCM-SHA256); "
                        "host asked for: 127.0.0.1"}}),
        testing::Values(Server::Simulator, Server::OpenSsl)),
    [](const testing::TestParamInfo<std::tuple<FailureRow, Server>>& info) {
      // The suffix keeps the names unique, as each row occurs once per server: Expired_Simulator
      // and Expired_OpenSslServer.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Server::Simulator ? "_Simulator" : "_OpenSslServer");
    });

}  // namespace
