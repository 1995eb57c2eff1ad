// qor-run as a worker of a real Locust master (Debian's locust, headless),
// against the simulator; and the MessagePack both speak, against Python's.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/locust/MsgPack.h"
#include "tests/runner/QorRunFixture.h"

namespace {

using qortest::qorrun::QorRunTest;
using qortest::qorrun::ReadFile;
using runner::msgpack::Value;

// Binds to port 0, which a{} left in sin_port, so the kernel picks an unused loopback port, and
// getsockname reads back which one. The socket is closed before returning because the master has
// to bind the same port itself.
int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  // The kernel fills sin_port in network byte order; without ntohs, port 8080 would come out as
  // 36895 on a little-endian machine.
  return ntohs(a.sin_port);
}

// The "Aggregated" request count of the master's stats CSV.
long AggregatedRequests(const std::string& csv) {
  // The total's row has an empty type column, so it starts with ",Aggregated,", which is 12
  // characters. For ",Aggregated,240,0" the text from offset 12 is "240,0" and stol stops at the
  // comma, giving 240. A missing CSV reads as empty text and ends in -1, as does one without that
  // row.
  std::istringstream in(csv);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(",Aggregated,")) return std::stol(line.substr(12));
  return -1;
}

// qor-run in worker mode prints its request count first on standard output, and stol ignores what
// follows the number. Empty output gives -1, so a worker that printed nothing is told apart from
// one that counted 0.
long WorkerRequests(const std::string& out) { return out.empty() ? -1 : std::stol(out); }

// Master and Worker both block until their process has ended, so a test that needs them together
// gives each call a thread of its own and reads the outcomes after the joins.
class LocustTest : public QorRunTest {
 protected:
  // The --csv value is a prefix, not a file name: with dir_/out Locust writes out_stats.csv into
  // the test's folder, where AggregatedRequests looks for it. The run starts once the given number
  // of workers has joined and then lasts runTime.
  qortest::ProcessOutcome Master(int port, int workers, const std::string& runTime) {
    return qortest::RunProgram("/usr/bin/locust",
                               // A worker that never joins fails the test rather than hangs it.
                               {"-f", QOR_LOCUST_MASTER_FILE, "--master", "--headless", "--expect-workers",
                                std::to_string(workers), "--expect-workers-max-wait", "60", "-u", "4", "-r", "4", "-t", runTime, "--csv",
                                (dir_ / "out").string(), "--master-bind-host", "127.0.0.1", "--master-bind-port",
                                std::to_string(port), "--only-summary"});
  }
  // The 60s duration is longer than the 3s and 8s the masters here run. When pid is given, it
  // receives the process id while the program is still running, which lets another thread kill it;
  // it must outlive the call.
  qortest::ProcessOutcome Worker(int port, const std::string& file, std::atomic<pid_t>* pid = nullptr) {
    return qortest::RunProgram(QOR_RUN_PROGRAM,
                               {"--url", url_, "--worker", "127.0.0.1:" + std::to_string(port), "--duration", "60s",
                                file},
                               [pid](pid_t p) {
                                 // Runs on the thread that called Worker while the test's own
                                 // thread reads the value, hence the atomic.
                                 if (pid) *pid = p;
                               });
  }
  // Scenario puts the login in front, so an iteration is Login, GetTimeoutValue and Logout.
  std::string File() {
    return Scenario("load.qor", "call GetTimeoutValue\n  expect code = 0\ncall Logout\n");
  }
};

// Two workers: the master's totals are the sum of what the workers counted.
TEST_F(LocustTest, MasterTotalsAreTheWorkersSum) {
  // Chosen once and handed to all three processes; a second FreePort call could return another
  // port.
  const int port = FreePort();
  const std::string file = File();
  // Each thread writes just its own outcome, and the test reads them after the joins, so they need
  // no lock.
  qortest::ProcessOutcome master, a, b;
  std::thread tm([&] { master = Master(port, 2, "3s"); });
  // Nothing makes the workers wait for the master to listen, so they may try to connect before it
  // is ready.
  std::thread ta([&] { a = Worker(port, file); });
  std::thread tb([&] { b = Worker(port, file); });
  tm.join();
  ta.join();
  tb.join();
  EXPECT_EQ(master.exitStatus, 0) << master.err;
  EXPECT_EQ(a.exitStatus, 0) << a.err;
  EXPECT_EQ(b.exitStatus, 0) << b.err;
  const long total = AggregatedRequests(ReadFile(dir_ / "out_stats.csv"));
  // Both counts must be positive: otherwise the sum below could hold with one worker doing all the
  // work.
  EXPECT_GT(WorkerRequests(a.out), 0) << a.out << a.err;
  EXPECT_GT(WorkerRequests(b.out), 0) << b.out << b.err;
  // Exact equality: with 120 and 118 requests the master must show 238, so a last batch of counts
  // that was not delivered before the end fails the test.
  EXPECT_EQ(total, WorkerRequests(a.out) + WorkerRequests(b.out)) << ReadFile(dir_ / "out_stats.csv");
  EXPECT_NE(ReadFile(dir_ / "out_stats.csv").find("SOAP,GetTimeoutValue,"), std::string::npos);
}

