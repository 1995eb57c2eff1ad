// Fault drills: each misbehaves as asked, only on POSTed calls, and says so in
// the request log.
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sim/SimTestSupport.h"

namespace {

using namespace std::chrono_literals;

std::string LoginDocument() { return FilledTemplate("Login", {{"username", "demo"}, {"password", "demo"}}); }

// A simulator whose request log the test reads.
class LoggedSimulator {
 public:
  // Sets host, port and log whatever the caller passed; port 0 asks the system for a free port,
  // which Port() then reports. The log callback keeps a pointer to this object, so the object must
  // stay where it was built.
  explicit LoggedSimulator(storesim::SimulatorOptions options) {
    options.host = "127.0.0.1";
    options.port = 0;
    options.log = [this](std::string_view line) {
      // Lines can arrive from the simulator's threads while a test is reading them.
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    sim_ = std::make_unique<storesim::StoreSimulator>(std::move(options));
    sim_->Start();
  }
  int Port() const { return sim_->Port(); }
  void Stop() { sim_->Stop(); }
  // Returns a copy made under the lock, so a caller can walk through it while further lines are
  // being logged.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines holding the text.
  std::vector<std::string> LinesWith(std::string_view text) {
    std::vector<std::string> found;
    // The lock is taken inside Lines(). Taking it here as well would lock a non-recursive mutex
    // twice.
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) found.push_back(l);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  // Declared last and so destroyed first: a line logged while the simulator goes down still finds
  // the mutex and the list alive.
  std::unique_ptr<storesim::StoreSimulator> sim_;
};

// What the client sees of a drilled call; it selects the group of checks that the test makes on
// the reply.
enum class Outcome { Answered, DrilledFault, ClosedWithoutReply };

// One row of the drill table. The name becomes part of the test's name and also selects the log
// note in NoteOf. The two log texts are searched for as substrings, so a row may give only a part
// of a line, such as "drills: delay 1, fault 0".
struct Drill {
  std::string name;
  storesim::FaultDrills drills;
  Outcome outcome;
  std::string logNote;     // on the call's log line
  std::string countsLine;  // the line written at stop
  bool inPieces = false;   // the reply arrives in several reads
};
// GoogleTest finds this overload by argument type and prints the row's name in place of its raw
// bytes.
void PrintTo(const Drill& d, std::ostream* os) { *os << d.name; }

// Both bounds are in milliseconds. Equal bounds, as in Delay(30, 30), ask for a fixed delay;
// Delay(5, 40) leaves a range.
storesim::FaultDrills Delay(int low, int high) {
  storesim::FaultDrills d;
  d.delayMin = std::chrono::milliseconds(low);
  d.delayMax = std::chrono::milliseconds(high);
  return d;
}

// The pointer to member lets one helper set whichever rate a row names. A rate of 1.0 drills every
// call that is subject to drills, so a row does not depend on chance.
storesim::FaultDrills Rate(double storesim::FaultDrills::*rate) {
  storesim::FaultDrills d;
  d.*rate = 1.0;
  return d;
}

std::vector<Drill> Drills() {
  using F = storesim::FaultDrills;
  return {
      {"Delay", Delay(30, 30), Outcome::Answered, " POST Login 200 ", "drills: delay 1, fault 0, drop 0, hang 0, slow 0"},
      {"DelayRange", Delay(5, 40), Outcome::Answered, " drill=delay:", "drills: delay 1, fault 0"},
      {"Fault", Rate(&F::faultRate), Outcome::DrilledFault, " POST Login 500 ", "drills: delay 0, fault 1, drop 0"},
      {"Drop", Rate(&F::dropRate), Outcome::ClosedWithoutReply, " POST Login - ", "fault 0, drop 1, hang 0"},
      {"Slow", Rate(&F::slowRate), Outcome::Answered, " POST Login 200 ", "hang 0, slow 1", true},
  };
}

// The prefix test covers both Delay and DelayRange. Any name not listed falls through to the slow
// note, so a row for another drill needs a branch of its own here.
const char* NoteOf(const Drill& d) {
  if (d.name.starts_with("Delay")) return "drill=delay:";
  if (d.name == "Fault") return "drill=fault";
  if (d.name == "Drop") return "drill=drop";
  return "drill=slow";
}

class SimulatorDrillTest : public ::testing::TestWithParam<Drill> {};

TEST_P(SimulatorDrillTest, MisbehavesAsAskedAndSaysSoInTheLog) {
  const Drill& drill = GetParam();
  storesim::SimulatorOptions options;
  options.drills = drill.drills;
  // Four pieces 20 ms apart spread a slow reply over about 60 ms, long enough for the client to
  // read it in more than one go. The other drills run with the same settings.
  options.slowPieces = 4;
  options.slowInterval = 20ms;
  LoggedSimulator sim(options);
  RawConnection raw(sim.Port());
  // Asking for the connection to be closed lets ReadUntilClosed() return as soon as the reply has
  // ended.
  raw.Send(RawCall("Login", LoginDocument(), "Connection: close\r\n"));
  const std::string reply = raw.ReadUntilClosed();
  switch (drill.outcome) {
    case Outcome::Answered:
      EXPECT_EQ(RawStatus(reply), 200);
      EXPECT_EQ(Element(ReadAnswer(RawBody(reply)).document, "token").size(), 64u);
      break;
    case Outcome::DrilledFault:
      EXPECT_EQ(RawStatus(reply), 500);
      EXPECT_EQ(ReadFault(RawBody(reply)).faultcode, "SOAP-ENV:Server");
      EXPECT_NE(ReadFault(RawBody(reply)).faultstring.find("fault drill"), std::string::npos);
      break;
    case Outcome::ClosedWithoutReply:
      // Not even a status line may arrive before the connection closes.
      EXPECT_EQ(reply, "");
      break;
  }
  if (drill.inPieces) {
    // Asks for two reads and not four, because TCP may join pieces that arrive close together.
    EXPECT_GE(raw.pieces(), 2);
  }
  // The service description is not drilled.
  EXPECT_EQ(SimClient(sim.Port()).Get("/Storews/StoreSrv.asmx?wsdl").status, 200);
  // Must come before the log is read: the counts line is written only at stop, and a call's own
  // line is written after its reply, so it could still be missing here.
  sim.Stop();
  const auto callLines = sim.LinesWith(" POST Login ");
  ASSERT_EQ(callLines.size(), 1u);
  EXPECT_NE(callLines[0].find(drill.logNote), std::string::npos) << callLines[0];
  EXPECT_NE(callLines[0].find(NoteOf(drill)), std::string::npos) << callLines[0];
  EXPECT_EQ(sim.LinesWith(" GET WSDL 200 ").size(), 1u);
  // One line in all, so the description request carries no note. The counts line starts with
  // "drills:" and does not match this text.
  EXPECT_EQ(sim.LinesWith("drill=").size(), 1u);
  EXPECT_EQ(sim.LinesWith(drill.countsLine).size(), 1u) << drill.countsLine;
}

INSTANTIATE_TEST_SUITE_P(Drills, SimulatorDrillTest, ::testing::ValuesIn(Drills()),
                         [](const auto& info) { return info.param.name; });

TEST(SimulatorDrills, AHungCallIsNeverAnsweredAndIsLoggedWhenTheClientLeaves) {
  storesim::SimulatorOptions options;
  options.drills.hangRate = 1.0;
  options.idleTimeout = 100ms;  // does not apply to a hung call
  LoggedSimulator sim(options);
  RawConnection raw(sim.Port());
  raw.Send(RawCall("Login", LoginDocument()));
  // Waits four times the idle timeout of 100 ms, so a hung call that was closed for idleness would
  // show up here as readable.
  EXPECT_FALSE(raw.Readable(400ms)) << "a hung call got a reply or was closed";
  raw.Close();
  // The line appears only once the simulator notices that the client has gone, so this polls for
  // up to 1000 times 10 ms, about ten seconds, and stops at the first match. Running out of time
  // is reported by the size check below.
  for (int i = 0; i < 1000 && sim.LinesWith("drill=hang").empty(); ++i) std::this_thread::sleep_for(10ms);
  const auto lines = sim.LinesWith("drill=hang");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" POST Login - "), std::string::npos) << lines[0];
  sim.Stop();
  EXPECT_EQ(sim.LinesWith("drills: delay 0, fault 0, drop 0, hang 1, slow 0").size(), 1u);
}

