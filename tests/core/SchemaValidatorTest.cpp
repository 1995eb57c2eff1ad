// The schema validator: what it says about answers that break a shipped
// schema, and how it refuses schemas it cannot use.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/RawHttpServer.h"
#include "core/SchemaValidator.h"

namespace {

namespace fs = std::filesystem;

// Both directories are macros set by the build, so the tests do not depend on the working
// directory.
const std::string kSchemas = QOR_SCHEMAS_DIR;
const std::string kTestSchemas = QOR_TEST_SCHEMAS_DIR;

// Loads the shipped answer schema of a function. On failure it records the error and returns null,
// so callers must ASSERT on the result before using it.
std::shared_ptr<const core::CompiledSchema> Answers(const std::string& function) {
  std::string error;
  auto schema = core::CompiledSchema::Load(core::ShippedSchema(kSchemas, function), error);
  EXPECT_TRUE(schema) << error;
  return schema;
}

const char* kPatient =
    "<patient><patientid>P0000001</patientid><nhsnumber>9000000001</nhsnumber><surname>Walker</surname>"
    "<forename>Leo</forename><dateofbirth>1948-04-11</dateofbirth><sex>M</sex></patient>";

// Only the third record gets the given date, so an issue has to name patient[3] and not just any
// patient.
std::string ThreePatients(const std::string& thirdDob) {
  std::string third = kPatient;
  third.replace(third.find("1948-04-11"), 10, thirdDob);
  return std::string("<findpatient><code>0</code><count>3</count><patients>") + kPatient + kPatient + third +
         "</patients></findpatient>";
}

struct AnswerCase {
  const char* name;
  const char* function;
  std::string document;
  // Empty means the document is valid.
  std::vector<std::string> issues;  // each issue's Text(), in order
};

class AnswerAgainstSchema : public testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerAgainstSchema, GivesEveryIssueWithItsPath) {
  const AnswerCase& c = GetParam();
  auto schema = Answers(c.function);
  ASSERT_TRUE(schema);
  const core::SchemaVerdict verdict = schema->Validate(c.document);
  EXPECT_TRUE(verdict.wellFormed);
  // The verdict must follow from the list: valid exactly when no issue is expected.
  EXPECT_EQ(verdict.valid, c.issues.empty()) << verdict.Text();
  std::vector<std::string> texts;
  for (const auto& issue : verdict.issues) texts.push_back(issue.Text());
  EXPECT_EQ(texts, c.issues);
  // total counts issues found, not issues kept, so equality shows that the default limit dropped
  // none.
  EXPECT_EQ(verdict.total, c.issues.size());
  for (const auto& issue : verdict.issues) {
    EXPECT_EQ(issue.line, 1);
    EXPECT_GT(issue.column, 0);
  }
  // Pushed in parts from a larger buffer, the same issues at the same places.
  const std::string frame = "\x02" + c.document + "\x03";
  // The view starts after the leading control byte and ends before the trailing one, so it is not
  // terminated by a null. Reading one byte too many on either side would meet a character that XML
  // does not allow and change the verdict.
  const core::SchemaVerdict pushed = schema->ValidateStreamed(std::string_view(frame).substr(1, c.document.size()));
  EXPECT_EQ(pushed.Text(), verdict.Text());
}

