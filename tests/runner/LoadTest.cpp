// Load tests: the histogram against sorted lists, and qor-run --load, the
// real program, against the simulator.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/load/LatencyHistogram.h"
#include "tests/runner/QorRunFixture.h"
#include "tests/support/SoapText.h"
#include "tests/support/TestServer.h"

namespace {

using qortest::qorrun::kPassword;
using qortest::qorrun::kPasswordEscaped;
using qortest::qorrun::Occurrences;
using qortest::qorrun::QorRunTest;
using qortest::qorrun::ReadFile;

// A distribution of latencies in microseconds, drawn with a fixed seed.
struct Distribution {
  const char* name;
  std::vector<std::uint64_t> (*draw)(std::mt19937_64&);
};

std::vector<std::uint64_t> Uniform(std::mt19937_64& g) {
  std::uniform_int_distribution<std::uint64_t> d(1, 2'000'000);
  std::vector<std::uint64_t> v(100000);
  for (auto& x : v) x = d(g);
  return v;
}
std::vector<std::uint64_t> Exponential(std::mt19937_64& g) {
  std::exponential_distribution<double> d(1.0 / 5000);
  std::vector<std::uint64_t> v(100000);
  for (auto& x : v) x = static_cast<std::uint64_t>(d(g));
  return v;
}
std::vector<std::uint64_t> Bimodal(std::mt19937_64& g) {
  std::normal_distribution<double> fast(300, 20), slow(900000, 50000);
  std::bernoulli_distribution which(0.97);
  std::vector<std::uint64_t> v(100000);
  for (auto& x : v) x = static_cast<std::uint64_t>(std::max(1.0, which(g) ? fast(g) : slow(g)));
  return v;
}
std::vector<std::uint64_t> HeavyTail(std::mt19937_64& g) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::uint64_t> v(100000);
  for (auto& x : v) x = static_cast<std::uint64_t>(100.0 / std::pow(1 - u(g), 1 / 1.2));  // Pareto
  return v;
}
std::vector<std::uint64_t> Small(std::mt19937_64& g) {
  std::uniform_int_distribution<std::uint64_t> d(0, 300);
  std::vector<std::uint64_t> v(5000);
  for (auto& x : v) x = d(g);
  return v;
}
std::vector<std::uint64_t> Constant(std::mt19937_64&) { return std::vector<std::uint64_t>(1000, 777777); }
std::vector<std::uint64_t> One(std::mt19937_64&) { return {123456789}; }
std::vector<std::uint64_t> Huge(std::mt19937_64& g) {
  std::uniform_int_distribution<std::uint64_t> d(1, UINT64_MAX / 2);
  std::vector<std::uint64_t> v(1000);
  for (auto& x : v) x = d(g);
  return v;
}

class HistogramTest : public testing::TestWithParam<Distribution> {};

// Every percentile within 1 % of the nearest-rank one of the sorted list;
// least, greatest and count exact; two halves merged give the whole.
TEST_P(HistogramTest, PercentilesWithinOnePercent) {
  std::mt19937_64 g(7);
  std::vector<std::uint64_t> values = GetParam().draw(g);
  runner::LatencyHistogram whole, first, second;
  for (std::size_t i = 0; i < values.size(); ++i) {
    whole.Record(values[i]);
    (i % 2 ? first : second).Record(values[i]);
  }
  first.Merge(second);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(whole.Count(), values.size());
  EXPECT_EQ(whole.Min(), values.front());
  EXPECT_EQ(whole.Max(), values.back());
  for (double q : {0.01, 0.5, 0.9, 0.95, 0.99, 0.999}) {
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    const double exact = static_cast<double>(values[std::max<std::size_t>(rank, 1) - 1]);
    const double got = static_cast<double>(whole.Percentile(q));
    // Beyond about 25 days the top bucket takes all: only the order holds.
    if (exact < 2e12) {
      EXPECT_LE(std::abs(got - exact), 0.01 * exact) << "q=" << q << " exact=" << exact;
    }
    EXPECT_EQ(first.Percentile(q), whole.Percentile(q)) << "q=" << q;
  }
}

