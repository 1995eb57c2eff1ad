// Cost of building a request, reading a reply, and one whole worker round
// trip against the in-process test server.
#include <clocale>
#include <string>

#include <benchmark/benchmark.h>

#include "ReplyQueue.h"
#include "ServiceAccess.h"
#include "TestServer.h"
#include "qorCommon.h"
#include "qorThread.h"
#include "qorstore2.h"

namespace {

std::string Reply(std::size_t resultSize) {
  return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
         "<LoginResponse><LoginResult>" +
         std::string(resultSize, 'r') + "</LoginResult></LoginResponse></soap:Body></soap:Envelope>";
}

void BM_RequestDocument(benchmark::State& state) {
  StoreSrvSoap binding(*StoreSrvSoapBinding());
  const std::u16string argument(static_cast<std::size_t>(state.range(0)), u'<');
  for (auto _ : state) benchmark::DoNotOptimize(binding.RequestDocument(TStoreSrvOperation::Login, argument));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RequestDocument)->Arg(100)->Arg(1 << 20)->Arg(4 << 20);

void BM_ReadReply(benchmark::State& state) {
  const std::string body = Reply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(StoreSrvSoap::ReadReply(body));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ReadReply)->Arg(100)->Arg(1 << 20)->Arg(4 << 20);

void BM_WorkerRoundTrip(benchmark::State& state) {
  qortest::TestServer server;
  server.Respond("/svc", {200, {}, Reply(100)});
  ReplyQueue replies;
  SetReplyHandOver([&replies](std::string frame) { replies.Push(std::move(frame)); });
  const std::string frame = std::string(1, STX) + "000001" + FS + server.Url("/svc") + FS + "Login" + FS + "XML;<login/>";
  for (auto _ : state) {
    auto* worker = new TQORThread(true);
    worker->Message.Parse(frame);
    worker->Start();
    benchmark::DoNotOptimize(replies.WaitPop(std::chrono::seconds(60)));
  }
  while (ActiveWorkers() > 0) std::this_thread::yield();
  SetReplyHandOver(nullptr);
}
BENCHMARK(BM_WorkerRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  InitServiceAccess();
  InitFunctionList();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
