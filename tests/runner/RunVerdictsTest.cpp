// qor-run's verdicts, secrets, environments, cancel and reports: the real
// program against the simulator.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <cstdio>
#include <string>
#include <vector>

#include "core/ConsoleLogic.h"
#include "history/HistoryStore.h"
#include "tests/support/ProcessRunner.h"
#include "tests/runner/QorRunFixture.h"
#include "runner/format/Scenario.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestServer.h"

namespace fs = std::filesystem;

namespace {

using qortest::qorrun::kPassword;
using qortest::qorrun::Occurrences;
using qortest::qorrun::QorRunTest;
using qortest::qorrun::ReadFile;
using qortest::qorrun::WriteFile;

// The longest run of lower-case hex digits: a session token is 64 of them.
std::size_t LongestHex(const std::string& text) {
  std::size_t run = 0, most = 0;
  for (char c : text) {
    run = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ? run + 1 : 0;
    most = std::max(most, run);
  }
  return most;
}

// --- Every failing expect of a step ------------------------------------------

TEST_F(QorRunTest, EveryFailingExpectOfAStepIsReportedInFileOrder) {
  const std::string file = Scenario("three.qor",
                                    "call FindPatient patientid=P0000001\n"
                                    "  expect count //patient = 2\n"
                                    "  expect //patientid = P0000009\n"
                                    "  expect exists //patient/nosuch\n"
                                    "call Logout always\n");
  const std::string junit = (dir_ / "j.xml").string(), json = (dir_ / "r.json").string(),
                    tap = (dir_ / "r.tap").string(), html = (dir_ / "r.html").string();
  const auto outcome = Run({"--events-fd", "1", "--report-junit", junit, "--report-json", json, "--report-tap", tap,
                            "--report-html", html, file});
  EXPECT_EQ(outcome.exitStatus, 4) << outcome.err;
  const std::vector<std::string> lines = {"three.qor:5:10: expect count //patient = 2", "actual: count 1",
                                          "three.qor:6:10: expect //patientid = P0000009", "actual: \"P0000001\"",
                                          "three.qor:7:10: expect exists //patient/nosuch", "actual: nothing found"};
  // The console output, in order.
  std::size_t at = 0;
  for (const std::string& line : lines) {
    at = outcome.err.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << outcome.err;
  }
  // The event, every report.
  EXPECT_EQ(Occurrences(outcome.out, "\"expectation\": \"expect "), 3u + 1u) << outcome.out;
  const std::string report = ReadFile(junit);
  EXPECT_NE(report.find("message=\"expect count //patient = 2: count 1; expect //patientid = P0000009: "
                        "&quot;P0000001&quot;; expect exists //patient/nosuch: nothing found\""),
            std::string::npos)
      << report;
  for (const std::string& line : lines) EXPECT_NE(report.find(line), std::string::npos) << line << report;
  const std::string figures = ReadFile(json);
  EXPECT_EQ(Occurrences(figures, "{\"at\": "), 3u) << figures;
  EXPECT_EQ(Occurrences(ReadFile(tap), "    - at: "), 3u) << ReadFile(tap);
  for (const char* what : {"expect count //patient = 2", "expect //patientid = P0000009", "expect exists //patient/nosuch"})
    EXPECT_NE(ReadFile(html).find(what), std::string::npos) << what;
}

// A failed testcase carries the step's request and answer (masked), cut at
// 64 KB with a note.
TEST_F(QorRunTest, AFailedTestcaseCarriesItsRequestAndAnswer) {
  storesim::SimulatorOptions options;
  options.store.password = kPassword;
  options.store.patients = 2000;
  sim_ = qortest::StartQuietSimulator(options);
  url_ = qortest::ServiceUrlOf(*sim_);
  const std::string file = Scenario("evidence.qor",
                                    "call FindPatient patientid=P0000001\n  expect count //patient = 2\n"
                                    "call PatientReplicate maxrecords=2000 always\n  expect count //patient = 1\n");
  const std::string junit = (dir_ / "j.xml").string();
  const auto outcome = Run({"--report-junit", junit, file});
  EXPECT_EQ(outcome.exitStatus, 4) << outcome.out;
  const std::string report = ReadFile(junit);
  EXPECT_EQ(Occurrences(report, "<system-out>"), 2u) << report.substr(0, 3000);
  EXPECT_NE(report.find("&lt;patientid&gt;P0000001&lt;/patientid&gt;"), std::string::npos);
  EXPECT_NE(report.find("&amp;lt;token&amp;gt;********&amp;lt;/token&amp;gt;"), std::string::npos)
      << report.substr(0, 3000);
  EXPECT_NE(report.find("[cut at 64 KB of "), std::string::npos);
  EXPECT_LT(report.size(), 3u * 64 * 1024);
  EXPECT_LT(LongestHex(report), 64u);
}

// --- Secrets ------------------------------------------------------------------

// A step that writes its baseline and captures a secret: the baseline has
// the secret masked, whichever line comes first, and so has a baseline of an
// earlier step that a later secret turns up in.
TEST_F(QorRunTest, NoSecretStandsInABaseline) {
  const std::string file = Scenario("bl.qor",
                                    "call Login username=demo password=$env{QOR_PASSWORD}\n"
                                    "  expect baseline b/login.xml ignore //expires\n"
                                    "  capture secret token = //token\n",
                                    false);
  const auto outcome = Run({"--update-baselines", file});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  const std::string baseline = ReadFile(dir_ / "b/login.xml");
  EXPECT_NE(baseline.find("<token>********</token>"), std::string::npos) << baseline;
  EXPECT_LT(LongestHex(baseline), 64u) << baseline;
  // A secret a later step captures, in an earlier step's baseline.
  const std::string later = Scenario("later.qor",
                                     "call FindPatient patientid=P0000001\n  expect baseline b/early.xml\n"
                                     "call FindPatient patientid=P0000001\n  capture secret name = //surname\n");
  ASSERT_EQ(Run({"--update-baselines", later}).exitStatus, 0);
  const std::string early = ReadFile(dir_ / "b/early.xml");
  EXPECT_NE(early.find("<surname>********</surname>"), std::string::npos) << early;
  EXPECT_EQ(early.find("Walker"), std::string::npos) << early;
}

// A Login whose expect fails still hands its token to the clean-up: the
// Logout closes the session instead of sending "Not Set".
TEST_F(QorRunTest, AFailedLoginKeepsItsTokenForTheCleanUp) {
  const std::string file = Scenario("keep.qor",
                                    "call Login username=demo password=$env{QOR_PASSWORD}\n"
                                    "  expect //token = nothing\n"
                                    "  capture secret token = //token\n"
                                    "call InterfaceStatus\n"
                                    "call Logout always\n  expect code = 0\n",
                                    false);
  const auto outcome = Run({"--verbose", file});
  EXPECT_EQ(outcome.exitStatus, 4) << outcome.out;
  EXPECT_NE(outcome.out.find("FAIL  Login"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("PASS  Logout"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("Not Set"), std::string::npos) << outcome.out;
  EXPECT_LT(LongestHex(outcome.out), 64u);
}

// --- Implied code and units -------------------------------------------------

// A call that says nothing of its code expects 0: no session (12) fails.
TEST_F(QorRunTest, AStepWithoutACodeExpectExpectsCodeZero) {
  const auto alone = Run({Scenario("nosession.qor", "call FindPatient patientid=P0000001\n", false)});
  EXPECT_EQ(alone.exitStatus, 4) << alone.out;
  EXPECT_NE(alone.out.find("nosession.qor:1:1: expect code = 0 (the step has no expect on code)"), std::string::npos)
      << alone.out;
  EXPECT_NE(alone.out.find("actual: code 12"), std::string::npos) << alone.out;
  // Said, the code is what is expected.
  const auto said = Run({Scenario("said.qor", "call FindPatient patientid=P0000001\n  expect code = 12\n", false)});
  EXPECT_EQ(said.exitStatus, 0) << said.out;
}

// --- --update-baselines writes nothing from a failed answer -----------------

struct UnwrittenRow {
  const char* name;
  const char* body;  // after the login
  bool login;
  bool refused;  // the URL is a closed port
  int exitStatus;
  const char* why;
};

class UnwrittenBaselineTest : public QorRunTest, public testing::WithParamInterface<UnwrittenRow> {};

TEST_P(UnwrittenBaselineTest, SaysSoAndFails) {
  const UnwrittenRow& row = GetParam();
  const std::string file = Scenario("u.qor", row.body, row.login);
  std::vector<std::string> args = {"--update-baselines", file};
  if (row.refused) args = {"--url", "http://127.0.0.1:9/Storews/StoreSrv.asmx", "--update-baselines", file};
  const auto outcome = Run(args);
  EXPECT_EQ(outcome.exitStatus, row.exitStatus) << outcome.out << outcome.err;
  EXPECT_FALSE(fs::exists(dir_ / "b.xml"));
  EXPECT_NE(outcome.out.find("1 baseline not written (from a failed step):\n  " + (dir_ / "b.xml").string()),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find(row.why), std::string::npos) << outcome.out;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnwrittenBaselineTest,
    testing::Values(
        UnwrittenRow{"NonZeroCode", "call FindPatient patientid=P0000001\n  expect code = 12\n  expect baseline b.xml\n",
                     false, false, 4, "not written (the answer's code is 12)"},
        UnwrittenRow{"AnotherExpectFailed",
                     "call FindPatient patientid=P0000001\n  expect baseline b.xml\n  expect count //patient = 2\n",
                     true, false, 4, "not written (another expect of the step failed)"},
        UnwrittenRow{"TransportError", "call InterfaceStatus\n  expect baseline b.xml\n", false, true, 3,
                     "baseline not written: " }),
    [](const testing::TestParamInfo<UnwrittenRow>& info) { return std::string(info.param.name); });

// --- Environments -----------------------------------------------------------

// An environment's value fills only what names it: a call that leaves
// surname out sends none, with the environment as without it.
TEST_F(QorRunTest, AnEnvironmentFillsOnlyWhatNamesIt) {
  const std::string env = (dir_ / "e.env").string();
  WriteFile(env, "username = demo\nsurname = Nobody\npatientid = P0000002\n");
  const std::string file = Scenario("fill.qor",
                                    "call FindPatient patientid=P0000001\n  expect count //patient = 1\n"
                                    "call FindPatient surname=$surname\n  expect count //patient = 0\n");
  WriteFile(dir_ / "alone.qor", "call Login username=demo password=$env{QOR_PASSWORD}\n  capture secret token = //token\n"
                                "call FindPatient patientid=P0000001\n  expect count //patient = 1\n"
                                "  expect //surname != Nobody\n");
  const auto alone = Run({(dir_ / "alone.qor").string()});
  EXPECT_EQ(alone.exitStatus, 0) << alone.out;
  const auto with = Run({"--env", env, (dir_ / "alone.qor").string()});
  EXPECT_EQ(with.exitStatus, 0) << with.out;
  EXPECT_EQ(Run({"--env", env, file}).exitStatus, 0);
  // The Login's user name is the environment's when the call gives none.
  WriteFile(dir_ / "user.qor", "call Login password=$env{QOR_PASSWORD}\n  capture secret token = //token\n");
  EXPECT_EQ(Run({"--env", env, (dir_ / "user.qor").string()}).exitStatus, 0);
}

// Only secrets are masked: a URL or a one-letter value from $env{} reads as
// itself, a variable named as a secret or declared one is masked.
TEST_F(QorRunTest, OnlySecretsAreMasked) {
  ::setenv("QOR_TEST_WARD_URL", url_.c_str(), 1);
  ::setenv("QOR_TEST_LETTER", "F", 1);
  ::setenv("QOR_TEST_API_KEY", "Kx7731zz", 1);
  ::setenv("QOR_TEST_WHO", "Hidden7731", 1);
  const std::string file = Scenario("mask.qor",
                                    "secret QOR_TEST_WHO\n"
                                    "url $env{QOR_TEST_WARD_URL}\n"
                                    "call FindPatient surname=$env{QOR_TEST_LETTER}iona\n"
                                    "call FindPatient surname=$env{QOR_TEST_API_KEY} forename=$env{QOR_TEST_WHO}\n"
                                    "  expect //surname = $env{QOR_TEST_WHO}\n");
  const auto outcome = qortest::RunProgram(QOR_RUN_PROGRAM, {"--verbose", "--history", file});
  EXPECT_EQ(outcome.exitStatus, 4) << outcome.out;
  EXPECT_NE(outcome.out.find("Fiona"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("********iona"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("Kx7731zz"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("Hidden7731"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("expect //surname = $env{QOR_TEST_WHO}"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("&lt;forename&gt;********&lt;/forename&gt;"), std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.out.find(kPassword), std::string::npos);
  // The history keeps the URL the calls went to, as it reads.
  const history::HistoryStore store((dir_ / "history.sqlite").string());
  const auto rows = store.Rows({}, -1, 0);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) EXPECT_EQ(row.url, url_);
  for (const char* name : {"QOR_TEST_WARD_URL", "QOR_TEST_LETTER", "QOR_TEST_API_KEY", "QOR_TEST_WHO"}) ::unsetenv(name);
}

// --url wins over the file's url, and what it replaces is not read: an
// unset variable there stops nothing.
TEST_F(QorRunTest, UrlOverrideLeavesTheFilesUrlUnread) {
  ::unsetenv("QOR_TEST_UNSET_URL");
  const std::string file =
      Scenario("url.qor", "url $env{QOR_TEST_UNSET_URL}\ncall InterfaceStatus\n  expect code = 12\n", false);
  const auto outcome = Run({file});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  // Without --url the file's is read: unset, a parse error.
  const auto without = qortest::RunProgram(QOR_RUN_PROGRAM, {file});
  EXPECT_EQ(without.exitStatus, 2) << without.err;
  EXPECT_NE(without.err.find("url.qor:1:5: the environment variable QOR_TEST_UNSET_URL is not set"), std::string::npos)
      << without.err;
}

// --- Reports CI servers accept ------------------------------------------------

// (classname, name) is unique across data rows and the same in every run.
TEST_F(QorRunTest, TestcaseNamesAreUniqueAndStable) {
  WriteFile(dir_ / "rows.csv", "surname,forename\nSmith,Ed\nSmith,Ed\nSmith,Peter\n");
  const std::string file = Scenario("rows.qor",
                                    "data rows.csv\n"
                                    "call FindPatient surname=$surname forename=$forename\n");
  const auto names = [&] {
    const std::string junit = (dir_ / "j.xml").string();
    EXPECT_EQ(Run({"--jobs", "3", "--report-junit", junit, file, file}).exitStatus, 0);
    std::vector<std::string> pairs;
    const std::string report = ReadFile(junit);
    for (auto at = report.find("<testcase name=\""); at != std::string::npos;
         at = report.find("<testcase name=\"", at + 1)) {
      const std::size_t end = report.find(" time=", at);
      pairs.push_back(report.substr(at, end - at));
    }
    return pairs;
  };
  const std::vector<std::string> first = names();
  ASSERT_EQ(first.size(), 2u * 3 * 2);
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), first.size());
  const std::string classname = "classname=\"" + (dir_ / "rows").string() + "\"";
  EXPECT_NE(first[2].find("name=\"rows [row 2: Smith] / 1 Login\" " + classname), std::string::npos) << first[2];
  EXPECT_NE(first[8].find("name=\"rows [row 2: Smith] / 1 Login (2)\" " + classname), std::string::npos) << first[8];
  EXPECT_EQ(names(), first);
}

// --- Ctrl-C -------------------------------------------------------------------

// A simulator that tells each exchange it served.
class CancelTest : public QorRunTest {
 protected:
  void SetUp() override {
    QorRunTest::SetUp();
    storesim::SimulatorOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.store.password = kPassword;
    options.log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      served_.emplace_back(line);
    };
    sim_ = std::make_unique<storesim::StoreSimulator>(std::move(options));
    sim_->Start();
    url_ = qortest::ServiceUrlOf(*sim_);
  }

  std::size_t Served(const std::string& operation) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(served_.begin(), served_.end(), [&](const std::string& line) {
      return line.find(" " + operation + " ") != std::string::npos;
    }));
  }

  // Runs qor-run and sends it SIGINT once `ready` holds.
  qortest::ProcessOutcome RunAndCancel(std::vector<std::string> args, const std::function<bool()>& ready) {
    args.insert(args.begin(), {"--url", url_});
    auto outcome = qortest::RunProgram(QOR_RUN_PROGRAM, args, [&](pid_t pid) {
      EXPECT_TRUE(qortest::WaitUntil(ready, std::chrono::seconds(60))) << [&] {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& l : served_) all += l + "\n";
        return all;
      }();
      ::kill(pid, SIGINT);
    });
    ExpectValidJUnit(args);
    return outcome;
  }

  std::mutex mutex_;
  std::vector<std::string> served_;
};

// The clean-up of every scenario started still runs; the reports say the run
// was cancelled.
TEST_F(CancelTest, TheCleanUpRunsAndTheReportsSaySo) {
  const std::string file = Scenario("long.qor",
                                    "call InterfaceStatus\n  retry 1000 every 50ms\n  expect code = 99\n"
                                    "call InterfaceStatus\n"
                                    "call Logout always\n  expect code = 0\n");
  const std::string junit = (dir_ / "j.xml").string(), json = (dir_ / "r.json").string(),
                    tap = (dir_ / "r.tap").string();
  const auto outcome = RunAndCancel({"--report-junit", junit, "--report-json", json, "--report-tap", tap, file},
                                    [&] { return Served("InterfaceStatus") >= 2; });
  EXPECT_EQ(outcome.exitStatus, 130) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("SKIP  InterfaceStatus"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("PASS  Logout"), std::string::npos) << outcome.out;
  EXPECT_EQ(Served("Logout"), 1u);
  const std::string report = ReadFile(junit);
  EXPECT_NE(report.find("<error message=\"the run was cancelled (Ctrl-C)\" type=\"cancelled\">"), std::string::npos)
      << report;
  EXPECT_NE(ReadFile(json).find("\"cancelled\": true"), std::string::npos);
  EXPECT_NE(ReadFile(json).find("\"exitCode\": 130"), std::string::npos);
  EXPECT_NE(ReadFile(tap).find("Bail out! the run was cancelled"), std::string::npos);
  const auto proved = qortest::RunProgram("/usr/bin/prove", {"-e", "cat", tap});
  EXPECT_NE(proved.exitStatus, 0) << proved.out;
}

// A cancelled run of many rows reports the rows that ran and one line for
// the rest, not a skipped entry for each.
TEST_F(CancelTest, RowsNotStartedAreOneLine) {
  std::string rows = "surname\n";
  for (int i = 0; i < 20000; ++i) rows += "Smith\n";
  WriteFile(dir_ / "many.csv", rows);
  const std::string file = Scenario("many.qor", "data many.csv\ncall FindPatient surname=$surname\ncall Logout always\n");
  const std::string junit = (dir_ / "j.xml").string(), json = (dir_ / "r.json").string(),
                    html = (dir_ / "r.html").string();
  const auto outcome = RunAndCancel({"--report-junit", junit, "--report-json", json, "--report-html", html, file},
                                    [&] { return Served("Logout") >= 5; });
  EXPECT_EQ(outcome.exitStatus, 130) << outcome.err;
  const std::string figures = ReadFile(json);
  const std::size_t ran = Occurrences(figures, "\"row\": ");
  EXPECT_GE(ran, 5u);
  EXPECT_LT(ran, 20000u);
  EXPECT_NE(figures.find("\"notStarted\": " + std::to_string(20000 - ran)), std::string::npos) << figures.substr(0, 400);
  const std::string line = std::to_string(20000 - ran) + " runs not started (cancelled): " + file + ": many rows " +
                           std::to_string(ran + 1) + " to 20000";
  EXPECT_NE(outcome.out.find("cancelled: " + line), std::string::npos) << outcome.out.substr(outcome.out.size() - 400);
  EXPECT_NE(ReadFile(junit).find(line), std::string::npos);
  EXPECT_NE(ReadFile(html).find(line), std::string::npos);
  EXPECT_LT(ReadFile(junit).size(), 4000u * (ran + 1));
}

// A second Ctrl-C ends the run at once, its clean-up or not.
TEST_F(CancelTest, ASecondCtrlCEndsAtOnce) {
  // A service that holds every call until the test ends, and says when one
  // came: the first Ctrl-C must come while a call is under way (one before
  // any run started ends the run at once, with nothing to clean up).
  qortest::TestServer service;
  std::atomic<int> arrived{0};
  std::mutex held;
  std::condition_variable released;
  bool done = false;
  service.SetHandler([&](const qortest::Request&) {
    ++arrived;
    std::unique_lock lock(held);
    released.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
    return qortest::Response{200, {}, "<x/>"};
  });
  const std::string file = Scenario("hang.qor", "call InterfaceStatus\ncall Logout always\n", false);
  std::vector<std::string> args = {"--url", service.Url("/svc"), "--report-junit", (dir_ / "j.xml").string(), file};
  const auto outcome = qortest::RunProgram(QOR_RUN_PROGRAM, args, [&](pid_t pid) {
    EXPECT_TRUE(qortest::WaitUntil([&] { return arrived > 0; }, std::chrono::seconds(30)));
    // SIGINT in a mask of /proc/PID/status: blocked (qor-run waits for it
    // itself) or pending (not yet taken; a second one now would merge).
    const auto bit = [pid](const char* mask) {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.starts_with(mask))
          return (std::stoull(line.substr(std::string(mask).size()), nullptr, 16) & (1u << (SIGINT - 1))) != 0;
      return false;
    };
    EXPECT_TRUE(qortest::WaitUntil([&] { return bit("SigBlk:"); }, std::chrono::seconds(30)));
    ::kill(pid, SIGINT);
    EXPECT_TRUE(qortest::WaitUntil([&] { return !bit("ShdPnd:"); }, std::chrono::seconds(30)));
    ::kill(pid, SIGINT);
  });
  {
    const std::lock_guard lock(held);
    done = true;
  }
  released.notify_all();
  EXPECT_EQ(outcome.exitStatus, 130) << outcome.out << outcome.err;
  EXPECT_NE(outcome.err.find("qor-run: cancelled again: ending at once"), std::string::npos) << outcome.err << outcome.out;
  // No report half written: none, or a whole one.
  EXPECT_TRUE(!fs::exists(dir_ / "j.xml") || ReadFile(dir_ / "j.xml").ends_with("</testsuites>\n"));
}

