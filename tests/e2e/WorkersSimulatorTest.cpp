// Many workers in flight against the simulator: every reply arrives once and
// is right, and the simulator's state adds up afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/ConsoleLogic.h"
#include "common/ReplyQueue.h"
#include "service/ServiceAccess.h"
#include "tests/support/TestHost.h"
#include "common/StringManip.h"
#include "common/qorCommon.h"
#include "service/qorThread.h"

namespace {

// Starts 200 workers at once against one simulator and collects their replies from a queue. Send
// returns nothing and Await takes whichever reply comes next, so replies are told apart by their
// content and not by the order of sending. Login has to finish first, because all later requests
// carry its token. At the end the ids, the totals and the simulator's own count must agree.
class WorkersSimulatorTest : public testing::Test {
 protected:
  // Runs once before the tests of this suite, so the setup is done before any worker starts.
  static void SetUpTestSuite() {
    qor::InitServiceAccess();
    qor::InitFunctionList();
    qortest::BypassProxyForLoopback();
  }

  void SetUp() override {
    storesim::SimulatorOptions options;
    options.threads = 32;
    sim_ = qortest::StartQuietSimulator(options);
    url_ = qortest::ServiceUrlOf(*sim_);
  }

  // GoogleTest calls this before the fixture is destroyed, so the workers are waited for while the
  // simulator still exists.
  void TearDown() override { EXPECT_TRUE(qor::WaitForWorkers(std::chrono::seconds(60))); }

  void Send(const std::string& function, const std::string& argument) {
    qor::StartWorker(qor::BuildRequestFrame(url_, function, argument));
  }

  // A missing reply is recorded as a failure and returned as an empty string, so the test goes on
  // instead of reading an empty optional.
  std::string Await() {
    auto frame = replies_.WaitPop(std::chrono::seconds(120));
    EXPECT_TRUE(frame.has_value()) << "a reply is missing";
    return frame ? qor::ReplyDataOf(*frame) : std::string();
  }

  std::unique_ptr<storesim::StoreSimulator> sim_;
  std::string url_;
  // A reference to a queue the fixture does not own. A reply left in it could be taken for the
  // answer to a later request.
  qor::ReplyQueue& replies_ = qortest::WorkerReplies();
};

TEST_F(WorkersSimulatorTest, TwoHundredRequestsInFlight) {
  Send("Login", "<login><username>demo</username><password>demo</password></login>");
  const std::string token = StringManip::TextBetween(Await(), "<token>", "</token>");
  ASSERT_FALSE(token.empty());

  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) {
    // Cycles through P0000001 to P0000009: i = 8 gives the last one and i = 9 starts again at the
    // first.
    const std::string patient = "P000000" + std::to_string(1 + i % 9);
    if (i % 2 == 0)
      Send("AddPatientSubscription", "<addpatientsubscription><token>" + token + "</token><patientid>" +
                                         patient + "</patientid></addpatientsubscription>");
    else
      Send("FindPatient", "<findpatient><token>" + token + "</token><patientid>" + patient +
                              "</patientid></findpatient>");
  }
  std::set<std::string> subscriptionIds;
  int found = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string reply = Await();
    if (reply.starts_with("<addpatientsubscription><code>0</code>")) {
      // insert reports false in second when the id is already in the set, so an id given out twice
      // is caught here.
      EXPECT_TRUE(subscriptionIds.insert(StringManip::TextBetween(reply, "<subscriptionid>", "</subscriptionid>")).second)
          << "subscription ids must be unique";
    } else if (reply.starts_with("<findpatient><code>0</code>")) {
      ++found;
    } else {
      ADD_FAILURE() << reply.substr(0, 300);
    }
  }
  // Even values of i add a subscription and odd ones search, so 100 of each must have come back.
  EXPECT_EQ(subscriptionIds.size(), std::size_t(kRequests / 2));
  EXPECT_EQ(found, kRequests / 2);
  // All 200 replies have been taken by now, so anything that arrives within this short wait is one
  // too many.
  EXPECT_FALSE(replies_.WaitPop(std::chrono::milliseconds(200)).has_value()) << "a reply came twice";

  Send("GetMySubscriptions", "<getmysubscriptions><token>" + token + "</token></getmysubscriptions>");
  const std::string mine = Await();
  // The simulator must have stored all 100 subscriptions, so none was lost while requests ran side
  // by side.
  EXPECT_NE(mine.find("<count>" + std::to_string(kRequests / 2) + "</count>"), std::string::npos)
      << mine.substr(0, 300);
}

}  // namespace
