// qor-run and the scenario grammar under hostile inputs: expressions nested
// without end, inputs that are not files or never end, outputs that name an
// input, CSV that RFC 4180 does not allow.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/ConsoleLogic.h"
#include "tests/support/ProcessRunner.h"
#include "tests/runner/QorRunFixture.h"
#include "runner/format/Scenario.h"
#include "runner/format/XPathQuery.h"

namespace fs = std::filesystem;

namespace {

using qortest::qorrun::QorRunTest;
using qortest::qorrun::ReadFile;
using qortest::qorrun::WriteFile;

const qor::NameValueList& Templates() {
  static const qor::NameValueList templates = core::LoadTemplates(QOR_TEMPLATES_FILE);
  return templates;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One expression shape nested `levels` deep.
struct NestRow {
  const char* name;
  std::string (*make)(int levels);
};

class DeepXPathTest : public testing::TestWithParam<NestRow> {};

// libxml2 compiled these without its recursion limit and overflowed the
// stack (50,000 levels) or let them through to fail at run time.
TEST_P(DeepXPathTest, RefusedWhereWrittenAt50000Levels) {
  const std::string xpath = GetParam().make(50000);
  try {
    runner::ParseScenarioFile("t.qor", "call Logout\n  expect " + xpath + " = 1\n", Templates());
    FAIL() << "accepted";
  } catch (const runner::ParseError& e) {
    const std::string message = e.what();
    EXPECT_TRUE(message.starts_with("t.qor:2:10: bad XPath ")) << message.substr(0, 200);
    EXPECT_NE(message.find("nested deeper than 200 levels"), std::string::npos) << message.substr(0, 200);
    EXPECT_LT(message.size(), 300u) << "the message repeats the whole expression";
  }
}

// Up to the limit an expression compiles and evaluates, again and again on one
// thread (libxml2's own depth count must not add up across compilations).
TEST_P(DeepXPathTest, AtTheLimitItCompilesAndEvaluates) {
  const std::string xpath = GetParam().make(runner::kMaxXPathNesting);
  std::string error;
  const auto doc = runner::AnswerDocument::Parse("<a><code>0</code></a>", {}, error);
  ASSERT_TRUE(doc) << error;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(runner::XPathCompiles(xpath, error)) << error;
    ASSERT_TRUE(doc->Evaluate(xpath, error)) << error;
  }
  EXPECT_FALSE(runner::XPathCompiles(GetParam().make(runner::kMaxXPathNesting + 1), error));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DeepXPathTest,
    testing::Values(NestRow{"Parentheses", [](int n) { return Repeat("(", n) + "//code" + Repeat(")", n); }},
                    NestRow{"Predicates", [](int n) { return "//a" + Repeat("[a", n - 1) + "[code" + Repeat("]", n); }},
                    NestRow{"Functions", [](int n) { return Repeat("string(", n) + "//code" + Repeat(")", n); }}),
    [](const testing::TestParamInfo<NestRow>& info) { return std::string(info.param.name); });

// The program itself: exit 2 with the place, not a crash.
TEST(DeepXPathProgramTest, ExitsAsAParseError) {
  const fs::path file = fs::temp_directory_path() / ("deep-" + std::to_string(::getpid()) + ".qor");
  WriteFile(file, "call Logout\n  expect " + Repeat("(", 50000) + "a" + Repeat(")", 50000) + " = 1\n");
  const auto outcome = qortest::RunProgram(QOR_RUN_PROGRAM, {"--url", "http://127.0.0.1:9/", file.string()});
  fs::remove(file);
  EXPECT_EQ(outcome.exitStatus, 2) << outcome.err.substr(0, 300);
}

// Inputs that are not regular files: each refused with what it is, before
// any call (the URL leads nowhere, so a call would be exit 3).
struct InputRow {
  const char* name;
  const char* scenario;  // $IN is replaced by the odd input's path
  const char* kind;      // "fifo", "device", "folder", "huge"
  int exitStatus;
  const char* says;
};

class UnreadableInputTest : public QorRunTest, public testing::WithParamInterface<InputRow> {};

TEST_P(UnreadableInputTest, RefusedWithWhatItIs) {
  const InputRow& row = GetParam();
  const std::string kind = row.kind;
  fs::path odd = dir_ / "odd";
  if (kind == "fifo") ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0);
  else if (kind == "device") odd = "/dev/zero";
  else if (kind == "folder") fs::create_directories(odd);
  else {
    // Sparse: nothing of it is written to disk.
    WriteFile(odd, "surname\n");
    fs::resize_file(odd, runner::kMaxDataFileBytes + 1);
  }
  std::string text = row.scenario;
  for (std::size_t at; (at = text.find("$IN")) != std::string::npos;) text.replace(at, 3, odd.string());
  std::vector<std::string> args;
  if (text.starts_with("--env ")) {
    args = {"--env", odd.string(), Scenario("s.qor", "call GetTimeoutValue\n", false)};
  } else if (text.starts_with("--file")) {
    args = {odd.string()};
  } else {
    args = {Scenario("s.qor", text)};
  }
  const auto outcome = Run(args);
  EXPECT_EQ(outcome.exitStatus, row.exitStatus) << outcome.out << outcome.err;
  EXPECT_NE((outcome.out + outcome.err).find(row.says), std::string::npos) << outcome.out << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnreadableInputTest,
    testing::Values(
        InputRow{"DataFifo", "data $IN\ncall GetTimeoutValue\n", "fifo", 2, "a pipe, not a regular file"},
        InputRow{"DataDevice", "data $IN\ncall GetTimeoutValue\n", "device", 2, "a device, not a regular file"},
        InputRow{"DataFolder", "data $IN\ncall GetTimeoutValue\n", "folder", 2, "a folder, not a file"},
        InputRow{"DataHuge", "data $IN\ncall GetTimeoutValue\n", "huge", 2, "larger than 256 MB"},
        InputRow{"BaselineFifo", "call GetTimeoutValue\n  expect baseline $IN\n", "fifo", 4,
                 "a pipe, not a regular file"},
        InputRow{"BaselineDevice", "call GetTimeoutValue\n  expect baseline $IN\n", "device", 4,
                 "a device, not a regular file"},
        InputRow{"BaselineFolder", "call GetTimeoutValue\n  expect baseline $IN\n", "folder", 4,
                 "a folder, not a file"},
        InputRow{"ScenarioFifo", "--file", "fifo", 2, "a pipe, not a regular file"},
        InputRow{"ScenarioDevice", "--file", "device", 2, "a device, not a regular file"},
        InputRow{"EnvironmentFifo", "--env ", "fifo", 2, "a pipe, not a regular file"}),
    [](const testing::TestParamInfo<InputRow>& info) { return std::string(info.param.name); });

