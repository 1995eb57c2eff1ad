// qor-store-sim: a local simulator of the clinical-data SOAP service.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>

#include <curl/curl.h>

#include "common/QorError.h"
#include "simulator/store/StoreOperations.h"
#include "simulator/StoreSimulator.h"
#include "core/PrivacyMask.h"
#include "simulator/record/HistoryReplay.h"
#include "simulator/record/Recording.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: qor-store-sim [--listen HOST:PORT] [--user NAME] [--password TEXT]\n"
               "                     [--patients N] [--max-records N] [--session-timeout SECONDS]\n"
               "                     [--max-sessions N] [--max-body BYTES] [--memory-budget BYTES]\n"
               "                     [--threads N] [--head-timeout SECONDS]\n"
               "                     [--body-timeout SECONDS] [--idle-timeout SECONDS]\n"
               "                     [--delay MS | --delay MIN-MAX] [--fault-rate P] [--drop-rate P]\n"
               "                     [--hang-rate P] [--slow-rate P] [--seed N]\n"
               "                     [--fail FUNCTION=fault|STATUS ...] [--quiet]\n"
               "                     [--tls-cert FILE --tls-key FILE [--client-ca FILE]\n"
               "                     [--require-client-cert] [--tls-max 1.2|1.3] [--tls-ciphers LIST]]\n"
               "                     [--record URL --to DIR [--privacy FILE] [--record-timeout SECONDS]]\n"
               "                     [--replay DIR|HISTORY-FILE [--replay-timing recorded|none|xN]\n"
               "                     [--replay-ignore NAME ...] [--privacy FILE]]\n"
               "                     [--help | --version]\n"
               "  --listen           address to serve on (default 127.0.0.1:8080; port 0 picks a\n"
               "                     free port); prints \"listening on HOST:PORT\" on stderr\n"
               "  --user, --password the demo account (default demo / demo)\n"
               "  --patients         number of synthetic patients (default 100, %zu to %zu)\n"
               "  --max-records      records in one search or replication answer at most; \"more\"\n"
               "                     asks for the rest (default 250000, 1 to %zu)\n"
               "  --session-timeout  idle seconds before a session ends (default 1200)\n"
               "  --max-sessions     open sessions at most; beyond it the idle-longest ends\n"
               "                     (default 10000)\n"
               "  --max-body         largest request body in bytes (default 16777216)\n"
               "  --memory-budget    bytes that request bodies in flight may take together;\n"
               "                     past it a body gets 503 (default 536870912)\n"
               "  --threads          serving threads, each for many connections (default 16)\n"
               "  --head-timeout     seconds for a request head to arrive (default 10)\n"
               "  --body-timeout     seconds for a request body to arrive (default 60)\n"
               "  --idle-timeout     seconds an idle kept-alive connection stays open (default 30)\n"
               "  fault drills, each drawn per POSTed call and noted in the request log:\n"
               "  --delay            milliseconds to wait before answering, or a range MIN-MAX\n"
               "  --fault-rate       share of calls answered with a SOAP Fault (0 to 1)\n"
               "  --drop-rate        share of calls whose connection closes without a reply\n"
               "  --hang-rate        share of calls never answered, until the client leaves\n"
               "  --slow-rate        share of replies dripped out over about a second\n"
               "  --fail             answer every call of FUNCTION with a SOAP Fault (fault) or\n"
               "                     the HTTP status STATUS (400 to 599) and an error page\n"
               "  --seed             seed of the drills' random choices, for repeatable runs\n"
               "  --quiet            no request log\n"
               "  --tls-cert         serve HTTPS with this certificate chain (PEM, the server's\n"
               "                     first), with its key from --tls-key (PEM, unencrypted)\n"
               "  --client-ca        ask clients for a certificate issued by these CAs (PEM)\n"
               "  --require-client-cert  refuse a client without such a certificate\n"
               "  --tls-max          the highest TLS version served (1.2 refuses TLS 1.3 clients)\n"
               "  --tls-ciphers      the TLS 1.2 ciphers served (OpenSSL names, ':'-separated)\n"
               "  --record URL       hand every call on to the service at URL and answer with what it\n"
               "                     says; each exchange (argument, answer, status, time) is kept in\n"
               "                     the folder --to names (recording.txt and NUMBER.*.xml), passwords\n"
               "                     masked; each call waits for the service at most --record-timeout\n"
               "                     seconds (default 120; 10 to connect)\n"
               "  --privacy FILE     patient data rules (keyed by $QOR_PRIVACY_KEY): what --record\n"
               "                     keeps goes through them, and --replay matches requests through them\n"
               "  --replay SOURCE    answer from a recording folder or a history file instead of the\n"
               "                     store: the recorded answer of the same function called with the\n"
               "                     same values (token and password not counted); a request with no\n"
               "                     match gets a SOAP Fault naming the closest recorded one, and is\n"
               "                     logged; the drills and limits apply as ever\n"
               "  --replay-timing    recorded (each answer after its recorded time), none (default)\n"
               "                     or xN (the recorded time times N)\n"
               "  --replay-ignore    an element name whose value does not count in matching\n"
               "                     (besides token and password); may be given again\n"
               "  --help, --version  this text, or the program's version\n",
               storesim::kMinPatients, storesim::kMaxPatients, storesim::kMaxPatients);
}