INSTANTIATE_TEST_SUITE_P(Distributions, HistogramTest,
                         testing::Values(Distribution{"Uniform", Uniform}, Distribution{"Exponential", Exponential},
                                         Distribution{"Bimodal", Bimodal}, Distribution{"HeavyTail", HeavyTail},
                                         Distribution{"Small", Small}, Distribution{"Constant", Constant},
                                         Distribution{"One", One}, Distribution{"Huge", Huge}),
                         [](const testing::TestParamInfo<Distribution>& info) { return std::string(info.param.name); });

TEST(HistogramTest, EmptySaysZero) {
  runner::LatencyHistogram h;
  EXPECT_EQ(h.Count(), 0u);
  EXPECT_EQ(h.Percentile(0.99), 0u);
  EXPECT_EQ(h.Min(), 0u);
}

const char* kLoop =
    "call GetTimeoutValue\n  expect code = 0\n"
    "call FindPatient patientid=P0000001\n  expect count //patient = 1\n"
    "call Logout\n  expect code = 0\n";

// Thresholds: each is a testcase of the JUnit report; a breach exits 5.
struct ThresholdRow {
  const char* name;
  const char* thresholds;
  int exitStatus;
  int failures;
};

class LoadThresholdTest : public QorRunTest, public testing::WithParamInterface<ThresholdRow> {};

TEST_P(LoadThresholdTest, HeldOrBreached) {
  const ThresholdRow& row = GetParam();
  const std::string file = Scenario("load.qor", std::string(kLoop) + row.thresholds);
  const std::string junit = (dir_ / "j.xml").string();
  const auto outcome =
      Run({"--load", "--users", "3", "--duration", "1s", "--report-junit", junit, file});
  EXPECT_EQ(outcome.exitStatus, row.exitStatus) << outcome.out << outcome.err;
  const std::string report = ReadFile(junit);
  // The run's own testcase, then one per threshold.
  EXPECT_EQ(Occurrences(report, "<testcase "), 1 + Occurrences(row.thresholds, "threshold ")) << report;
  EXPECT_EQ(Occurrences(report, "name=\"load run\""), 1u) << report;
  EXPECT_EQ(Occurrences(report, "<failure "), static_cast<std::size_t>(row.failures)) << report;
  EXPECT_NE(outcome.out.find("GetTimeoutValue (line 4)"), std::string::npos) << outcome.out;
  // Only what Jenkins' schema allows; the testcases' times add up to the
  // suite's, the run's time counted once.
  EXPECT_EQ(report.find(" file="), std::string::npos) << report;
  EXPECT_EQ(report.find(" line="), std::string::npos) << report;
  const auto valid = qortest::RunProgram("/usr/bin/xmllint", {"--noout", "--schema", QOR_JUNIT_SCHEMA, junit});
  EXPECT_EQ(valid.exitStatus, 0) << valid.err << report;
  const auto times = [&](const std::string& element) {
    std::vector<double> found;
    for (auto at = report.find("<" + element + " "); at != std::string::npos; at = report.find("<" + element + " ", at + 1)) {
      const auto t = report.find(" time=\"", at);
      found.push_back(std::stod(report.substr(t + 7)));
    }
    return found;
  };
  const std::vector<double> suite = times("testsuite"), cases = times("testcase");
  ASSERT_EQ(suite.size(), 1u);
  double sum = 0;
  for (double t : cases) sum += t;
  EXPECT_NEAR(sum, suite[0], 0.0015 * static_cast<double>(cases.size())) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, LoadThresholdTest,
    testing::Values(
        ThresholdRow{"AllHeld", "threshold p95 GetTimeoutValue < 5s\nthreshold errors < 1%\nthreshold rate > 1/s\n", 0, 0},
        ThresholdRow{"LatencyBreached", "threshold max < 0.001ms\nthreshold p50 FindPatient < 10s\n", 5, 1},
        ThresholdRow{"RateBreached", "threshold rate FindPatient > 1000000/s\n", 5, 1},
        ThresholdRow{"ErrorsHeldAtZero", "threshold errors GetTimeoutValue < 0.001%\n", 0, 0},
        ThresholdRow{"NoThresholds", "", 0, 0}),
    [](const testing::TestParamInfo<ThresholdRow>& info) { return std::string(info.param.name); });