// An output that names an input of the run is refused before any call and
// the input stays as it was.
struct OutputRow {
  const char* name;
  const char* option;
  const char* input;  // "scenario", "data", "baseline", "env"
};

class OutputIsInputTest : public QorRunTest, public testing::WithParamInterface<OutputRow> {};

TEST_P(OutputIsInputTest, RefusedBeforeAnyCall) {
  const OutputRow& row = GetParam();
  WriteFile(dir_ / "rows.csv", "id\nP0000001\n");
  WriteFile(dir_ / "base" / "P0000001.xml", "<a/>\n");
  WriteFile(dir_ / "e.env", "environment=e\nregion=north\n");
  const std::string scenario =
      Scenario("s.qor", "data rows.csv\ncall FindPatient patientid=$id\n  expect baseline base/$id.xml\n", false);
  const std::string input = std::string(row.input);
  const fs::path target = input == "scenario" ? fs::path(scenario)
                          : input == "data"   ? dir_ / "rows.csv"
                          : input == "env"    ? dir_ / "e.env"
                                              : dir_ / "base" / "P0000001.xml";
  const std::string before = ReadFile(target);
  // Named another way than the input itself: through a relative path and a link.
  fs::create_symlink(target, dir_ / "link");
  std::vector<std::string> args = {"--url", "http://127.0.0.1:9/", "--env", (dir_ / "e.env").string(), row.option,
                                   (dir_ / "link").string(), scenario};
  if (std::string(row.option) == "--samples") args.insert(args.begin(), {"--load", "--users", "1", "--duration", "1s"});
  const auto outcome = qortest::RunProgram(QOR_RUN_PROGRAM, args);
  EXPECT_EQ(outcome.exitStatus, 1) << outcome.out << outcome.err;
  EXPECT_NE(outcome.err.find("it would be overwritten"), std::string::npos) << outcome.err;
  EXPECT_EQ(ReadFile(target), before);
}

