// Outline flattening and tree load at several reply sizes, in MB/s: the
// throughput must stay the same at every size (linear). The peer is one plain
// pass over the same bytes (counting "<"), the floor any outline pass sits on.
//
//   outline_bench [benchmark flags]
#include <QApplication>
#include <QFontDatabase>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "app/reply/OutlineModel.h"
#include "common/StringManip.h"
#include "tests/support/SyntheticReply.h"
#include "core/XmlOutline.h"

namespace {

const std::string& Reply(std::int64_t mb) {
  static std::map<std::int64_t, std::string> replies;
  auto& r = replies[mb];
  if (r.empty()) r = qortest::SyntheticReplication(static_cast<std::size_t>(mb) * 1000000, {.lines = true, .dateOfBirth = true});
  return r;
}

void BM_PlainPass(benchmark::State& state) {
  const std::string& reply = Reply(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(std::count(reply.begin(), reply.end(), '<'));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
}

void BM_FlattenAndLoad(benchmark::State& state) {
  const std::string& reply = Reply(state.range(0));
  for (auto _ : state) {
    core::OutlineTree tree;
    benchmark::DoNotOptimize(tree.Load(core::FlattenXml(StringManip::TrimView(reply))));
    benchmark::DoNotOptimize(tree.NodeCount());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
}

// The console's own road: the tree built straight from the text (no list of
// lines between), as a reply is outlined.
void BM_Outline(benchmark::State& state) {
  const std::string& reply = Reply(state.range(0));
  const auto held = std::make_shared<const std::string>(reply);
  for (auto _ : state) {
    core::OutlineTree tree;
    benchmark::DoNotOptimize(tree.Outline(held, StringManip::TrimView(*held)));
    benchmark::DoNotOptimize(tree.NodeCount());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
}

// The same into the console's model (column width measured as at a load).
void BM_FlattenAndLoadModel(benchmark::State& state) {
  const std::string& reply = Reply(state.range(0));
  console::OutlineModel model;
  model.SetCaptionMetrics(QFontDatabase::systemFont(QFontDatabase::GeneralFont), 19);
  for (auto _ : state) benchmark::DoNotOptimize(model.Load(core::FlattenXml(StringManip::TrimView(reply))));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
  state.counters["nodes"] = model.Tree().NodeCount();
}

BENCHMARK(BM_PlainPass)->Arg(5)->Arg(25)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlattenAndLoad)->Arg(5)->Arg(25)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Outline)->Arg(5)->Arg(25)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlattenAndLoadModel)->Arg(5)->Arg(25)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