// --- Durations and sizes need their unit -------------------------------------

struct UnitRow {
  const char* name;
  const char* text;
  const char* message;
};

class UnitRequiredTest : public testing::TestWithParam<UnitRow> {};

TEST_P(UnitRequiredTest, ABareNumberIsAParseError) {
  const qor::NameValueList templates = core::LoadTemplates(QOR_TEMPLATES_FILE);
  try {
    runner::ParseScenarioFile("t.qor", GetParam().text, templates);
    FAIL() << "no error for " << GetParam().text;
  } catch (const runner::ParseError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnitRequiredTest,
    testing::Values(
        UnitRow{"ExpectTime", "call Logout\n  expect time < 500\n", "t.qor:2:17: 500 has no unit: write 500ms or 500s"},
        UnitRow{"ExpectSize", "call Logout\n  expect size < 100\n",
                "t.qor:2:17: 100 has no unit: write 100B, 100KB or 100MB"},
        UnitRow{"RetryEvery", "call Logout\n  retry 3 every 2\n", "t.qor:2:17: 2 has no unit: write 2ms or 2s"},
        UnitRow{"Timeout", "call Logout\n  timeout connect=5s whole=60\n",
                "t.qor:2:28: 60 has no unit: write 60ms or 60s"}),
    [](const testing::TestParamInfo<UnitRow>& info) { return std::string(info.param.name); });

}  // namespace