// A failed expectation is an error of its kind, and breaches an errors
// threshold.
TEST_F(QorRunTest, FailedExpectsAreCountedAsErrors) {
  const std::string file =
      Scenario("load.qor", "call FindPatient patientid=P0000001\n  expect count //patient = 2\nthreshold errors < 1%\n");
  const std::string json = (dir_ / "r.json").string(), junit = (dir_ / "j.xml").string();
  const std::string html = (dir_ / "r.html").string();
  const auto outcome = Run({"--load", "--users", "2", "--duration", "0.5s", "--report-json", json, "--report-junit",
                            junit, "--report-html", html, file});
  EXPECT_EQ(outcome.exitStatus, 5) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("errors: expect "), std::string::npos) << outcome.out;
  EXPECT_NE(ReadFile(json).find("\"expect\": "), std::string::npos);
  EXPECT_NE(ReadFile(json).find("\"firstErrors\": {\"expect\": \"FindPatient: "), std::string::npos) << ReadFile(json);
  // The run's own testcase fails on its errors, beside the breached threshold.
  const std::string xml = ReadFile(junit);
  EXPECT_EQ(Occurrences(xml, "<failure "), 2u) << xml;
  EXPECT_NE(xml.find("type=\"load\""), std::string::npos) << xml;
  // The page names each kind with its first message, draws errors in red
  // (and nothing else), and no partial second.
  const std::string page = ReadFile(html);
  EXPECT_NE(page.find("<tr><td>expect</td><td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td class=\"message\">FindPatient: "), std::string::npos) << page;
  EXPECT_EQ(Occurrences(page, "stroke=\"#d62728\""), 1u) << page;
  EXPECT_NE(page.find("Plots show the 0 whole seconds"), std::string::npos) << page;
}

// Every call a row of JMeter's CSV, its standard columns in its order; the
// HTML page with its plots; no secret in the samples, the reports or the
// output.
TEST_F(QorRunTest, SamplesInJMeterFormat) {
  const std::string file = Scenario("load.qor", kLoop);
  const std::string samples = (dir_ / "s.csv").string(), json = (dir_ / "r.json").string();
  const std::string html = (dir_ / "r.html").string();
  const auto outcome = Run({"--load", "--users", "2", "--duration", "1.5s", "--samples", samples, "--report-json",
                            json, "--report-html", html, file});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  // The page draws its plots itself: three charts, nothing fetched.
  const std::string page = ReadFile(html);
  EXPECT_EQ(Occurrences(page, "<svg "), 3u);
  EXPECT_EQ(Occurrences(page, "<polyline "), 5u);
  EXPECT_EQ(page.find(" src="), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_NE(page.find("GetTimeoutValue (line 4)"), std::string::npos);
  std::istringstream csv(ReadFile(samples));
  std::string line;
  std::getline(csv, line);
  EXPECT_EQ(line,
            "timeStamp,elapsed,label,responseCode,responseMessage,threadName,dataType,success,failureMessage,bytes,"
            "sentBytes,grpThreads,allThreads,URL,Latency,IdleTime,Connect");
  std::size_t rows = 0, logins = 0;
  while (std::getline(csv, line)) {
    ++rows;
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 16) << line;
    EXPECT_NE(line.find(",200,OK,"), std::string::npos) << line;
    logins += line.find(",Login,") != std::string::npos;
  }
  EXPECT_EQ(logins, 2u);
  const std::string report = ReadFile(json);
  EXPECT_NE(report.find("\"requests\": " + std::to_string(rows) + ","), std::string::npos) << rows << "\n" << report;
  for (const std::string& text : {ReadFile(samples), report, page, outcome.out, outcome.err}) {
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find(kPasswordEscaped), std::string::npos);
  }
}

