// Environments: the file the console exports read by qor-run --env, its
// faults with their file:line, and the step events qor-run streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "runner/format/Environment.h"
#include "tests/support/ProcessRunner.h"
#include "tests/runner/QorRunFixture.h"
#include "runner/format/Scenario.h"

namespace {

using qortest::qorrun::kPassword;
using qortest::qorrun::Occurrences;
using qortest::qorrun::QorRunTest;
using qortest::qorrun::ReadFile;
using qortest::qorrun::WriteFile;

// Writes an environment to text and parses that text back, so any quoting the writer adds must be
// undone exactly by the reader.
TEST(EnvironmentFileTest, WrittenTextReadsBackTheSame) {
  runner::Environment e;
  e.name = "Test ward";
  e.url = "http://127.0.0.1:1/Storews/StoreSrv.asmx";
  // Each value holds something a line-based NAME = VALUE format could lose: blanks at both ends, a
  // leading quote, nothing at all, a second = and a # like the one that opens a comment line.
  e.values = {{"username", "demo"}, {"surname", "  two blanks  "}, {"forename", "\"quoted"}, {"patientid", ""},
              {"query", "a = b # not a comment"}};
  // "e.env" is only a name to parse under. The test creates no such file; the text goes in
  // directly.
  const runner::Environment back = runner::ParseEnvironment("e.env", runner::EnvironmentText(e));
  EXPECT_EQ(back.name, e.name);
  EXPECT_EQ(back.url, e.url);
  EXPECT_EQ(back.values, e.values);
}

TEST(EnvironmentFileTest, APasswordIsNeverWritten) {
  runner::Environment e;
  // The names vary in wording and case. The checks look for the values p1 to p3, so one written
  // under a different name would be caught too.
  e.values = {{"username", "demo"}, {"password", "p1"}, {"UserPwd", "p2"}, {"passphrase", "p3"}};
  const std::string text = runner::EnvironmentText(e);
  EXPECT_EQ(text.find("p1"), std::string::npos) << text;
  EXPECT_EQ(text.find("p2"), std::string::npos) << text;
  EXPECT_EQ(text.find("p3"), std::string::npos) << text;
  // Without this, a writer that returned nothing would pass.
  EXPECT_NE(text.find("username = demo"), std::string::npos) << text;
}

// Nor is one in the URL's user information, in any of its places.
TEST(EnvironmentFileTest, AUrlKeepsNoUserInformation) {
  // User information ends at the last @ before the path or query: u:p@ss@host leaves host, while
  // the @ in ?q=a@b stays. In host:1/path@p1 the @ comes after the slash, so nothing is cut.
  for (const auto& [given, kept] : std::vector<std::pair<std::string, std::string>>{
           {"http://u:p1@127.0.0.1:8080/Storews/StoreSrv.asmx", "http://127.0.0.1:8080/Storews/StoreSrv.asmx"},
           {"https://u:p@ss@host/x?q=a@b", "https://host/x?q=a@b"},
           {"http://host:1/path@p1", "http://host:1/path@p1"},
           {"http://u@host", "http://host"},
           {"not a url", "not a url"}}) {
    runner::Environment e;
    e.url = given;
    const runner::Environment back = runner::ParseEnvironment("e.env", runner::EnvironmentText(e));
    EXPECT_EQ(back.url, kept) << given;
  }
}

struct BadEnvRow {
  const char* name;
  const char* text;
  const char* message;  // after "PATH:"
};

// WithParamInterface adds only the parameter, since QorRunTest already brings the testing::Test
// base and a second one would be ambiguous.
class BadEnvironmentTest : public QorRunTest, public testing::WithParamInterface<BadEnvRow> {};

// qor-run stops before any call: the file's line and what is wrong, exit 2.
TEST_P(BadEnvironmentTest, SaysWhereAndExitsAsAParseError) {
  const BadEnvRow& row = GetParam();
  const std::string env = (dir_ / "bad.env").string();
  WriteFile(env, row.text);
  // The scenario itself is valid, so the exit status can come only from the environment file.
  const std::string file = Scenario("s.qor", "call InterfaceStatus\n");
  const auto outcome = Run({"--env", env, file});
  EXPECT_EQ(outcome.exitStatus, 2);
  // Compares the whole of stderr: one fault, its position and a newline, with nothing before or
  // after. The row "3:1: expected NAME = VALUE" becomes PATH:3:1: and the same words.
  EXPECT_EQ(outcome.err, env + ":" + row.message + "\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err.find("hunter2"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BadEnvironmentTest,
    testing::Values(
        BadEnvRow{"NoEquals", "# c\nurl = http://x/\nusername demo\n", "3:1: expected NAME = VALUE"},
        BadEnvRow{"Password", "username = demo\n  password = hunter2\n",
                  "2:3: \"password\" reads like a password, and an environment never holds one (give it to the run "
                  "as $env{QOR_PASSWORD})"},
        BadEnvRow{"PasswordInAnyCase", "User_PWD = hunter2\n",
                  "1:1: \"User_PWD\" reads like a password, and an environment never holds one (give it to the run "
                  "as $env{QOR_PASSWORD})"},
        BadEnvRow{"BadName", "url = http://x/\r\n1st = a\r\n", "2:1: \"1st\" is not a name (letters, digits, _ . -)"},
        BadEnvRow{"Twice", "surname = a\rsurname = b\r", "2:1: \"surname\" is given twice"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QorRunTest, AMissingEnvironmentFileIsAParseError) {
  const std::string file = Scenario("s.qor", "call InterfaceStatus\n");
  const auto outcome = Run({"--env", (dir_ / "none.env").string(), file});
  EXPECT_EQ(outcome.exitStatus, 2);
  // No line was read, so the position is 0:0, followed by the system's own reason.
  EXPECT_EQ(outcome.err, (dir_ / "none.env").string() + ":0:0: cannot read the file: No such file or directory\n");
}

// The file's URL is the run's, its username the Login's, its values stand
// as $name; captures win.
TEST_F(QorRunTest, AnEnvironmentGivesTheUrlAndValues) {
  const std::string env = (dir_ / "sim.env").string();
  WriteFile(env, "environment = simulator\nurl = " + url_ + "\nusername = demo\nsurname = Smith\n");
  // The calls depend on their order: the second captures pid from its answer and the third
  // searches by it. Login is written without a username, which must come from the environment.
  WriteFile(dir_ / "e.qor",
            "call Login password=$env{QOR_PASSWORD}\n  expect code = 0\n  capture secret token = //token\n"
            "call FindPatient surname=$surname\n  expect exists //patient\n  expect //patient[1]/surname = $surname\n"
            "  capture pid = //patient[1]/patientid\n"
            "call FindPatient patientid=$pid\n  expect count //patient = 1\n"
            "call Logout\n  expect code = 0\n");
  // No --url: the environment's.
  const auto outcome = qortest::RunProgram(QOR_RUN_PROGRAM, {"--env", env, (dir_ / "e.qor").string()});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  // One PASS for each of the four calls.
  EXPECT_EQ(Occurrences(outcome.out, "PASS"), 4u) << outcome.out;
  // Without the environment $surname is unknown: a parse error.
  const auto without = Run({(dir_ / "e.qor").string()});
  EXPECT_EQ(without.exitStatus, 2) << without.err;
}

// The events: each step's start and end in order, their outcomes and times,
// the text output moved to stderr, no secret anywhere.
TEST_F(QorRunTest, StepEventsArriveInOrder) {
  // Scenario puts a Login in front of this text, so there are four steps: Login passes, the first
  // InterfaceStatus fails on code 99, the second is skipped, and Logout still runs because of
  // always.
  const std::string file = Scenario("ev.qor",
                                    "call InterfaceStatus\n  expect code = 99\n"
                                    "call InterfaceStatus\n"
                                    "call Logout always\n  expect code = 0\n");
  // Descriptor 1 is stdout, so the events can be read from outcome.out.
  const auto outcome = Run({"--events-fd", "1", file});
  EXPECT_EQ(outcome.exitStatus, 4) << outcome.err;
  std::vector<std::string> lines;
  std::istringstream in(outcome.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // A skipped step has no start event, so the four steps give seven lines: three starts and four
  // steps.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"start", ""}, {"step", "passed"}, {"start", ""}, {"step", "failed"}, {"step", "skipped"},
      {"start", ""}, {"step", "passed"}};
  // The extra line is the closing end event. This must be an ASSERT, as the checks below index
  // into lines.
  ASSERT_EQ(lines.size(), expected.size() + 1) << outcome.out;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(lines[i].find("\"event\": \"" + expected[i].first + "\""), std::string::npos) << lines[i];
    if (!expected[i].second.empty()) {
      EXPECT_NE(lines[i].find("\"outcome\": \"" + expected[i].second + "\""), std::string::npos) << lines[i];
    }
  }
  EXPECT_NE(lines[3].find("\"expectation\": \"expect code = 99\""), std::string::npos) << lines[3];
  EXPECT_NE(lines[1].find("\"ms\": "), std::string::npos);
  EXPECT_NE(lines[1].find("<token>********</token>"), std::string::npos) << lines[1];
  EXPECT_NE(lines.back().find("\"event\": \"end\", \"passed\": 2, \"failed\": 1"), std::string::npos) << lines.back();
  EXPECT_NE(outcome.err.find("2 passed, 1 failed"), std::string::npos) << outcome.err;
  EXPECT_EQ((outcome.out + outcome.err).find(kPassword), std::string::npos);
  // A descriptor that is not open is refused with exit 2, not the 4 of a failed expectation.
  EXPECT_EQ(Run({"--events-fd", "999", file}).exitStatus, 2);
}

}  // namespace