TEST(SimulatorDrills, AHalfClosedClientOfADelayedCallStillGetsItsReply) {
  storesim::SimulatorOptions options;
  // The delay keeps the reply pending while the client closes its sending side, so the simulator
  // meets the end of input before it has answered.
  options.drills.delayMin = options.drills.delayMax = 50ms;
  LoggedSimulator sim(options);
  RawConnection raw(sim.Port());
  raw.Send(RawCall("Login", LoginDocument()));
  raw.ShutdownWrite();
  EXPECT_EQ(RawStatus(raw.ReadUntilClosed()), 200);
}

// The sequence of drilled and plain answers for a seed.
std::string Pattern(std::uint64_t seed) {
  storesim::SimulatorOptions options;
  options.drills.faultRate = 0.5;
  options.drills.seed = seed;
  // A new simulator for each call, so the draws start again from the seed. One connection with one
  // call at a time keeps them in the same order.
  auto sim = StartQuietSimulator(options);
  RawConnection raw(sim->Port());
  std::string pattern;
  for (int i = 0; i < 40; ++i) {
    raw.Send(RawCall("Login", LoginDocument()));
    pattern += RawStatus(raw.ReadReply()) == 200 ? '.' : 'F';
  }
  return pattern;
}

TEST(SimulatorDrills, TheSameSeedRepeatsTheSameDrills) {
  const std::string first = Pattern(42);
  EXPECT_EQ(Pattern(42), first);
  // Both kinds of answer must occur. Otherwise two runs that drilled every call, or none, would be
  // equal and prove nothing about the seed.
  EXPECT_NE(first.find('F'), std::string::npos) << first;
  EXPECT_NE(first.find('.'), std::string::npos) << first;
}

