// Comparing two big replies in the console's comparison window: the 50 MB
// ExtendedPatientReplicate answer (about 157,000 records) against a copy with
// 1 % of its records changed. Counters: first_screen_ms, from the request to
// compare until the first change is on show and painted (goal at most 3000);
// whole_ms, until the whole comparison is;
// ui_block_ms, the user-interface thread's longest block meanwhile (goal at
// most 200); changes found.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QTableView>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/compare/CompareWindow.h"
#include "core/ConsoleLogic.h"
#include "runner/check/ScenarioRunner.h"
#include "runner/check/CanonicalStream.h"
#include "service/ServiceAccess.h"
#include "runner/check/SideBySide.h"
#include "runner/format/XPathQuery.h"
#include "tests/support/TestHost.h"
#include "common/qorCommon.h"

namespace {

// Starts a simulator, logs in for a token and asks for the records with it. The two setup calls
// and the host must be in place before the first CallOnce. The reply is returned as a string of
// its own, since the simulator ends with this function.
std::string BigReply(double records) {
  qor::InitFunctionList();
  qor::InitServiceAccess();
  runner::InstallRunnerHost();
  storesim::SimulatorOptions options;
  // A thousand more patients than records asked for, so 157000 records come from a store of
  // 158000.
  options.store.patients = static_cast<int>(records) + 1000;
  const auto sim = qortest::StartQuietSimulator(options);
  const std::string url = qortest::ServiceUrlOf(*sim);
  const qor::NameValueList templates = core::LoadTemplates(QOR_TEMPLATES_FILE);
  const auto login = qor::ReplyDataOf(runner::CallOnce(qor::BuildRequestFrame(
      url, "Login", core::ComposeArgument(templates, "Login", {{"username", "demo"}, {"password", "demo"}}))).frame);
  // The 7 is the length of "<token>", so the text taken runs from just after the opening tag up to
  // the closing one.
  const auto from = login.find("<token>") + 7;
  const std::string token = login.substr(from, login.find("</token>") - from);
  return qor::ReplyDataOf(runner::CallOnce(qor::BuildRequestFrame(
      url, "ExtendedPatientReplicate",
      core::ComposeArgument(templates, "ExtendedPatientReplicate",
                               {{"token", token}, {"maxrecords", std::to_string(static_cast<long>(records))}}))).frame);
}

// One big answer for every benchmark (a second simulator run would install
// the runner's host twice).
const std::string& Before(double records) {
  // Only the first call's count matters, as later calls get the stored reply whatever they pass.
  // Both benchmarks therefore have to ask for the same number.
  static const std::string before = BigReply(records);
  return before;
}

// Every hundredth record's surname changed.
std::string OnePercentChanged(const std::string& reply) {
  std::string out;
  // The spare thousandth covers one added byte per hundred surnames: 157,000 surnames gain 1,570
  // bytes, while 50 MB leaves about 50 KB.
  out.reserve(reply.size() + reply.size() / 1000);
  std::size_t from = 0, at = 0;
  // The 9 is the length of "<surname>". The step also runs after a continue, so the search moves
  // past a tag whose name stays unchanged.
  for (long record = 0; (at = reply.find("<surname>", at)) != std::string::npos; ++record, at += 9) {
    if (record % 100 != 0) continue;
    // Copies everything since the last change, the tag included, so that "<surname>Lee" becomes
    // "<surname>XLee". Surnames 0, 100, 200 and so on are changed.
    out.append(reply, from, at + 9 - from);
    out += 'X';
    from = at + 9;
  }
  // The rest after the last change, or the whole reply when it has no surname tag.
  out.append(reply, from, std::string::npos);
  return out;
}

// Runs the real window and drives the event loop by hand, so that the waiting, the painting and
// the heartbeat all happen on this thread. Both replies are made before the timed loop, and each
// round gets a new window.
void BM_CompareBigPair(benchmark::State& state) {
  const std::string& before = Before(static_cast<double>(state.range(0)));
  static const std::string after = OnePercentChanged(before);
  double firstScreenMs = 0, wholeMs = 0, blockMs = 0;
  std::size_t changes = 0;
  for (auto _ : state) {
    console::CompareWindow window(nullptr);
    window.show();
    QApplication::processEvents();
    QElapsedTimer clock, beat;
    qint64 longest = 0;
    QTimer heartbeat;
    heartbeat.setInterval(5);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
      // A beat is due every 5 ms, and a blocked event loop delays it. The longest gap between two
      // beats is thus the longest block, with the 5 ms interval counted in.
      longest = std::max(longest, beat.restart());
    });
    bool shown = false;
    bool compared = false;
    // Both signals are connected before Compare starts, so that neither can be missed. If the
    // comparison is already whole when the first loop ends, the second loop does not wait.
    QObject::connect(&window, &console::CompareWindow::FirstScreen, [&] { shown = true; });
    QObject::connect(&window, &console::CompareWindow::Compared, [&] { compared = true; });
    clock.start();
    beat.start();
    heartbeat.start();
    // The two texts are copied when this function is called, after the clock has started, so the
    // copying counts in the times.
    window.Compare("before", "after", [&] { return std::pair(before, after); });
    while (!shown) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // Paints at once, where update would only queue the painting and leave it out of the time read
    // next.
    window.View->viewport()->repaint();
    firstScreenMs += static_cast<double>(clock.elapsed());
    while (!compared) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    window.View->viewport()->repaint();
    // The clock has not been restarted, so this time includes the first screen's.
    wholeMs += static_cast<double>(clock.elapsed());
    // Counts the stretch since the last beat too, or a block at the very end would be lost.
    longest = std::max(longest, beat.restart());
    heartbeat.stop();
    // The worst block of all rounds is kept, while the two times are averaged over the rounds.
    blockMs = std::max(blockMs, static_cast<double>(longest));
    changes = window.Result() ? window.Result()->changes.size() : 0;
  }
  state.counters["reply_mb"] = static_cast<double>(before.size()) / (1 << 20);
  state.counters["first_screen_ms"] = firstScreenMs / static_cast<double>(state.iterations());
  state.counters["whole_ms"] = wholeMs / static_cast<double>(state.iterations());
  state.counters["ui_block_ms"] = blockMs;
  state.counters["changes"] = static_cast<double>(changes);
}
// Where the comparison's time goes, one side: parsing and the canonical form
// from the tree, the same form streamed, lining up the pair.
void BM_CompareStages(benchmark::State& state) {
  const std::string& before = Before(static_cast<double>(state.range(0)));
  double parseMs = 0, canonicalMs = 0, streamedMs = 0, alignMs = 0;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    std::string error;
    auto doc = runner::AnswerDocument::Parse(before, {}, error);
    // Each restart returns the time since the last one and begins the next stage, so whatever
    // stands between two restarts belongs to the stage that ends there.
    parseMs += static_cast<double>(clock.restart());
    auto left = std::make_shared<const std::string>(doc->Canonical({}, error));
    canonicalMs += static_cast<double>(clock.restart());
    doc.reset();
    // The time read here is dropped, which keeps freeing the parsed document out of the streamed
    // stage.
    clock.restart();
    const std::optional<std::string> streamed = runner::StreamCanonical(before);
    streamedMs += static_cast<double>(clock.restart());
    // The two ways must give the same bytes, otherwise their times would not be comparable.
    if (!streamed || *streamed != *left) state.SkipWithError("the streamed form differs");
    auto right = std::make_shared<const std::string>(*runner::StreamCanonical(OnePercentChanged(before)));
    // Changing and streaming the second reply is left out as well, so only the lining up is timed.
    clock.restart();
    const runner::SideBySide s = runner::AlignLines(left, right);
    alignMs += static_cast<double>(clock.restart());
    // Uses the result, so that the compiler cannot drop the work that made it.
    benchmark::DoNotOptimize(s.rows.size());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["parse_ms"] = parseMs / n;
  state.counters["canonical_ms"] = canonicalMs / n;
  state.counters["streamed_ms"] = streamedMs / n;
  state.counters["align_ms"] = alignMs / n;
}
// The fixed count replaces the library's own search for one, so the stages are averaged over two
// rounds.
BENCHMARK(BM_CompareStages)->Arg(157000)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK(BM_CompareBigPair)->Arg(157000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Widgets, the clipboard of events and timers need the application object, so it is made before
  // any benchmark runs.
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
