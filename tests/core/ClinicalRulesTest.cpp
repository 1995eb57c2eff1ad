// The shipped rules against every answer shape of the simulator: nothing that
// names a patient or a professional, and no result, is left in clear.
#include <gtest/gtest.h>

#include "core/PrivacyMask.h"

namespace {

struct Answer {
  const char* name;
  const char* xml;
  std::vector<const char*> secret;  // must not be written
  std::vector<const char*> shown;   // must stay readable
};

class ClinicalRulesTest : public ::testing::TestWithParam<Answer> {};

TEST_P(ClinicalRulesTest, NothingIdentifyingLeftInClear) {
  std::string error;
  auto rules = core::LoadPrivacyRules(QOR_CLINICAL_RULES, error);
  ASSERT_TRUE(rules) << error;
  core::PrivacyMask mask(std::move(*rules), "clinical test key");
  const std::string out = mask.Apply(GetParam().xml);
  for (const char* s : GetParam().secret) EXPECT_EQ(out.find(s), std::string::npos) << s << " in " << out;
  for (const char* s : GetParam().shown) EXPECT_NE(out.find(s), std::string::npos) << s << " not in " << out;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ClinicalRulesTest,
    ::testing::Values(
        Answer{"ExtendedPatientReplicate",
               "<extendedpatientreplicate><code>0</code><count>1</count><lastid>P0000001</lastid><more>1</more>"
               "<patients><patient><patientid>P0000001</patientid><nhsnumber>9000000001</nhsnumber>"
               "<surname>Walker</surname><forename>Leo</forename><dateofbirth>1948-04-11</dateofbirth><sex>M</sex>"
               "<address>69 Mill Lane, Derby</address><postcode>DE14 1AB</postcode><gpcode>G1000002</gpcode>"
               "<organisationcode>ORG002</organisationcode><mergedinto>P0000009</mergedinto></patient></patients>"
               "</extendedpatientreplicate>",
               {"P0000001", "9000000001", "Walker", "Leo", "1948-04-11", "<sex>M", "Mill Lane", "Derby", "DE14 1AB",
                "G1000002", "P0000009"},
               {"<code>0</code>", "<count>1</count>", "<more>1</more>", "<organisationcode>ORG002</organisationcode>"}},
        Answer{"FindResult",
               "<findresult><code>0</code><count>1</count><results><result><resultid>R00000001</resultid>"
               "<patientid>P0000001</patientid><testcode>NA</testcode><testname>Sodium</testname>"
               "<value>145.5</value><units>mmol/L</units><date>2024-03-14</date></result></results></findresult>",
               {"R00000001", "P0000001", "145.5", "2024-03-14"},
               {"<testcode>NA</testcode>", "<testname>Sodium</testname>", "<units>mmol/L</units>"}},
        Answer{"Documents",
               "<finddocument><code>0</code><count>1</count><documents><document><documentid>D00000001</documentid>"
               "<patientid>P0000001</patientid><documenttype>LETTER</documenttype><title>Clinic letter</title>"
               "<date>2024-05-02</date></document></documents></finddocument>",
               {"D00000001", "P0000001", "Clinic letter", "2024-05-02"}, {"<documenttype>LETTER</documenttype>"}},
        Answer{"FindMerge",
               "<findmerge><code>0</code><count>1</count><merges><merge><mergeid>M1</mergeid>"
               "<majorpatientid>P0000003</majorpatientid><minorpatientid>P0000004</minorpatientid>"
               "<date>2024-06-01</date><state>active</state></merge></merges></findmerge>",
               {"P0000003", "P0000004", "2024-06-01"}, {"<state>active</state>"}},
        Answer{"FindHealthCareProfessionalID",
               "<findhealthcareprofessionalid><code>0</code><hcpcode>G1000001</hcpcode><hcpid>HCP0001</hcpid>"
               "<name>Dr Anna Shaw</name></findhealthcareprofessionalid>",
               {"G1000001", "HCP0001", "Anna", "Shaw"}, {"<code>0</code>"}},
        Answer{"FindOrganisationID",
               "<findorganisationid><code>0</code><organisationcode>ORG001</organisationcode>"
               "<organisationid>O0001</organisationid><name>Leeds General Hospital</name></findorganisationid>",
               {}, {"<name>Leeds General Hospital</name>", "<organisationid>O0001</organisationid>"}},
        Answer{"EBizPeek",
               "<ebizpeek><code>0</code><queue>q</queue><count>1</count><messages><message><messageid>m1</messageid>"
               "<type>patient</type><patientid>P0000007</patientid><created>2024-01-01T00:00:00Z</created></message>"
               "</messages></ebizpeek>",
               {"P0000007"}, {"<messageid>m1</messageid>", "<type>patient</type>"}},
        Answer{"FindPatientRequest",
               "<findpatient><token>t</token><patientid>P0000005</patientid><surname>Smith</surname>"
               "<forename>Ed</forename><dateofbirth>1970-01-02</dateofbirth></findpatient>",
               {"P0000005", "Smith", "<forename>Ed<", "1970-01-02"}, {"<token>t</token>"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