// A worker killed mid-run is missing to the master; the other goes on.
TEST_F(LocustTest, AKilledWorkerIsMissingAndTheOtherGoesOn) {
  const int port = FreePort();
  const std::string file = File();
  qortest::ProcessOutcome master, a, b;
  // Zero stands for a worker not yet started. It must not reach kill, where pid 0 means the whole
  // process group of the caller, the test included.
  std::atomic<pid_t> victim{0};
  std::thread tm([&] { master = Master(port, 2, "8s"); });
  std::thread ta([&] { a = Worker(port, file, &victim); });
  std::thread tb([&] { b = Worker(port, file); });
  // Killed once the run is under way.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_NE(victim.load(), 0);
  ::kill(victim.load(), SIGKILL);
  tm.join();
  ta.join();
  tb.join();
  // Death by a signal is reported the way a shell does it: 128 + 9 = 137 for SIGKILL.
  EXPECT_EQ(a.exitStatus, 128 + SIGKILL);
  EXPECT_NE(master.err.find("failed to send heartbeat, setting state to missing"), std::string::npos) << master.err;
  EXPECT_EQ(b.exitStatus, 0) << b.err;
  // What the survivor counted reached the master, with what the victim sent before it died.
  EXPECT_GE(AggregatedRequests(ReadFile(dir_ / "out_stats.csv")), WorkerRequests(b.out)) << b.out;
  // Keeps the comparison above meaningful, since a missing CSV and an empty output would both give
  // -1 and satisfy it.
  EXPECT_GT(WorkerRequests(b.out), 0);
}

// The requests of one row of the master's stats CSV ("SOAP,Login,"); -1 when missing.
long RowRequests(const std::string& csv, const std::string& row) {
  std::istringstream in(csv);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(row)) return std::stol(line.substr(row.size()));
  return -1;
}

// A real master ramps 1 -> 20 -> 5 users, then stops: each spawn message
// starts only the missing users and stops only the surplus, so there are
// as many Logins as users ever started and as many Logouts as users stopped.
TEST_F(LocustTest, ARampStartsAndStopsOnlyTheDifference) {
  const int port = FreePort();
  const std::string file = Scenario("load.qor", "call GetTimeoutValue\n  expect code = 0\ncall Logout\n");
  qortest::ProcessOutcome master, worker;
  std::thread tm([&] {
    master = qortest::RunProgram(
        "/usr/bin/locust", {"-f", QOR_LOCUST_RAMP_FILE, "--master", "--headless", "--expect-workers", "1",
                            "--expect-workers-max-wait", "60", "--csv", (dir_ / "out").string(), "--master-bind-host",
                            "127.0.0.1", "--master-bind-port", std::to_string(port), "--only-summary"});
  });
  std::thread tw([&] { worker = Worker(port, file); });
  tm.join();
  tw.join();
  EXPECT_EQ(master.exitStatus, 0) << master.err;
  EXPECT_EQ(worker.exitStatus, 0) << worker.err;
  const std::string csv = ReadFile(dir_ / "out_stats.csv");
  EXPECT_EQ(RowRequests(csv, "SOAP,Login,"), 20) << csv;
  EXPECT_EQ(RowRequests(csv, "SOAP,Logout,"), 20) << csv;
  EXPECT_GT(RowRequests(csv, "SOAP,GetTimeoutValue,"), 0) << csv;
}

// A master that vanishes (killed, so it sends nothing more) is noticed: the
// users stop, making their closing calls, and the worker waits to rejoin
// until its own duration ends.
TEST_F(LocustTest, AVanishedMasterStopsTheUsers) {
  const int port = FreePort();
  const std::string file = File();
  qortest::ProcessOutcome master, worker;
  std::atomic<pid_t> victim{0};
  std::thread tm([&] {
    master = qortest::RunProgram("/usr/bin/locust",
                                 {"-f", QOR_LOCUST_MASTER_FILE, "--master", "--headless", "--expect-workers", "1",
                                  "--expect-workers-max-wait", "60", "-u", "4", "-r", "100", "-t", "60s",
                                  "--master-bind-host", "127.0.0.1", "--master-bind-port", std::to_string(port)},
                                 [&](pid_t p) { victim = p; });
  });
  std::thread tw([&] {
    worker = qortest::RunProgram(QOR_RUN_PROGRAM, {"--url", url_, "--worker", "127.0.0.1:" + std::to_string(port),
                                                   "--duration", "12s", file});
  });
  // Killed once the users are under way.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_NE(victim.load(), 0);
  ::kill(victim.load(), SIGKILL);
  tm.join();
  tw.join();
  EXPECT_EQ(worker.exitStatus, 0) << worker.err;
  EXPECT_NE(worker.err.find("qor-run: lost the Locust master at 127.0.0.1:"), std::string::npos) << worker.err;
  EXPECT_NE(worker.err.find("qor-run: the users have stopped: 4 users made 4 closing calls"), std::string::npos)
      << worker.err;
  EXPECT_NE(worker.err.find("the worker's duration is over"), std::string::npos) << worker.err;
}

