// Load tests measured against their peers, in one run, on the same
// simulator and the same call (GetTimeoutValue with a session token):
//  - VersusWrk: `qor-run --load --users 16` against `wrk -c 16` with the
//    same request body in a Lua script; counter rate_vs_wrk (goal >= 0.5).
//  - ThousandUsers: `qor-run --load --users 1000`; counter peak_mb (goal
//    <= 200).
//  - HistogramP99: the histogram's p99 against the p99 of every sample of
//    the same run; counter p99_error_pct (goal <= 5).
//  - VersusLocust: one `qor-run --worker` under a Locust master against
//    Locust's own single-process FastHttpUser making the same call; counter
//    per_core_vs_locust, requests per processor second of 8 s runs (goal >= 5),
//    and steady_per_core_vs_locust, the same without start and ramp (the
//    difference of 2 s and 8 s runs); medians of three rounds, with the
//    lowest and highest round beside them. Only answered calls count, and a
//    round where either peer saw a failure is an error. Beside them, wrk
//    with one thread on the same call (wrk_per_cpu_s): the most any client
//    gets from this machine's loopback TCP, whose cost both peers share.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ConsoleLogic.h"
#include "runner/load/LoadRun.h"
#include "tests/support/ProcessRunner.h"
#include "runner/format/Scenario.h"
#include "service/ServiceAccess.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestHost.h"
#include "service/WideText.h"
#include "common/qorCommon.h"
#include "service/qorstore2.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSeconds = 5;

std::unique_ptr<storesim::StoreSimulator> g_sim;
std::string g_url;
qor::NameValueList g_templates;
fs::path g_dir;

const char* kScenario =
    "call Login username=demo password=demo\n  expect code = 0\n  capture token = //token\n"
    "call GetTimeoutValue\n  expect code = 0\n";

