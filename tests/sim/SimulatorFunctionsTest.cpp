// Every catalogue function through the wire, with its request document taken
// from the templates file: logged in it succeeds, after logout it is refused.
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/sim/SimTestSupport.h"

namespace {

using Values = std::map<std::string, std::string>;

// One row for each function. The test copies the values, lets prepare add to them, adds the token
// and then makes the same call twice, before and after logout.
struct FunctionCase {
  std::string function;
  // Fields to fill into the request template. The token is left out because it exists only after
  // login.
  Values values;
  // Element that the successful answer must hold, and its text ("" = any).
  std::string expectElement;
  std::string expectText;
  // Calls needed first (e.g. a subscription to amend); may add to values.
  std::function<void(SimClient&, const std::string& token, Values&)> prepare;
};

void PrintTo(const FunctionCase& c, std::ostream* os) { *os << c.function; }

// Calls a function, checks the envelope, and returns the answer document.
std::string CallOk(SimClient& client, const std::string& function, const Values& values) {
  // Checks the transport and the envelope but not the outcome: a refused call also comes back with
  // status 200 and a well-formed answer, so callers look at Code() themselves. The checks are
  // EXPECT and not ASSERT because ASSERT cannot be used in a function that returns a value.
  const WireReply reply = client.Call(function, FilledTemplate(function, values));
  EXPECT_TRUE(reply.transportOk);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.contentType, "text/xml; charset=utf-8");
  const AnswerReading answer = ReadAnswer(reply.body);
  EXPECT_TRUE(answer.ok) << reply.body;
  EXPECT_EQ(answer.answerElement, function + "Response");
  EXPECT_EQ(answer.resultElement, function + "Result");
  EXPECT_EQ(answer.namespaceUri, storesim::ServiceNamespace());
  return answer.document;
}

// Makes the subscription that a row will amend, list or delete, and stores its id in the values,
// since the row itself does not name it.
void AddPatientSub(SimClient& c, const std::string& token, Values& v) {
  const std::string doc = CallOk(c, "AddPatientSubscription", {{"token.value", token}, {"patientid", "P0000003"}});
  v["subscriptionid"] = Element(doc, "subscriptionid");
}

// The result subscription starts with test code HB, so the amend row, which sends CRP, asks for a
// real change.
void AddResultSub(SimClient& c, const std::string& token, Values& v) {
  const std::string doc = CallOk(c, "AddResultSubscription",
                                 {{"token.value", token}, {"patientid", "P0000003"}, {"testcode", "HB"}});
  v["subscriptionid"] = Element(doc, "subscriptionid");
}

// Each row runs against a simulator of its own, so numbering starts afresh and ids such as
// S0000001 can be written down here. Other expectations follow from the starting data: five
// records after P0000010 end at P0000015, and deleting one of the five outbound messages leaves a
// count of 4. Rows must not rely on one another.
const FunctionCase kCases[] = {
    {"FindPatient", {{"patientid", "P0000001"}}, "count", "1", {}},
    {"PatientReplicate", {{"afterid", "P0000010"}, {"maxrecords", "5"}}, "lastid", "P0000015", {}},
    {"ExtendedPatientReplicate", {{"maxrecords", "2"}}, "lastid", "P0000002", {}},
    {"FindResult", {{"patientid", "P0000002"}}, "count", "3", {}},
    {"ResultReplicate", {{"maxrecords", "4"}}, "lastid", "R00000004", {}},
    {"FindHealthCareProfessionalID", {{"hcpcode", "G1000002"}}, "hcpid", "HCP0002", {}},
    {"FindOrganisationID", {{"organisationcode", "ORG003"}}, "organisationid", "O0003", {}},
    {"eBizCount", {{"queue", "OUTBOUND"}}, "count", "5", {}},
    {"eBizPeek", {{"maxmessages", "2"}}, "count", "2", {}},
    {"eBizDelete", {{"queue", "OUTBOUND"}, {"messageid", "E0000002"}}, "count", "4", {}},
    {"InterfaceStatus", {}, "status", "running", {}},
    {"MergePatient", {{"majorpatientid", "P0000001"}, {"minorpatientid", "P0000002"}}, "mergeid", "M000001", {}},
    {"UnmergePatient", {{"mergeid", "M000001"}}, "mergeid", "M000001",
     [](SimClient& c, const std::string& token, Values&) {
       // The first merge in a new simulator gets the id M000001, which is the one this row undoes.
       CallOk(c, "MergePatient", {{"token.value", token}, {"majorpatientid", "P0000004"}, {"minorpatientid", "P0000005"}});
     }},
    {"FindMerge", {{"patientid", "P0000005"}}, "count", "1",
     [](SimClient& c, const std::string& token, Values&) {
       // The row searches for P0000005, the minor patient of this merge, so it shows that a merge
       // is found from that side too.
       CallOk(c, "MergePatient", {{"token.value", token}, {"majorpatientid", "P0000004"}, {"minorpatientid", "P0000005"}});
     }},
    {"SubscribeToStore", {{"subscriber", "lab-system"}}, "queue", "lab-system", {}},
    {"UnSubscribeToStore", {{"subscriber", "lab-system"}}, "subscriber", "lab-system",
     [](SimClient& c, const std::string& token, Values&) {
       // Registers the subscriber first, so that there is something for the row to remove.
       CallOk(c, "SubscribeToStore", {{"token.value", token}, {"subscriber", "lab-system"}});
     }},
    {"AddPatientSubscription", {{"patientid", "P0000007"}}, "subscriptionid", "S0000001", {}},
    {"AmendPatientSubscription", {{"patientid", "P0000008"}}, "subscriptionid", "S0000001", AddPatientSub},
    {"AddResultSubscription", {{"patientid", "P0000007"}, {"testcode", "K"}}, "subscriptionid", "S0000001", {}},
    {"AmendResultSubscription", {{"testcode", "CRP"}}, "subscriptionid", "S0000001", AddResultSub},
    {"GetMySubscriptions", {}, "count", "1", AddPatientSub},
    {"DeleteSubscription", {}, "subscriptionid", "S0000001", AddResultSub},
    {"GetTimeoutValue", {}, "timeout", "1200", {}},
};

