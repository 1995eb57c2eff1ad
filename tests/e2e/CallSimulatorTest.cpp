// qor-call, the real program, against the simulator for every catalogue function.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ProcessRunner.h"
#include "tests/support/TestHost.h"
#include "common/StringManip.h"

namespace {

// Runs qor-call as a child process against a simulator started for each test, and judges it by
// exit status, stdout and stderr. Login yields a token on stdout, and the test passes it on by
// hand to every later call, because each call is a process of its own. The session, queue, merges
// and subscriptions live in the simulator, so the calls of the long test build on each other and
// must keep their order. The other tests cover refused calls, the outline form of a reply and a
// function that has no template.
struct Step {
  const char* function;
  std::vector<std::string> args;  // NAME=VALUE, the token is added
  const char* expect;             // a text the reply must hold
};

class CallSimulatorTest : public testing::Test {
 protected:
  void SetUp() override {
    // The simulator must run before its address can be asked for. Each test starts its own, so ids
    // and counts changed by one test do not reach the next.
    sim_ = qortest::StartQuietSimulator();
    url_ = qortest::ServiceUrlOf(*sim_);
  }

  // Puts the URL and the function name in front of what the caller gives. Call("Login",
  // {"username=demo"}) runs qor-call with --url, the address, Login and username=demo. The list is
  // taken by value because it is changed here.
  qortest::ProcessOutcome Call(const std::string& function, std::vector<std::string> args) {
    args.insert(args.begin(), {"--url", url_, function});
    return qortest::RunProgram(QOR_CALL_PROGRAM, args);
  }

