// Kept exchanges written as a scenario: the lines it gets, and that the
// parser reads them back as the same values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ConsoleLogic.h"
#include "common/NameValueList.h"
#include "runner/format/Scenario.h"
#include "runner/format/ScenarioWriter.h"
#include "common/StringManip.h"

namespace {

// The static local reads the templates file on the first call only, so the case table and the test
// bodies share one list, and the returned reference stays good until the program ends.
const qor::NameValueList& Templates() {
  static const qor::NameValueList templates = core::LoadTemplates(QOR_TEMPLATES_FILE);
  return templates;
}

// The token in this reply equals the default token of Call below. Calls recorded after such a
// Login are therefore written without a token of their own, while a call with no Login before it
// gets token=T0K3N-abc spelled out.
const char* kLoginReply = "<login><code>0</code><token>T0K3N-abc</token></login>";
// Both patients share a surname and differ in their id, so a captured id needs a position in its
// path: P0000026 is expected at patient[2].
const char* kFindReply =
    "<findpatient><code>0</code><count>2</count><patients>"
    "<patient><patientid>P0000025</patientid><surname>Smith</surname></patient>"
    "<patient><patientid>P0000026</patientid><surname>Smith</surname></patient></patients></findpatient>";

// Builds a recorded call by filling the function's own template, so the argument has the shape the
// writer compares with that template. A name in values that is neither a placeholder nor username
// or password is dropped without a word, so a misspelt one shows up only as a missing line.
runner::RecordedCall Call(const std::string& function, std::vector<std::pair<std::string, std::string>> values,
                          const std::string& reply, const std::string& token = "T0K3N-abc") {
  const std::string templ = Templates().Value(function);
  core::ArgumentInputs inputs;
  inputs.sessionToken = token;
  for (auto& [k, v] : values) {
    if (k == "username") inputs.userName = v;
    if (k == "password") inputs.password = v;
  }
  // Each placeholder starts with the value the scan gave it, and only the names listed in values
  // are replaced.
  const qor::NameValueList rows(core::ScanPlaceholders(templ, token));
  for (int i = 0; i < rows.Count(); ++i) {
    std::string value = rows.ValueAt(i);
    // The loop runs on after a match, so the last of two equal names wins.
    for (auto& [k, v] : values)
      if (k == rows.Name(i)) value = v;
    inputs.gridRows.emplace_back(rows.Name(i), value);
  }
  // FindPatient, for example, gets 2, as does everything that is neither Login nor Logout.
  const int position = function == "Login" ? 0 : function == "Logout" ? 1 : 2;
  return {function, "http://127.0.0.1:1/Storews/StoreSrv.asmx", core::FillArgument(templ, position, inputs), reply};
}

struct WriterCase {
  const char* name;
  std::vector<runner::RecordedCall> calls;
  // A string with line breaks inside also fixes the order and indent of the lines that follow one
  // another.
  std::vector<std::string> lines;    // each found in the text
  // Matched anywhere in the text, so a fragment such as T0K3N forbids the token in captures and
  // comments too.
  std::vector<std::string> absent;   // none found
};

class ScenarioWriterTest : public testing::TestWithParam<WriterCase> {};

// QOR_PASSWORD is set before the parse because a written Login refers to it instead of holding the
// password. It stays set for the tests that run later in the same process.
TEST_P(ScenarioWriterTest, WritesTheLines) {
  const WriterCase& c = GetParam();
  const runner::WrittenScenario written = runner::WriteScenario(c.calls, Templates(), {});
  EXPECT_GT(written.calls, 0u);
  for (const std::string& line : c.lines) EXPECT_NE(written.text.find(line), std::string::npos) << line << "\n" << written.text;
  for (const std::string& line : c.absent) EXPECT_EQ(written.text.find(line), std::string::npos) << line << "\n" << written.text;
  ::setenv("QOR_PASSWORD", "x", 1);
  // What it writes, the parser reads.
  EXPECT_NO_THROW(runner::ParseScenarioFile("saved.qor", written.text, Templates())) << written.text;
}

// The case names become test names, so they must be unique and hold only letters, digits and
// underscores. In the quoting case A&amp;B $x is unescaped, quoted and written as "A&B \$x", while
// a value that is itself markup is written with := instead of =.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioWriterTest,
    testing::Values(
        WriterCase{"LoginMasksThePasswordAndCapturesTheToken",
                   {Call("Login", {{"username", "demo"}, {"password", "********"}}, kLoginReply),
                    Call("InterfaceStatus", {}, "<interfacestatus><code>0</code></interfacestatus>"),
                    Call("Logout", {}, "<logout><code>0</code></logout>")},
                   {"call Login username=demo password=$env{QOR_PASSWORD}\n  expect code = 0\n  capture secret token = //token\n",
                    "call InterfaceStatus\n  expect code = 0\n", "call Logout always\n", "url http://127.0.0.1:1/"},
                   {"T0K3N", "********"}},
        WriterCase{"ValueOfAnEarlierReplyIsCaptured",
                   {Call("Login", {{"username", "demo"}, {"password", "x"}}, kLoginReply),
                    Call("FindPatient", {{"surname", "Smith"}}, kFindReply),
                    Call("FindPatient", {{"patientid", "P0000026"}}, "<findpatient><code>7</code></findpatient>")},
                   {"call FindPatient surname=Smith\n  expect code = 0\n  capture patientid = "
                    "/findpatient/patients/patient[2]/patientid\n",
                    "call FindPatient patientid=$patientid\n  expect code = 7\n"},
                   {"surname=$"}},
        WriterCase{"ValuesQuotedAndMarkupKept",
                   {Call("FindPatient", {{"surname", "van der Berg"}, {"forename", "A&amp;B $x"}}, "not xml"),
                    Call("FindPatient", {{"surname", "<b>x</b>"}}, "<x/>", "Not Set")},
                   {"call FindPatient token=T0K3N-abc surname=\"van der Berg\" forename=\"A&B \\$x\"\n",
                    "  # the answer had no code to expect", "surname:=\"<b>x</b>\""},
                   {}},
        WriterCase{"ArgumentNotFittingItsTemplateIsLeftOut",
                   {{"FindPatient", "", "<free>form</free>", "<x/>", false},
                    Call("InterfaceStatus", {}, "<interfacestatus><code>0</code></interfacestatus>", "Not Set")},
                   {"# FindPatient: its argument does not fit", "call InterfaceStatus\n"},
                   {"call FindPatient"}}),
    [](const testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

TEST(ScenarioWriter, BaselinesIgnoreTheLoginToken) {
  runner::ScenarioWriteOptions options;
  options.name = "my scenario";
  options.baselineFolder = "baselines";
  const runner::WrittenScenario written = runner::WriteScenario(
      {Call("Login", {{"username", "demo"}}, kLoginReply), Call("FindPatient", {{"surname", "Smith"}}, kFindReply)},
      Templates(), options);
  // An assertion that ends the test, since the lines below index into the list.
  ASSERT_EQ(written.baselines.size(), 2u);
  EXPECT_EQ(written.calls, 2u);
  // The name is built from the cleaned scenario name, the position of the call counted from 1, and
  // the function: "my scenario" gives my_scenario-1-Login.xml.
  EXPECT_EQ(written.baselines[0].first, "baselines/my_scenario-1-Login.xml");
  // The token is kept out of the stored answer, and the expect line ignores its path, so a new
  // login with another token still matches.
  EXPECT_EQ(written.baselines[0].second.find("T0K3N"), std::string::npos);
  EXPECT_NE(written.text.find("expect baseline baselines/my_scenario-1-Login.xml ignore //token"), std::string::npos);
  EXPECT_NE(written.text.find("scenario my_scenario\n"), std::string::npos);
}

TEST(ScenarioWriter, LeafValuesAreNamespaceFreeWithPositions) {
  const auto leaves = runner::LeafValues(
      "<a xmlns='urn:x'><b>1</b><c><d>x</d></c><c><d>y</d><e/></c></a>");
  // Only siblings that share a name get a position: b stands alone and has none, the two c
  // elements become c[1] and c[2]. The empty e holds no text and gives no entry.
  const std::vector<std::pair<std::string, std::string>> expected{{"/a/b", "1"}, {"/a/c[1]/d", "x"}, {"/a/c[2]/d", "y"}};
  EXPECT_EQ(leaves, expected);
  EXPECT_TRUE(runner::LeafValues("not < xml").empty());
  // No document type, so no entity can expand without end.
  EXPECT_TRUE(runner::LeafValues("<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>").empty());
  // Deep nesting neither overflows the stack nor fails.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<n>";
  deep += "v";
  for (int i = 0; i < 5000; ++i) deep += "</n>";
  // Either outcome passes: no leaf if the parser refuses such depth, or the single v if it accepts
  // it.
  EXPECT_LE(runner::LeafValues(deep).size(), 1u);
}

}  // namespace