class SimulatorFunctionTest : public ::testing::TestWithParam<FunctionCase> {};

TEST_P(SimulatorFunctionTest, SucceedsWithTokenAndIsRefusedAfterLogout) {
  const FunctionCase& row = GetParam();
  auto sim = StartQuietSimulator();
  SimClient client(sim->Port());

  // Login: exactly the document the console's token check reads.
  const std::string token = client.Login();
  ASSERT_EQ(token.size(), 64u);
  // A second login, whose token the rest of the test does not use. Since the token cannot be known
  // beforehand, it is taken from the reply and put into the expected text, which pins down
  // everything around it.
  const std::string loginDoc = CallOk(client, "Login", {{"username", "demo"}, {"password", "demo"}});
  EXPECT_EQ(loginDoc, "<login><code>0</code><token>" + Element(loginDoc, "token") + "</token></login>");

  Values values = row.values;
  // Works on the copy, as the row is shared and const. It runs before the token is added to the
  // values, which is why it receives the token separately.
  if (row.prepare) row.prepare(client, token, values);
  values["token.value"] = token;
  const std::string doc = CallOk(client, row.function, values);
  EXPECT_EQ(Code(doc), 0) << doc;
  std::string root;
  // The root element is the function name in lower case, so eBizCount gives ebizcount. The cast
  // matters because tolower is undefined for negative char values.
  for (char ch : row.function) root += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(doc.rfind("<" + root + "><code>0</code>", 0), 0u) << doc;
  EXPECT_TRUE(doc.ends_with("</" + root + ">")) << doc;
  if (!row.expectElement.empty()) {
    EXPECT_NE(doc.find("<" + row.expectElement + ">"), std::string::npos) << doc;
    if (!row.expectText.empty()) {
      EXPECT_EQ(Element(doc, row.expectElement), row.expectText) << doc;
    }
  }

  // Ends the session but leaves the values alone, so the repeated call below differs from the
  // successful one only in that its token is no longer valid.
  const std::string logoutDoc = CallOk(client, "Logout", {{"token.value", token}});
  EXPECT_EQ(logoutDoc, "<logout><code>0</code></logout>");

  const std::string refused = CallOk(client, row.function, values);
  EXPECT_EQ(Code(refused), storesim::kCodeUnknownToken) << refused;
  EXPECT_FALSE(Element(refused, "desc").empty());
  // The literal 12 fixes the number on the wire; the check against the constant alone would still
  // pass if the constant were changed.
  EXPECT_EQ(refused.rfind("<" + root + "><code>12</code>", 0), 0u) << refused;
}

INSTANTIATE_TEST_SUITE_P(AllFunctions, SimulatorFunctionTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FunctionCase>& info) {
                           return info.param.function;
                         });

TEST(SimulatorFunctions, TemplatesCoverTheCatalogueExceptLoginAndLogoutInTheTable) {
  // The table above plus Login and Logout is the whole catalogue of 25.
  EXPECT_EQ(std::size(kCases) + 2, 25u);
  for (const auto& row : kCases) {
    // Filled with no values at all: this asks only that the templates file has a document for the
    // function.
    EXPECT_FALSE(FilledTemplate(row.function, {}).empty()) << row.function;
  }
}

}  // namespace
