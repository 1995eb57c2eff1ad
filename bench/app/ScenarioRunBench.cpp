// A scenario run in the Scenarios window while the user-interface thread is
// watched: a login, a big ExtendedPatientReplicate answer (about 50 MB at
// 157,000 records) and a few small calls, each step told live by qor-run.
// Counters: ui_block_ms, the thread's longest block from Run to the end of
// the run and the big step's panes shown after a click (goal at most 200);
// run_ms; steps told while the run was going.
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "core/ConsoleLogic.h"
#include "app/scenarios/ScenarioWindow.h"
#include "service/ServiceAccess.h"
#include "app/scenarios/StepPanes.h"
#include "tests/support/TestHost.h"
#include "common/qorCommon.h"

namespace {

void BM_ScenarioRunUiBlock(benchmark::State& state) {
  qor::InitFunctionList();
  qor::InitServiceAccess();
  storesim::SimulatorOptions options;
  options.store.patients = static_cast<int>(state.range(0)) + 1000;
  const auto sim = qortest::StartQuietSimulator(options);
  const QString url = QString::fromStdString(qortest::ServiceUrlOf(*sim));
  QTemporaryDir dir;
  const QString file = dir.filePath("big.qor");
  std::ofstream(file.toStdString())
      << "call Login username=demo password=$env{QOR_PASSWORD}\n  expect code = 0\n  capture secret token = //token\n"
      << "call InterfaceStatus\n  expect code = 0\n"
      << "call ExtendedPatientReplicate maxrecords=" << state.range(0) << "\n  expect code = 0\n"
      << "call InterfaceStatus\n  expect code = 0\n"
      << "call Logout always\n  expect code = 0\n";
  double blockMs = 0, runMs = 0;
  int live = 0;
  for (auto _ : state) {
    console::ScenarioWindow window(nullptr, core::LoadTemplates(QOR_TEMPLATES_FILE), QOR_TEMPLATES_FILE);
    window.show();
    if (!window.Open(file)) state.SkipWithError("the scenario does not open");
    QApplication::processEvents();
    QElapsedTimer clock, beat;
    qint64 longest = 0;
    QTimer heartbeat;
    heartbeat.setInterval(5);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { longest = std::max(longest, beat.restart()); });
    bool done = false, prepared = false;
    QObject::connect(&window, &console::ScenarioWindow::RunFinished, [&] { done = true; });
    QObject::connect(&window, &console::ScenarioWindow::StepChanged, [&] { live += done ? 0 : 1; });
    QObject::connect(window.Panes, &console::StepPanes::Prepared, [&] { prepared = true; });
    clock.start();
    beat.start();
    heartbeat.start();
    window.Run(url, "demo");
    while (!done) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    runMs += static_cast<double>(clock.elapsed());
    window.Steps->setCurrentItem(window.Steps->topLevelItem(0)->child(2));
    while (!prepared) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    window.repaint();
    longest = std::max(longest, beat.restart());
    heartbeat.stop();
    blockMs = std::max(blockMs, static_cast<double>(longest));
    if (window.LastExit() != 0) state.SkipWithError("the run did not pass");
  }
  state.counters["ui_block_ms"] = blockMs;
  state.counters["run_ms"] = runMs / static_cast<double>(state.iterations());
  state.counters["steps_told_live"] = live / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ScenarioRunUiBlock)->Arg(157000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  qputenv("QOR_PASSWORD", "demo");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