// The open model starts iterations on the clock: with every user waiting on
// a slow reply, a due iteration is dropped, never started late.
TEST_F(QorRunTest, OpenModelDropsWhatCannotStartInTime) {
  storesim::FaultDrills drills;
  drills.delayMin = drills.delayMax = std::chrono::milliseconds(300);
  Start(drills);
  const std::string file = Scenario("load.qor", "call GetTimeoutValue\n  expect code = 0\n");
  const std::string json = (dir_ / "r.json").string();
  const auto outcome =
      Run({"--load", "--rate", "40/s", "--users", "2", "--duration", "1s", "--report-json", json, file});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  const std::string report = ReadFile(json);
  const auto at = report.find("\"dropped\": ");
  ASSERT_NE(at, std::string::npos);
  const long dropped = std::stol(report.substr(at + 11));
  // 40 due in the second, two users each free every 300 ms: at most about 8 start.
  EXPECT_GE(dropped, 25) << report;
  EXPECT_NE(outcome.out.find("dropped: "), std::string::npos);
  // Those that start, start on their time: the lag of a start is the loop's
  // own, never a wait for a slow reply (that would be 300 ms).
  EXPECT_NE(outcome.out.find("schedule lag: p50 "), std::string::npos) << outcome.out;
  const auto lag = report.find("\"scheduleLagMs\": {\"count\": ");
  ASSERT_NE(lag, std::string::npos) << report;
  EXPECT_GE(std::stol(report.substr(lag + 27)), 2) << report;
  const auto max = report.find("\"max\": ", lag);
  ASSERT_NE(max, std::string::npos);
  EXPECT_LT(std::stod(report.substr(max + 7)), 300.0) << report;
}

const std::string kTotal = "\"total\": {\"function\": \"total\"";

// A figure of the JSON report's total ("requests", "fault" ...); -1 when missing.
long TotalFigure(const std::string& report, const std::string& key) {
  const auto total = report.find(kTotal);
  const auto at = total == std::string::npos ? total : report.find("\"" + key + "\": ", total);
  return at == std::string::npos ? -1L : std::stol(report.substr(at + key.size() + 4));
}

// Calls that hang, drop or fail: each is counted once under its kind, the
// connections they leave are replaced, and the run still ends by itself.
TEST_F(QorRunTest, EveryFailingCallIsCountedUnderItsKind) {
  storesim::FaultDrills drills;
  drills.hangRate = 0.15;
  drills.dropRate = 0.15;
  drills.faultRate = 0.15;
  drills.seed = 7;
  Start(drills);
  const std::string file =
      Scenario("load.qor",
               "call Login username=demo password=$env{QOR_PASSWORD}\n  timeout whole=0.3s\n  expect code = 0\n"
               "  capture secret token = //token\ncall GetTimeoutValue\n  timeout whole=0.3s\n  expect code = 0\n",
               false);
  const std::string json = (dir_ / "r.json").string();
  const auto outcome = Run({"--load", "--users", "6", "--threads", "2", "--duration", "2s", "--report-json", json,
                            file});
  // Failed calls alone, with no threshold, do not fail a load run.
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  const std::string report = ReadFile(json);
  ASSERT_NE(report.find(kTotal), std::string::npos) << report;
  const auto number = [&](const std::string& key) { return TotalFigure(report, key); };
  const long requests = number("requests");
  const long errors = number("errors\": {\"total");
  EXPECT_GT(number("transport"), 0) << report;
  EXPECT_GT(number("time-out"), 0) << report;
  EXPECT_GT(number("fault"), 0) << report;
  EXPECT_EQ(number("expect"), 0) << report;
  // Some calls went through among the failures.
  EXPECT_GT(requests, errors + 10) << report;
  EXPECT_EQ(errors, number("transport") + number("time-out") + number("fault")) << report;
}

// A GetTimeoutValue reply whose answer has the result code `code`.
std::string TimeoutAnswer(const std::string& code) {
  return qortest::SoapEnvelope(
      "<soap:Body><GetTimeoutValueResponse xmlns=\"urn:svc\"><GetTimeoutValueResult>&lt;r&gt;&lt;code&gt;" + code +
      "&lt;/code&gt;&lt;/r&gt;</GetTimeoutValueResult></GetTimeoutValueResponse></soap:Body>");
}

