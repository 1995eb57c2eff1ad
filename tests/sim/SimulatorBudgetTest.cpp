// Request bodies in flight share a memory budget: past it a new body is
// answered 503 with a Server fault, and what a body took comes back once its
// request is served or its client leaves.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/sim/SimTestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBudget = 64 * 1024;
constexpr std::size_t kBody = 40 * 1024;  // two of them pass the budget

// A Login whose body, padded with white space after the envelope, is kBody bytes.
std::string PaddedLogin() {
  std::string call = RawCall("Login", FilledTemplate("Login", {{"username", "demo"}, {"password", "demo"}}));
  std::string body = RawBody(call);
  body.append(kBody - body.size(), ' ');
  const std::string head = call.substr(0, call.find("Content-Length"));
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string ChunkedStart() {
  return "POST /Storews/StoreSrv.asmx HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\n"
         "Transfer-Encoding: chunked\r\n\r\n";
}

struct Overdraft {
  std::string name;
  std::string bytes;  // a second body, sent while the first stalls
};
void PrintTo(const Overdraft& o, std::ostream* os) { *os << o.name; }

class SimulatorBudgetTest : public ::testing::TestWithParam<Overdraft> {};

TEST_P(SimulatorBudgetTest, ASecondBodyPastTheBudgetGets503UntilTheFirstIsServed) {
  storesim::SimulatorOptions options;
  options.memoryBudget = kBudget;
  options.maxBodyBytes = kBudget;
  options.threads = 1;
  auto sim = StartQuietSimulator(options);
  const std::string login = PaddedLogin();

  RawConnection first(sim->Port());
  ASSERT_TRUE(first.Send(login.substr(0, login.size() - 10)));  // stalls ten bytes short
  std::this_thread::sleep_for(100ms);

  RawConnection second(sim->Port());
  second.Send(GetParam().bytes);
  const std::string refused = second.ReadUntilClosed();
  EXPECT_EQ(RawStatus(refused), 503) << refused.substr(0, 300);
  EXPECT_NE(refused.find("Connection: close"), std::string::npos);
  const FaultReading fault = ReadFault(RawBody(refused));
  EXPECT_EQ(fault.faultcode, "SOAP-ENV:Server");
  EXPECT_NE(fault.faultstring.find("memory"), std::string::npos) << fault.faultstring;

  ASSERT_TRUE(first.Send(login.substr(login.size() - 10)));
  EXPECT_EQ(RawStatus(first.ReadReply()), 200);

  RawConnection third(sim->Port());
  third.Send(login);
  EXPECT_EQ(RawStatus(third.ReadReply()), 200) << "the first body gave its share back";
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, SimulatorBudgetTest,
    ::testing::Values(Overdraft{"ContentLength", PaddedLogin()},
                      Overdraft{"Chunked", ChunkedStart() + "8000\r\n" + std::string(0x8000, ' ') + "\r\n"}),
    [](const auto& info) { return info.param.name; });

TEST(SimulatorBudget, AClientThatLeavesMidBodyGivesItsShareBack) {
  storesim::SimulatorOptions options;
  options.memoryBudget = kBudget;
  options.maxBodyBytes = kBudget;
  options.threads = 1;
  auto sim = StartQuietSimulator(options);
  const std::string login = PaddedLogin();
  {
    RawConnection leaving(sim->Port());
    ASSERT_TRUE(leaving.Send(login.substr(0, login.size() / 2)));
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(50ms);
  RawConnection next(sim->Port());
  next.Send(login);
  EXPECT_EQ(RawStatus(next.ReadReply()), 200);
}

TEST(SimulatorBudget, DefaultIsFiveHundredTwelveMebibytes) {
  EXPECT_EQ(storesim::SimulatorOptions{}.memoryBudget, 512u * 1024u * 1024u);
}

}  // namespace
