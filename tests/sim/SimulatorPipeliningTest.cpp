// Pipelined requests on one connection: every one is answered, in order,
// behind delayed, dripped and big replies, whether the client reads at once
// or late, and when a request arrives split while a reply is going out.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sim/SimTestSupport.h"

namespace {

using namespace std::chrono_literals;

enum class Drill { None, Delay, Slow };

struct Pipelining {
  Drill drill;
  std::size_t records;  // per reply: 1 is a small reply, thousands a big one
  std::chrono::milliseconds readDelay;
};

std::string NameOf(const Pipelining& p) {
  const char* drill = p.drill == Drill::None ? "Plain" : p.drill == Drill::Delay ? "Delayed" : "Dripped";
  return std::string(drill) + (p.records > 1 ? "Big" : "Small") + "RepliesRead" +
         (p.readDelay.count() ? "Late" : "AtOnce");
}
void PrintTo(const Pipelining& p, std::ostream* os) { *os << NameOf(p); }

std::string PatientId(std::size_t n) {
  char id[16];
  std::snprintf(id, sizeof id, "P%07zu", n);
  return id;
}

// A replication page after patient `after`, so that its lastid tells which
// request a reply answers.
std::string Page(const std::string& token, std::size_t after, std::size_t records) {
  return RawCall("PatientReplicate",
                 FilledTemplate("PatientReplicate", {{"token.value", token},
                                                     {"afterid", PatientId(after)},
                                                     {"maxrecords", std::to_string(records)}}));
}

class SimulatorPipeliningTest : public ::testing::TestWithParam<Pipelining> {};

TEST_P(SimulatorPipeliningTest, EveryRequestIsAnsweredInOrder) {
  const Pipelining& p = GetParam();
  storesim::SimulatorOptions options;
  options.threads = 1;
  options.store.patients = 100'000;
  if (p.drill == Drill::Delay) options.drills.delayMin = options.drills.delayMax = 40ms;
  if (p.drill == Drill::Slow) {
    options.drills.slowRate = 1;
    options.slowInterval = 2ms;
  }
  auto sim = StartQuietSimulator(options);
  const std::string token = SimClient(sim->Port()).Login();
  ASSERT_EQ(token.size(), 64u);

  constexpr std::size_t kRequests = 6;
  std::string all;
  for (std::size_t i = 0; i < kRequests; ++i) all += Page(token, i * 7, p.records);
  // The last request arrives in two parts, the second while replies go out.
  const std::size_t split = all.size() - 40;
  RawConnection raw(sim->Port());
  ASSERT_TRUE(raw.Send(all.substr(0, split)));
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(raw.Send(all.substr(split)));
  std::this_thread::sleep_for(p.readDelay);

  for (std::size_t i = 0; i < kRequests; ++i) {
    const std::string reply = raw.ReadReply();
    ASSERT_EQ(RawStatus(reply), 200) << "reply " << i << ": " << reply.substr(0, 300);
    const std::string document = ReadAnswer(RawBody(reply)).document;
    EXPECT_EQ(Element(document, "count"), std::to_string(p.records)) << "reply " << i;
    EXPECT_EQ(Element(document, "lastid"), PatientId(i * 7 + p.records)) << "reply " << i;
  }
  EXPECT_FALSE(raw.Readable(50ms)) << "nothing more than the answers";
}

std::vector<Pipelining> Cases() {
  std::vector<Pipelining> cases;
  for (Drill drill : {Drill::None, Drill::Delay, Drill::Slow}) {
    for (std::size_t records : {std::size_t{1}, std::size_t{20'000}}) {
      for (auto delay : {0ms, 400ms}) cases.push_back({drill, records, delay});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Connections, SimulatorPipeliningTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return NameOf(info.param); });

TEST(SimulatorPipelining, ThousandsOfPipelinedGetsReadLateAreAllAnswered) {
  storesim::SimulatorOptions options;
  options.threads = 1;
  auto sim = StartQuietSimulator(options);
  constexpr int kRequests = 3000;
  std::string all;
  for (int i = 0; i < kRequests; ++i) all += "GET /Storews/StoreSrv.asmx?wsdl HTTP/1.1\r\nHost: h\r\n\r\n";
  RawConnection raw(sim->Port());
  std::thread sender([&] { raw.Send(all); });
  std::this_thread::sleep_for(500ms);
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string reply = raw.ReadReply();
    if (RawStatus(reply) != 200 || reply.find("</wsdl:definitions>") == std::string::npos) break;
    ++answered;
  }
  sender.join();
  EXPECT_EQ(answered, kRequests);
}

}  // namespace
