// How fast the simulator builds and serves large replies.
#include <string>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "DemoStore.h"
#include "SoapMessages.h"
#include "StoreSimulator.h"
#include "XmlSafe.h"

namespace {

using storesim::Operation;

std::string Token(storesim::DemoStore& store) {
  const std::string login =
      store.Answer(Operation::Login, "<login><username>demo</username><password>demo</password></login>");
  const auto open = login.find("<token>") + 7;
  return login.substr(open, login.find("</token>") - open);
}

// The answer document plus its envelope, in-process.
void BM_PatientReplicateAnswer(benchmark::State& state) {
  storesim::StoreSettings settings;
  settings.patients = static_cast<std::size_t>(state.range(0));
  storesim::DemoStore store(settings);
  const std::string request =
      "<patientreplicate><token>" + Token(store) + "</token></patientreplicate>";
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string answer = store.Answer(Operation::PatientReplicate, request);
    const std::string envelope = storesim::BuildSoapAnswer(Operation::PatientReplicate, answer);
    bytes = envelope.size();
    benchmark::DoNotOptimize(envelope.data());
  }
  state.counters["envelope_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PatientReplicateAnswer)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The whole round trip over loopback HTTP, as a client sees it.
void BM_PatientReplicateOverHttp(benchmark::State& state) {
  storesim::SimulatorOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.quiet = true;
  options.store.patients = static_cast<std::size_t>(state.range(0));
  storesim::StoreSimulator sim(options);
  const int port = sim.Start();
  const std::string token = Token(sim.Store());
  const std::string ns(storesim::ServiceNamespace());
  const std::string body =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<SOAP-ENV:Body><PatientReplicate xmlns=\"" + ns + "\"><xmlReplicate>" +
      storesim::EscapeText("<patientreplicate><token>" + token + "</token></patientreplicate>") +
      "</xmlReplicate></PatientReplicate></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(std::chrono::seconds(60));
  const httplib::Headers headers{{"SOAPAction", "\"" + ns + "/PatientReplicate\""}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res = cli.Post(std::string(storesim::kServicePath), headers, body, "text/xml");
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    bytes = res->body.size();
  }
  state.counters["envelope_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PatientReplicateOverHttp)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
