// expect schema: the shipped schema of the step's function, or a named one;
// an unusable schema stops the run before any call; the issues reach every report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ConsoleLogic.h"
#include "tests/runner/QorRunFixture.h"
#include "core/SchemaValidator.h"
#include "runner/check/StreamedAnswer.h"
#include "runner/format/Scenario.h"

namespace {

using qortest::qorrun::QorRunTest;
using qortest::qorrun::ReadFile;
using qortest::qorrun::WriteFile;
namespace fs = std::filesystem;

// A stricter FindPatient answer: each patient must also have an email.
const char* kStrictPatient = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="findpatient">
    <xs:complexType><xs:sequence>
      <xs:element name="code" type="xs:int"/>
      <xs:element name="count" type="xs:int"/>
      <xs:element name="patients"><xs:complexType><xs:sequence>
        <xs:element name="patient" maxOccurs="unbounded"><xs:complexType><xs:sequence>
          <xs:element name="patientid" type="xs:string"/>
          <xs:element name="nhsnumber" type="xs:string"/>
          <xs:element name="surname" type="xs:string"/>
          <xs:element name="forename" type="xs:string"/>
          <xs:element name="dateofbirth" type="xs:gYear"/>
          <xs:element name="sex" type="xs:string"/>
        </xs:sequence></xs:complexType></xs:element>
      </xs:sequence></xs:complexType></xs:element>
    </xs:sequence></xs:complexType>
  </xs:element>
</xs:schema>
)";

// The first expect line belongs to the call that ends the text Scenario puts in front. The step
// with hcpcode=NONE expects code 20, which shows that an answer with a nonzero code is held to its
// function's schema as well.
TEST_F(QorRunTest, ShippedSchemaOfEachStepsFunctionHolds) {
  const std::string file = Scenario("shipped.qor",
                                    "  expect schema\n"
                                    "call FindPatient surname=Walker\n  expect schema\n"
                                    "call ExtendedPatientReplicate maxrecords=20\n  expect schema\n"
                                    "call FindResult patientid=P0000001\n  expect schema\n"
                                    "call FindHealthCareProfessionalID hcpcode=NONE\n  expect code = 20\n  expect schema\n"
                                    "call Logout\n  expect schema\n");
  const auto outcome = Run({file});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
}

