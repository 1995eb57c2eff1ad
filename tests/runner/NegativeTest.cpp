// Scenarios that test what must go wrong: faults and HTTP statuses as
// answers, the richer checks, step ids and names, computed values, think,
// selection, --check, headers and authentication; the real program against
// the simulator (or a test server where the wire is looked at).
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/ConsoleLogic.h"
#include "tests/support/ProcessRunner.h"
#include "tests/runner/QorRunFixture.h"
#include "runner/format/Scenario.h"
#include "tests/support/SoapText.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestServer.h"

namespace fs = std::filesystem;

namespace {

using qortest::qorrun::kPassword;
using qortest::qorrun::Occurrences;
using qortest::qorrun::QorRunTest;
using qortest::qorrun::ReadFile;
using qortest::qorrun::WriteFile;

// The simulator with its two always-failing drills: eBizPeek answers a SOAP
// Fault with a detail, eBizCount HTTP 503 with an error page.
class DrilledRunTest : public QorRunTest {
 protected:
  // Replaces the base fixture's SetUp, so the simulator starts here with the drills already in
  // place. Only the two drilled functions misbehave; Login and Logout answer as usual, so a
  // failing step in these tests comes from the drill and not from the session around it.
  void SetUp() override {
    storesim::FaultDrills drills;
    // The number is the HTTP status of the drilled answer. 0 asks for a SOAP Fault instead, which
    // still travels as HTTP 500: the FaultStatus row below expects just that for eBizPeek.
    drills.failFunctions = {{"eBizPeek", 0}, {"eBizCount", 503}};
    Start(drills);
  }
};

// --- Faults and HTTP errors are answers --------------------------------------

struct AnswerRow {
  // Becomes the last part of the test's name through the lambda that ends the table, so it must be
  // unique within the table and made of letters, digits and underscores, as gtest demands.
  const char* name;
  const char* call;    // the call line
  // A row that needs a second expect carries it in the same string after a line break and two
  // spaces, because the test indents only the start of this text.
  const char* expect;  // its one expect line, or "" for none
  // Decides the exit status wanted: 0 when the expects are met, 4 when one is not. The field
  // actual is looked at only when this is false, so passing rows leave it empty.
  bool holds;
  const char* actual;  // what a failure says it found
  const char* kind;    // the step's kind in the JSON report
};

// The fixture brings the simulator and the temporary directory, WithParamInterface brings
// GetParam; TEST_P needs both in one class.
class AnswerCheckTest : public DrilledRunTest, public testing::WithParamInterface<AnswerRow> {};

// Runs one scenario per row: the login lines the fixture puts in front, the row's call with its
// expect, and a Logout. It then checks the exit status, the text of a failure and the step's entry
// in the JSON report.
TEST_P(AnswerCheckTest, HoldsOrFailsWithWhatItFound) {
  const AnswerRow& row = GetParam();
  std::string body = std::string(row.call) + "\n";
  // An empty expect adds no line at all. That is how the two NotExpected rows show that a fault or
  // an HTTP error fails its step even when nothing was asked of it.
  if (*row.expect) body += std::string("  ") + row.expect + "\n";
  // The word always lets Logout run after a failed step too, so failing rows also end their
  // session.
  body += "call Logout always\n";
  const std::string file = Scenario("a.qor", body), json = (dir_ / "r.json").string();
  const auto outcome = Run({"--report-json", json, file});
  // 4 means that an answer came and a check did not hold. A drilled fault must not give 3, which
  // is kept for calls that got no answer.
  EXPECT_EQ(outcome.exitStatus, row.holds ? 0 : 4) << outcome.out << outcome.err;
  if (!row.holds) {
    EXPECT_NE(outcome.out.find(std::string("actual: ") + row.actual), std::string::npos) << outcome.out;
  }
  // Cuts the function out of the call line: 5 skips the word call and its space. Without arguments
  // find returns npos, the count npos - 5 reaches far past the end and substr stops at the end, so
  // "call eBizPeek" gives "eBizPeek".
  const std::string call(row.call), function = call.substr(5, call.find(' ', 5) - 5);
  const std::string report = ReadFile(json);
  EXPECT_NE(report.find("\"id\": \"" + file + ":4\", \"name\": \"\", \"function\": \"" + function + "\""), std::string::npos)
      << report;
  // The kind tells what came back and not how the step was judged: the row Fault passes and still
  // has the kind fault. The time in "at" differs from run to run, so the pattern skips over it.
  EXPECT_TRUE(std::regex_search(report, std::regex("\"function\": \"" + function + "\", \"at\": \"[^\"]*\", \"kind\": \"" +
                                                       row.kind + "\"")))
      << report;
}

// A fault code written with a prefix must match whole, while a bare local name matches behind
// another prefix: Server fits SOAP-ENV:Server, soap:Server does not. An HTTP error without a SOAP
// body counts as a fault whose code is the status, so faultcode = 503 holds for eBizCount. Rows on
// a header or the detail first accept the failure with expect fault or expect status. The code row
// does not, and fails because a fault has no service code to compare.
INSTANTIATE_TEST_SUITE_P(
    Rows, AnswerCheckTest,
    testing::Values(
        AnswerRow{"Fault", "call eBizPeek", "expect fault", true, "", "fault"},
        AnswerRow{"FaultCodeAsWritten", "call eBizPeek", "expect faultcode = SOAP-ENV:Server", true, "", "fault"},
        AnswerRow{"FaultCodeLocalName", "call eBizPeek", "expect faultcode = Server", true, "", "fault"},
        AnswerRow{"FaultCodeOtherPrefix", "call eBizPeek", "expect faultcode = soap:Server", false,
                  "\"SOAP-ENV:Server\"", "fault"},
        AnswerRow{"FaultCodeOther", "call eBizPeek", "expect faultcode one of Client|soap:Client", false,
                  "\"SOAP-ENV:Server\"", "fault"},
        AnswerRow{"FaultString", "call eBizPeek", "expect faultstring contains drill", true, "", "fault"},
        AnswerRow{"FaultStringMatches", "call eBizPeek", "expect faultstring matches ^eBizPeek", true, "", "fault"},
        AnswerRow{"FaultStringWrong", "call eBizPeek", "expect faultstring = nothing", false,
                  "\"eBizPeek failed (a drill)\"", "fault"},
        AnswerRow{"FaultDetail", "call eBizPeek", "expect fault\n  expect //detail/function = eBizPeek", true, "", "fault"},
        AnswerRow{"FaultStatus", "call eBizPeek", "expect status = 500", true, "", "fault"},
        AnswerRow{"FaultStatusWrong", "call eBizPeek", "expect status = 200", false, "HTTP status 500", "fault"},
        AnswerRow{"FaultHeader", "call eBizPeek", "expect fault\n  expect header content-type contains text/xml", true, "", "fault"},
        AnswerRow{"FaultHeaderMissing", "call eBizPeek", "expect status = 500\n  expect header X-Nothing = 1", false, "no header X-Nothing",
                  "fault"},
        AnswerRow{"FaultNotExpected", "call eBizPeek", "", false, "SOAP fault SOAP-ENV:Server: eBizPeek failed (a drill)",
                  "fault"},
        AnswerRow{"FaultAndCode", "call eBizPeek", "expect code = 0", false,
                  "the answer is a fault: SOAP-ENV:Server eBizPeek failed (a drill)", "fault"},
        AnswerRow{"HttpStatus", "call eBizCount", "expect status = 503", true, "", "fault"},
        AnswerRow{"HttpStatusRange", "call eBizCount", "expect status between 500 and 599", true, "", "fault"},
        AnswerRow{"HttpStatusPage", "call eBizCount", "expect status = 503\n  expect header Content-Type = text/html", true, "", "fault"},
        AnswerRow{"HttpStatusFaultCode", "call eBizCount", "expect faultcode = 503", true, "", "fault"},
        AnswerRow{"HttpStatusNotExpected", "call eBizCount", "", false, "HTTP status 503", "fault"},
        AnswerRow{"FaultOnAnAnswer", "call GetTimeoutValue", "expect fault", false, "no fault: code 0", "answer"},
        AnswerRow{"StatusOnAnAnswer", "call GetTimeoutValue", "expect status one of 200|204", true, "", "answer"},
        AnswerRow{"HeaderOnAnAnswer", "call GetTimeoutValue", "expect header Content-Type matches ^text/xml", true, "",
                  "answer"}),
    [](const testing::TestParamInfo<AnswerRow>& info) { return std::string(info.param.name); });

// Before: a fault was an error of the run (exit 3) that no expect could
// turn into a pass. The random fault drill answers every call with a fault.
TEST_F(QorRunTest, AFaultIsAnAnswerAndOnlyNoAnswerIsAnError) {
  // A rate of 1 leaves nothing to chance: every call fails, Login included. The scenarios below
  // are therefore written with false as the last argument, which leaves out the login lines that
  // would fail first.
  storesim::FaultDrills drills;
  drills.faultRate = 1;
  Start(drills);
  const std::string expected = Scenario("expected.qor", "call GetTimeoutValue\n  expect fault\n", false);
  // One expect fault turns the fault into a pass, and the whole run exits with 0.
  EXPECT_EQ(Run({expected}).exitStatus, 0);
  // The same call without an expect must fail: a fault that nobody asked for is a failed check,
  // hence exit status 4 and the word FAIL, not ERROR.
  const std::string unexpected = Scenario("unexpected.qor", "call GetTimeoutValue\n", false);
  const auto failed = Run({unexpected});
  EXPECT_EQ(failed.exitStatus, 4) << failed.out;
  EXPECT_NE(failed.out.find("FAIL  GetTimeoutValue"), std::string::npos) << failed.out;
  // No answer at all stays an error, whatever the step expects.
  sim_.reset();
  // The file that passed a moment ago runs again, and only the simulator is gone. Exit status 3
  // therefore comes from the missing answer alone; expect fault does not cover a connection that
  // fails.
  const auto error = Run({expected});
  EXPECT_EQ(error.exitStatus, 3) << error.out;
  EXPECT_NE(error.out.find("ERROR GetTimeoutValue"), std::string::npos) << error.out;
}

// --- Richer checks ------------------------------------------------------------

struct CheckRow {
  const char* name;
  // Must be a single line, as the test looks for this exact text behind a fixed line and column in
  // the failure message.
  const char* expect;
  bool holds;
  const char* actual;
};

class RicherCheckTest : public QorRunTest, public testing::WithParamInterface<CheckRow> {};

// Leo Walker, P0000001, born 1948-04-11, one patient found.
TEST_P(RicherCheckTest, OnAKnownPatient) {
  // Each row asks one question about the same known answer, so a failing row points at the check's
  // own logic and not at the data.
  const CheckRow& row = GetParam();
  const std::string file =
      Scenario("c.qor", std::string("call FindPatient patientid=P0000001\n  ") + row.expect + "\ncall Logout always\n");
  const auto outcome = Run({file});
  // As in the answer checks, 0 stands for a check that holds and 4 for one that does not.
  EXPECT_EQ(outcome.exitStatus, row.holds ? 0 : 4) << outcome.out << outcome.err;
  if (!row.holds) {
    EXPECT_NE(outcome.out.find(file + ":5:10: " + row.expect), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find(std::string("actual: ") + row.actual), std::string::npos) << outcome.out;
  }
}

// Each comparison is tried near its limit, and the actual texts show what a reader gets. IsEmpty
// cuts Walker from character 99 on, which gives an empty string and passes, while a path that
// finds nothing fails as "nothing found": empty and absent are different. ValueBetweenText shows
// that bounds need numbers on all sides. The 775 B of SizeLe is the exact size of the simulator's
// answer for this patient, so a change to that answer changes this row.
INSTANTIATE_TEST_SUITE_P(
    Rows, RicherCheckTest,
    testing::Values(CheckRow{"CountEq", "expect count //patient = 1", true, ""},
                    CheckRow{"CountNe", "expect count //patient != 0", true, ""},
                    CheckRow{"CountLt", "expect count //patient < 2", true, ""},
                    CheckRow{"CountLe", "expect count //patient <= 1", true, ""},
                    CheckRow{"CountGt", "expect count //patient > 0", true, ""},
                    CheckRow{"CountGe", "expect count //patient >= 2", false, "count 1"},
                    CheckRow{"CountBetween", "expect count //patient between 1 and 3", true, ""},
                    CheckRow{"CountBetweenMissed", "expect count //patient between 2 and 3", false, "count 1"},
                    CheckRow{"CountOneOf", "expect count //patient one of 0|1", true, ""},
                    CheckRow{"ValueLe", "expect //count <= 1", true, ""},
                    CheckRow{"ValueGe", "expect //count >= 2", false, "\"1\""},
                    CheckRow{"ValueBetween", "expect //count between 0 and 5", true, ""},
                    CheckRow{"ValueBetweenText", "expect //surname between 0 and 5", false,
                             "\"Walker\" (to compare with 0 and 5, all must be numbers)"},
                    CheckRow{"ValueOneOf", "expect //patientid one of P0000002|P0000001", true, ""},
                    CheckRow{"ValueOneOfMissed", "expect //patientid one of A|B", false, "\"P0000001\""},
                    CheckRow{"IsDate", "expect //dateofbirth is date", true, ""},
                    CheckRow{"IsDateNot", "expect //surname is date", false, "\"Walker\""},
                    CheckRow{"IsNumber", "expect //count is number", true, ""},
                    CheckRow{"IsNumberNot", "expect //surname is number", false, "\"Walker\""},
                    CheckRow{"IsEmpty", "expect substring(//surname, 99) is empty", true, ""},
                    CheckRow{"IsEmptyNot", "expect //surname is empty", false, "\"Walker\""},
                    CheckRow{"IsNothingFound", "expect //nosuch is date", false, "nothing found"},
                    CheckRow{"LengthEq", "expect //surname length = 6", true, ""},
                    CheckRow{"LengthLt", "expect //surname length < 3", false, "length 6 of \"Walker\""},
                    CheckRow{"LengthBetween", "expect //patientid length between 8 and 8", true, ""},
                    CheckRow{"CodeOneOf", "expect code one of 0|12", true, ""},
                    CheckRow{"CodeNe", "expect code != 0", false, "code 0"},
                    CheckRow{"CodeBetween", "expect code between 1 and 99", false, "code 0"},
                    CheckRow{"TimeGe", "expect time >= 0ms", true, ""},
                    CheckRow{"TimeBetween", "expect time between 0ms and 10min", true, ""},
                    CheckRow{"SizeGt", "expect size > 1B", true, ""},
                    CheckRow{"SizeLe", "expect size <= 1B", false, "775 B"}),
    [](const testing::TestParamInfo<CheckRow>& info) { return std::string(info.param.name); });

// A scenario that goes on after a failed step reports each failure; a
// step's own line covers that step only; no answer still ends it.
TEST_F(QorRunTest, ContinueOnFailureGoesOnAndReportsEachFailure) {
  // Built in two steps: the body is written without login lines, then the file is rewritten with a
  // head of its own in front of its old text. ReadFile is an argument of WriteFile and so runs
  // before the file is overwritten. The fixture's ready login part cannot serve here, because
  // "continue on failure" has to stand before the first call to count for the whole scenario.
  const std::string scenarioWide = Scenario("wide.qor",
                                            "call FindPatient patientid=P0000001\n"
                                            "  expect count //patient = 5\n"
                                            "call FindPatient patientid=P0000002\n"
                                            "  expect //patientid = P0000009\n"
                                            "call GetTimeoutValue\n"
                                            "call Logout always\n",
                                            false);
  // The scenario's line comes before its first call.
  WriteFile(scenarioWide, "scenario wide\ncontinue on failure\ncall Login username=demo password=$env{QOR_PASSWORD}\n"
                          "  capture secret token = //token\n" +
                              ReadFile(scenarioWide));
  auto outcome = Run({scenarioWide});
  // Going on does not soften the result: one failed step is enough for exit status 4, though later
  // steps pass.
  EXPECT_EQ(outcome.exitStatus, 4);
  EXPECT_NE(outcome.out.find("actual: count 1"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("actual: \"P0000002\""), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("PASS  GetTimeoutValue"), std::string::npos) << outcome.out;
  // The five steps are Login, two FindPatient, GetTimeoutValue and Logout. Both lookups fail and
  // the other three pass; nothing is skipped, since the scenario goes on after each failure.
  EXPECT_NE(outcome.out.find("3 passed, 2 failed, 0 errors, 0 skipped"), std::string::npos) << outcome.out;

  // Here "continue on failure" is indented under the first lookup, so only that step may fail
  // without stopping the scenario. The second lookup has no such line, and its failure ends the
  // normal flow.
  const std::string stepOnly = Scenario("step.qor",
                                        "call FindPatient patientid=P0000001\n"
                                        "  expect count //patient = 5\n"
                                        "  continue on failure\n"
                                        "call FindPatient patientid=P0000002\n"
                                        "  expect //patientid = P0000009\n"
                                        "call GetTimeoutValue\n"
                                        "call Logout always\n");
  outcome = Run({stepOnly});
  EXPECT_EQ(outcome.exitStatus, 4);
  EXPECT_NE(outcome.out.find("FAIL  FindPatient  [" + stepOnly + ":7]"), std::string::npos) << outcome.out;
  // Skipped, not passed: the second lookup's failure still stops the steps after it.
  EXPECT_NE(outcome.out.find("SKIP  GetTimeoutValue"), std::string::npos) << outcome.out;
}

// --- Step ids and names ---------------------------------------------------------

TEST_F(QorRunTest, EveryStepHasAnIdAndANamedOneItsName) {
  // The second lookup expects three patients where a patient id finds one, so the reports hold a
  // named step that passed and a named step that failed.
  const std::string file = Scenario("ids.qor",
                                    "call FindPatient patientid=P0000001 as first-lookup\n"
                                    "call FindPatient patientid=P0000002 as second-lookup\n"
                                    "  expect count //patient = 3\n"
                                    "call Logout always\n");
  const std::string json = (dir_ / "r.json").string(), junit = (dir_ / "j.xml").string(),
                    tap = (dir_ / "r.tap").string();
  // With the events sent to descriptor 1, standard output belongs to them and the readable text
  // moves to standard error. That is why PASS and FAIL are looked for in err below and the event
  // lines in out.
  const auto outcome = Run({"--events-fd", "1", "--report-json", json, "--report-junit", junit, "--report-tap", tap, file});
  EXPECT_EQ(outcome.exitStatus, 4);
  EXPECT_NE(outcome.err.find("PASS  FindPatient as first-lookup  [" + file + ":4]"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("FAIL  FindPatient as second-lookup  [" + file + ":5]"), std::string::npos) << outcome.err;
  const std::string report = ReadFile(json);
  EXPECT_NE(report.find("\"id\": \"" + file + ":4\", \"name\": \"first-lookup\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"id\": \"" + file + ":5\", \"name\": \"second-lookup\""), std::string::npos) << report;
  // The event stream has to name the step exactly twice, with the same id and name that the JSON
  // report gives, so that a reader of the events can match them with the report.
  EXPECT_EQ(Occurrences(outcome.out, "\"id\": \"" + file + ":5\", \"name\": \"second-lookup\""), 2u) << outcome.out;
  // The leading 3 is the step's position in the scenario, counted from 1 with Login included:
  // Login, first-lookup, second-lookup. The value is the line in the file, so both ways to find
  // the step are present.
  EXPECT_NE(ReadFile(junit).find("<property name=\"3 FindPatient as second-lookup\" value=\"" + file + ":5\"/>"),
            std::string::npos)
      << ReadFile(junit);
  EXPECT_NE(ReadFile(tap).find("  id: \"" + file + ":5\""), std::string::npos) << ReadFile(tap);
  // Only the key is checked, as the time itself changes with each run.
  EXPECT_NE(ReadFile(tap).find("  duration_ms: "), std::string::npos);
}

// --- Computed values and the seed ----------------------------------------------------

std::string TodayPlus(int days) {
  const std::time_t t = std::time(nullptr) + days * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The text takes ten characters and the closing zero, so 16 bytes leave room to spare.
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return out;
}

TEST_F(QorRunTest, ComputedValuesFollowTheSeedAndTheRow) {
  // The first line names the column and so defines $who; the two lines after it are the rows. The
  // scenario runs once per row, which gives two rows with two lookups each.
  WriteFile(dir_ / "rows.csv", "who\nA\nB\n");
  // The first lookup packs the counters, the column, a random number, a UUID and a shifted date
  // into one request, the second holds only $today. Expecting no patient keeps these made-up names
  // valid as searches while the run still passes.
  const std::string file = Scenario("values.qor",
                                    "data rows.csv\n"
                                    "call Login username=demo password=$env{QOR_PASSWORD}\n"
                                    "  capture secret token = //token\n"
                                    "call FindPatient surname=r$row-u$user-i$iteration-$who-$random{1..1000000000} forename=$uuid "
                                    "dateofbirth=$now{+1d, %Y-%m-%d}\n"
                                    "  expect count //patient = 0\n"
                                    "call FindPatient surname=$today\n"
                                    "  expect count //patient = 0\n"
                                    "call Logout always\n",
                                    false);
  // Runs the file with a seed and returns the FindPatient requests in the order they were sent,
  // taken from the events on standard output. Each run also writes its JSON report to the path
  // given.
  const auto requests = [&](const std::string& seed, const std::string& json) {
    const auto outcome = Run({"--seed", seed, "--events-fd", "1", "--report-json", json, file});
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    std::vector<std::string> found;
    // Matches a JSON string up to its closing quote: either a plain character or a backslash with
    // the character after it. An escaped quote inside the request's XML therefore does not end the
    // match early. The text is kept in its escaped form.
    const std::regex request("\"request\": \"((?:[^\"\\\\]|\\\\.)*)\"");
    // The iterators point into outcome.out, so that string has to live as long as the loop. Login
    // and Logout requests match the pattern too and are dropped by the search for the function's
    // name.
    for (auto it = std::sregex_iterator(outcome.out.begin(), outcome.out.end(), request); it != std::sregex_iterator(); ++it)
      if ((*it)[1].str().find("FindPatient") != std::string::npos) found.push_back((*it)[1].str());
    return found;
  };
  const std::string json = (dir_ / "r.json").string();
  // The two runs with seed 42 share one report file. The run with 43 writes to another, so the
  // report read further down is still one of seed 42.
  const std::vector<std::string> first = requests("42", json), again = requests("42", json),
                                 other = requests("43", (dir_ / "o.json").string());
  // Two rows with two lookups each. This is an ASSERT because the checks below use the entries by
  // index: 0 and 1 belong to row A, 2 and 3 to row B.
  ASSERT_EQ(first.size(), 4u);
  // Whole requests are compared, so the random number and the UUID must both come from the seed.
  // One value drawn from elsewhere would make the two runs differ.
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  EXPECT_NE(ReadFile(json).find("\"seed\": 42,"), std::string::npos);
  // This run has no --events-fd, so the readable text is on standard output. It must tell the
  // seed, or a failing run with random values could not be repeated.
  EXPECT_NE(Run({"--seed", "42", file}).out.find("\nseed 42 (--seed 42 draws the same values)\n"), std::string::npos);
  // Row, user and iteration count from 1. For the second row only the row number and the column's
  // value move on: r2-u1-i1-B.
  EXPECT_NE(first[0].find("r1-u1-i1-A"), std::string::npos) << first[0];
  EXPECT_NE(first[2].find("r2-u1-i1-B"), std::string::npos) << first[2];
  // The form of a random UUID, version 4: the third group starts with 4 and the fourth with 8, 9,
  // a or b. Drawing it from the seed must not break that form.
  EXPECT_TRUE(std::regex_search(first[0], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first[0];
  // The date of the call's day (the run may pass midnight).
  EXPECT_TRUE(first[0].find(TodayPlus(1)) != std::string::npos || first[0].find(TodayPlus(2)) != std::string::npos)
      << first[0];
  // The second lookup of row A carries $today. The next day is accepted as well, since midnight
  // may have passed between the call and this check.
  EXPECT_TRUE(first[1].find(TodayPlus(0)) != std::string::npos || first[1].find(TodayPlus(1)) != std::string::npos)
      << first[1];
}

// A think is a real wait before its call, kept apart from the call's time.
TEST_F(QorRunTest, ThinkWaitsBeforeTheCallAndIsShownApart) {
  // The second call is named "after", so that the report's entry for the step behind the think can
  // be told from the first call to the same function.
  const std::string file = Scenario("think.qor", "call GetTimeoutValue\nthink 60ms..80ms\ncall GetTimeoutValue as after\n"
                                                 "call Logout always\n");
  const std::string json = (dir_ / "r.json").string();
  const auto outcome = Run({"--report-json", json, file});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out;
  EXPECT_NE(outcome.out.find("(think "), std::string::npos) << outcome.out;
  const std::string report = ReadFile(json);
  std::smatch found;
  // The class without a closing brace keeps the match inside one JSON object, so the thinkMs found
  // belongs to the step named after and not to a later one.
  ASSERT_TRUE(std::regex_search(report, found, std::regex("\"name\": \"after\"[^}]*\"thinkMs\": ([0-9.]+)"))) << report;
  // Only the lower bound is checked. A wait may last longer than asked on a busy machine, but a
  // think drawn from 60 to 80 ms must never be shorter than 60.
  EXPECT_GE(std::stod(found[1].str()), 60.0);
}

// --- Selection and checking without calling ---------------------------------------------

TEST_F(QorRunTest, OnlySkipAndListSelectScenariosByNameOrTag) {
  // Three scenarios without login: two share the start of their name, two have tags and one of
  // these has two tags. Each way to select therefore has something to pick and something to leave
  // out.
  const std::string file = Scenario("sel.qor",
                                    "scenario find-one\ntag smoke\ncall GetTimeoutValue\n"
                                    "scenario find-two\ntag slow nightly\ncall GetTimeoutValue\n"
                                    "scenario other\ncall GetTimeoutValue\n",
                                    false);
  // The arguments of one run and the scenarios it must run. The names that are not in the set must
  // not show up.
  struct Case {
    std::vector<std::string> args;
    std::set<std::string> ran;
  };
  // Covers a tag, a name pattern, skipping by a second tag, skip taking away from what only has
  // picked, and a comma list that mixes a tag with a name.
  for (const Case& c : {Case{{"--only", "smoke"}, {"find-one"}}, Case{{"--only", "find-*"}, {"find-one", "find-two"}},
                        Case{{"--skip", "nightly"}, {"find-one", "other"}},
                        Case{{"--only", "find-*", "--skip", "find-one"}, {"find-two"}},
                        Case{{"--only", "smoke,other"}, {"find-one", "other"}}}) {
    std::vector<std::string> args = c.args;
    args.push_back(file);
    const auto outcome = Run(args);
    EXPECT_EQ(outcome.exitStatus, 4) << outcome.out;  // no login: code 11
    // All three names are checked in each case, both ways: a scenario's heading is in the output
    // exactly when its name is in the set. A selection that runs too much fails just like one that
    // runs too little.
    for (const char* name : {"find-one", "find-two", "other"})
      EXPECT_EQ(outcome.out.find(file + ": " + name + "\n") != std::string::npos, c.ran.count(name) > 0)
          << c.args[1] << " " << name << "\n" << outcome.out;
  }
  // A name or tag that selects nothing is a mistake, not an empty run.
  const auto unknown = Run({"--only", "smok", file});
  // Status 2 with nothing on standard output shows that the run stopped before it began. A
  // misspelt name must not look like a run that passed because it had nothing to do.
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_EQ(unknown.out, "");
  // The message lists names and tags together in alphabetical order, so the reader can find the
  // right spelling whichever of the two was meant.
  EXPECT_NE(unknown.err.find("--only smok names no scenario or tag of the files (they have find-one, find-two, "
                             "nightly, other, slow, smoke)"),
            std::string::npos)
      << unknown.err;
  // Listing makes no call: it exits with 0, while running the same scenarios without a login gives
  // 4. The selection options apply to the list as well.
  const auto list = Run({"--list", "--skip", "other", file});
  EXPECT_EQ(list.exitStatus, 0) << list.err;
  // The numbers in brackets are the lines of the calls in the file, 3 and 6, as each scenario
  // begins with its name and tag lines. The tags keep the order in which they were written.
  EXPECT_EQ(list.out, file + ": find-one  [tags: smoke]\n  1 GetTimeoutValue  [" + file + ":3]  0 expects\n" + file +
                          ": find-two  [tags: slow nightly]\n  1 GetTimeoutValue  [" + file + ":6]  0 expects\n");
}

TEST_F(QorRunTest, CheckTellsEveryProblemOfEveryFileAndCallsNothing) {
  // Four faults are told and one is left out on purpose: "time < 5" has no unit, but it belongs to
  // the unknown function Nope, and lines under a call that could not be read are passed over.
  const std::string bad = Scenario("bad.qor",
                                   "call Nope\n"
                                   "  expect time < 5\n"
                                   "call GetTimeoutValue\n"
                                   "  expect count //a between 3 and 1\n"
                                   "  expect //timeout = $now{%Q}\n"
                                   "think 5\n"
                                   "call Logout\n",
                                   false);
  const std::string other = Scenario("other.qor", "header X-Ward 7\ncall Logout\n", false);
  WriteFile(dir_ / "baseline-here.xml", "<gettimeoutvalue/>");
  // This file parses without fault. Its problems show only when it is looked at as a whole: a
  // threshold outside a load test and a baseline that does not exist. The baseline that was
  // written just above must raise nothing.
  const std::string good = Scenario("good.qor",
                                    "call GetTimeoutValue\n  expect baseline baseline-here.xml\n"
                                    "call GetTimeoutValue\n  expect baseline baseline-gone.xml\n"
                                    "threshold p95 < 1s\n",
                                    false);
  auto outcome = Run({"--check", bad, other, good});
  EXPECT_EQ(outcome.exitStatus, 2);
  EXPECT_EQ(outcome.err, bad + ":1:6: unknown function Nope (not in the templates file)\n" + bad +
                             ":4:20: between 3 and 1: its bounds are reversed (the lower one comes first)\n" + bad +
                             ":5:22: bad date format %Q: use %Y %m %d %H %M %S %j %y %F %T %z %a %A %b %B %e %I %p %u %V %%\n" +
                             bad + ":6:7: 5 has no unit: write 5ms or 5s\n" + other +
                             ":1:8: write header NAME: VALUE (the colon is missing)\n" + good +
                             ":5:1: threshold p95 < 1s is judged only in a load test (--load)\n" + good +
                             ":4:10: no baseline " + (dir_ / "baseline-gone.xml").string() +
                             " (write it with --update-baselines)\n");
  EXPECT_EQ(outcome.out, "");
  // The same files run without --check stop at the parse faults, each told.
  outcome = Run({bad, other});
  EXPECT_EQ(outcome.exitStatus, 2);
  // Four lines from the first file and one from the second, one fault to a line. A fault in one
  // file does not keep the next from being read.
  EXPECT_EQ(Occurrences(outcome.err, "\n"), 5u) << outcome.err;
  WriteFile(dir_ / "baseline-gone.xml", "<gettimeoutvalue/>");
  const std::string clean = Scenario("clean.qor", "call GetTimeoutValue\n  expect baseline baseline-here.xml\n", false);
  outcome = Run({"--check", clean});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  // A file without a scenario line still counts as one scenario, and the words stay in the
  // singular for a count of one.
  EXPECT_EQ(outcome.out, "1 file, 1 scenario: no problems\n");
  // A run (not --check) says where the unused threshold is, and goes on.
  outcome = Run({Scenario("warn.qor", "call Logout always\nthreshold p95 < 1s\n")});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out;
  EXPECT_NE(outcome.err.find(":5:1: warning: threshold p95 < 1s is judged only in a load test (--load); ignored here"),
            std::string::npos)
      << outcome.err;
}

// --- Bad input: every new form misused, before any call -------------------------------------

struct MisuseRow {
  const char* name;
  // The complete text of a scenario file. It should hold just one mistake, since the test demands
  // exactly one error.
  const char* text;
  // The whole message with its place as file, line and column, both counted from 1. In "  expect
  // time <= 500" the 500 starts at column 18, hence t.qor:2:18.
  const char* message;
};

class MisuseTest : public testing::TestWithParam<MisuseRow> {};

// Calls the parser directly, with neither the program nor a simulator, so a misuse is proved to be
// found while reading the file. The name t.qor is used only in the messages.
TEST_P(MisuseTest, SaysWhereAndWhat) {
  const MisuseRow& row = GetParam();
  // The parser needs the templates to know which functions exist; without them even a correct call
  // to Logout would count as unknown.
  const qor::NameValueList templates = core::LoadTemplates(QOR_TEMPLATES_FILE);
  try {
    runner::ParseScenarioFile("t.qor", row.text, templates);
    FAIL() << "no error for " << row.text;
  } catch (const runner::ParseErrors& e) {
    // One mistake must give one message and no further ones caused by it. This is an ASSERT so
    // that the text below is compared only when there is a single error.
    ASSERT_EQ(e.All().size(), 1u) << e.what() << " ... " << e.All().back().what();
    EXPECT_EQ(std::string(e.what()), row.message);
  }
}

// The column points at the part to be changed: the value without its unit, the word between for
// reversed bounds, the header's name for a bad header. A think needs a call on both sides within
// the same scenario, so one at a scenario's end is refused though the next scenario has calls.
INSTANTIATE_TEST_SUITE_P(
    Rows, MisuseTest,
    testing::Values(
        MisuseRow{"TimeWithoutUnit", "call Logout\n  expect time <= 500\n", "t.qor:2:18: 500 has no unit: write 500ms or 500s"},
        MisuseRow{"SizeWithoutUnit", "call Logout\n  expect size between 1 and 2KB\n",
                  "t.qor:2:23: 1 has no unit: write 1B, 1KB or 1MB"},
        MisuseRow{"BadDateFormat", "call Logout\n  expect //a = $now{%Q}\n",
                  "t.qor:2:16: bad date format %Q: use %Y %m %d %H %M %S %j %y %F %T %z %a %A %b %B %e %I %p %u %V %%"},
        MisuseRow{"BadOffset", "call Logout\n  expect //a = $now{+1q}\n",
                  "t.qor:2:16: a time offset such as +1d, -2h, +30min or +10s, found \"+1q\""},
        MisuseRow{"OffsetWithoutFormat", "call Logout\n  expect //a = $now{+1d,}\n",
                  "t.qor:2:16: a date format must follow the comma"},
        MisuseRow{"CountBetweenReversed", "call Logout\n  expect count //a between 5 and 1\n",
                  "t.qor:2:20: between 5 and 1: its bounds are reversed (the lower one comes first)"},
        MisuseRow{"TimeBetweenReversed", "call Logout\n  expect time between 2s and 1s\n",
                  "t.qor:2:15: between 2s and 1s: its bounds are reversed (the lower one comes first)"},
        MisuseRow{"ValueBetweenReversed", "call Logout\n  expect //a between 9 and 1\n",
                  "t.qor:2:14: between 9 and 1: its bounds are reversed (the lower one comes first)"},
        MisuseRow{"BetweenWithoutAnd", "call Logout\n  expect //a between 1 or 9\n", "t.qor:2:14: write between LOW and HIGH"},
        MisuseRow{"RandomReversed", "call FindPatient surname=$random{9..1}\n",
                  "t.qor:1:26: $random{9..1}: its bounds are reversed (the lower one comes first)"},
        MisuseRow{"RandomWithoutBounds", "call FindPatient surname=$random\n",
                  "t.qor:1:26: write $random{LOW..HIGH}, as $random{1..100}"},
        MisuseRow{"RandomNotNumbers", "call FindPatient surname=$random{a..b}\n",
                  "t.qor:1:26: write $random{LOW..HIGH} with whole numbers, as $random{1..100}"},
        MisuseRow{"HeaderWithoutColon", "header X-Ward 7\ncall Logout\n",
                  "t.qor:1:8: write header NAME: VALUE (the colon is missing)"},
        MisuseRow{"HeaderOfTheCall", "header SOAPAction: x\ncall Logout\n", "t.qor:1:8: the header SOAPAction is the call's own"},
        MisuseRow{"HeaderForAuth", "header authorization: Basic eA==\ncall Logout\n",
                  "t.qor:1:8: the header authorization is the call's own: write auth basic USER PASSWORD or auth bearer "
                  "TOKEN"},
        MisuseRow{"ThinkBeforeAnyCall", "think 1s\ncall Logout\n",
                  "t.qor:1:1: think goes between two calls: write it after a call, before the next"},
        MisuseRow{"ThinkAfterTheLastCall", "call Logout\nthink 1s\n", "t.qor:2:1: think goes between two calls: no call follows it"},
        MisuseRow{"ThinkAtAScenariosEnd", "scenario a\ncall Logout\nthink 1s\nscenario b\ncall Logout\n",
                  "t.qor:3:1: think goes between two calls: no call follows it"},
        MisuseRow{"ThinkReversed", "call Logout\nthink 2s..1s\ncall Logout\n", "t.qor:2:7: think 2s..1s: its bounds are reversed"},
        MisuseRow{"ThinkWithoutUnit", "call Logout\nthink 500\ncall Logout\n", "t.qor:2:7: 500 has no unit: write 500ms or 500s"},
        MisuseRow{"ThinkTwice", "call Logout\nthink 1s\nthink 1s\ncall Logout\n", "t.qor:3:1: one think between two calls"},
        MisuseRow{"AsWithoutName", "call Logout as\n", "t.qor:1:13: write call FUNCTION ... as NAME"},
        MisuseRow{"AsTwice", "call Logout as a\ncall Logout as a\n", "t.qor:2:16: the name a is given to the step at t.qor:1 already"},
        MisuseRow{"AsNotAName", "call Logout as a/b\n", "t.qor:1:16: a step's name is letters, digits, _, - and ."},
        MisuseRow{"IsUnknownType", "call Logout\n  expect //a is text\n", "t.qor:2:17: write expect XPATH is number, is date or is empty"},
        MisuseRow{"OneOfEmptyChoice", "call Logout\n  expect //a one of a||b\n", "t.qor:2:23: an empty choice in one of: write A|B|C"},
        MisuseRow{"ContainsOnACode", "call Logout\n  expect code contains 1\n",
                  "t.qor:2:15: unknown comparison contains (=, !=, <, <=, >, >=, between, one of)"},
        MisuseRow{"OneOfNotACode", "call Logout\n  expect code one of 0|x\n", "t.qor:2:24: code needs a whole number"},
        MisuseRow{"LengthNotANumber", "call Logout\n  expect //a length < x\n", "t.qor:2:23: length needs a whole number"},
        MisuseRow{"LessThanText", "call Logout\n  expect //a >= abc\n", "t.qor:2:17: a number, found abc"},
        MisuseRow{"FaultWithMore", "call Logout\n  expect fault x\n", "t.qor:2:16: unexpected x"},
        MisuseRow{"HeaderExpectWithoutValue", "call Logout\n  expect header Content-Type\n",
                  "t.qor:2:10: write expect header NAME = VALUE (or != contains matches one of)"},
        MisuseRow{"HeaderExpectBadName", "call Logout\n  expect header Bad:Name = 1\n", "t.qor:2:17: \"Bad:Name\" is not a header's name"},
        MisuseRow{"AuthUnknownScheme", "auth magic a b\ncall Logout\n",
                  "t.qor:1:6: write auth basic|digest|ntlm|any USER PASSWORD or auth bearer TOKEN"},
        MisuseRow{"AuthWithoutPassword", "auth basic onlyuser\ncall Logout\n", "t.qor:1:1: write auth basic USER PASSWORD"},
        MisuseRow{"ContinueOnWhat", "call Logout\ncontinue on error\n", "t.qor:2:1: write continue on failure"},
        MisuseRow{"TagNotAName", "tag a/b\ncall Logout\n", "t.qor:1:5: a tag is letters, digits, _, - and ."}),
    [](const testing::TestParamInfo<MisuseRow>& info) { return std::string(info.param.name); });

// Every fault of a file is found, not only the first; lines under a call
// that could not be read say nothing more.
TEST(ScenarioFaults, EveryFaultOfAFileIsFound) {
  const qor::NameValueList templates = core::LoadTemplates(QOR_TEMPLATES_FILE);
  try {
    runner::ParseScenarioFile("t.qor",
                              "call Nope\n  expect time < 5\ncall Logout\n  expect count //a between 3 and 1\n"
                              "  expect code = zero\nthink 5\ncall Logout\n",
                              templates);
    FAIL() << "no error";
  } catch (const runner::ParseErrors& e) {
    std::vector<std::string> all;
    for (const runner::ParseError& one : e.All()) all.push_back(one.what());
    EXPECT_EQ(all, (std::vector<std::string>{"t.qor:1:6: unknown function Nope (not in the templates file)",
                                             "t.qor:4:20: between 3 and 1: its bounds are reversed (the lower one comes first)",
                                             "t.qor:5:17: code needs a whole number",
                                             "t.qor:6:7: 5 has no unit: write 5ms or 5s"}));
  }
}

// --- HTTP details on the wire -------------------------------------------------------------

struct AuthRow {
  const char* name;
  const char* line;          // the scenario's auth line
  const char* authorization; // how the Authorization header the server saw starts
  bool challenge;            // the server asks first (401 with a Digest challenge)
};

// Uses a plain test server in place of the simulator, because these tests look at the headers of
// the requests as they arrived.
class WireTest : public testing::TestWithParam<AuthRow> {
 protected:
  // The process id in the directory's name keeps test processes that run side by side apart. The
  // password goes in through the environment, as the scenario reads it with $env, and holds
  // characters that XML must escape, so that both spellings can be searched for later.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qor-run-wire-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("QOR_WIRE_PASS", "Wire&Pass<41>", 1);
  }
  // The rows share one directory name within a process, so it is removed after each of them and
  // SetUp makes it anew.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_P(WireTest, HeadersAndCredentialsAsTheFileAsks) {
  const AuthRow& row = GetParam();
  qortest::TestServer server;
  const std::string answer =
      qortest::SoapAnswer("GetTimeoutValue", "<gettimeoutvalue><code>0</code><timeout>5</timeout></gettimeoutvalue>");
  // Only the first request meets the 401; those after it get the standing answer set below. A
  // digest is computed from the server's nonce, so the client cannot send its credentials before
  // it has seen this challenge.
  if (row.challenge)
    server.Enqueue({401, {{"WWW-Authenticate", "Digest realm=\"store\", nonce=\"abc123\", qop=\"auth\""}}, "", ""});
  server.Respond("/svc", {200, {}, answer});
  const fs::path file = dir_ / "wire.qor";
  // The X-Ward line stands before the first call and belongs to the scenario. The X-Trace line is
  // indented under the first call and belongs to that step. The second call has no header of its
  // own, so it shows which of the two are carried on.
  WriteFile(file, std::string("header X-Ward: 7 north\n") + row.line +
                      "\ncall GetTimeoutValue\n  header X-Trace: $row-$user\ncall GetTimeoutValue as plain\n");
  const std::string json = (dir_ / "r.json").string();
  // The verbose text, the events on standard output and the JSON report are all switched on, to
  // give the search for the password at the end as much output as possible to look through.
  const auto outcome = qortest::RunProgram(QOR_RUN_PROGRAM, {"--url", server.Url("/svc"), "--verbose", "--events-fd", "1",
                                                              "--report-json", json, file.string()});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  const std::vector<qortest::Request> requests = server.Requests();
  // libcurl probes a Digest server with an empty POST first; the call that
  // counts is the one that carried credentials.
  const auto authorized = std::find_if(requests.begin(), requests.end(),
                                       [](const qortest::Request& r) { return r.HasHeader("Authorization"); });
  // An ASSERT, because the next line dereferences the iterator, which is not allowed when no
  // request carried credentials.
  ASSERT_NE(authorized, requests.end());
  const qortest::Request& first = *authorized;
  // Sets the real call apart from the empty one sent to get the challenge: the credentials have to
  // come with the SOAP body.
  EXPECT_FALSE(first.body.empty());
  EXPECT_EQ(first.Header("X-Ward"), "7 north");
  // Without a data file the row is 0, while users still count from 1, so $row-$user becomes 0-1.
  // Placeholders are filled in within header values too.
  EXPECT_EQ(first.Header("X-Trace"), "0-1");
  // Only the start is compared, as the rest depends on the credentials and, for Digest, on values
  // made for this request. The Digest row includes the user's name in that start.
  EXPECT_TRUE(first.Header("Authorization").starts_with(row.authorization)) << first.Header("Authorization");
  // The step's own header is its own; the scenario's go with every call.
  EXPECT_FALSE(requests.back().HasHeader("X-Trace"));
  EXPECT_EQ(requests.back().Header("X-Ward"), "7 north");
  // The password is a secret everywhere the run writes.
  for (const std::string& text : {outcome.out, outcome.err, ReadFile(json)}) {
    // Looked for as it was set and, on the next line, with its ampersand escaped, since text that
    // passed through XML would no longer contain the first form.
    EXPECT_EQ(text.find("Wire&Pass<41>"), std::string::npos) << text;
    EXPECT_EQ(text.find("Wire&amp;Pass"), std::string::npos) << text;
  }
}

// Basic and Bearer send their credentials without being asked, so their server never challenges.
// Digest has to be asked first, which is why it alone sets the last field.
INSTANTIATE_TEST_SUITE_P(
    Rows, WireTest,
    testing::Values(AuthRow{"Basic", "auth basic ward7 $env{QOR_WIRE_PASS}", "Basic ", false},
                    AuthRow{"Digest", "auth digest ward7 $env{QOR_WIRE_PASS}", "Digest username=\"ward7\"", true},
                    AuthRow{"Bearer", "auth bearer $env{QOR_WIRE_PASS}", "Bearer ", false}),
    [](const testing::TestParamInfo<AuthRow>& info) { return std::string(info.param.name); });

// A file that asks for nothing sends what it always sent: no header of ours.
TEST(WireBytes, NoHeaderLinesNoExtraHeaders) {
  // The counterpart of the wire tests above: a scenario without header or auth lines, so that
  // whatever is found in the request was added by the program itself.
  qortest::TestServer server;
  server.Respond("/svc", {200, {}, qortest::SoapAnswer("GetTimeoutValue", "<gettimeoutvalue><code>0</code></gettimeoutvalue>")});
  const fs::path file = fs::temp_directory_path() / ("qor-run-plain-" + std::to_string(::getpid()) + ".qor");
  WriteFile(file, "call GetTimeoutValue\n");
  const auto outcome = qortest::RunProgram(QOR_RUN_PROGRAM, {"--url", server.Url("/svc"), file.string()});
  // Removed as soon as the program has ended and before the checks, so a failing check leaves no
  // file behind.
  fs::remove(file);
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out;
  const qortest::Request request = server.LastRequest();
  EXPECT_FALSE(request.HasHeader("Authorization"));
  // Both spellings are tried because header names ignore case and may arrive either way.
  for (const auto& [name, value] : request.headers) EXPECT_FALSE(name.starts_with("X-") || name.starts_with("x-")) << name;
  // Compared whole: a parameter such as a character set added behind the type would fail here.
  EXPECT_EQ(request.Header("Content-Type"), "text/xml");
}

// --- Reports follow ------------------------------------------------------------------

TEST_F(DrilledRunTest, TheHtmlReportOpensWithASummaryAndFiltersToFailures) {
  // eBizPeek has no expect, so its fault fails the step and the page has a failure to show, while
  // Login and Logout give it passed rows to hide.
  const std::string file = Scenario("h.qor", "call eBizPeek\ncall Logout always\n");
  const std::string html = (dir_ / "r.html").string();
  EXPECT_EQ(Run({"--report-html", html, file}).exitStatus, 4);
  const std::string page = ReadFile(html);
  const std::size_t summary = page.find("<table id=\"summary\">"), firstSection = page.find("<section");
  // An ASSERT, as the order checked next means nothing without the summary table.
  ASSERT_NE(summary, std::string::npos) << page;
  EXPECT_LT(summary, firstSection);
  // The cells are passed, failed, errors and skipped: Login and Logout pass and the drilled call
  // fails, which gives 2, 1, 0, 0.
  EXPECT_NE(page.find("<td>2</td><td>1</td><td>0</td><td>0</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("Slowest steps:"), std::string::npos);
  EXPECT_NE(page.find("id=\"only-failures\""), std::string::npos);
  // The filter works through a class on the body: this style rule has to be in the page for the
  // passed rows to be hidden when the class is set.
  EXPECT_NE(page.find("body.only-failures tr.passed"), std::string::npos);
  EXPECT_NE(page.find("<section class=\"failed\">"), std::string::npos);
}

}  // namespace

namespace {

// In a load test a think holds the user, not a thread: the loop goes on with
// the others; and the table and reports name the steps by their names.
TEST_F(QorRunTest, ALoadTestThinksPerUserAndNamesItsSteps) {
  const std::string file = Scenario("load.qor",
                                    "call FindPatient surname=u$user-i$iteration as lookup\n"
                                    "  expect count //patient = 0\n"
                                    "think 300ms\n"
                                    "call GetTimeoutValue as timeout-read\n"
                                    "call Logout\n");
  const std::string json = (dir_ / "load.json").string();
  // Two users share a single thread. If a think blocked that thread, one user's wait would hold up
  // the other as well.
  const auto outcome =
      Run({"--load", "--users", "2", "--threads", "1", "--duration", "1s", "--report-json", json, file});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("lookup (line 4)"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("timeout-read (line 7)"), std::string::npos) << outcome.out;
  const std::string report = ReadFile(json);
  std::smatch found;
  // The pattern takes the number of requests from the entry of the named step; only the time in
  // "at" is left open.
  ASSERT_TRUE(std::regex_search(report, found, std::regex("\"name\": \"timeout-read\", \"at\": \"[^\"]*\", \"requests\": ([0-9]+)")))
      << report;
  // Each think lasts 300 ms at least: in a second, a user starts at most four.
  EXPECT_GE(std::stoi(found[1].str()), 1);
  // With 300 ms per round a user can start rounds at about 0, 300, 600 and 900 ms of the one
  // second. Four rounds for each of two users give 8 at most; a higher number would mean that the
  // think was cut short or left out.
  EXPECT_LE(std::stoi(found[1].str()), 8);
}

}  // namespace
