// How fast the simulator builds and serves large replies.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "simulator/store/DemoStore.h"
#include "simulator/soap/SoapMessages.h"
#include "simulator/StoreSimulator.h"
#include "tests/support/TestHost.h"
#include "simulator/soap/XmlSafe.h"
#include "bench/sim/LoadClient.h"
#include "bench/sim/SimProgram.h"
#include "simulator/record/Recording.h"

namespace {

using storesim::Operation;

// Logs in on the store directly, without HTTP, and cuts the token out of the reply. The store has
// to accept the demo account, since both tags are taken as present.
std::string Token(storesim::DemoStore& store) {
  const std::string login =
      store.Answer(Operation::Login, "<login><username>demo</username><password>demo</password></login>");
  // The 7 is the length of "<token>", so `open` is the token's first character. With the tag at
  // position 10, `open` is 17, and an end tag at 20 gives a length of 3.
  const auto open = login.find("<token>") + 7;
  return login.substr(open, login.find("</token>") - open);
}

// The answer document plus its envelope, in-process.
void BM_PatientReplicateAnswer(benchmark::State& state) {
  storesim::StoreSettings settings;
  // The benchmark argument sets the store's size, so the runs with 1000 and 50000 show how the
  // cost grows with the number of patients.
  settings.patients = static_cast<std::size_t>(state.range(0));
  storesim::DemoStore store(settings);
  // Built before the timed loop, so that the login is not part of the measured time.
  const std::string request =
      "<patientreplicate><token>" + Token(store) + "</token></patientreplicate>";
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string answer = store.Answer(Operation::PatientReplicate, request);
    const std::string envelope = storesim::BuildSoapAnswer(Operation::PatientReplicate, answer);
    bytes = envelope.size();
    // Keeps the compiler from dropping the envelope as an unused result.
    benchmark::DoNotOptimize(envelope.data());
  }
  state.counters["envelope_MB"] = static_cast<double>(bytes) / 1e6;
  // `bytes` is the size of the last envelope only. The product is the true total because every
  // iteration sends the same request to the same store.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PatientReplicateAnswer)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The whole round trip over loopback HTTP, as a client sees it.
void BM_PatientReplicateOverHttp(benchmark::State& state) {
  storesim::SimulatorOptions options;
  options.store.patients = static_cast<std::size_t>(state.range(0));
  // Owns the running simulator. `sim` only refers to it, so `started` has to outlive the timed
  // loop.
  const auto started = qortest::StartQuietSimulator(options);
  storesim::StoreSimulator& sim = *started;
  const int port = sim.Port();
  // The simulator runs in this process, so its store can be asked for a token without a login over
  // HTTP.
  const std::string token = Token(sim.Store());
  const std::string ns(storesim::ServiceNamespace());
  // The inner document travels as escaped text inside xmlReplicate. Unescaped, its tags would
  // become elements of the envelope.
  const std::string body =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<SOAP-ENV:Body><PatientReplicate xmlns=\"" + ns + "\"><xmlReplicate>" +
      storesim::EscapeText("<patientreplicate><token>" + token + "</token></patientreplicate>") +
      "</xmlReplicate></PatientReplicate></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  httplib::Client cli("127.0.0.1", port);
  // Gives a large answer up to 60 seconds between reads before the call counts as failed.
  cli.set_read_timeout(std::chrono::seconds(60));
  const httplib::Headers headers{{"SOAPAction", "\"" + ns + "/PatientReplicate\""}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res = cli.Post(std::string(storesim::kServicePath), headers, body, "text/xml");
    // `res` is empty when no reply came at all, so it is tested before its status is read.
    // SkipWithError does not leave the loop by itself, hence the break.
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    bytes = res->body.size();
  }
  state.counters["envelope_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
// Wall-clock time is what counts here: the client thread mostly waits for the server's threads,
// and its own CPU time would leave their work out.
BENCHMARK(BM_PatientReplicateOverHttp)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A call as raw HTTP/1.1 bytes, kept alive.
std::string RawCall(std::string_view operation, std::string_view parameter, const std::string& argument) {
  const std::string ns(storesim::ServiceNamespace());
  const std::string body =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<SOAP-ENV:Body><" + std::string(operation) + " xmlns=\"" + ns + "\"><" + std::string(parameter) + ">" +
      storesim::EscapeText(argument) + "</" + std::string(parameter) + "></" + std::string(operation) +
      "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  // Content-Length counts the body after escaping, where one "<" has become four bytes. HTTP/1.1
  // keeps a connection open unless told otherwise, so no Connection header is sent and the same
  // bytes can be repeated on one connection.
  return "POST " + std::string(storesim::kServicePath) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: text/xml\r\nSOAPAction: \"" + ns + "/" + std::string(operation) + "\"\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Length of one load run against a simulator inside this process. The benchmarks that start a
// separate program give their own times.
constexpr auto kLoadTime = std::chrono::seconds(2);
const std::string kLoginDocument = "<login><username>demo</username><password>demo</password></login>";

// Passes one load run's figures to the benchmark. SetIterationTime counts only under
// UseManualTime, so each benchmark that calls this is registered with it. A second call would
// overwrite the counters, which suits the single iteration they all use.
void Report(benchmark::State& state, const simbench::LoadResult& r) {
  state.SetIterationTime(r.seconds);
  state.counters["req_per_s"] = r.RequestsPerSecond();
  state.counters["p50_ms"] = r.p50Ms;
  state.counters["p99_ms"] = r.p99Ms;
  state.counters["failures"] = static_cast<double>(r.failures);
}

// Small calls (GetTimeoutValue) from keep-alive clients, with `held` other
// connections open meanwhile: none, slow ones (a byte a second) or idle ones.
enum class Held { None, Slow, Idle };

// Starts a simulator, opens the held connections, then runs the load while they stay open. With
// Held::None `heldCount` has no effect.
void RunSmallCalls(benchmark::State& state, int clients, Held held, int heldCount) {
  storesim::SimulatorOptions options;
  const auto started = qortest::StartQuietSimulator(options);
  storesim::StoreSimulator& sim = *started;
  const int port = sim.Port();
  const std::string token = Token(sim.Store());
  const std::string request =
      RawCall("GetTimeoutValue", "TimeoutXML", "<gettimeoutvalue><token>" + token + "</token></gettimeoutvalue>");
  // At most one of `slow` and `idle` is filled, depending on `held`. Being declared after
  // `started`, the slow clients are destroyed before the simulator they are connected to.
  std::unique_ptr<simbench::SlowClients> slow;
  std::vector<int> idle;
  if (held == Held::Slow) slow = std::make_unique<simbench::SlowClients>(port, heldCount, std::chrono::seconds(1));
  if (held == Held::Idle) idle = simbench::OpenIdleConnections(port, heldCount, request);
  for (auto _ : state) Report(state, simbench::RunLoad(port, clients, kLoadTime, request));
  // Taken before anything is closed, and from the connections themselves rather than from
  // `heldCount`, so a shortfall shows in the results. With Held::None it is 0.
  state.counters["held"] = static_cast<double>(slow ? slow->open() : idle.size());
  simbench::CloseAll(idle);
}

// The baseline for the two benchmarks below: its run with 16 clients uses the same load as theirs,
// with no other connection held.
void BM_SmallCallsKeepAlive(benchmark::State& state) {
  RunSmallCalls(state, static_cast<int>(state.range(0)), Held::None, 0);
}
// RunLoad keeps going for kLoadTime by itself, so one iteration is a whole measurement.
BENCHMARK(BM_SmallCallsKeepAlive)->ArgName("clients")->Arg(1)->Arg(16)->Arg(64)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Replay against the store in the same run: the same small call from 16
// keep-alive clients, first to a simulator answering from its store, then to
// one answering from a recording (the call among a thousand others), twice
// each in turn. Replay should keep at least 90 % of the store's rate.
void BM_SmallCallsStoreAgainstReplay(benchmark::State& state) {
  storesim::SimulatorOptions storeOptions;
  const auto store = qortest::StartQuietSimulator(storeOptions);
  const std::string token = Token(store->Store());
  const std::string argument = "<gettimeoutvalue><token>" + token + "</token></gettimeoutvalue>";
  std::vector<storesim::RecordedExchange> exchanges;
  for (int i = 0; i < 1000; ++i) {
    storesim::RecordedExchange e;
    e.number = std::to_string(100000 + i);
    e.function = "FindPatient";
    e.argument = "<findpatient><token>t</token><patientid>P" + std::to_string(i) + "</patientid></findpatient>";
    e.answer = storesim::BuildSoapAnswer(Operation::FindPatient, "<findpatient><code>0</code></findpatient>");
    exchanges.push_back(std::move(e));
  }
  storesim::RecordedExchange small;
  small.number = "000001";
  small.function = "GetTimeoutValue";
  small.argument = argument;
  small.answer = storesim::BuildSoapAnswer(Operation::GetTimeoutValue, store->Store().Answer(Operation::GetTimeoutValue, argument));
  exchanges.push_back(small);
  storesim::SimulatorOptions replayOptions;
  replayOptions.replay = std::make_shared<storesim::ReplayBook>(std::move(exchanges), storesim::ReplaySettings{});
  const auto replay = qortest::StartQuietSimulator(replayOptions);
  const std::string request = RawCall("GetTimeoutValue", "TimeoutXML", argument);
  double storeRate = 0, replayRate = 0, seconds = 0, failures = 0;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      const simbench::LoadResult a = simbench::RunLoad(store->Port(), 16, kLoadTime, request);
      const simbench::LoadResult b = simbench::RunLoad(replay->Port(), 16, kLoadTime, request);
      storeRate += a.RequestsPerSecond() / 2;
      replayRate += b.RequestsPerSecond() / 2;
      seconds += a.seconds + b.seconds;
      failures += static_cast<double>(a.failures + b.failures);
    }
    state.SetIterationTime(seconds);
  }
  state.counters["store_req_per_s"] = storeRate;
  state.counters["replay_req_per_s"] = replayRate;
  state.counters["replay_share"] = storeRate > 0 ? replayRate / storeRate : 0;
  state.counters["failures"] = failures;
}
BENCHMARK(BM_SmallCallsStoreAgainstReplay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The argument is the number of slow connections. The load stays at 16 clients, so a difference
// from the baseline comes from the held ones.
void BM_SmallCallsWithSlowClientsHeld(benchmark::State& state) {
  RunSmallCalls(state, 16, Held::Slow, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_SmallCallsWithSlowClientsHeld)->ArgName("slow")->Arg(200)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SmallCallsWithIdleConnectionsHeld(benchmark::State& state) {
  RunSmallCalls(state, 16, Held::Idle, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_SmallCallsWithIdleConnectionsHeld)->ArgName("idle")->Arg(1000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// This build of the program beside an older one (the path in
// QOR_SIM_OLD_PROGRAM, say the last build before the move to Beast), each a
// process of its own, under the same small calls from keep-alive clients.
const char* ProgramPath(std::int64_t which) {
  // 0 picks the path compiled in, any other value the one from the environment. That one is null
  // when the variable is unset, so callers test the result before they use it.
  return which == 0 ? QOR_SIM_PROGRAM : std::getenv("QOR_SIM_OLD_PROGRAM");
}

// The program's store lives in another process, so the token has to come from a login over HTTP
// rather than from Token.
std::string SmallCallFor(int port) {
  const std::string token = simbench::LoginToken(port, RawCall("Login", "xmlLogin",
      "<login><username>demo</username><password>demo</password></login>"));
  return RawCall("GetTimeoutValue", "TimeoutXML", "<gettimeoutvalue><token>" + token + "</token></gettimeoutvalue>");
}

void BM_SmallCallsProgram(benchmark::State& state) {
  const char* path = ProgramPath(state.range(0));
  // Without the variable only the runs of the older program are skipped. Those with argument 0
  // still take place.
  if (!path) {
    state.SkipWithError("set QOR_SIM_OLD_PROGRAM to the older qor-store-sim");
    return;
  }
  // Each registered pair of arguments starts a fresh process, which the destructor ends, so no run
  // inherits memory or sessions from the one before.
  simbench::SimProgram program(path);
  if (!program.port()) {
    state.SkipWithError("the program did not start");
    return;
  }
  const std::string request = SmallCallFor(program.port());
  for (auto _ : state) {
    Report(state, simbench::RunLoad(program.port(), static_cast<int>(state.range(1)), std::chrono::seconds(3), request));
  }
  // Read after the load while the process is still alive. RssKb gives kB, so 51200 becomes 50.
  state.counters["rss_MB"] = static_cast<double>(program.RssKb()) / 1024;
}
// which: 0 this build, 1 the older one; in turns, so that both meet the same machine load.
BENCHMARK(BM_SmallCallsProgram)->ArgNames({"old", "clients"})
    ->Args({0, 16})->Args({1, 16})->Args({0, 64})->Args({1, 64})->Args({0, 16})->Args({1, 16})
    ->Args({0, 64})->Args({1, 64})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Resident memory over a 20 s run of 16 keep-alive clients: it should stay flat.
void BM_RssOverTwentySeconds(benchmark::State& state) {
  const char* path = ProgramPath(state.range(0));
  if (!path) {
    state.SkipWithError("set QOR_SIM_OLD_PROGRAM to the older qor-store-sim");
    return;
  }
  simbench::SimProgram program(path);
  const std::string request = SmallCallFor(program.port());
  // One reading per second of the load, 20 in all.
  std::vector<long> rss;
  for (auto _ : state) {
    simbench::LoadResult result;
    // RunLoad blocks until its time is up, so it gets a thread of its own while this one samples
    // the memory.
    std::thread load([&] { result = simbench::RunLoad(program.port(), 16, std::chrono::seconds(20), request); });
    for (int second = 0; second < 20; ++second) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rss.push_back(program.RssKb());
    }
    // The thread writes `result` through a reference, so it may be read only after the join.
    load.join();
    Report(state, result);
  }
  // The first reading comes after one second, so index 1 is the one at 2 s and the last is the one
  // at 20 s. This holds for the single iteration registered below.
  state.counters["rss_at_2s_MB"] = static_cast<double>(rss.at(1)) / 1024;
  state.counters["rss_at_20s_MB"] = static_cast<double>(rss.back()) / 1024;
  state.counters["rss_max_MB"] = static_cast<double>(*std::max_element(rss.begin(), rss.end())) / 1024;
}
BENCHMARK(BM_RssOverTwentySeconds)->ArgName("old")->Arg(0)->Arg(1)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The ExtendedPatientReplicate answer of 157,000 records (about 70.8 MB) from
// a freshly started program: the time to its first byte is what the program
// spends before it can send the head (the Content-Length is the whole
// body's), then the time to its last byte; the same again, asked a second
// time. This build and the older one, in turns.
void BM_BigAnswerFirstByte(benchmark::State& state) {
  const char* path = ProgramPath(state.range(0));
  if (!path) {
    state.SkipWithError("set QOR_SIM_OLD_PROGRAM to the older qor-store-sim");
    return;
  }
  constexpr long kRecords = 157000;
  // The store holds 1000 patients more than the call asks for. The two extra arguments go after
  // the fixed ones on the program's command line.
  simbench::SimProgram program(path, {"--patients", std::to_string(kRecords + 1000)});
  if (!program.port()) {
    state.SkipWithError("the program did not start");
    return;
  }
  const std::string token = simbench::LoginToken(program.port(), RawCall("Login", "xmlLogin", kLoginDocument));
  const std::string request =
      RawCall("ExtendedPatientReplicate", "xmlReplicate",
              "<extendedpatientreplicate><token>" + token + "</token><afterid></afterid><maxrecords>" +
                  std::to_string(kRecords) + "</maxrecords></extendedpatientreplicate>");
  // Declared outside the loop because the counters below read both replies after it.
  simbench::TimedReply first, again;
  for (auto _ : state) {
    // The order matters: `first` has to be the first big answer this process builds, and `again`
    // shows what a repeat costs.
    first = simbench::TimeReply(program.port(), request);
    again = simbench::TimeReply(program.port(), request);
    // The times are in milliseconds and the benchmark wants seconds, so 2500 becomes 2.5. Only the
    // first reply's first byte counts as the iteration time; the rest goes into counters.
    state.SetIterationTime(first.firstByteMs / 1000);
  }
  if (first.bytes == 0 || again.bytes == 0) state.SkipWithError("the answer did not come whole");
  state.counters["first_byte_ms"] = first.firstByteMs;
  state.counters["last_byte_ms"] = first.wholeMs;
  state.counters["again_first_byte_ms"] = again.firstByteMs;
  state.counters["again_last_byte_ms"] = again.wholeMs;
  state.counters["answer_MB"] = static_cast<double>(first.bytes) / 1e6;
  state.counters["rss_MB"] = static_cast<double>(program.RssKb()) / 1024;
}
// The two programs alternate, three runs each, so that a slow phase of the machine does not fall
// on one of them alone.
BENCHMARK(BM_BigAnswerFirstByte)->ArgName("old")->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Arg(0)->Arg(1)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Logins with this many sessions open, held there by the session cap (each
// login ends the idle-longest session): the token table must not slow down as
// it grows.

void Fill(storesim::DemoStore& store, std::int64_t sessions) {
  // One login opens one session; the replies are not needed.
  for (std::int64_t i = 0; i < sessions; ++i) store.Answer(Operation::Login, kLoginDocument);
}

void BM_LoginAtSessions(benchmark::State& state) {
  storesim::StoreSettings settings;
  // The cap and the number of logins in Fill are the same, so the table is full before timing
  // starts and keeps its size during it.
  settings.maxSessions = static_cast<std::size_t>(state.range(0));
  storesim::DemoStore store(settings);
  Fill(store, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(store.Answer(Operation::Login, kLoginDocument));
  state.SetItemsProcessed(state.iterations());
}
// A time per login at 90000 sessions close to that at 1000 means the cost does not grow with the
// table.
BENCHMARK(BM_LoginAtSessions)->ArgName("sessions")->Arg(1000)->Arg(90000);

// The same over HTTP from 16 keep-alive clients.
void BM_LoginOverHttpAtSessions(benchmark::State& state) {
  storesim::SimulatorOptions options;
  options.store.maxSessions = static_cast<std::size_t>(state.range(0));
  const auto started = qortest::StartQuietSimulator(options);
  storesim::StoreSimulator& sim = *started;
  const int port = sim.Port();
  // Fills the table through the store itself, so that thousands of logins need not go over HTTP
  // before the load starts.
  Fill(sim.Store(), state.range(0));
  const std::string request = RawCall("Login", "xmlLogin", kLoginDocument);
  for (auto _ : state) Report(state, simbench::RunLoad(port, 16, kLoadTime, request));
}
BENCHMARK(BM_LoginOverHttpAtSessions)->ArgName("sessions")->Arg(1000)->Arg(90000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs the benchmarks registered above, or those picked with
// --benchmark_filter.
BENCHMARK_MAIN();