  // Held for the whole test, since every call goes to this instance through url_.
  std::unique_ptr<storesim::StoreSimulator> sim_;
  std::string url_;
};

TEST_F(CallSimulatorTest, EveryFunctionWithATokenThenLogout) {
  const auto login = Call("Login", {"username=demo", "password=demo"});
  // Fatal, because every step below needs the token from this reply.
  ASSERT_EQ(login.exitStatus, 0) << login.err;
  ASSERT_TRUE(login.out.starts_with("<login><code>0</code><token>")) << login.out;
  const std::string token = StringManip::TextBetween(login.out, "<token>", "</token>");
  ASSERT_FALSE(token.empty());

  // The order carries state. The queue holds 5 messages until eBizDelete removes E0000001 and
  // leaves 4. MergePatient creates M000001, which FindMerge looks up and UnmergePatient undoes.
  // The two subscriptions get S0000001 and S0000002, and are counted before one is deleted.
  const std::vector<Step> steps = {
      {"FindPatient", {"patientid=P0000001"}, "P0000001"},
      {"PatientReplicate", {"maxrecords=5"}, "<count>5</count>"},
      {"ExtendedPatientReplicate", {"maxrecords=2"}, "<count>2</count>"},
      {"FindResult", {"patientid=P0000001"}, "P0000001"},
      {"ResultReplicate", {"maxrecords=3"}, "<count>3</count>"},
      {"FindHealthCareProfessionalID", {"hcpcode=G1000001"}, "G1000001"},
      {"FindOrganisationID", {"organisationcode=ORG001"}, "ORG001"},
      {"eBizCount", {}, "<count>5</count>"},
      {"eBizPeek", {"maxmessages=2"}, "E0000001"},
      {"eBizDelete", {"messageid=E0000001"}, "<count>4</count>"},
      {"InterfaceStatus", {}, "<status>running</status>"},
      {"MergePatient", {"majorpatientid=P0000001", "minorpatientid=P0000002"}, "<mergeid>M000001</mergeid>"},
      {"FindMerge", {"patientid=P0000002"}, "M000001"},
      {"UnmergePatient", {"mergeid=M000001"}, "<code>0</code>"},
      {"SubscribeToStore", {"subscriber=e2e"}, "<code>0</code>"},
      {"UnSubscribeToStore", {"subscriber=e2e"}, "<code>0</code>"},
      {"AddPatientSubscription", {"patientid=P0000001"}, "<subscriptionid>S0000001</subscriptionid>"},
      {"AmendPatientSubscription", {"subscriptionid=S0000001", "patientid=P0000003"}, "<code>0</code>"},
      {"AddResultSubscription", {"patientid=P0000001", "testcode=HB"}, "<subscriptionid>S0000002</subscriptionid>"},
      {"AmendResultSubscription", {"subscriptionid=S0000002", "testcode=WBC"}, "<code>0</code>"},
      {"GetMySubscriptions", {}, "<count>2</count>"},
      {"DeleteSubscription", {"subscriptionid=S0000001"}, "<code>0</code>"},
      {"GetTimeoutValue", {}, "<timeout>"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.function);
    // A copy, since the table is const and the token is known only at run time.
    std::vector<std::string> args = step.args;
    args.push_back("token=" + token);
    const auto reply = Call(step.function, args);
    EXPECT_EQ(reply.exitStatus, 0) << reply.err;
    // The reply's root element is the function name in lower case, so FindPatient must answer with
    // <findpatient><code>0</code>.
    const std::string root = "<" + StringManip::LowerAscii(step.function) + ">";
    EXPECT_NE(reply.out.find(root + "<code>0</code>"), std::string::npos) << reply.out;
    EXPECT_NE(reply.out.find(step.expect), std::string::npos) << reply.out;
  }

  const auto logout = Call("Logout", {"token=" + token});
  EXPECT_EQ(logout.exitStatus, 0);
  // Compared as a whole, with the line end that qor-call prints after the reply.
  EXPECT_EQ(logout.out, "<logout><code>0</code></logout>\n");

  // The session is gone: a function that needs it answers its error code.
  const auto after = Call("GetMySubscriptions", {"token=" + token});
  EXPECT_EQ(after.exitStatus, 0);  // the service answered; not a worker error
  EXPECT_TRUE(after.out.starts_with("<getmysubscriptions><code>12</code><desc>")) << after.out;
  EXPECT_EQ(after.out.find(token), std::string::npos) << "the answer must not echo the token";
}

TEST_F(CallSimulatorTest, WrongPasswordAndMissingToken) {
  const auto login = Call("Login", {"username=demo", "password=wrong"});
  // A refusal by the service is still an answer: the exit status stays 0 and the code 10 is in the
  // reply.
  EXPECT_EQ(login.exitStatus, 0);
  EXPECT_TRUE(login.out.starts_with("<login><code>10</code>")) << login.out;
  // A token given but left empty is answered with 11, while an unknown one gets 12 as below.
  const auto noToken = Call("InterfaceStatus", {"token="});
  EXPECT_TRUE(noToken.out.starts_with("<interfacestatus><code>11</code>")) << noToken.out;
  // A fresh console's token is the text "Not Set": an unknown token.
  const auto notSet = Call("InterfaceStatus", {});
  EXPECT_TRUE(notSet.out.starts_with("<interfacestatus><code>12</code>")) << notSet.out;
}

TEST_F(CallSimulatorTest, OutlineOfALoginReply) {
  const auto reply = Call("Login", {"--outline", "username=demo", "password=demo"});
  EXPECT_EQ(reply.exitStatus, 0) << reply.err;
  // The outline indents by two spaces for each level and puts an element's text one level below
  // its name. The comparison stops where the token's own text begins, as that value is not fixed.
  EXPECT_TRUE(reply.out.starts_with("login\n  code\n    0\n  token\n    ")) << reply.out;
}

TEST_F(CallSimulatorTest, CatalogueFunctionsOnlyAndTemplatesRequired) {
  // With the document given by --xml no template is needed, so this run gets further than the next
  // one. It ends with status 1 and the error text on stdout.
  const auto unknown = Call("FindDocument", {"--xml", "<finddocument/>"});
  EXPECT_EQ(unknown.exitStatus, 1);
  EXPECT_EQ(unknown.out, "Error: function FindDocument not recognised.\n");
  // Without --xml the request has to come from a template, and FindDocument has none. That gives
  // status 2, a message on stderr and nothing on stdout.
  const auto noTemplate = Call("FindDocument", {});
  EXPECT_EQ(noTemplate.exitStatus, 2);
  EXPECT_NE(noTemplate.err.find("no template"), std::string::npos) << noTemplate.err;
  EXPECT_TRUE(noTemplate.out.empty());
}

}  // namespace