// Replies that come again need not be read again, but each is judged by its
// own bytes and status: in turn a pass, a failed expect of the same length,
// a fault, and the passing bytes under HTTP 500.
TEST_F(QorRunTest, EachReplyIsJudgedByItsOwnBytes) {
  const std::string pass = TimeoutAnswer("0"), fail = TimeoutAnswer("5");
  const std::string fault =
      qortest::SoapEnvelope("<soap:Body><soap:Fault><faultstring>Bad</faultstring></soap:Fault></soap:Body>");
  qortest::TestServer server;
  std::atomic<int> served{0};
  server.SetHandler([&](const qortest::Request&) -> qortest::Response {
    switch (served++ % 4) {
      case 0: return {200, {}, pass};
      case 1: return {200, {}, fail};
      case 2: return {500, {}, fault};
      default: return {500, {}, pass};
    }
  });
  url_ = server.Url("/svc");
  const std::string file = Scenario("load.qor", "call GetTimeoutValue\n  expect code = 0\n", false);
  const std::string json = (dir_ / "r.json").string();
  const auto outcome = Run({"--load", "--users", "1", "--duration", "1min", "--max-requests", "40",
                            "--report-json", json, file});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  const std::string report = ReadFile(json);
  EXPECT_EQ(TotalFigure(report, "requests"), 40) << report;
  EXPECT_EQ(TotalFigure(report, "expect"), 10) << report;
  EXPECT_EQ(TotalFigure(report, "fault"), 20) << report;
  EXPECT_EQ(TotalFigure(report, "errors\": {\"total"), 30) << report;
  EXPECT_EQ(served.load(), 40);
}

// The requests of the step at `line` of `file` in the JSON report; -1 when missing.
long StepRequests(const std::string& report, const std::string& file, int line) {
  const std::string key = "\"at\": \"" + file + ":" + std::to_string(line) + ":1\", \"requests\": ";
  const auto at = report.find(key);
  return at == std::string::npos ? -1L : std::stol(report.substr(at + key.size()));
}

// --max-requests N: at most N calls of the logins and loops start in the
// whole run, across users and threads; every user that made a call then
// makes its closing calls (the Logouts and `always` calls at the end) once.
struct CapRow {
  const char* name;
  std::string body;
  int users, threads, cap;
  std::vector<int> bodyLines, closingLines;
};

class LoadCapTest : public QorRunTest, public testing::WithParamInterface<CapRow> {};

TEST_P(LoadCapTest, AtMostNCallsThenEachUserClosesOnce) {
  const CapRow& row = GetParam();
  const std::string file = Scenario("load.qor", row.body);
  const std::string json = (dir_ / "r.json").string();
  const auto outcome = Run({"--load", "--users", std::to_string(row.users), "--threads", std::to_string(row.threads),
                            "--duration", "10min", "--max-requests", std::to_string(row.cap), "--report-json", json,
                            file});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  const std::string report = ReadFile(json);
  long body = 0;
  for (int line : row.bodyLines) body += std::max(0L, StepRequests(report, file, line));
  EXPECT_EQ(body, row.cap) << report;
  const long logins = StepRequests(report, file, 1);
  EXPECT_GE(logins, 1) << report;
  EXPECT_LE(logins, row.users) << report;
  EXPECT_NE(report.find("\"usersStarted\": " + std::to_string(logins) + ","), std::string::npos) << report;
  for (int line : row.closingLines) EXPECT_EQ(StepRequests(report, file, line), logins) << "line " << line << "\n" << report;
  EXPECT_EQ(TotalFigure(report, "requests"), row.cap + logins * static_cast<long>(row.closingLines.size())) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Caps, LoadCapTest,
    testing::Values(CapRow{"ClosingLogout", kLoop, 4, 2, 40, {1, 4, 6}, {8}},
                    CapRow{"AlwaysCallsCloseToo", std::string(kLoop) + "call GetTimeoutValue always\n  expect code = 0\n",
                           4, 2, 40, {1, 4, 6}, {8, 10}},
                    CapRow{"MoreUsersThanTheCap", kLoop, 20, 4, 10, {1, 4, 6}, {8}}),
    [](const testing::TestParamInfo<CapRow>& info) { return std::string(info.param.name); });