// Reads plain decimal digits only: a sign, a space or an empty text is refused. On failure out
// keeps its old value.
bool ReadNumber(std::string_view text, unsigned long long min, unsigned long long max,
                unsigned long long& out) {
  // Nineteen digits at most come to 9999999999999999999, which still fits in 64 bits, so the
  // multiplication below cannot wrap. Leading zeros count towards the nineteen.
  if (text.empty() || text.size() > 19) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < min || v > max) return false;
  out = v;
  return true;
}

// A decimal number such as 0.25 or 3, within [min, max].
bool ReadDecimal(std::string_view text, double min, double max, double& out) {
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up, so "0.5x" fails. The range test is written as a negated
  // "inside" because from_chars also accepts "nan", for which every comparison is false; asking "v
  // < min || v > max" would let it through.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || !(v >= min && v <= max)) {
    return false;
  }
  out = v;
  return true;
}

// "MS" or "MIN-MAX", in milliseconds up to ten minutes.
bool ReadDelay(std::string_view text, storesim::FaultDrills& drills) {
  // Also keeps the conversion to milliseconds below far from any overflow.
  constexpr unsigned long long kMax = 600'000;
  unsigned long long low = 0, high = 0;
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    if (!ReadNumber(text, 0, kMax, low)) return false;
    // A single number is a range of one value: "250" gives 250 to 250.
    high = low;
  } else if (!ReadNumber(text.substr(0, dash), 0, kMax, low) ||
             !ReadNumber(text.substr(dash + 1), low, kMax, high)) {
    // The low end is the minimum for the high end, so "200-500" passes and "500-200" does not.
    // "-5" fails on its empty first half, and "1-2-3" on the dash left in its second. The drills
    // are written only after both halves have been read.
    return false;
  }
  drills.delayMin = std::chrono::milliseconds(low);
  drills.delayMax = std::chrono::milliseconds(high);
  return true;
}

std::chrono::milliseconds Milliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

// Prints the message and the usage on stderr, leaving stdout empty, and returns the exit code for
// the caller to pass on.
int Fail(const std::string& message) {
  std::fprintf(stderr, "qor-store-sim: %s\n", message.c_str());
  Usage(stderr);
  return 2;
}

// Negative so that it cannot be mistaken for the exit codes 0 and 2 that ParseArguments also
// returns.
constexpr int kContinue = -1;

using Options = storesim::SimulatorOptions;

// Record and replay, read beside the simulator's own options.
struct Modes {
  std::string recordUrl, recordTo, replay, privacy;
  double recordTimeout = 120;
  storesim::ReplaySettings replaySettings;
  bool timingGiven = false, ignoreGiven = false;
};
Modes g_modes;

// An option that takes a value: how the value is read into the options
// (false: not a valid value) and what the option "needs", for the message.
struct ValueOption {
  std::string_view name;
  // An owned string, since some entries build their range text at run time from the store's
  // limits.
  std::string needs;
  std::function<bool(std::string_view, Options&)> take;
};