TEST(SimulatorDrills, WithoutDrillsThereIsNoCountsLine) {
  LoggedSimulator sim({});
  EXPECT_EQ(SimClient(sim.Port()).Login().size(), 64u);
  sim.Stop();
  // The bare word matches both a call's "drill=" note and the "drills:" line at stop.
  EXPECT_TRUE(sim.LinesWith("drill").empty());
}

}  // namespace

// --fail FUNCTION=fault|STATUS: that function, and only it, fails every
// time, as a test of what must go wrong needs it to.
struct FailRow {
  const char* name;
  int status;  // 0: a SOAP Fault
  // The HTTP status on the wire: 500 for a SOAP Fault, where status is 0, and otherwise the same
  // number as status.
  int expectedStatus;
  const char* contentType;
  const char* bodyHas;
};
void PrintTo(const FailRow& r, std::ostream* os) { *os << r.name; }

class SimulatorFailDrillTest : public ::testing::TestWithParam<FailRow> {};

TEST_P(SimulatorFailDrillTest, TheChosenFunctionFailsEveryTimeAndNoOther) {
  const FailRow& row = GetParam();
  storesim::SimulatorOptions options;
  options.drills.failFunctions = {{"GetTimeoutValue", row.status}};
  LoggedSimulator sim(options);
  // Asked twice, each time on a new connection, to show that the failure does not wear off after
  // the first call.
  for (int i = 0; i < 2; ++i) {
    RawConnection raw(sim.Port());
    // The token was never issued. Without the drill such a call is answered with status 200 and a
    // refusal code in the document, so the statuses expected below can only come from the drill.
    raw.Send(RawCall("GetTimeoutValue", "<gettimeoutvalue><token>x</token></gettimeoutvalue>", "Connection: close\r\n"));
    const std::string reply = raw.ReadUntilClosed();
    EXPECT_EQ(RawStatus(reply), row.expectedStatus) << reply;
    EXPECT_NE(reply.find(std::string("Content-Type: ") + row.contentType), std::string::npos) << reply;
    EXPECT_NE(RawBody(reply).find(row.bodyHas), std::string::npos) << reply;
    // Only this row answers with a SOAP envelope; the others send an HTML page, which holds no
    // fault to read.
    if (row.status == 0) {
      EXPECT_EQ(ReadFault(RawBody(reply)).faultcode, "SOAP-ENV:Server");
      EXPECT_EQ(ReadFault(RawBody(reply)).faultstring, "GetTimeoutValue failed (a drill)");
    }
  }
  RawConnection login(sim.Port());
  login.Send(RawCall("Login", LoginDocument(), "Connection: close\r\n"));
  EXPECT_EQ(RawStatus(login.ReadUntilClosed()), 200);
  sim.Stop();
  // Two lines for the two calls of the chosen function. A third would mean that the login was
  // drilled as well.
  EXPECT_EQ(sim.LinesWith("drill=fail").size(), 2u);
  EXPECT_EQ(sim.LinesWith(" POST Login 200 ").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SimulatorFailDrillTest,
    ::testing::Values(FailRow{"Fault", 0, 500, "text/xml", "<detail><drill>fail</drill><function>GetTimeoutValue</function></detail>"},
                      FailRow{"Status500", 500, 500, "text/html", "<h1>500</h1>"},
                      FailRow{"Status503", 503, 503, "text/html", "GetTimeoutValue failed (a drill)"}),
    [](const auto& info) { return std::string(info.param.name); });
