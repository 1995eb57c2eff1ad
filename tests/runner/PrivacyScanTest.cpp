// The leak scan over everything a run of the shipped examples writes: the
// reports, the events and --verbose output, the baselines and the history
// with its -wal. With the shipped clinical rules nothing real is left; without
// them the scan finds what would have leaked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/runner/QorRunFixture.h"

namespace qortest::qorrun {
namespace {

struct ScanRow {
  const char* name;
  bool rules;  // --privacy (else --scan-rules: nothing masked)
};
void PrintTo(const ScanRow& row, std::ostream* os) { *os << row.name; }

class PrivacyScanTest : public QorRunTest, public testing::WithParamInterface<ScanRow> {};

TEST_P(PrivacyScanTest, ExamplesAgainstTheSimulator) {
  // The drills negative-tests.qor names, as docs/scenarios.md's run has them.
  storesim::SimulatorOptions options;
  options.drills.failFunctions = {{"eBizPeek", 0}, {"eBizCount", 500}};
  sim_ = qortest::StartQuietSimulator(options);
  url_ = qortest::ServiceUrlOf(*sim_);
  ::setenv("QOR_PASSWORD", "demo", 1);
  ::setenv("QOR_PRIVACY_KEY", "scan test key", 1);
  const fs::path examples = dir_ / "examples", out = dir_ / "out";
  fs::copy(QOR_EXAMPLES_DIR, examples, fs::copy_options::recursive);
  fs::create_directories(out);
  ::setenv("QORTEST_HISTORY", (out / "history.sqlite").c_str(), 1);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(examples))
    if (entry.path().extension() == ".qor") files.push_back(entry.path().string());
  ASSERT_FALSE(files.empty());
  const std::string rules = QOR_CLINICAL_RULES;
  std::vector<std::string> args{"--history", "--verbose", "--events-fd", "1",
                                "--report-junit", (out / "r.xml").string(), "--report-tap", (out / "r.tap").string(),
                                "--report-json", (out / "r.json").string(), "--report-html", (out / "r.html").string(),
                                GetParam().rules ? "--privacy" : "--scan-rules", rules,
                                "--scan", out.string(), "--scan", (examples / "baselines").string()};
  if (GetParam().rules) {
    // Baselines are kept as the rules write them, under the team's key.
    std::vector<std::string> update{"--privacy", rules, "--update-baselines"};
    update.insert(update.end(), files.begin(), files.end());
    const auto updated = Run(update);
    ASSERT_EQ(updated.exitStatus, 0) << updated.out << updated.err;
  }
  args.insert(args.end(), files.begin(), files.end());
  const auto outcome = Run(args);
  ::unsetenv("QOR_PRIVACY_KEY");
  // The events went to stdout and the text with --verbose to stderr: both
  // are written where a CI job would keep them, and scanned again.
  std::ofstream(out / "events.jsonl", std::ios::binary) << outcome.out;
  std::ofstream(out / "verbose.txt", std::ios::binary) << outcome.err;
  std::string bytes;
  for (const auto& entry : fs::directory_iterator(out)) bytes += ReadFile(entry.path());
  if (GetParam().rules) {
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("scan: 0 real values found"), std::string::npos) << outcome.err;
    // The history, the reports and the events still hold the run.
    EXPECT_NE(bytes.find("findpatient"), std::string::npos);
    EXPECT_NE(bytes.find("\"end\""), std::string::npos);
    // The simulator's patients of the examples, by their real details.
    for (const char* real : {"Smith", "P0000025", "9000000025", "1957-07-08", "Walker", "1948-04-11"})
      EXPECT_EQ(bytes.find(real), std::string::npos) << real;
  } else {
    EXPECT_EQ(outcome.exitStatus, 6) << outcome.err;
    EXPECT_EQ(outcome.err.find("scan: 0 real values"), std::string::npos) << outcome.err;
    // A green run's TAP and HTML reports name the steps only.
    for (const char* file : {"history.sqlite", "r.xml", "r.json", "patient-Smith-Ed.xml"})
      EXPECT_NE(outcome.err.find(std::string(file) + ":"), std::string::npos) << file << " not found by the scan";
    EXPECT_NE(bytes.find("Smith"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, PrivacyScanTest,
                         testing::Values(ScanRow{"WithClinicalRules", true}, ScanRow{"WithoutRules", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qortest::qorrun

namespace qortest::qorrun {
namespace {

// A faulty rules file is a parse error found before any call; --scan needs
// rules to know what is real.
struct RulesFaultRow {
  const char* name;
  const char* rules;  // nullptr: no rules file given
  const char* option;
  int exitStatus;
  const char* err;
};
void PrintTo(const RulesFaultRow& row, std::ostream* os) { *os << row.name; }
class PrivacyRulesFaultRunTest : public QorRunTest, public testing::WithParamInterface<RulesFaultRow> {};

TEST_P(PrivacyRulesFaultRunTest, NoCall) {
  const std::string file = Scenario("one.qor", "call InterfaceStatus\n");
  const fs::path rules = dir_ / "bad.rules";
  std::vector<std::string> args{"--history", "--report-junit", (dir_ / "j.xml").string()};
  if (GetParam().rules) {
    WriteFile(rules, GetParam().rules);
    if (std::string(GetParam().option) == "--env") {
      // An environment's rules, named from the file's own folder.
      WriteFile(dir_ / "ward.env", "environment = ward\nprivacy = bad.rules\n");
      args.insert(args.end(), {"--env", (dir_ / "ward.env").string()});
    } else {
      args.insert(args.end(), {GetParam().option, rules.string()});
    }
  } else {
    args.insert(args.end(), {"--scan", dir_.string()});
  }
  args.push_back(file);
  ::setenv("QOR_PRIVACY_KEY", "k", 1);
  const auto outcome = Run(args);
  ::unsetenv("QOR_PRIVACY_KEY");
  EXPECT_EQ(outcome.exitStatus, GetParam().exitStatus) << outcome.err;
  EXPECT_NE(outcome.err.find(GetParam().err), std::string::npos) << outcome.err;
  EXPECT_FALSE(fs::exists(dir_ / "j.xml"));
  EXPECT_FALSE(fs::exists(dir_ / "history.sqlite")) << "a call was made";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PrivacyRulesFaultRunTest,
    testing::Values(RulesFaultRow{"UnknownAction", "keep //code\nhide //surname\n", "--privacy", 2,
                                  "bad.rules:2:1: unknown action \"hide\""},
                    RulesFaultRow{"BadRange", "date-shift //dateofbirth 5..1d\n", "--scan-rules", 2,
                                  "bad.rules:1:26: the date-shift range \"5..1d\" starts after it ends"},
                    RulesFaultRow{"FromTheEnvironment", "keep //code\nhide //surname\n", "--env", 2,
                                  "bad.rules:2:1: unknown action \"hide\""},
                    RulesFaultRow{"ScanWithoutRules", nullptr, nullptr, 2, "--scan needs --privacy or --scan-rules"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qortest::qorrun

namespace qortest::qorrun {
namespace {

// A load run and its files (samples, JUnit, JSON, HTML) under the same rules
// and the same scan: an expect that fails on a patient's surname puts the
// surname in the failure messages, which the rules must replace.
class PrivacyLoadScanTest : public QorRunTest, public testing::WithParamInterface<ScanRow> {};

TEST_P(PrivacyLoadScanTest, LoadFilesAreScannedToo) {
  ::setenv("QOR_PRIVACY_KEY", "load scan key", 1);
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  const std::string file =
      Scenario("load.qor", "call FindPatient patientid=P0000001\n  expect //surname = Nobody\n");
  const auto outcome = Run({"--load", "--users", "2", "--duration", "1s", "--samples", (out / "s.csv").string(),
                            "--report-junit", (out / "l.xml").string(), "--report-json", (out / "l.json").string(),
                            "--report-html", (out / "l.html").string(),
                            GetParam().rules ? "--privacy" : "--scan-rules", QOR_CLINICAL_RULES, "--scan",
                            out.string(), file});
  ::unsetenv("QOR_PRIVACY_KEY");
  // A load run's failed expects are counted, not its status; a real value
  // the scan finds is.
  EXPECT_EQ(outcome.exitStatus, GetParam().rules ? 0 : 6) << outcome.out << outcome.err;
  std::string bytes;
  for (const auto& entry : fs::directory_iterator(out)) bytes += ReadFile(entry.path());
  if (GetParam().rules) {
    EXPECT_NE(outcome.out.find("scan: 0 real values found"), std::string::npos) << outcome.out << outcome.err;
    EXPECT_NE(bytes.find("FindPatient"), std::string::npos);
  } else {
    EXPECT_EQ(outcome.out.find("scan: 0 real values"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("s.csv:"), std::string::npos) << outcome.out;
  }
  // The rules file lists selectors this scenario never meets: each is said.
  if (GetParam().rules) {
    EXPECT_NE(outcome.err.find("matched nothing"), std::string::npos) << outcome.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, PrivacyLoadScanTest,
                         testing::Values(ScanRow{"WithClinicalRules", true}, ScanRow{"WithoutRules", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qortest::qorrun