// A whole number within [min, max], given to `set`.
template <class Set>
auto Whole(unsigned long long min, unsigned long long max, Set set) {
  // Captures by copy: the returned reader lives on in the option table long after min, max and set
  // have gone out of scope.
  return [=](std::string_view text, Options& o) {
    unsigned long long n = 0;
    if (!ReadNumber(text, min, max, n)) return false;
    set(o, n);
    return true;
  };
}

// A decimal number within [min, max], given to `set`.
template <class Set>
auto Decimal(double min, double max, Set set) {
  return [=](std::string_view text, Options& o) {
    double x = 0;
    if (!ReadDecimal(text, min, max, x)) return false;
    set(o, x);
    return true;
  };
}

// Seconds from 0.01 to a day, kept in milliseconds.
auto Seconds(std::chrono::milliseconds Options::*field) {
  // The member pointer says which timeout to fill, so one reader serves the head, body and idle
  // timeouts.
  return Decimal(0.01, 86'400, [field](Options& o, double x) { o.*field = Milliseconds(x); });
}

// A share of calls, from 0 to 1.
auto Share(double storesim::FaultDrills::*field) {
  return Decimal(0, 1, [field](Options& o, double x) { o.drills.*field = x; });
}

const std::vector<ValueOption>& ValueOptions() {
  static const std::vector<ValueOption> table = {
      {"--user", "a name", [](std::string_view v, Options& o) { return o.store.user = std::string(v), true; }},
      {"--password", "a value",
       [](std::string_view v, Options& o) { return o.store.password = std::string(v), true; }},
      {"--patients",
       "a number from " + std::to_string(storesim::kMinPatients) + " to " + std::to_string(storesim::kMaxPatients),
       Whole(storesim::kMinPatients, storesim::kMaxPatients, [](Options& o, auto n) { o.store.patients = n; })},
      {"--max-records", "a number from 1 to " + std::to_string(storesim::kMaxPatients),
       Whole(1, storesim::kMaxPatients, [](Options& o, auto n) { o.store.maxRecords = n; })},
      {"--session-timeout", "a number of seconds from 1 to 31536000",
       Whole(1, 31'536'000, [](Options& o, auto n) { o.store.sessionTimeout = std::chrono::seconds(n); })},
      {"--max-sessions", "a number from 1 to 100000000",
       Whole(1, 100'000'000, [](Options& o, auto n) { o.store.maxSessions = n; })},
      {"--listen", "HOST:PORT",
       [](std::string_view v, Options& o) { return storesim::ParseListenAddress(v, o.host, o.port); }},
      {"--max-body", "a number of bytes from 1024 to 2147483648",
       Whole(1024, 1ull << 31, [](Options& o, auto n) { o.maxBodyBytes = n; })},
      {"--memory-budget", "a number of bytes from 1048576 to 1099511627776",
       Whole(1ull << 20, 1ull << 40, [](Options& o, auto n) { o.memoryBudget = n; })},
      {"--threads", "a number from 1 to 256", Whole(1, 256, [](Options& o, auto n) { o.threads = n; })},
      {"--head-timeout", "a number of seconds from 0.01 to 86400", Seconds(&Options::headTimeout)},
      {"--body-timeout", "a number of seconds from 0.01 to 86400", Seconds(&Options::bodyTimeout)},
      {"--idle-timeout", "a number of seconds from 0.01 to 86400", Seconds(&Options::idleTimeout)},
      {"--delay", "milliseconds MS or a range MIN-MAX, at most 600000",
       [](std::string_view v, Options& o) { return ReadDelay(v, o.drills); }},
      {"--fault-rate", "a share from 0 to 1", Share(&storesim::FaultDrills::faultRate)},
      {"--drop-rate", "a share from 0 to 1", Share(&storesim::FaultDrills::dropRate)},
      {"--hang-rate", "a share from 0 to 1", Share(&storesim::FaultDrills::hangRate)},
      {"--slow-rate", "a share from 0 to 1", Share(&storesim::FaultDrills::slowRate)},
      {"--fail", "FUNCTION=fault or FUNCTION=STATUS (400 to 599)",
       [](std::string_view v, Options& o) {
         const auto eq = v.find('=');
         if (eq == std::string_view::npos || eq == 0) return false;
         const std::string_view function = v.substr(0, eq), what = v.substr(eq + 1);
         if (!storesim::FindOperation(function)) return false;
         unsigned long long status = 0;
         if (what != "fault" && !ReadNumber(what, 400, 599, status)) return false;
         o.drills.failFunctions[std::string(function)] = static_cast<int>(status);
         return true;
       }},
      {"--tls-cert", "a file", [](std::string_view v, Options& o) { return o.tls.certFile = std::string(v), !v.empty(); }},
      {"--tls-key", "a file", [](std::string_view v, Options& o) { return o.tls.keyFile = std::string(v), !v.empty(); }},
      {"--tls-max", "1.2 or 1.3",
       [](std::string_view v, Options& o) { return o.tls.maxVersion = std::string(v), v == "1.2" || v == "1.3"; }},
      {"--tls-ciphers", "a cipher list",
       [](std::string_view v, Options& o) { return o.tls.ciphers = std::string(v), !v.empty(); }},
      {"--client-ca", "a file",
       [](std::string_view v, Options& o) { return o.tls.clientCaFile = std::string(v), !v.empty(); }},
      {"--seed", "a whole number", Whole(0, ~0ull >> 1, [](Options& o, auto n) { o.drills.seed = n; })},
  };
  return table;
}

// Reads the command line into options; kContinue to go on, else the exit code.
int ParseArguments(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("qor-store-sim %s\n", QOR_VERSION);
      return 0;
    }
    if (arg == "--quiet") {
      options.quiet = true;
      continue;
    }
    if (arg == "--require-client-cert") {
      options.tls.requireClientCert = true;
      continue;
    }
    if (arg == "--record" || arg == "--to" || arg == "--replay" || arg == "--privacy" || arg == "--replay-timing" ||
        arg == "--replay-ignore" || arg == "--record-timeout") {
      if (i + 1 >= argc) return Fail(std::string(arg) + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--record") g_modes.recordUrl = value;
      else if (arg == "--to") g_modes.recordTo = value;
      else if (arg == "--replay") g_modes.replay = value;
      else if (arg == "--privacy") g_modes.privacy = value;
      else if (arg == "--replay-ignore") {
        if (value.empty()) return Fail("--replay-ignore needs an element name");
        g_modes.replaySettings.ignore.push_back(value);
        g_modes.ignoreGiven = true;
      } else if (arg == "--record-timeout") {
        if (!ReadDecimal(value, 1, 86'400, g_modes.recordTimeout)) return Fail("--record-timeout needs a number of seconds from 1 to 86400");
      } else {
        if (!storesim::ReadReplayTiming(value, g_modes.replaySettings))
          return Fail("--replay-timing needs recorded, none or xN (x0.5, x2)");
        g_modes.timingGiven = true;
      }
      if (value.empty()) return Fail(std::string(arg) + " needs a value");
      continue;
    }
    const auto& table = ValueOptions();
    const auto option = std::find_if(table.begin(), table.end(), [&](const ValueOption& o) { return o.name == arg; });
    if (option == table.end()) return Fail("unknown argument '" + std::string(arg) + "'");
    if (i + 1 >= argc || !option->take(argv[++i], options)) {
      return Fail(std::string(arg) + " needs " + option->needs);
    }
  }
  const storesim::SimulatorTls& tls = options.tls;
  if (tls.certFile.empty() != tls.keyFile.empty()) return Fail("--tls-cert and --tls-key go together");
  if (tls.certFile.empty() && !tls.clientCaFile.empty()) return Fail("--client-ca needs --tls-cert");
  if (tls.requireClientCert && tls.clientCaFile.empty()) return Fail("--require-client-cert needs --client-ca");
  const Modes& m = g_modes;
  if (!m.recordUrl.empty() && !m.replay.empty()) return Fail("--record and --replay are two kinds of run: give one");
  if (m.recordUrl.empty() != m.recordTo.empty()) return Fail("--record URL and --to DIR go together");
  if (m.replay.empty() && (m.timingGiven || m.ignoreGiven)) return Fail("--replay-timing and --replay-ignore belong to --replay");
  if (!m.privacy.empty() && m.recordUrl.empty() && m.replay.empty()) return Fail("--privacy belongs to --record or --replay");
  if (!m.recordUrl.empty() && !(m.recordUrl.starts_with("http://") || m.recordUrl.starts_with("https://")))
    return Fail("--record needs the service's URL (http:// or https://)");
  return kContinue;
}

// Signals are taken by sigwait; every thread started after this inherits the
// blocked mask.
sigset_t BlockStopSignals() {
  // Writing to a connection the client has closed would otherwise kill the process; ignored, it
  // comes back as an error from the write.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  // sigwait needs these signals blocked. One that arrives before sigwait is reached stays pending
  // and is then taken, so an early stop is not lost.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

// Serves until a stop signal arrives; the exit code.
int Serve(const storesim::SimulatorOptions& options, const sigset_t& stopSignals) {
  storesim::StoreSimulator simulator(options);
  int port = 0;
  try {
    // Returns the port actually in use, which differs from the requested one when that was 0.
    port = simulator.Start();
  } catch (const qor::QorError& e) {
    std::fprintf(stderr, "qor-store-sim: %s\n", e.what());
    return 1;
  }
  // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart from
  // the port's: "::1" with 8080 prints as [::1]:8080.
  const bool v6 = options.host.find(':') != std::string::npos;
  std::fprintf(stderr, "listening on %s%s%s:%d\n", v6 ? "[" : "", options.host.c_str(), v6 ? "]" : "",
               port);
  std::fflush(stderr);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  // Let requests in flight finish, but do not wait long for idle connections:
  // the store holds nothing that needs saving.
  auto stopped = std::async(std::launch::async, [&simulator] { simulator.Stop(); });
  // Returning normally here would wait after all, because the destructor of a future from
  // std::async blocks until its task ends. _Exit leaves at once, running no destructors or exit
  // handlers.
  if (stopped.wait_for(std::chrono::seconds(1)) != std::future_status::ready) std::_Exit(0);
  return 0;
}

}  // namespace

// Sets up --record or --replay; kContinue, or the exit code (2: a bad
// recording, folder or rules file, said on stderr).
int SetUpModes(Options& options) {
  const Modes& m = g_modes;
  std::shared_ptr<const core::PrivacyMask> privacy;
  if (!m.privacy.empty()) {
    std::string notice, error;
    privacy = core::LoadPrivacyMask(m.privacy, notice, error);
    if (!privacy) {
      std::fprintf(stderr, "qor-store-sim: %s\n", error.c_str());
      return 2;
    }
    if (!notice.empty()) std::fprintf(stderr, "qor-store-sim: %s\n", notice.c_str());
  }
  const auto mask = [privacy](std::string_view text) { return privacy->Apply(text); };
  try {
    if (!m.recordUrl.empty()) {
      Options::Record record;
      record.pass.url = m.recordUrl;
      record.pass.timeout = std::chrono::milliseconds(static_cast<long long>(m.recordTimeout * 1000));
      record.writer = std::make_shared<storesim::RecordingWriter>(m.recordTo);
      if (privacy) record.mask = mask;
      options.record = std::move(record);
    } else if (!m.replay.empty()) {
      std::vector<storesim::RecordedExchange> exchanges = storesim::LooksLikeHistoryFile(m.replay)
                                                              ? storesim::ReadHistoryRecording(m.replay)
                                                              : storesim::ReadRecording(m.replay);
      storesim::ReplaySettings settings = m.replaySettings;
      if (privacy) settings.mask = mask;
      const std::size_t count = exchanges.size();
      options.replay = std::make_shared<storesim::ReplayBook>(std::move(exchanges), std::move(settings));
      std::fprintf(stderr, "replaying %zu exchanges from %s\n", count, m.replay.c_str());
    }
  } catch (const storesim::RecordingError& e) {
    std::fprintf(stderr, "qor-store-sim: %s\n", e.what());
    return 2;
  }
  return kContinue;
}

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  storesim::SimulatorOptions options;
  if (const int code = ParseArguments(argc, argv, options); code != kContinue) return code;
  if (const int code = SetUpModes(options); code != kContinue) return code;
  const sigset_t stopSignals = BlockStopSignals();
  return Serve(options, stopSignals);
}