// Paths carry an index only where siblings share a name: patient[3], but plain patients. A missing
// child is reported at its parent, since its absence is known only when the parent ends. Messages
// are compared whole, so a change in their wording fails here.
INSTANTIATE_TEST_SUITE_P(
    Shipped, AnswerAgainstSchema,
    testing::Values(
        AnswerCase{"ValidPatients", "FindPatient", ThreePatients("1956-12-01"), {}},
        AnswerCase{"Failure", "FindPatient", "<findpatient><code>12</code><desc>unknown</desc></findpatient>", {}},
        AnswerCase{"BadDateOfTheThirdPatient",
                   "FindPatient",
                   ThreePatients("1956-13-01"),
                   {"/findpatient/patients/patient[3]/dateofbirth: '1956-13-01' is not a valid value of the atomic "
                    "type 'xs:date'."}},
        AnswerCase{"EveryIssueNotOnlyTheFirst",
                   "GetTimeoutValue",
                   "<gettimeoutvalue><code>x</code><timeout>-5</timeout></gettimeoutvalue>",
                   {"/gettimeoutvalue/code: 'x' is not a valid value of the atomic type 'xs:int'.",
                    "/gettimeoutvalue/timeout: '-5' is not a valid value of the atomic type 'xs:unsignedLong'."}},
        AnswerCase{"MissingChildAtTheEndTag",
                   "FindHealthCareProfessionalID",
                   "<findhealthcareprofessionalid><code>0</code><hcpcode>G1000001</hcpcode><hcpid>HCP0001</hcpid>"
                   "</findhealthcareprofessionalid>",
                   {"/findhealthcareprofessionalid: Missing child element(s). Expected is ( name )."}},
        AnswerCase{"UnexpectedElement",
                   "Login",
                   "<login><code>0</code><token>0123456789abcdef0123</token><extra/></login>",
                   {"/login/extra: This element is not expected."}},
        AnswerCase{"WrongRoot", "Login", "<logout><code>0</code></logout>",
                   {"/logout: No matching global declaration available for the validation root."}}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST(SchemaValidator, KeepsIssuesUpToTheLimitAndCountsTheRest) {
  auto schema = Answers("FindPatient");
  ASSERT_TRUE(schema);
  std::string doc = "<findpatient><code>0</code><count>40</count><patients>";
  std::string bad = kPatient;
  // 30 February has the right form but is no date, so each of the 40 records gives exactly one
  // issue.
  bad.replace(bad.find("1948-04-11"), 10, "1948-02-30");
  for (int i = 0; i < 40; ++i) doc += bad;
  doc += "</patients></findpatient>";
  // The second argument limits how many issues are kept, while checking goes on to the end: 5 are
  // kept and 40 counted.
  const auto verdict = schema->Validate(doc, 5);
  EXPECT_FALSE(verdict.valid);
  ASSERT_EQ(verdict.issues.size(), 5u);
  EXPECT_EQ(verdict.total, 40u);
  EXPECT_EQ(verdict.issues[4].path, "/findpatient/patients/patient[5]/dateofbirth");
  // The text closes with the number left out, 40 - 5 = 35.
  EXPECT_NE(verdict.Text().find("... and 35 more"), std::string::npos) << verdict.Text();
}

// A document of many parts pushed 64 KB at a time: records cut across parts
// keep their paths and lines.
TEST(SchemaValidator, PushedInPartsGivesTheSameIssues) {
  auto schema = Answers("FindPatient");
  ASSERT_TRUE(schema);
  std::string doc = "<findpatient>\n<code>0</code><count>5000</count><patients>\n";
  // A record with its line break takes 182 bytes, so the document is about 910,000 bytes and needs
  // some fourteen parts.
  for (int i = 0; i < 5000; ++i) {
    std::string p = kPatient;
    // Hits i = 999, 1999 and so on up to 4999, which are patients 1000 to 5000 in steps of 1000:
    // five issues, as April has no 31st day.
    if (i % 1000 == 999) p.replace(p.find("1948-04-11"), 10, "1948-04-31");
    doc += p + "\n";
  }
  doc += "</patients></findpatient>";
  const auto inPlace = schema->Validate(doc);
  const auto pushed = schema->ValidateStreamed(std::string_view(doc));
  // Pins the count for the whole-text run first; otherwise two runs that both found nothing would
  // agree and pass.
  ASSERT_EQ(inPlace.total, 5u) << inPlace.Text();
  EXPECT_EQ(pushed.Text(), inPlace.Text());
  EXPECT_EQ(inPlace.issues[4].path, "/findpatient/patients/patient[5000]/dateofbirth");
  EXPECT_EQ(inPlace.issues[4].line, 5002);
}

TEST(SchemaValidator, LinesAndColumnsPointIntoTheText) {
  auto schema = Answers("GetTimeoutValue");
  ASSERT_TRUE(schema);
  const auto verdict = schema->Validate("<gettimeoutvalue>\n  <code>0</code>\n  <timeout>soon</timeout>\n</gettimeoutvalue>");
  ASSERT_EQ(verdict.issues.size(), 1u) << verdict.Text();
  EXPECT_EQ(verdict.issues[0].line, 3);
  // The element is indented by two blanks, so a column counted within its line lies beyond 2. The
  // exact column is left open.
  EXPECT_GT(verdict.issues[0].column, 2);
}

struct NotXmlCase {
  const char* name;
  std::string document;
};

class NotXml : public testing::TestWithParam<NotXmlCase> {};

// Text that cannot be parsed still gives a verdict with at least one issue, and the last one must
// have a message. wellFormed tells this apart from a document that parses but breaks the schema.
TEST_P(NotXml, IsOneIssueWithTheParsersWords) {
  auto schema = Answers("Login");
  ASSERT_TRUE(schema);
  const auto verdict = schema->Validate(GetParam().document);
  EXPECT_FALSE(verdict.wellFormed);
  EXPECT_FALSE(verdict.valid);
  ASSERT_FALSE(verdict.issues.empty());
  EXPECT_FALSE(verdict.issues.back().message.empty());
}

// The last case refers to an external entity. It must end as not well formed, like the cut and
// empty texts, and not be validated with whatever the entity names.
INSTANTIATE_TEST_SUITE_P(Bad, NotXml,
                         testing::Values(NotXmlCase{"Empty", ""}, NotXmlCase{"CutShort", "<login><code>0</code>"},
                                         NotXmlCase{"Text", "Error: function X not recognised."},
                                         NotXmlCase{"ExternalEntity",
                                                    "<!DOCTYPE login [<!ENTITY e SYSTEM \"http://127.0.0.1:9/x\">]>"
                                                    "<login><code>&e;</code></login>"}),
                         [](const testing::TestParamInfo<NotXmlCase>& info) { return std::string(info.param.name); });

struct BadSchemaCase {
  const char* name;
  std::string path;
  // All of them must occur, in any order; the rest of the message is free.
  std::vector<std::string> saying;  // texts the error holds
};

class BadSchema : public testing::TestWithParam<BadSchemaCase> {};

TEST_P(BadSchema, IsRefusedWithAClearMessage) {
  std::string error;
  EXPECT_FALSE(core::CompiledSchema::Load(GetParam().path, error));
  for (const auto& text : GetParam().saying) EXPECT_NE(error.find(text), std::string::npos) << error;
}

// The numbers after the file names are lines in the test schemas, so editing those files can move
// them.
INSTANTIATE_TEST_SUITE_P(
    Files, BadSchema,
    testing::Values(BadSchemaCase{"Missing", kTestSchemas + "/none.xsd", {"none.xsd: no such schema file"}},
                    BadSchemaCase{"Directory", kTestSchemas, {"is a directory"}},
                    BadSchemaCase{"DoesNotCompile", kTestSchemas + "/broken.xsd", {"broken.xsd:6: ", "noSuchType"}},
                    BadSchemaCase{"NotXml", kTestSchemas + "/notxml.xsd", {"notxml.xsd:4: "}}),
    [](const testing::TestParamInfo<BadSchemaCase>& info) { return std::string(info.param.name); });

TEST(SchemaValidator, ReadsALocalInclude) {
  std::string error;
  auto schema = core::CompiledSchema::Load(kTestSchemas + "/local-include.xsd", error);
  ASSERT_TRUE(schema) << error;
  EXPECT_TRUE(schema->Validate("<a>abc</a>").valid);
  // The second document matters most: a schema that had lost its limit on the content would accept
  // both.
  EXPECT_FALSE(schema->Validate("<a>abcd</a>").valid);
}

// A schema naming a real server on loopback: refused, and the server sees no request.
TEST(SchemaValidator, RefusesNetworkImportsAndIncludesFetchingNothing) {
  // Listens for real, so a fetch would succeed and be recorded instead of failing unnoticed.
  qortest::RawHttpServer server;
  // The process id keeps test runs going on at the same time out of each other's files.
  const fs::path dir = fs::path(testing::TempDir()) / ("schema-network-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"import.xsd", "<xs:import namespace=\"urn:other\" schemaLocation=\"" + server.Url("/other.xsd") + "\"/>"},
      {"include.xsd", "<xs:include schemaLocation=\"" + server.Url("/types.xsd") + "\"/>"},
      {"redefine.xsd", "<xs:redefine schemaLocation=\"" + server.Url("/types.xsd") + "\"/>"}};
  for (const auto& [name, line] : files) {
    SCOPED_TRACE(name);
    const fs::path file = dir / name;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before Load reads it.
    std::ofstream(file) << "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">" << line
                        << "<xs:element name=\"a\" type=\"xs:string\"/></xs:schema>";
    std::string error;
    EXPECT_FALSE(core::CompiledSchema::Load(file.string(), error));
    EXPECT_NE(error.find("from the network; refused, nothing was fetched"), std::string::npos) << error;
    // The message has to name the refused address too, so the user can find the reference.
    EXPECT_NE(error.find(server.Url("/")), std::string::npos) << error;
  }
  // Looked at after all three loads, so one request from any of them fails the test.
  EXPECT_TRUE(server.Requests().empty());
  fs::remove_all(dir);
}

// The file name is the function name in lower case, and the third argument selects the request
// schemas instead of the answers.
TEST(SchemaValidator, ShippedSchemaOfEachFunction) {
  EXPECT_EQ(core::ShippedSchema(kSchemas, "FindPatient"), kSchemas + "/answers/findpatient.xsd");
  EXPECT_EQ(core::ShippedSchema(kSchemas, "eBizCount", true), kSchemas + "/requests/ebizcount.xsd");
  EXPECT_EQ(core::ShippedSchema(kSchemas, "NoSuchFunction"), "");
  // The name is not simply pasted into a path: joined to the answers directory, this one would
  // lead back to the Login schema. It gives an empty result, just as an unknown function does.
  EXPECT_EQ(core::ShippedSchema(kSchemas, "../answers/login"), "");
}

}  // namespace