// A call still in flight when the run ends gets the grace, then is cut: an
// error of its own kind in the table, the thresholds, the JUnit and the
// JSON, and the run says its users were stuck.
TEST_F(QorRunTest, CallsCutAtTheEndAreErrors) {
  storesim::FaultDrills drills;
  drills.hangRate = 1;
  Start(drills);
  const std::string file =
      Scenario("load.qor", "call GetTimeoutValue\n  expect code = 0\nthreshold errors < 1%\n", false);
  const std::string json = (dir_ / "r.json").string(), junit = (dir_ / "j.xml").string();
  const auto outcome =
      Run({"--load", "--users", "3", "--duration", "0.3s", "--report-json", json, "--report-junit", junit, file});
  EXPECT_EQ(outcome.exitStatus, 5) << outcome.out << outcome.err;
  const std::string report = ReadFile(json);
  EXPECT_EQ(TotalFigure(report, "requests"), 3) << report;
  EXPECT_EQ(TotalFigure(report, "answered"), 0) << report;
  EXPECT_EQ(TotalFigure(report, "cut"), 3) << report;
  EXPECT_NE(report.find("\"stuckCalls\": 3,"), std::string::npos) << report;
  EXPECT_NE(outcome.out.find("errors: cut 3"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("stuck: 3 calls still in flight at the end"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("BREACHED threshold errors < 1%: 100.00 %"), std::string::npos) << outcome.out;
  const std::string xml = ReadFile(junit);
  EXPECT_NE(xml.find("<failure message=\"3 calls were cut at the end; 3 of 3 calls failed (cut 3)\" type=\"load\">"),
            std::string::npos)
      << xml;
}

// A dead service is not fast: refused calls count in no rate and no
// latency, and a user whose call got no answer waits before its next round
// instead of calling as fast as the loop can fail.
TEST_F(QorRunTest, RefusedCallsAreNeitherRateNorLatency) {
  const std::string file = Scenario(
      "load.qor", "call GetTimeoutValue\n  expect code = 0\nthreshold rate > 1/s\nthreshold p95 < 1000ms\n", false);
  sim_.reset();
  const std::string json = (dir_ / "r.json").string();
  const auto outcome = Run({"--load", "--users", "2", "--duration", "1.5s", "--report-json", json, file});
  EXPECT_EQ(outcome.exitStatus, 5) << outcome.out << outcome.err;
  const std::string report = ReadFile(json);
  // Each user: a call, a second's pause, another call, the end.
  EXPECT_GE(TotalFigure(report, "requests"), 2) << report;
  EXPECT_LE(TotalFigure(report, "requests"), 6) << report;
  EXPECT_EQ(TotalFigure(report, "answered"), 0) << report;
  EXPECT_EQ(TotalFigure(report, "transport"), TotalFigure(report, "requests")) << report;
  EXPECT_NE(outcome.out.find("BREACHED threshold rate > 1/s: 0.0/s"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("BREACHED threshold p95 < 1000ms: no answered call"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("no call got through"), std::string::npos) << outcome.out;
  EXPECT_NE(report.find("\"firstErrors\": {\"transport\": \"GetTimeoutValue: "), std::string::npos) << report;
}

// The open model's users, unless given: one per iteration a second, as
// many as the rate asks (the --yes rules apply to the rate).
TEST_F(QorRunTest, OpenModelUsersFollowTheRate) {
  const std::string file = Scenario("load.qor", "call GetTimeoutValue\n  expect code = 0\n");
  const std::string json = (dir_ / "r.json").string();
  const auto outcome = Run({"--load", "--rate", "1200/s", "--duration", "0.2s", "--report-json", json, file});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  EXPECT_NE(ReadFile(json).find("\"users\": 1200,"), std::string::npos);
}

// A run past the descriptor limit is refused with the limit named before
// any call, unless the soft limit can be raised to fit.
TEST_F(QorRunTest, DescriptorLimitIsCheckedBeforeTheRun) {
  const std::string file = Scenario("load.qor", "call GetTimeoutValue\n  expect code = 0\n");
  struct Case {
    const char* limit;
    int exitStatus;
    const char* says;
  };
  for (const Case& c : {Case{"-n 200", 3, "300 users need about 380 open files, but this process may open only 200 "
                                            "(ulimit -n; the hard limit is 200)"},
                        Case{"-Sn 200", 0, "300 users"}}) {
    const auto outcome = qortest::RunProgram(
        "/bin/sh", {"-c", std::string("ulimit ") + c.limit + " && exec \"$0\" \"$@\"", QOR_RUN_PROGRAM, "--url", url_,
                    "--load", "--users", "300", "--duration", "0.3s", "--max-requests", "300", file});
    EXPECT_EQ(outcome.exitStatus, c.exitStatus) << c.limit << "\n" << outcome.out << outcome.err;
    EXPECT_NE((outcome.out + outcome.err).find(c.says), std::string::npos) << outcome.out << outcome.err;
    if (c.exitStatus == 0) {
      EXPECT_EQ(outcome.out.find("errors:"), std::string::npos) << outcome.out;
    }
  }
}

// A service that is not there: every call a transport error, exit 3.
TEST_F(QorRunTest, NoServiceIsARuntimeError) {
  const std::string file = Scenario("load.qor", kLoop);
  sim_.reset();
  const auto outcome = Run({"--load", "--users", "2", "--duration", "0.3s", file});
  EXPECT_EQ(outcome.exitStatus, 3) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("errors: transport "), std::string::npos) << outcome.out;
}

// The simulator out of descriptors refuses what it cannot take and goes on
// serving once the load is gone (the sanitized build checks it too).
TEST_F(QorRunTest, ASimulatorOutOfDescriptorsGoesOn) {
  // Calls the simulator cannot take time out rather than wait for the grace.
  const std::string file = Scenario(
      "load.qor",
      "call Login username=demo password=$env{QOR_PASSWORD}\n  timeout whole=1s\n  expect code = 0\n"
      "  capture secret token = //token\ncall GetTimeoutValue\n  timeout whole=1s\n  expect code = 0\n"
      "call Logout\n  timeout whole=1s\n",
      false);
  int port = 0;
  {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    port = ntohs(a.sin_port);
  }
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::atomic<pid_t> pid{0};
  qortest::ProcessOutcome sim;
  std::thread ts([&] {
    sim = qortest::RunProgram("/bin/sh",
                              {"-c", "ulimit -n 64 && exec \"$0\" \"$@\"", QOR_STORE_SIM_PROGRAM, "--listen", listen,
                               "--password", kPassword, "--quiet"},
                              [&](pid_t p) { pid = p; });
  });
  // Up once it takes a connection.
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(up);
  url_ = "http://" + listen + "/Storews/StoreSrv.asmx";
  const auto flood = Run({"--load", "--users", "200", "--duration", "1s", file});
  EXPECT_NE(flood.out.find("errors: "), std::string::npos) << flood.out << flood.err;
  // Once the flood is gone (its backlog drained, with no call's limit to
  // hurry it) the calls get through.
  const auto after = Run({"--load", "--users", "2", "--duration", "0.3s", Scenario("after.qor", kLoop)});
  EXPECT_EQ(after.exitStatus, 0) << after.out << after.err;
  EXPECT_EQ(after.out.find("errors: "), std::string::npos) << after.out;
  if (pid.load() > 0) ::kill(pid.load(), SIGTERM);
  ts.join();
  EXPECT_EQ(sim.err.find("runtime error"), std::string::npos) << sim.err;
  EXPECT_EQ(sim.exitStatus, 0) << sim.err;
}

// The proxy the environment names is taken as curl takes it, though the
// load loop reads it only once. Two proxies, A and B, answer every call
// themselves; which of them a run's calls reached tells what was read.
struct ProxyRow {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;  // "A" and "B" name the proxies
  bool toSimulator;  // the call goes to the simulator on loopback, which no_proxy lists
  bool reachesA, reachesB;
};

class LoadProxyTest : public QorRunTest, public testing::WithParamInterface<ProxyRow> {
 protected:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  void SetUp() override {
    QorRunTest::SetUp();
    for (const char* name : kNames)
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    for (const char* name : kNames) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    QorRunTest::TearDown();
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_P(LoadProxyTest, AsCurlReadsTheEnvironment) {
  const std::string answer = TimeoutAnswer("0");
  qortest::TestServer a, b;
  for (qortest::TestServer* proxy : {&a, &b})
    proxy->SetHandler([&](const qortest::Request&) { return qortest::Response{200, {}, answer}; });
  for (const auto& [name, value] : GetParam().env)
    ::setenv(name, std::string(value) == "A" ? a.Url("").c_str() : std::string(value) == "B" ? b.Url("").c_str() : value, 1);
  if (!GetParam().toSimulator) url_ = "http://service.test/Storews/StoreSrv.asmx";
  const std::string file =
      Scenario("load.qor", "call GetTimeoutValue\n  expect code = 0\n", GetParam().toSimulator);
  const auto outcome = Run({"--load", "--users", "1", "--duration", "0.2s", file});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  EXPECT_EQ(a.RequestCount() > 0, GetParam().reachesA);
  EXPECT_EQ(b.RequestCount() > 0, GetParam().reachesB);
  if (a.RequestCount() > 0) {
    EXPECT_EQ(a.LastRequest().Header("Host"), "service.test");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Environment, LoadProxyTest,
    testing::Values(ProxyRow{"HttpProxy", {{"http_proxy", "A"}}, false, true, false},
                    ProxyRow{"HttpProxyBeforeAllProxy", {{"http_proxy", "A"}, {"all_proxy", "B"}}, false, true, false},
                    ProxyRow{"AllProxyInCapitals", {{"ALL_PROXY", "B"}}, false, false, true},
                    ProxyRow{"EmptyIsNone", {{"http_proxy", ""}, {"all_proxy", "B"}}, false, false, true},
                    ProxyRow{"HttpProxyInCapitalsNotRead", {{"HTTP_PROXY", "A"}, {"all_proxy", "B"}}, false, false, true},
                    ProxyRow{"NoProxyList", {{"http_proxy", "A"}}, true, false, false}),
    [](const testing::TestParamInfo<ProxyRow>& info) { return std::string(info.param.name); });

// What a load run refuses before any call.
struct RefusalRow {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

class LoadRefusalTest : public QorRunTest, public testing::WithParamInterface<RefusalRow> {};

TEST_P(LoadRefusalTest, UsageError) {
  const std::string file = Scenario("load.qor", kLoop);
  std::vector<std::string> args = GetParam().args;
  args.push_back(file);
  const auto outcome = Run(args);
  EXPECT_EQ(outcome.exitStatus, 2) << outcome.out << outcome.err;
  EXPECT_NE(outcome.err.find(GetParam().message), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, LoadRefusalTest,
    testing::Values(
        RefusalRow{"TooManyUsers", {"--load", "--users", "1001", "--duration", "1s"}, "more than 1000 users needs --yes"},
        RefusalRow{"TooHighRate", {"--load", "--rate", "2001/s", "--duration", "1s"}, "a rate above 2000/s needs --yes"},
        RefusalRow{"UnschedulableRate", {"--load", "--rate", "1e10/s", "--duration", "1s", "--yes"},
                   "a rate above 1000000/s cannot be scheduled"},
        RefusalRow{"UnschedulableRateJustAbove", {"--load", "--rate", "1000001/s", "--duration", "1s", "--yes"},
                   "cannot be scheduled"},
        RefusalRow{"NoDuration", {"--load", "--users", "2"}, "a load test needs --duration"},
        RefusalRow{"NoUsersNorRate", {"--load", "--duration", "1s"}, "a load test needs --users N or --rate N/s"},
        RefusalRow{"BadRate", {"--load", "--rate", "fast", "--duration", "1s"}, "--rate needs a rate such as 200/s"},
        RefusalRow{"BadDuration", {"--load", "--users", "2", "--duration", "soon"}, "--duration needs a duration"},
        RefusalRow{"RampBeyondDuration", {"--load", "--users", "2", "--duration", "1s", "--ramp", "2s"},
                   "--ramp is longer than --duration"},
        RefusalRow{"LoadOptionsAlone", {"--users", "2"}, "belong to --load"}),
    [](const testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

}  // namespace