INSTANTIATE_TEST_SUITE_P(Rows, OutputIsInputTest,
                         testing::Values(OutputRow{"JUnitOverScenario", "--report-junit", "scenario"},
                                         OutputRow{"TapOverData", "--report-tap", "data"},
                                         OutputRow{"JsonOverBaseline", "--report-json", "baseline"},
                                         OutputRow{"HtmlOverEnvironment", "--report-html", "env"},
                                         OutputRow{"SamplesOverScenario", "--samples", "scenario"}),
                         [](const testing::TestParamInfo<OutputRow>& info) { return std::string(info.param.name); });

// A report that cannot be written is said before the first call, with the
// system's reason, not after an hour of calls.
TEST_F(QorRunTest, AnUnwritableReportIsSaidBeforeAnyCall) {
  const std::string scenario = Scenario("s.qor", "call GetTimeoutValue\n");
  const auto missing = qortest::RunProgram(
      QOR_RUN_PROGRAM, {"--url", "http://127.0.0.1:9/", "--report-junit", (dir_ / "no" / "r.xml").string(), scenario});
  EXPECT_EQ(missing.exitStatus, 1) << missing.out << missing.err;
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
  fs::create_directories(dir_ / "folder");
  const auto folder = qortest::RunProgram(
      QOR_RUN_PROGRAM, {"--url", "http://127.0.0.1:9/", "--report-tap", (dir_ / "folder").string(), scenario});
  EXPECT_EQ(folder.exitStatus, 1) << folder.out << folder.err;
  EXPECT_NE(folder.err.find("is a folder"), std::string::npos) << folder.err;
  // A writable one still works, against the real service.
  const auto fine = Run({"--report-junit", (dir_ / "r.xml").string(), scenario});
  EXPECT_EQ(fine.exitStatus, 0) << fine.out << fine.err;
  EXPECT_NE(ReadFile(dir_ / "r.xml").find("<testsuites"), std::string::npos);
}

// RFC 4180: nothing may follow a closing quote but the field's or the row's
// end; a lone CR ends a row like CRLF and LF, and is never kept in a field.
struct CsvRow {
  const char* name;
  const char* text;
  std::vector<std::vector<std::string>> rows;  // after the header
  const char* error;                           // or the message
};

class CsvTest : public testing::TestWithParam<CsvRow> {};