// A master that does what Locust's would not: the worker answers each
// message as the protocol wants (the script says what it checked).
struct ScriptRow {
  const char* mode;
  std::vector<std::string> workerSays;
};

class ScriptedMasterTest : public LocustTest, public testing::WithParamInterface<ScriptRow> {};

TEST_P(ScriptedMasterTest, TheWorkerAnswersAsItShould) {
  if (std::string(GetParam().mode) == "stop") {
    // Every call takes 2.5 s: the users are slow to end.
    storesim::FaultDrills drills;
    drills.delayMin = drills.delayMax = std::chrono::milliseconds(2500);
    Start(drills);
  }
  const int port = FreePort();
  const std::string file = File();
  qortest::ProcessOutcome master, worker;
  std::thread tm([&] {
    master = qortest::RunProgram("/usr/bin/python3", {QOR_SCRIPTED_MASTER, std::to_string(port), GetParam().mode});
  });
  std::thread tw([&] { worker = Worker(port, file); });
  tm.join();
  tw.join();
  EXPECT_EQ(master.exitStatus, 0) << master.out << master.err << "\nworker:\n" << worker.err;
  EXPECT_EQ(worker.exitStatus, 0) << worker.err;
  for (const std::string& line : GetParam().workerSays)
    EXPECT_NE(worker.err.find(line), std::string::npos) << line << "\n" << worker.err;
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptedMasterTest,
    testing::Values(
        ScriptRow{"hostile",
                  {"not followed: the user counts add up to more than 1000000000",
                   "not followed: the user count of A is not a finite number",
                   "not followed: the user count of A is more than 1000000000",
                   "not followed: the user count of A is negative",
                   "not followed: the user count of A is not a whole number",
                   "not followed: the user count of A is not a number",
                   "not followed: the user count of C is negative"}},
        ScriptRow{"lone", {"qor-run: rejoined the Locust master at 127.0.0.1:"}},
        ScriptRow{"reconnect", {"qor-run: rejoined the Locust master at 127.0.0.1:"}},
        ScriptRow{"stop", {}}),
    [](const testing::TestParamInfo<ScriptRow>& info) { return std::string(info.param.mode); });

// A worker with no master to join says so and ends.
TEST_F(LocustTest, NoMasterIsAnError) {
  // FreePort has closed its socket again, so nothing is listening at the address. No thread is
  // needed, as the worker is the one process here and gives up by itself.
  const auto worker = qortest::RunProgram(
      QOR_RUN_PROGRAM, {"--url", url_, "--worker", "127.0.0.1:" + std::to_string(FreePort()), File()});
  EXPECT_EQ(worker.exitStatus, 3) << worker.err;
  // The text is compared up to the colon because the port differs from run to run.
  EXPECT_NE(worker.err.find("no Locust master answered at 127.0.0.1:"), std::string::npos) << worker.err;
}

