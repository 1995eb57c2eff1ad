// Cost of building a request, reading a reply, and one whole worker round
// trip against the in-process test server.
#include <string>

#include <benchmark/benchmark.h>

#include "common/ReplyQueue.h"
#include "tests/support/SoapText.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestServer.h"
#include "common/qorCommon.h"
#include "service/qorThread.h"
#include "service/qorstore2.h"

namespace {

// Only the result text grows with resultSize; the envelope around it adds a fixed number of bytes.
std::string Reply(std::size_t resultSize) {
  return qortest::SoapBody("<LoginResponse><LoginResult>" + std::string(resultSize, 'r') +
                           "</LoginResult></LoginResponse>");
}

void BM_RequestDocument(benchmark::State& state) {
  StoreSrvSoap binding(*qor::StoreSrvSoapBinding());
  // The argument is nothing but '<', which XML text cannot hold literally, so no stretch of it is
  // plain text.
  const std::u16string argument(static_cast<std::size_t>(state.range(0)), u'<');
  for (auto _ : state) benchmark::DoNotOptimize(binding.RequestDocument(qor::TStoreSrvOperation::Login, argument));
  // The rate counts the argument's characters, one per char16_t unit, not the bytes of the
  // document built.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RequestDocument)->Arg(100)->Arg(1 << 20)->Arg(4 << 20);

void BM_ReadReply(benchmark::State& state) {
  const std::string body = Reply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(StoreSrvSoap::ReadReply(body));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ReadReply)->Arg(100)->Arg(1 << 20)->Arg(4 << 20);

// One request is in flight at a time, so each pop waits for the reply to the frame just started.
// The frame is built once, outside the timed loop.
void BM_WorkerRoundTrip(benchmark::State& state) {
  qortest::TestServer server;
  server.Respond("/svc", {200, {}, Reply(100)});
  qor::ReplyQueue& replies = qortest::WorkerReplies();
  const std::string frame = qor::BuildRequestFrame(server.Url("/svc"), "Login", "<login/>");
  for (auto _ : state) {
    qor::StartWorker(frame);
    benchmark::DoNotOptimize(replies.WaitPop(std::chrono::seconds(60)));
  }
  // The server is a local of this function, so the workers get up to a minute to finish before it
  // is destroyed.
  qor::WaitForWorkers(std::chrono::seconds(60));
}
BENCHMARK(BM_WorkerRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qortest::StartServiceLayer();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