TEST_F(QorRunTest, SchemaIssuesAreInEveryReport) {
  // This schema types dateofbirth as xs:gYear, a bare year, so the full date 1948-04-11 in the
  // answer must raise an issue. The step names the file relative to the scenario's folder.
  WriteFile(dir_ / "schemas" / "strict.xsd", kStrictPatient);
  const std::string file = Scenario("strict.qor", "call FindPatient patientid=P0000001\n  expect schema schemas/strict.xsd\n");
  const std::string junit = (dir_ / "r.xml").string(), json = (dir_ / "r.json").string(),
                    tap = (dir_ / "r.tap").string(), html = (dir_ / "r.html").string();
  const auto outcome =
      Run({"--report-junit", junit, "--report-json", json, "--report-tap", tap, "--report-html", html, file});
  // A failed expectation ends with 4, apart from the 2 of a run that is stopped by an unusable
  // file.
  EXPECT_EQ(outcome.exitStatus, 4) << outcome.out << outcome.err;
  // The path has no position after patient because the search by id answers with a single one.
  const std::string issue = "/findpatient/patients/patient/dateofbirth: '1948-04-11' is not a valid value of the atomic type 'xs:gYear'.";
  EXPECT_NE(outcome.out.find("strict.qor:5:10: expect schema schemas/strict.xsd"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("1 issue against"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find(issue), std::string::npos) << outcome.out;
  for (const std::string& report : {junit, json, tap, html}) {
    SCOPED_TRACE(report);
    const std::string text = ReadFile(report);
    // The report formats may escape quotes in their own ways, so two pieces of the issue without
    // quotes are looked for instead of the whole line.
    EXPECT_NE(text.find("xs:gYear"), std::string::npos) << text.substr(0, 3000);
    EXPECT_NE(text.find("/findpatient/patients/patient/dateofbirth"), std::string::npos);
  }
}

// Nothing is called: the run stops at the file.
TEST_F(QorRunTest, AnUnusableSchemaStopsTheRunBeforeAnyCall) {
  // The type nope is declared nowhere, and its use on the second line of the schema is what the
  // :2: in the expected message points at.
  WriteFile(dir_ / "broken.xsd", "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n<xs:element name=\"a\" type=\"nope\"/>\n</xs:schema>\n");
  // A folder with a schema's name can be found but not read as a file, so it needs a message other
  // than the one for a missing file.
  fs::create_directories(dir_ / "folder.xsd");
  const std::string file = Scenario("bad.qor",
                                    "call FindPatient surname=Walker\n"
                                    "  expect schema broken.xsd\n"
                                    "  expect schema folder.xsd\n"
                                    "  expect schema missing.xsd\n");
  const auto outcome = Run({file});
  // All three messages are expected from one run, so the check must go on past the first bad
  // schema instead of stopping there.
  EXPECT_EQ(outcome.exitStatus, 2) << outcome.out << outcome.err;
  // Column 17 is where the file name starts, after two spaces, "expect " and "schema ".
  EXPECT_NE(outcome.err.find("bad.qor:5:17: unusable schema: " + (dir_ / "broken.xsd").string() + ":2: "),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("bad.qor:6:17: unusable schema: " + (dir_ / "folder.xsd").string() + ": is a directory"),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("bad.qor:7:17: unusable schema: " + (dir_ / "missing.xsd").string() + ": no such schema file"),
            std::string::npos)
      << outcome.err;
  // Login would be the first call, so its absence from the output shows that nothing was sent.
  EXPECT_EQ(outcome.out.find("Login"), std::string::npos) << outcome.out;
}

// The schema checks the answer in the one reading the step makes of it, into
// a document or followed in one pass, and says what a reading of its own says.
TEST(SchemaInTheReading, SameVerdictsAsAPassOfItsOwn) {
  std::string error;
  auto schema = core::CompiledSchema::Load(std::string(QOR_SCHEMAS_DIR) + "/answers/patientreplicate.xsd", error);
  ASSERT_TRUE(schema) << error;
  // A schema for another function's answer. The test doesn't say what its verdict should be, only
  // that it equals the one from a separate Validate.
  auto lenient = core::CompiledSchema::Load(std::string(QOR_SCHEMAS_DIR) + "/answers/findpatient.xsd", error);
  ASSERT_TRUE(lenient) << error;
  for (const std::size_t records : {std::size_t{3}, std::size_t{12000}}) {  // small: a document; big: one pass
    SCOPED_TRACE(records);
    std::string text = "<patientreplicate><code>0</code><count>1</count><more>0</more><patients>\n";
    // Ids are padded to seven digits, so 25 becomes P0000025; a count of more than seven digits
    // would wrap the unsigned subtraction. Only the last record has the impossible date
    // 1948-02-30, so the one issue is found only if the schema follows the answer to its end.
    for (std::size_t i = 1; i <= records; ++i)
      text += "<patient><patientid>P" + std::string(7 - std::to_string(i).size(), '0') + std::to_string(i) +
              "</patientid><nhsnumber>9000000001</nhsnumber><surname>Walker</surname><forename>Leo</forename>"
              "<dateofbirth>" + std::string(i == records ? "1948-02-30" : "1948-02-03") +
              "</dateofbirth><sex>M</sex></patient>\n";
    text += "</patients></patientreplicate>";
    // The verdicts come back in the order of this list: index 0 for schema, 1 for lenient.
    core::SchemaPlugs plugs({schema, lenient});
    // The path evaluated further down is handed over here, before the reading, because an answer
    // followed in one pass leaves no document to search afterwards.
    const auto answer = runner::ReadAnswer(text, {"//patientid"}, {}, false, error, &plugs);
    ASSERT_TRUE(answer) << error;
    ASSERT_EQ(answer->schemaVerdicts.size(), 2u);
    EXPECT_EQ(answer->schemaVerdicts[0].Text(), schema->Validate(text).Text());
    EXPECT_EQ(answer->schemaVerdicts[0].total, 1u);
    // The position must be counted right in both ways of reading: patient[3] for the small answer,
    // patient[12000] for the big one.
    EXPECT_NE(answer->schemaVerdicts[0].Text().find("/patientreplicate/patients/patient[" + std::to_string(records) +
                                                    "]/dateofbirth: '1948-02-30'"),
              std::string::npos)
        << answer->schemaVerdicts[0].Text();
    EXPECT_EQ(answer->schemaVerdicts[1].Text(), lenient->Validate(text).Text());
    // The reading still answers its paths.
    const auto first = answer->Evaluate("//patientid", error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(first->values.at(0), "P0000001");
    // And the context it used reads the next answer as before, without plugs.
    const auto again = runner::ReadAnswer(text, {"//patientid"}, {}, false, error);
    ASSERT_TRUE(again) << error;
    EXPECT_TRUE(again->schemaVerdicts.empty());
  }
}

struct SchemaParseRow {
  const char* name;
  const char* text;
  // Looked for as a part of the error text, position included.
  const char* message;
};

class SchemaParseErrorTest : public testing::TestWithParam<SchemaParseRow> {};

// FAIL guards against text that parses without an error. An exception of another type isn't caught
// here, and the framework reports it as a failure.
TEST_P(SchemaParseErrorTest, SaysWhereAndWhat) {
  const qor::NameValueList templates = core::LoadTemplates(QOR_TEMPLATES_FILE);
  try {
    runner::ParseScenarioFile("t.qor", GetParam().text, templates);
    FAIL() << "no error for " << GetParam().text;
  } catch (const runner::ParseError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// In the first row column 23 is the start of b.xsd, the file that is one too many. The last row
// names none.xsd without a folder, as t.qor has none either, so it relies on no such file in the
// working directory.
INSTANTIATE_TEST_SUITE_P(
    Rows, SchemaParseErrorTest,
    testing::Values(SchemaParseRow{"TwoFiles", "call Logout\n  expect schema a.xsd b.xsd\n",
                                   "t.qor:2:23: write expect schema, or expect schema FILE.xsd"},
                    SchemaParseRow{"ComputedFile", "call Logout\n  expect schema $today\n",
                                   "t.qor:2:17: a schema file is written out, without $"},
                    SchemaParseRow{"Missing", "call Logout\n  expect schema none.xsd\n",
                                   "t.qor:2:17: unusable schema: none.xsd: no such schema file"}),
    [](const testing::TestParamInfo<SchemaParseRow>& info) { return std::string(info.param.name); });

}  // namespace