// What we encode, Python's msgpack reads as Locust's master would; what it
// encodes, we read back.
TEST(MsgPackTest, RoundTripsThroughPython) {
  Value empty;
  empty.kind = Value::Kind::Binary;
  EXPECT_EQ(runner::msgpack::Encode(empty), std::string("\xc4\x00", 2));
  const Value v = Value::Array(
      {Value::String("stats"),
       Value::Map({{Value::String("n"), Value::Int(-33)}, {Value::String("big"), Value::Int(5000000000LL)},
                   {Value::String("f"), Value::Float(1.5)}, {Value::String("none"), Value::Nil()},
                   {Value::String("yes"), Value::Bool(true)}, {Value::Int(150), Value::Int(3)},
                   {Value::String("long"), Value::String(std::string(300, 'x'))},
                   {Value::String("list"), Value::Array(std::vector<Value>(20, Value::Int(1)))},
                   {Value::String("empty"), empty}}),
       Value::String("node_1")});
  const std::string bytes = runner::msgpack::Encode(v);
  std::string hex;
  for (unsigned char c : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  const auto python = qortest::RunProgram(
      "/usr/bin/python3",
      {"-c",
       "import msgpack,sys\n"
       "t,d,n=msgpack.loads(bytes.fromhex(sys.argv[1]),raw=False,strict_map_key=False)\n"
       "assert (t,n)==('stats','node_1'),(t,n)\n"
       "assert d['n']==-33 and d['big']==5000000000 and d['f']==1.5 and d['none'] is None and d['yes'] is True\n"
       "assert d[150]==3 and d['long']=='x'*300 and d['list']==[1]*20 and d['empty']==b'', d\n"
       "sys.stdout.write(msgpack.dumps(('spawn',{'timestamp':1.25,'user_classes_count':{'QorUser':7},"
       "'parsed_options':{},'neg':-70000,'u':2**40,'b':b'\\x00\\x01'},'id')).hex())\n",
       hex});
  ASSERT_EQ(python.exitStatus, 0) << python.err;
  std::string back;
  for (std::size_t i = 0; i + 1 < python.out.size(); i += 2)
    back += static_cast<char>(std::stoi(python.out.substr(i, 2), nullptr, 16));
  const Value m = runner::msgpack::Decode(back);
  ASSERT_EQ(m.items.size(), 3u);
  EXPECT_EQ(m.items[0].text, "spawn");
  const Value& data = m.items[1];
  EXPECT_EQ(data.Find("timestamp")->number, 1.25);
  EXPECT_EQ(data.Find("user_classes_count")->Find("QorUser")->integer, 7);
  EXPECT_EQ(data.Find("neg")->integer, -70000);
  EXPECT_EQ(data.Find("u")->integer, 1LL << 40);
  EXPECT_EQ(data.Find("b")->text, std::string("\x00\x01", 2));
}

// Malformed input is refused, never read past its end.
TEST(MsgPackTest, MalformedIsRefused) {
  // Some inputs promise more than they hold: the second announces 4294967295 items and has none,
  // the third 4096 bytes and has one. Others leave bytes after a complete value or nest 100 arrays
  // without an end. Lengths are spelled out where a zero byte would cut the string short.
  for (const std::string& bytes :
       {std::string(), std::string("\xdd\xff\xff\xff\xff", 5), std::string("\xdb\x00\x00\x10\x00x", 6),
        std::string("\xc1"), std::string("\x92\x01", 2), std::string("\x01\x02", 2), std::string(100, '\x91'),
        std::string("\xd4\x01\x02", 3)}) {
    EXPECT_THROW(runner::msgpack::Decode(bytes), runner::msgpack::DecodeError) << bytes.size();
  }
}

// Random bytes, and every cut and one-byte change of real messages: each is
// read or refused with DecodeError, never read past its end nor crashed on
// (the sanitized build watches the reads). Seeded, so a failure comes again.
TEST(MsgPackTest, RandomAndDamagedInputIsReadOrRefused) {
  std::mt19937_64 random(20270104);
  const auto tryDecode = [](const std::string& bytes) {
    try {
      // What was read encodes again, and reads back the same way.
      const std::string again = runner::msgpack::Encode(runner::msgpack::Decode(bytes));
      EXPECT_EQ(runner::msgpack::Encode(runner::msgpack::Decode(again)), again);
    } catch (const runner::msgpack::DecodeError&) {
    }
  };
  for (int i = 0; i < 20000; ++i) {
    std::string bytes(random() % 64, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    tryDecode(bytes);
  }
  std::vector<Value> seeds = {
      Value::Array({Value::String("spawn"),
                    Value::Map({{Value::String("timestamp"), Value::Float(1.5)},
                                {Value::String("user_classes_count"), Value::Map({{Value::String("QorUser"), Value::Int(7)}})},
                                {Value::String("big"), Value::Int(-5000000000LL)},
                                {Value::String("list"), Value::Array(std::vector<Value>(40, Value::Int(300)))},
                                {Value::String("text"), Value::String(std::string(70000, 'x'))}}),
                    Value::String("node")})};
  for (const Value& seed : seeds) {
    const std::string bytes = runner::msgpack::Encode(seed);
    for (std::size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 64) tryDecode(bytes.substr(0, cut));
    for (int i = 0; i < 3000; ++i) {
      std::string damaged = bytes.substr(0, 400);
      damaged[random() % damaged.size()] = static_cast<char>(random());
      tryDecode(damaged);
    }
  }
  // Counts that claim far more than the message holds.
  for (const std::string& claim : {std::string("\xdd\x7f\xff\xff\xff"), std::string("\xdf\xff\xff\xff\xff"),
                                   std::string("\xdc\xff\xff"), std::string("\xc6\xff\xff\xff\xff")})
    EXPECT_THROW(runner::msgpack::Decode(claim + std::string(1000, '\xc0')), runner::msgpack::DecodeError);
}

}  // namespace