TEST_P(CsvTest, ReadsAsRfc4180) {
  const CsvRow& row = GetParam();
  try {
    const runner::CsvTable table = runner::ParseCsv("d.csv", row.text);
    EXPECT_EQ(row.error, std::string()) << "no error";
    EXPECT_EQ(table.rows, row.rows);
  } catch (const runner::ParseError& e) {
    EXPECT_EQ(std::string(e.what()), row.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CsvTest,
    testing::Values(CsvRow{"LoneCrAtTheEnd", "a,b\n1,2\r", {{"1", "2"}}, ""},
                    CsvRow{"LoneCrBetweenRows", "a,b\r1,2\r3,4", {{"1", "2"}, {"3", "4"}}, ""},
                    CsvRow{"CrInsideQuotesIsKept", "a\n\"x\ry\"\n", {{"x\ry"}}, ""},
                    CsvRow{"QuotedThenComma", "a,b\n\"x\",y\n", {{"x", "y"}}, ""},
                    CsvRow{"TextAfterClosingQuote", "a,b\n1,\"x\"y\n", {},
                           "d.csv:2:6: text after the closing quote of a field (quote the whole field)"},
                    CsvRow{"BlankAfterClosingQuote", "a\n\"x\" \n", {},
                           "d.csv:2:4: text after the closing quote of a field (quote the whole field)"}),
    [](const testing::TestParamInfo<CsvRow>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// AddressSanitizer's shadow memory makes peak figures meaningless; the normal
// build checks them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A file of millions of short expect lines is held in a few times its size,
// never the thirty times a copy of its path per word and a doubling vector
// made of it.
class LargeScenarioTest : public testing::TestWithParam<const char*> {};

TEST_P(LargeScenarioTest, ParsedFormIsAFewTimesTheFile) {
  const fs::path file = fs::temp_directory_path() / ("large-" + std::to_string(::getpid()) + ".qor");
  std::string text = "call GetTimeoutValue\n";
  const std::string line = GetParam();
  constexpr int kLines = 2'000'000;
  text.reserve(text.size() + kLines * line.size());
  for (int i = 0; i < kLines; ++i) text += line;
  WriteFile(file, text);
  const auto outcome = qortest::RunProgram(QOR_RUN_PROGRAM, {"--url", "http://127.0.0.1:9/", file.string()});
  fs::remove(file);
  // Read whole and the call made (to nowhere, so an error of the run).
  EXPECT_EQ(outcome.exitStatus, 3) << outcome.err.substr(0, 300);
  // Beyond the program's own start (some 20 MB), at most six times the file.
  if (!kSanitized) {
    EXPECT_LT(outcome.peakKb * 1024.0, 6.0 * static_cast<double>(text.size()) + 64e6) << outcome.peakKb << " KB";
  }
}

// The shortest lines of each kind: where a fixed cost per line shows most.
INSTANTIATE_TEST_SUITE_P(Lines, LargeScenarioTest,
                         testing::Values("  expect code = 0\n", "expect //a = 1\n", "expect count //a = 1\n",
                                         "expect time < 5s\n"));

}  // namespace

namespace {

// --rows runs only the data rows named, under the numbers the reports give
// them; a row or a scenario that is not there is said before any call.
TEST_F(QorRunTest, RowsRunOnlyThoseRows) {
  WriteFile(dir_ / "people.csv", "patientid\nP0000001\nP0000002\nP0000003\n");
  const std::string file = Scenario("people.qor", "call FindPatient patientid=$patientid\n");
  WriteFile(dir_ / "people.qor", "data people.csv\n" + ReadFile(file));
  const auto chosen = Run({"--rows", "people=1,3", file});
  EXPECT_EQ(chosen.exitStatus, 0) << chosen.out << chosen.err;
  EXPECT_NE(chosen.out.find("people [row 1]"), std::string::npos) << chosen.out;
  EXPECT_NE(chosen.out.find("people [row 3]"), std::string::npos) << chosen.out;
  EXPECT_EQ(chosen.out.find("people [row 2]"), std::string::npos) << chosen.out;
  for (const auto& [rows, says] : std::vector<std::pair<std::string, std::string>>{
           {"people=4", "4 is not a row of people (it has 3)"},
           {"people=0", "0 is not a row of people"},
           {"nobody=1", "no scenario nobody is run"},
           {"people", "write --rows SCENARIO=N[,N...]"}}) {
    const auto refused = qortest::RunProgram(QOR_RUN_PROGRAM, {"--url", "http://127.0.0.1:9/", "--rows", rows, file});
    EXPECT_EQ(refused.exitStatus, 2) << rows << refused.err;
    EXPECT_NE(refused.err.find(says), std::string::npos) << rows << refused.err;
  }
}

}  // namespace

namespace {

// A step's size is named as the console names it: the bytes received and the
// answer decoded from them, in the text output and the JSON report.
TEST_F(QorRunTest, StepSizesNameReceivedAndDecoded) {
  const std::string file = Scenario("sizes.qor", "call FindPatient patientid=P0000001\n");
  const auto outcome = Run({"--report-json", (dir_ / "r.json").string(), file});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find(" received, "), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find(" decoded"), std::string::npos) << outcome.out;
  EXPECT_NE(ReadFile(dir_ / "r.json").find("\"decodedBytes\": "), std::string::npos);
}

}  // namespace