void Setup() {
  if (g_sim) return;
  qor::InitFunctionList();
  qor::InitServiceAccess();
  storesim::SimulatorOptions options;
  options.store.maxSessions = 100000;
  g_sim = qortest::StartQuietSimulator(options);
  g_url = qortest::ServiceUrlOf(*g_sim);
  g_templates = core::LoadTemplates(QOR_TEMPLATES_FILE);
  g_dir = fs::temp_directory_path() / ("qor-load-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  std::ofstream(g_dir / "load.qor") << kScenario;
  std::ofstream(g_dir / "locust_master.py") << "from locust import User, task\n\n\nclass QorUser(User):\n"
                                                "    @task\n    def nothing(self):\n        pass\n";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `program` under /usr/bin/time: its outcome, and in `cpuSeconds` the
// processor time it alone took (user and system).
qortest::ProcessOutcome Timed(const std::string& program, std::vector<std::string> args, double& cpuSeconds) {
  const fs::path times = g_dir / "times.txt";
  args.insert(args.begin(), {"-o", times.string(), "-f", "%U %S", program});
  auto outcome = qortest::RunProgram("/usr/bin/time", args);
  std::ifstream in(times);
  double user = 0, system = 0;
  in >> user >> system;
  cpuSeconds = user + system;
  return outcome;
}

// The SOAP request qor-run sends for GetTimeoutValue with `token`.
std::string RequestBody(const std::string& token, std::string& soapAction) {
  const auto proxy = NewStoreSrvProxy(g_url);
  const auto op = *qor::FindStoreSrvOperation("GetTimeoutValue");
  soapAction = proxy->SoapAction(op);
  return proxy->RequestDocument(
      op, qor::ToWide(core::ComposeArgument(g_templates, "GetTimeoutValue", {{"token", token}})));
}

std::string LoginToken() {
  const auto proxy = NewStoreSrvProxy(g_url);
  const std::string answer = proxy->CallLocal(
      *qor::FindStoreSrvOperation("Login"),
      qor::ToWide(core::ComposeArgument(g_templates, "Login", {{"username", "demo"}, {"password", "demo"}})));
  const auto from = answer.find("<token>") + 7;
  return answer.substr(from, answer.find("</token>") - from);
}

// A wrk script that sends the request qor-run sends, headers and all.
void WriteWrkScript(const fs::path& path, const std::string& body, const std::string& soapAction) {
  std::ofstream lua(path);
  lua << "wrk.method = \"POST\"\nwrk.body = [==[" << body << "]==]\n"
      << "wrk.headers[\"Content-Type\"] = \"text/xml\"\nwrk.headers[\"SOAPAction\"] = '\"" << soapAction << "\"'\n"
      << "wrk.headers[\"User-Agent\"] = \"QorTest/1.0\"\n";
}

double JsonNumber(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\": ");
  return at == std::string::npos ? 0 : std::stod(json.substr(at + key.size() + 4));
}

void BM_VersusWrk(benchmark::State& state) {
  Setup();
  std::string action;
  const std::string body = RequestBody(LoginToken(), action);
  WriteWrkScript(g_dir / "body.lua", body, action);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto run = qortest::RunProgram(
        QOR_RUN_PROGRAM, {"--url", g_url, "--load", "--users", "16", "--duration", std::to_string(kSeconds) + "s",
                          "--report-json", (g_dir / "r.json").string(), (g_dir / "load.qor").string()});
    if (run.exitStatus != 0) state.SkipWithError(("qor-run failed: " + run.err).c_str());
    const std::string json = ReadFile(g_dir / "r.json");
    ours = JsonNumber(json.substr(json.find("\"function\": \"GetTimeoutValue\"")), "rate");
    const auto wrk = qortest::RunProgram("/usr/bin/wrk", {"-t", "2", "-c", "16", "-d", std::to_string(kSeconds) + "s",
                                                          "-s", (g_dir / "body.lua").string(), g_url});
    std::smatch m;
    if (std::regex_search(wrk.out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) theirs = std::stod(m[1]);
    if (wrk.out.find("Non-2xx") != std::string::npos) state.SkipWithError("wrk got errors");
  }
  state.counters["qor_run_rps"] = ours;
  state.counters["wrk_rps"] = theirs;
  state.counters["rate_vs_wrk"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_VersusWrk)->Unit(benchmark::kSecond)->Iterations(1);

// The same call over TLS: qor-run --load on the plain and the TLS simulator
// (16 users, connections kept alive, so 16 handshakes), and wrk over https on
// the TLS one. Counters tls_vs_plain and tls_vs_wrk.
void BM_TlsVersusPlain(benchmark::State& state) {
  Setup();
  const qortest::TestCertificates certs;
  storesim::SimulatorOptions options;
  options.store.maxSessions = 100000;
  options.tls.certFile = certs.File("server-chain.pem");
  options.tls.keyFile = certs.File("server.key");
  auto tlsSim = qortest::StartQuietSimulator(options);
  std::string tlsUrl = qortest::ServiceUrlOf(*tlsSim);
  tlsUrl.insert(4, "s");
  qor::TlsSettings tls;
  tls.caFile = certs.File("ca.pem");
  const auto proxy = NewStoreSrvProxy(tlsUrl);
  proxy->Exchange().SetTls(tls);
  const std::string answer = proxy->CallLocal(
      *qor::FindStoreSrvOperation("Login"),
      qor::ToWide(core::ComposeArgument(g_templates, "Login", {{"username", "demo"}, {"password", "demo"}})));
  const auto from = answer.find("<token>") + 7;
  const std::string token = answer.substr(from, answer.find("</token>") - from);
  std::string action;
  WriteWrkScript(g_dir / "tls.lua", RequestBody(token, action), action);
  double plain = 0, overTls = 0, wrkTls = 0;
  std::uint64_t handshakes = 0;
  const auto load = [&](const std::string& url, std::vector<std::string> extra) {
    std::vector<std::string> args{"--url", url, "--load", "--users", "16", "--duration", std::to_string(kSeconds) + "s",
                                  "--report-json", (g_dir / "r.json").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back((g_dir / "load.qor").string());
    const auto run = qortest::RunProgram(QOR_RUN_PROGRAM, args);
    if (run.exitStatus != 0) state.SkipWithError(("qor-run failed: " + run.err).c_str());
    const std::string json = ReadFile(g_dir / "r.json");
    return JsonNumber(json.substr(json.find("\"function\": \"GetTimeoutValue\"")), "rate");
  };
  for (auto _ : state) {
    plain = load(g_url, {});
    const std::uint64_t before = tlsSim->TlsHandshakes();
    overTls = load(tlsUrl, {"--cacert", certs.File("ca.pem")});
    handshakes = tlsSim->TlsHandshakes() - before;
    const auto wrk = qortest::RunProgram("/usr/bin/wrk", {"-t", "2", "-c", "16", "-d", std::to_string(kSeconds) + "s",
                                                          "-s", (g_dir / "tls.lua").string(), tlsUrl});
    std::smatch m;
    if (std::regex_search(wrk.out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) wrkTls = std::stod(m[1]);
    if (wrk.out.find("Non-2xx") != std::string::npos) state.SkipWithError("wrk got errors");
  }
  state.counters["plain_rps"] = plain;
  state.counters["tls_rps"] = overTls;
  state.counters["wrk_tls_rps"] = wrkTls;
  state.counters["tls_vs_plain"] = plain > 0 ? overTls / plain : 0;
  state.counters["tls_vs_wrk"] = wrkTls > 0 ? overTls / wrkTls : 0;
  state.counters["tls_handshakes"] = static_cast<double>(handshakes);
}
BENCHMARK(BM_TlsVersusPlain)->Unit(benchmark::kSecond)->Iterations(1);

void BM_ThousandUsers(benchmark::State& state) {
  Setup();
  long peakKb = 0;
  double rate = 0;
  for (auto _ : state) {
    const auto run = qortest::RunProgram(
        QOR_RUN_PROGRAM, {"--url", g_url, "--load", "--users", "1000", "--ramp", "2s", "--duration",
                          std::to_string(kSeconds) + "s", "--report-json", (g_dir / "r.json").string(),
                          (g_dir / "load.qor").string()});
    if (run.exitStatus != 0) state.SkipWithError(("qor-run failed: " + run.out + run.err).c_str());
    peakKb = run.peakKb;
    const std::string json = ReadFile(g_dir / "r.json");
    rate = JsonNumber(json.substr(json.find("\"total\": ")), "rate");
  }
  state.counters["peak_mb"] = static_cast<double>(peakKb) / 1024;
  state.counters["rps"] = rate;
}
BENCHMARK(BM_ThousandUsers)->Unit(benchmark::kSecond)->Iterations(1);

void BM_HistogramP99(benchmark::State& state) {
  Setup();
  const runner::ScenarioFile file = runner::ParseScenarioFile((g_dir / "load.qor").string(), kScenario, g_templates);
  runner::RunOptions run;
  run.url = g_url;
  run.templates = g_templates;
  double errorPct = 0, histogramMs = 0, exactMs = 0;
  for (auto _ : state) {
    std::vector<double> samples;
    runner::LoadOptions load;
    load.users = 16;
    load.duration = std::chrono::seconds(3);
    load.sample = [&](const runner::LoadSample& s) { samples.push_back(s.elapsedMs); };
    const runner::LoadSummary summary = runner::RunLoad(file.scenarios[0], run, load);
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(samples.size())));
    exactMs = samples.empty() ? 0 : samples[rank - 1];
    histogramMs = static_cast<double>(summary.total.latency.Percentile(0.99)) / 1000.0;
    errorPct = exactMs > 0 ? 100.0 * std::abs(histogramMs - exactMs) / exactMs : 0;
    state.counters["samples"] = static_cast<double>(samples.size());
  }
  state.counters["p99_histogram_ms"] = histogramMs;
  state.counters["p99_samples_ms"] = exactMs;
  state.counters["p99_error_pct"] = errorPct;
}
BENCHMARK(BM_HistogramP99)->Unit(benchmark::kSecond)->Iterations(1);

// One run of a peer: the calls answered without failure, the failures and
// the processor seconds it took.
struct PeerRun {
  double requests = 0, failures = 0, cpu = 0;
};

void BM_VersusLocust(benchmark::State& state) {
  Setup();
  const std::string token = LoginToken();
  std::string action;
  const std::string body = RequestBody(token, action);
  {
    std::ofstream py(g_dir / "locust_same_call.py");
    py << "from locust import task\nfrom locust.contrib.fasthttp import FastHttpUser\n\nBODY = '''" << body
       << "'''\n\n\nclass Same(FastHttpUser):\n    @task\n    def call(self):\n"
       << "        self.client.post('" << fs::path(g_url.substr(g_url.find('/', 8))).string()
       << "', data=BODY, headers={'Content-Type': 'text/xml', 'SOAPAction': '\"" << action
       << "\"'}, name='GetTimeoutValue')\n";
  }
  int port = 5600 + static_cast<int>(::getpid() % 300);
  // Ours: a master that only deals out users, and one worker with one
  // transfer loop, as Locust's one process: a core each.
  const auto ours = [&](int seconds) {
    ++port;
    qortest::ProcessOutcome master;
    std::thread tm([&] {
      master = qortest::RunProgram(
          "/usr/bin/locust", {"-f", (g_dir / "locust_master.py").string(), "--master", "--headless",
                              "--expect-workers", "1", "-u", "16", "-r", "16", "-t", std::to_string(seconds) + "s",
                              "--csv", (g_dir / "ours").string(), "--master-bind-host", "127.0.0.1",
                              "--master-bind-port", std::to_string(port), "--only-summary"});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    PeerRun run;
    const auto worker = Timed(QOR_RUN_PROGRAM, {"--url", g_url, "--worker", "127.0.0.1:" + std::to_string(port),
                                                "--duration", "60s", "--threads", "1", (g_dir / "load.qor").string()},
                              run.cpu);
    tm.join();
    // "N requests, F failures"
    std::smatch m;
    if (std::regex_search(worker.out, m, std::regex("([0-9]+) requests, ([0-9]+) failures"))) {
      run.failures = std::stod(m[2]);
      run.requests = std::stod(m[1]) - run.failures;
    }
    return run;
  };
  // Theirs: Locust alone, one process.
  const auto theirs = [&](int seconds) {
    PeerRun run;
    Timed("/usr/bin/locust",
          {"-f", (g_dir / "locust_same_call.py").string(), "--headless", "-u", "16", "-r", "16", "-t",
           std::to_string(seconds) + "s", "--host", g_url.substr(0, g_url.find('/', 8)), "--csv",
           (g_dir / "theirs").string(), "--only-summary"},
          run.cpu);
    std::istringstream csv(ReadFile(g_dir / "theirs_stats.csv"));
    std::string line;
    // ,Aggregated,<request count>,<failure count>,...
    while (std::getline(csv, line))
      if (line.starts_with(",Aggregated,")) {
        std::istringstream fields(line.substr(12));
        char comma = 0;
        fields >> run.requests >> comma >> run.failures;
        run.requests -= run.failures;
      }
    return run;
  };
  // The reference: wrk on one thread, the same call, as long.
  WriteWrkScript(g_dir / "same_call.lua", body, action);
  const auto wrk = [&](int seconds) {
    PeerRun run;
    const auto outcome = Timed("/usr/bin/wrk",
                               {"-t", "1", "-c", "16", "-d", std::to_string(seconds) + "s", "-s",
                                (g_dir / "same_call.lua").string(), g_url},
                               run.cpu);
    std::smatch m;
    if (std::regex_search(outcome.out, m, std::regex("([0-9]+) requests in"))) run.requests = std::stod(m[1]);
    if (outcome.out.find("Non-2xx") != std::string::npos || outcome.out.find("Socket errors") != std::string::npos)
      run.failures = 1;
    return run;
  };
  // Whole runs count each program's start and ramp, which weigh more for
  // Locust's Python; the difference of a short and a long run is the steady
  // state alone. Both peers share a machine whose speed wanders from run to
  // run, so they take turns for three rounds and each figure is the median.
  constexpr int kShort = 2, kLong = 8, kRounds = 3;
  const auto perCpu = [](const PeerRun& r) { return r.cpu > 0 ? r.requests / r.cpu : 0; };
  const auto steady = [](const PeerRun& shortRun, const PeerRun& longRun) {
    const double cpu = longRun.cpu - shortRun.cpu;
    return cpu > 0 ? (longRun.requests - shortRun.requests) / cpu : 0;
  };
  std::map<std::string, std::vector<double>> figures;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const PeerRun oursShort = ours(kShort), theirsShort = theirs(kShort);
      const PeerRun oursLong = ours(kLong), theirsLong = theirs(kLong);
      const PeerRun wrkLong = wrk(kLong);
      for (const PeerRun* run : {&oursShort, &theirsShort, &oursLong, &theirsLong, &wrkLong})
        if (run->failures > 0 || run->requests <= 0) {
          state.SkipWithError("a peer's calls failed; the runs do not compare the same work");
          return;
        }
      const double oursSteady = steady(oursShort, oursLong), theirsSteady = steady(theirsShort, theirsLong);
      figures["worker_rps"].push_back(oursLong.requests / kLong);
      figures["locust_rps"].push_back(theirsLong.requests / kLong);
      figures["worker_per_cpu_s"].push_back(perCpu(oursLong));
      figures["locust_per_cpu_s"].push_back(perCpu(theirsLong));
      figures["per_core_vs_locust"].push_back(perCpu(theirsLong) > 0 ? perCpu(oursLong) / perCpu(theirsLong) : 0);
      figures["worker_steady_per_cpu_s"].push_back(oursSteady);
      figures["locust_steady_per_cpu_s"].push_back(theirsSteady);
      figures["steady_per_core_vs_locust"].push_back(theirsSteady > 0 ? oursSteady / theirsSteady : 0);
      figures["wrk_per_cpu_s"].push_back(perCpu(wrkLong));
      figures["wrk_per_core_vs_locust"].push_back(perCpu(theirsLong) > 0 ? perCpu(wrkLong) / perCpu(theirsLong) : 0);
    }
  }
  for (auto& [name, values] : figures) {
    std::sort(values.begin(), values.end());
    state.counters[name] = values[values.size() / 2];
  }
  // The spread of the ratios, lowest and highest round.
  for (const char* name : {"per_core_vs_locust", "steady_per_core_vs_locust"}) {
    state.counters[std::string(name) + "_min"] = figures[name].front();
    state.counters[std::string(name) + "_max"] = figures[name].back();
  }
}
BENCHMARK(BM_VersusLocust)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
