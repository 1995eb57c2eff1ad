// qor-run, the real program, against the simulator; the scenario grammar's
// faults through the library.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/ConsoleLogic.h"
#include "tests/support/ProcessRunner.h"
#include "tests/runner/QorRunFixture.h"
#include "runner/format/Scenario.h"
#include "tests/support/TestHost.h"

namespace fs = std::filesystem;

namespace {

using qortest::qorrun::kPassword;
using qortest::qorrun::kPasswordEscaped;
using qortest::qorrun::Occurrences;
using qortest::qorrun::QorRunTest;
using qortest::qorrun::ReadFile;
using qortest::qorrun::WriteFile;

// Each expect form, holding and not holding, against the answer of
// FindPatient patientid=P0000001.
struct ExpectRow {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  // The condition as written after the word expect; it goes into the scenario file and is looked
  // for again in the failure's text.
  const char* expect;
  int exitStatus;       // 0 held, 4 failed
  const char* actual;   // what the failure says was found
};

// Takes the fixture from QorRunTest and the row from WithParamInterface, so each row starts a
// fresh simulator.
class ExpectFormTest : public QorRunTest, public testing::WithParamInterface<ExpectRow> {};

// Writes a one-call scenario around the row's condition and runs the real program. A row that
// holds is judged by its exit status alone; a failing one must also quote the condition, say what
// was found and give the place in the file.
TEST_P(ExpectFormTest, HoldsOrFailsWithWhatWasFound) {
  const ExpectRow& row = GetParam();
  const std::string file =
      Scenario("expect.qor", std::string("call FindPatient patientid=P0000001\n  expect ") + row.expect + "\n");
  const auto outcome = Run({file});
  EXPECT_EQ(outcome.exitStatus, row.exitStatus) << outcome.out << outcome.err;
  // Rows that hold have an empty actual, which find would match anywhere, so the text is checked
  // for failures alone.
  if (row.exitStatus == 4) {
    EXPECT_NE(outcome.out.find(std::string("expect ") + row.expect), std::string::npos) << outcome.out;
    const std::size_t actual = outcome.out.find("actual: ");
    ASSERT_NE(actual, std::string::npos) << outcome.out;
    // Cuts the output down to the one line that starts at "actual: ", so that a match elsewhere,
    // such as in the quoted condition, does not count.
    EXPECT_NE(outcome.out.substr(actual, outcome.out.find('\n', actual) - actual).find(row.actual), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("expect.qor:5:10: expect"), std::string::npos) << outcome.out;
  }
}

// Where the exact figure cannot be known, as for the time, the size or the date of birth, actual
// is just the unit or the opening quote. "time < 0ms" fails whatever the speed. The last row makes
// sure that count( is read as an XPath function and not as the count form.
INSTANTIATE_TEST_SUITE_P(
    Forms, ExpectFormTest,
    testing::Values(ExpectRow{"CodeHolds", "code = 0", 0, ""},
                    ExpectRow{"CodeFails", "code = 12", 4, "code 0"},
                    ExpectRow{"StatusHolds", "status = 200", 0, ""},
                    ExpectRow{"StatusFails", "status = 500", 4, "HTTP status 200"},
                    ExpectRow{"EqualHolds", "//patientid = P0000001", 0, ""},
                    ExpectRow{"EqualFails", "//patientid = P0000002", 4, "\"P0000001\""},
                    ExpectRow{"NotEqualHolds", "//patientid != P0000002", 0, ""},
                    ExpectRow{"NotEqualFails", "//patientid != P0000001", 4, "\"P0000001\""},
                    ExpectRow{"ContainsHolds", "//patientid contains 0001", 0, ""},
                    ExpectRow{"ContainsFails", "//patientid contains X", 4, "\"P0000001\""},
                    ExpectRow{"MatchesHolds", "//dateofbirth matches ^[0-9]{4}-[0-9]{2}-", 0, ""},
                    ExpectRow{"MatchesFails", "//dateofbirth matches ^x", 4, "\""},
                    ExpectRow{"LessHolds", "//count < 2", 0, ""},
                    ExpectRow{"LessFails", "//count < 1", 4, "\"1\""},
                    ExpectRow{"GreaterHolds", "//count > 0", 0, ""},
                    ExpectRow{"GreaterNotANumber", "//surname > 0", 4, "both must be numbers"},
                    ExpectRow{"NothingFound", "//nosuch = x", 4, "nothing found"},
                    ExpectRow{"CountHolds", "count //patient = 1", 0, ""},
                    ExpectRow{"CountFails", "count //patient = 2", 4, "count 1"},
                    ExpectRow{"ExistsHolds", "exists //patient/sex", 0, ""},
                    ExpectRow{"ExistsFails", "exists //nosuch", 4, "nothing found"},
                    ExpectRow{"NotExistsHolds", "not exists //nosuch", 0, ""},
                    ExpectRow{"NotExistsFails", "not exists //patient", 4, "1 found"},
                    ExpectRow{"TimeHolds", "time < 60s", 0, ""},
                    ExpectRow{"TimeFails", "time < 0ms", 4, " ms"},
                    ExpectRow{"SizeHolds", "size < 2MB", 0, ""},
                    ExpectRow{"SizeFails", "size < 10B", 4, " B"},
                    ExpectRow{"FunctionInXPath", "count(//patient) = 1", 0, ""}),
    [](const testing::TestParamInfo<ExpectRow>& info) { return std::string(info.param.name); });

// The answer is matched as if it had no namespaces, unless the file names
// them; a SOAP default namespace never hides a node.
TEST_F(QorRunTest, NamespacesAreIgnoredUnlessDeclared) {
  // The path carries no prefix and still has to find the answer's root element.
  const std::string loose = Scenario("loose.qor", "call InterfaceStatus\n  expect /interfacestatus/code = 0\n");
  EXPECT_EQ(Run({loose}).exitStatus, 0);
  // Declaring a prefix makes namespaces count. The answer's root is not in urn:x, so the same
  // element is no longer found and the exists fails.
  const std::string strict =
      Scenario("strict.qor", "ns s=urn:x\ncall InterfaceStatus\n  expect exists /s:interfacestatus\n");
  const auto outcome = Run({strict});
  EXPECT_EQ(outcome.exitStatus, 4) << outcome.out;
}

// A capture feeds later calls; the token capture fills token.value.
TEST_F(QorRunTest, CapturesFeedLaterCalls) {
  // pid and name come from the first Smith, and looking that id up must give back one patient with
  // the same forename. The last call repeats after Logout and expects code 12 in place of 0, which
  // shows that the calls before it ran in the session the login's captured token opened.
  const std::string file = Scenario("captures.qor",
                                    "call FindPatient surname=Smith\n"
                                    "  capture pid = //patient[1]/patientid\n"
                                    "  capture name = //patient[1]/forename\n"
                                    "call FindPatient patientid=$pid\n"
                                    "  expect count //patient = 1\n"
                                    "  expect //forename = $name\n"
                                    "call Logout\n"
                                    "  expect code = 0\n"
                                    "call InterfaceStatus\n"
                                    "  expect code = 12\n");
  const auto outcome = Run({file});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  // Login and the four calls below it make five.
  EXPECT_EQ(Occurrences(outcome.out, "PASS"), 5u) << outcome.out;
}

// A capture that finds nothing fails its step; the rest of the scenario is
// skipped, except a call marked always.
TEST_F(QorRunTest, AFailedStepSkipsTheRestButAlways) {
  const std::string file = Scenario("skip.qor",
                                    "call FindPatient patientid=P0000001\n"
                                    "  capture x = //nosuch\n"
                                    "call InterfaceStatus\n"
                                    "call Logout always\n"
                                    "  expect code = 0\n");
  const auto outcome = Run({file});
  // A skipped call does not change the result: the status is 4 because of the failed capture.
  EXPECT_EQ(outcome.exitStatus, 4) << outcome.out;
  EXPECT_NE(outcome.out.find("FAIL  FindPatient"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("skip.qor:5:11: capture x = //nosuch"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("SKIP  InterfaceStatus"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("PASS  Logout"), std::string::npos) << outcome.out;
}

// Every data row runs and gets a report entry of its own, in JUnit (checked
// against the schema CI servers read) and in TAP (read by prove).
TEST_F(QorRunTest, DataRowsEachGetTheirOwnReportEntry) {
  WriteFile(dir_ / "people.csv", "surname,forename\r\nSmith,Ed\r\n\"Smith\",\"Peter\"\r\nNobody,\"Has, a comma\"\r\n");
  const std::string file = Scenario("rows.qor",
                                    "data people.csv\n"
                                    "call FindPatient surname=$surname forename=$forename\n"
                                    "  expect count //patient = 1\n"
                                    "  expect //forename = $forename\n");
  const std::string junit = (dir_ / "junit.xml").string(), tap = (dir_ / "report.tap").string(),
                    json = (dir_ / "report.json").string(), html = (dir_ / "report.html").string();
  const auto outcome = Run({"--jobs", "2", "--report-junit", junit, "--report-tap", tap, "--report-json", json,
                            "--report-html", html, file});
  EXPECT_EQ(outcome.exitStatus, 4) << outcome.out << outcome.err;
  const std::string report = ReadFile(junit);
  for (const char* suite : {"rows [row 1]", "rows [row 2]", "rows [row 3]"})
    EXPECT_NE(report.find(std::string("<testsuite name=\"") + suite + "\""), std::string::npos) << report;
  EXPECT_EQ(Occurrences(report, "<testcase "), 6u) << report;
  EXPECT_EQ(Occurrences(report, "<failure "), 1u) << report;
  // The file without its .qor: CI servers read a dot as a package's.
  EXPECT_NE(report.find("classname=\"" + (dir_ / "rows").string() + "\""), std::string::npos);
  const auto proved = qortest::RunProgram("/usr/bin/prove", {"-e", "cat", tap});
  EXPECT_NE(proved.exitStatus, 0) << "prove must see the failed row\n" << proved.out;
  EXPECT_NE(proved.out.find("Failed 1/6"), std::string::npos) << proved.out;
  const std::string figures = ReadFile(json);
  EXPECT_EQ(Occurrences(figures, "\"row\": "), 3u) << figures;
  EXPECT_NE(ReadFile(html).find("<html"), std::string::npos);
}

// A passing run's TAP is read by prove as all passing.
TEST_F(QorRunTest, ProveReadsAPassingRun) {
  const std::string tap = (dir_ / "ok.tap").string();
  const auto outcome =
      Run({"--report-tap", tap, Scenario("ok.qor", "call InterfaceStatus\n  expect code = 0\ncall Logout\n")});
  // Without a passing run the TAP would rightly show failures, and prove's verdict below would
  // mean nothing.
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.out;
  const auto proved = qortest::RunProgram("/usr/bin/prove", {"-e", "cat", tap});
  EXPECT_EQ(proved.exitStatus, 0) << proved.out << proved.err;
}

// retry repeats a call until its expects hold: the fault drill stops failing.
TEST_F(QorRunTest, RetryOutlastsAFaultDrill) {
  // Start is called a second time to replace the simulator SetUp made with one that fails calls.
  storesim::FaultDrills drills;
  drills.faultRate = 0.5;
  drills.seed = 11;
  Start(drills);
  // Called for the path; the text written here is replaced by WriteFile just below. The login is
  // left out because the standard one has no retry and could fail on the drill.
  const std::string file = Scenario("retry.qor", "retry 40 every 10ms\n", false);
  // The login itself may meet the drill: it retries too.
  WriteFile(file,
            "call Login username=demo password=$env{QOR_PASSWORD}\n  retry 40 every 10ms\n  expect code = 0\n"
            "  capture secret token = //token\n"
            "call FindPatient patientid=P0000001\n  retry 40 every 10ms\n  expect count //patient = 1\n"
            "call FindPatient patientid=P0000002\n  retry 40 every 10ms\n  expect count //patient = 1\n"
            "call FindPatient patientid=P0000003\n  retry 40 every 10ms\n  expect count //patient = 1\n");
  const auto outcome = Run({file});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  // The exit status alone would also be 0 if no fault had struck, so the output must show a call
  // that needed more than one attempt.
  EXPECT_NE(outcome.out.find(" attempts)"), std::string::npos) << "the drill never failed a call\n" << outcome.out;
}

// A call the service never answers ends at its time-out as an error of the
// run (exit 3), not as a failed expectation.
TEST_F(QorRunTest, AHangingServiceIsATransportError) {
  storesim::FaultDrills drills;
  drills.hangRate = 1;
  Start(drills);
  const std::string file = Scenario("hang.qor", "call InterfaceStatus\n  timeout whole=300ms\n  expect code = 0\n", false);
  const auto outcome = Run({"--report-junit", (dir_ / "j.xml").string(), file});
  EXPECT_EQ(outcome.exitStatus, 3) << outcome.out;
  EXPECT_NE(outcome.out.find("ERROR InterfaceStatus"), std::string::npos) << outcome.out;
  EXPECT_NE(ReadFile(dir_ / "j.xml").find("<error "), std::string::npos);
}

// --update-baselines writes the baseline, a run compares with it (ignored
// paths and attribute order aside), a change shows as a unified diff.
TEST_F(QorRunTest, BaselineWrittenComparedAndDiffed) {
  // The baseline's path is relative to the scenario file, so it ends up under dir_.
  const std::string file = Scenario("base.qor",
                                    "call FindPatient patientid=P0000001\n"
                                    "  expect baseline baselines/p1.xml ignore //nhsnumber\n");
  // Must succeed, since the steps below read, rewrite and compare the file it creates.
  ASSERT_EQ(Run({"--update-baselines", file}).exitStatus, 0);
  const std::string written = ReadFile(dir_ / "baselines/p1.xml");
  // The answer is stored indented, one element to a line, which is what makes a line-by-line diff
  // readable.
  EXPECT_NE(written.find("  <count>1</count>\n"), std::string::npos) << written;
  // An ignored element stays in the file with a placeholder for its text, so its real value is not
  // written.
  EXPECT_NE(written.find("<nhsnumber>(ignored)</nhsnumber>"), std::string::npos) << written;
  // Run again without the option, this compares with the file; nothing has changed in the
  // simulator, so it must pass.
  EXPECT_EQ(Run({file}).exitStatus, 0);

  // Kept by hand on one line: indentation does not count.
  std::string oneLine;
  // Drops the line breaks but keeps the indentation blanks, so the elements end up on one line
  // with blanks between them.
  for (char c : written)
    if (c != '\n') oneLine += c;
  WriteFile(dir_ / "baselines/p1.xml", oneLine);
  EXPECT_EQ(Run({file}).exitStatus, 0);

  // The service's answer changes: a message taken off the queue.
  const std::string count = Scenario("count.qor", "call eBizCount\n  expect baseline baselines/count.xml\n");
  ASSERT_EQ(Run({"--update-baselines", count}).exitStatus, 0);
  // Another run of the program, but the same simulator: the message stays deleted, and the next
  // eBizCount answers 4 where the baseline has 5.
  ASSERT_EQ(Run({Scenario("take.qor", "call eBizDelete messageid=E0000001\n  expect code = 0\n")}).exitStatus, 0);
  const auto outcome = Run({count});
  EXPECT_EQ(outcome.exitStatus, 4);
  EXPECT_NE(outcome.out.find("the answer differs from the baseline"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("@@ -1,5 +1,5 @@"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("-  <count>5</count>\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("+  <count>4</count>\n"), std::string::npos) << outcome.out;
}

// A pattern over an answer of megabytes neither crashes nor hangs.
TEST_F(QorRunTest, APatternOverABigAnswer) {
  // Both patterns repeat a group for each character, which in a matcher that recurses per
  // repetition can use up the stack on long text. The first can match any text, the second just
  // text made of x and y, so one has to go through to the end and the other has to be refused.
  const std::string file = Scenario("big.qor",
                                    "call PatientReplicate maxrecords=20000\n"
                                    "  expect /patientreplicate/patients matches ^(P|[^P])*$\n"
                                    "  expect /patientreplicate/patients matches ^(x|y)*$\n");
  const auto outcome = Run({file});
  // Status 4 means an expectation was judged and failed; a crash or a time-out would end
  // differently.
  EXPECT_EQ(outcome.exitStatus, 4) << outcome.out;
  EXPECT_NE(outcome.out.find("expect /patientreplicate/patients matches ^(x|y)*$"), std::string::npos) << outcome.out;
}

// The password ($env) and the captured secret token appear in no output, no
// report, no baseline and not in the history file or its WAL.
TEST_F(QorRunTest, SecretsAppearNowhere) {
  // Brings the secrets to places where they could show: the password as a search value in an
  // ordinary call, and a new token in the "actual" text of a failed expect. That expect stands
  // before the capture that declares the token secret, so masking must not depend on the order of
  // the lines.
  const std::string file = Scenario("secrets.qor",
                                    "call InterfaceStatus\n"
                                    "  expect baseline b.xml\n"
                                    "call FindPatient surname=$env{QOR_PASSWORD}\n"
                                    "call Login username=demo password=$env{QOR_PASSWORD}\n"
                                    "  expect //token = nothing\n"
                                    "  capture secret token = //token\n");
  // The first login's token is in the baseline's answer's request; the
  // second login fails on its new token, which its capture makes a secret.
  const auto outcome = Run({"--verbose", "--history", "--update-baselines", "--report-junit",
                            (dir_ / "r.xml").string(), "--report-tap", (dir_ / "r.tap").string(), "--report-json",
                            (dir_ / "r.json").string(), "--report-html", (dir_ / "r.html").string(), file});
  EXPECT_EQ(outcome.exitStatus, 4) << outcome.out;
  // The failure still shows that something was found, with the token's text replaced.
  EXPECT_NE(outcome.out.find("actual: \"********\""), std::string::npos) << outcome.out;
  // Gathers both output streams and the files directly in the test's folder: the four reports, the
  // baseline, the scenario and the history. The scenario may be included because it names the
  // variable and not the password.
  std::string everything = outcome.out + outcome.err;
  for (const auto& entry : fs::directory_iterator(dir_))
    if (entry.is_regular_file()) everything += ReadFile(entry.path());
  // Without this, a history written elsewhere or not at all would let the search below pass with
  // nothing to search.
  EXPECT_TRUE(fs::exists(dir_ / "history.sqlite"));
  EXPECT_EQ(everything.find(kPassword), std::string::npos);
  // XML and HTML reports would carry the password in this form, which the plain search does not
  // find.
  EXPECT_EQ(everything.find(kPasswordEscaped), std::string::npos);
  // The part before the first special character is the same under other escapings too, such as
  // JSON's.
  EXPECT_EQ(everything.find("Runner"), std::string::npos);
  // The token the simulator handed out: read back from its sessions is not
  // possible, so every 64-hex run in the files is one that leaked.
  const std::string hex = "0123456789abcdef";
  // Length of the current unbroken stretch of lowercase hex digits; another character sets it back
  // to 0. "ab12-cd" counts up to 4, then starts again and reaches 2.
  std::size_t run = 0;
  for (char c : everything) {
    run = hex.find(c) != std::string::npos ? run + 1 : 0;
    ASSERT_LT(run, 64u) << "a session token leaked";
  }
}

// A run of the shipped examples against the simulator is green.
TEST_F(QorRunTest, ExamplesRunGreen) {
  std::vector<std::string> args;
  for (const auto& entry : fs::directory_iterator(QOR_EXAMPLES_DIR))
    if (entry.path().extension() == ".qor") args.push_back(entry.path().string());
  ASSERT_FALSE(args.empty());
  // The simulator's demo account and the drills negative-tests.qor names,
  // as docs/scenarios.md's run has them.
  storesim::SimulatorOptions options;
  options.drills.failFunctions = {{"eBizPeek", 0}, {"eBizCount", 500}};
  sim_ = qortest::StartQuietSimulator(options);
  url_ = qortest::ServiceUrlOf(*sim_);
  ::setenv("QOR_PASSWORD", "demo", 1);
  const std::string tap = (dir_ / "examples.tap").string();
  args.insert(args.begin(), {"--report-junit", (dir_ / "examples.xml").string(), "--report-tap", tap, "--report-json",
                             (dir_ / "examples.json").string()});
  const auto outcome = Run(args);
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  const auto proved = qortest::RunProgram("/usr/bin/prove", {"-e", "cat", tap});
  EXPECT_EQ(proved.exitStatus, 0) << proved.out << proved.err;
}

// Usage and parse errors end the run before any call: exit 1 and 2.
TEST_F(QorRunTest, UsageAndParseErrorsMakeNoCall) {
  EXPECT_EQ(Run({}).exitStatus, 2);
  EXPECT_EQ(Run({"--jobs", "0", "x.qor"}).exitStatus, 2);
  const std::string file = Scenario("bad.qor", "call NoSuchFunction\n");
  const auto outcome = Run({file});
  EXPECT_EQ(outcome.exitStatus, 2);
  EXPECT_EQ(outcome.err, file + ":4:6: unknown function NoSuchFunction (not in the templates file)\n");
  EXPECT_EQ(outcome.out, "");
}

// Faults in a file, each with its file:line:column.
struct ParseRow {
  // Becomes part of the test's name, with the same limits as in ExpectRow.
  const char* name;
  // The whole scenario text, with no login added, so the line numbers in message count from its
  // first line.
  const char* text;
  // The complete message, compared for equality; rewording an error in the parser means changing
  // its row here.
  const char* message;
};

class ParseErrorTest : public testing::TestWithParam<ParseRow> {
 protected:
  // Each row's data file in a folder of its own: rows run as processes side
  // by side, and one removing a shared file failed another reading it.
  static void SetUpTestSuite() {
    ::setenv("QOR_RUN_TEST_SET", "x", 1);
    home_ = std::filesystem::current_path();
    std::string folder = (std::filesystem::temp_directory_path() / "qor-parse-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    folder_ = folder;
    std::filesystem::current_path(folder_);
  }
  static void TearDownTestSuite() {
    std::filesystem::current_path(home_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  static inline std::filesystem::path home_, folder_;
};

TEST_P(ParseErrorTest, SaysWhereAndWhat) {
  const ParseRow& row = GetParam();
  // Data files are found beside the scenario file; this one is in the
  // working folder.
  std::ofstream("header-only.csv") << "surname,forename\n";
  const qor::NameValueList templates = core::LoadTemplates(QOR_TEMPLATES_FILE);
  try {
    runner::ParseScenarioFile("t.qor", row.text, templates);
    FAIL() << "no error for " << row.text;
  } catch (const runner::ParseError& e) {
    EXPECT_EQ(std::string(e.what()), row.message);
  }
  std::remove("header-only.csv");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ParseErrorTest,
    testing::Values(
        ParseRow{"UnknownFunction", "call Nope\n", "t.qor:1:6: unknown function Nope (not in the templates file)"},
        ParseRow{"UnknownParameter", "call FindPatient colour=red\n",
                 "t.qor:1:18: unknown parameter colour of FindPatient (it takes token.value, patientid, surname, "
                 "forename, dateofbirth, token)"},
        ParseRow{"UnknownWord", "call Logout\n  expekt code = 0\n",
                 "t.qor:2:3: unknown word expekt (a line starts with scenario, url, data, ns, secret, tag, header, "
                 "auth, call, expect, capture, retry, timeout, continue, think, threshold or tls)"},
        ParseRow{"BadXPath", "call Logout\n  expect count //a[@b = 1\n",
                 "t.qor:2:16: bad XPath //a[@b = 1: Invalid predicate"},
        ParseRow{"BadXPathFunction", "call Logout\n  expect count //a/b( = 1\n",
                 "t.qor:2:16: bad XPath //a/b( = 1: Invalid expression"},
        ParseRow{"BadRegex", "call Logout\n  expect //a matches (x\n",
                 "t.qor:2:22: bad regular expression (x: Unmatched ( or \\("},
        ParseRow{"UnknownVariable", "call FindPatient surname=$who\n",
                 "t.qor:1:26: $who is neither a data column nor captured by an earlier call (no data file)"},
        ParseRow{"MissingEnvironment", "call Login password=$env{QOR_RUN_TEST_UNSET}\n",
                 "t.qor:1:21: the environment variable QOR_RUN_TEST_UNSET is not set"},
        ParseRow{"ExpectWithoutCall", "expect code = 0\n", "t.qor:1:1: expect belongs to a call: write it under one"},
        ParseRow{"UnclosedQuote", "call FindPatient surname=\"van der\n", "t.qor:1:18: the quote \" is not closed"},
        ParseRow{"CodeNotANumber", "call Logout\n  expect code = zero\n", "t.qor:2:17: code needs a whole number"},
        ParseRow{"BadDuration", "call Logout\n  expect time < soon\n",
                 "t.qor:2:17: a duration such as 500ms or 2s"},
        ParseRow{"MissingDataFile", "data nowhere.csv\ncall Logout\n",
                 "t.qor:1:6: cannot read the data file nowhere.csv: No such file or directory"},
        ParseRow{"CaptureUsedBeforeItIsMade", "call FindPatient patientid=$pid\ncall Logout\n  capture pid = //x\n",
                 "t.qor:1:28: $pid is neither a data column nor captured by an earlier call (no data file)"},
        ParseRow{"NoCall", "# nothing\n", "t.qor:1:1: the file holds no call"},
        ParseRow{"DataWithoutRows", "data header-only.csv\ncall Logout\n",
                 "t.qor:1:6: the data file header-only.csv has no rows"},
        ParseRow{"ThresholdDuration", "threshold p95 < fast\n", "t.qor:1:17: a duration such as 300ms or 2s"},
        ParseRow{"ThresholdPercentile", "threshold p101 < 1s\n", "t.qor:1:11: a percentile from p1 to p99.9"},
        ParseRow{"ThresholdFigure", "threshold speed < 1s\n",
                 "t.qor:1:11: unknown figure speed (p50, p90, p95, p99, min, max, mean, errors or rate)"},
        ParseRow{"ThresholdShare", "threshold errors < 1\n", "t.qor:1:20: a share such as 1% or 0.5%"},
        ParseRow{"ThresholdFunction", "threshold rate NoSuch > 1/s\n",
                 "t.qor:1:16: unknown function NoSuch (not in the templates file)"},
        ParseRow{"TrailingWords", "call Logout\n  expect code = 0 1\n", "t.qor:2:19: unexpected 1"}),
    [](const testing::TestParamInfo<ParseRow>& info) { return std::string(info.param.name); });

// A quoted value keeps its blanks; a value is text unless written NAME:=.
TEST(ScenarioGrammarTest, QuotingAndMarkup) {
  const qor::NameValueList templates = core::LoadTemplates(QOR_TEMPLATES_FILE);
  const auto file = runner::ParseScenarioFile(
      "t.qor", "call FindPatient surname=\"van der Berg\" forename='a $b' patientid:=<x/> # note\n", templates);
  ASSERT_EQ(file.scenarios.size(), 1u);
  const auto& params = file.scenarios[0].steps[0].params;
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].value.pieces[0].text, "van der Berg");
  EXPECT_EQ(params[1].value.pieces[0].text, "a $b");
  EXPECT_TRUE(params[2].markup);
  EXPECT_EQ(params[2].value.pieces[0].text, "<x/>");
  EXPECT_EQ(file.scenarios[0].name, "t");
}

// CSV as spreadsheets write it: quotes, doubled quotes, CRLF, a field over
// two lines; a short row is an error.
TEST(ScenarioGrammarTest, CsvRows) {
  // One input covers a comma and doubled quotes inside a field, a line break inside quotes and an
  // empty last field.
  const auto table = runner::ParseCsv("d.csv", "a,b\r\n\"x, y\",\"say \"\"hi\"\"\"\r\n\"two\nlines\",\r\n");
  // The header is not counted, the line break inside quotes does not start a row, and the final
  // CRLF does not add an empty one.
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(table.rows[0][0], "x, y");
  EXPECT_EQ(table.rows[0][1], "say \"hi\"");
  EXPECT_EQ(table.rows[1][0], "two\nlines");
  // The comma at the end of the row still announces a second field, so the row has the full two
  // and is not taken for a short one.
  EXPECT_EQ(table.rows[1][1], "");
  try {
    runner::ParseCsv("d.csv", "a,b\n1\n");
    FAIL();
  } catch (const runner::ParseError& e) {
    EXPECT_EQ(std::string(e.what()), "d.csv:2:1: row has 1 fields, the header 2");
  }
}

}  // namespace
