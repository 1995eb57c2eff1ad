// What selecting a big entry in the History window costs the user-interface
// thread: the longest time it could not react (ui_max_gap_ms, the goal is at
// most 200 ms for a 50 MB entry) and the time until the entry is on show,
// for the window (read and made ready on a helper thread, shown in the reply
// memo and outline) and for its former way as the peer (everything on the
// user-interface thread, the reply given to a QPlainTextEdit).
//
//   history_view_bench [--reply_mb=50] [benchmark flags]
#include <benchmark/benchmark.h>

#include "bench/app/UiMeter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QTreeView>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "history/HistoryStore.h"
#include "app/history/HistoryWindow.h"
#include "app/widgets/LocalText.h"
#include "app/reply/OutlineModel.h"
#include "app/reply/ReplyMemo.h"
#include "common/StringManip.h"
#include "core/XmlOutline.h"

namespace {

using uimeter::GapMeter;
using uimeter::MsOf;
using uimeter::PeakRssMb;
using uimeter::ResetPeakRss;

double g_replyMb = 50;

std::string Path() { return history::DefaultHistoryPath(); }

// A replication answer on a single line, about one outline node per 9 bytes.
std::string MakeReply(std::size_t bytes) {
  std::string reply = "<?xml version=\"1.0\"?><patientreplicate><code>0</code><patients>";
  reply.reserve(bytes + 128);
  for (int id = 1; reply.size() + 64 < bytes; ++id)
    reply += "<patient><id>" + std::to_string(id) + "</id><nm>Smith</nm></patient>";
  reply += "</patients></patientreplicate>";
  return reply;
}

// The big entry first, then a small one, which is the newest and so the one
// the window shows when it opens.
std::size_t Fill() {
  std::filesystem::remove(Path());
  history::HistoryOptions options;
  options.maxBodyBytes = ~0ull;
  options.cutReplyAbove = ~0ull;
  history::HistoryStore store(Path(), options);
  qor::ExchangeRecord r;
  r.function = "PatientReplicate";
  r.url = "http://127.0.0.1:8080/Storews/StoreSrv.asmx";
  r.requestBody = "<request/>";
  r.state = qor::ExchangeState::Done;
  const std::string reply = MakeReply(static_cast<std::size_t>(g_replyMb * 1e6));
  store.Add(r, reply);
  store.Add(r, "<small/>");
  return reply.size();
}

void BM_SelectBigEntry(benchmark::State& state) {
  const std::size_t bytes = Fill();
  ResetPeakRss();
  for (auto _ : state) {
    console::HistoryWindow window(Path(), nullptr, nullptr);
    window.show();
    window.Refresh();
    while (window.Loading()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    window.Tabs->setCurrentWidget(window.ReplyText);
    QApplication::processEvents();

    GapMeter gaps;
    QElapsedTimer clock;
    clock.start();
    gaps.Start();
    QTimer::singleShot(0, [&] { window.Table->selectRow(1); });
    while (!(window.Selected() && window.Selected()->row.replyBytes == bytes) && clock.elapsed() < 600000)
      QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    window.ReplyText->viewport()->repaint();
    state.counters["select_to_shown_ms"] = MsOf(clock);
    state.counters["ui_max_gap_ms"] = gaps.Stop();
    state.counters["outline_nodes"] = window.Outline->Tree().NodeCount();
  }
  state.counters["reply_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_rss_mb"] = PeakRssMb();
}

// The peer: the window's former way, everything on the user-interface thread.
void BM_SelectBigEntryOnTheUiThread(benchmark::State& state) {
  const std::size_t bytes = Fill();
  ResetPeakRss();
  for (auto _ : state) {
    history::HistoryStore store(Path());
    QTabWidget tabs;
    auto* requestText = new QPlainTextEdit(&tabs);
    auto* replyText = new QPlainTextEdit(&tabs);
    auto* timingText = new QPlainTextEdit(&tabs);
    auto* outlineView = new QTreeView(&tabs);
    for (QPlainTextEdit* edit : {requestText, replyText, timingText}) {
      edit->setReadOnly(true);
      edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    }
    auto* outline = new console::OutlineModel(outlineView);
    outlineView->setModel(outline);
    tabs.addTab(requestText, "Request");
    tabs.addTab(replyText, "Reply");
    tabs.addTab(outlineView, "Outline");
    tabs.addTab(timingText, "Headers and timing");
    tabs.setCurrentWidget(replyText);
    tabs.resize(860, 300);
    tabs.show();
    QApplication::processEvents();
    const std::int64_t id = store.Rows({}, 2, 0).at(1).id;

    GapMeter gaps;
    QElapsedTimer clock;
    clock.start();
    gaps.Start();
    bool shown = false;
    QTimer::singleShot(0, [&] {
      const history::HistoryEntry entry = *store.Load(id);
      const qor::ExchangeRecord& r = entry.record;
      requestText->setPlainText(console::FromLocal8(r.requestHeaders + r.requestBody));
      replyText->setPlainText(console::FromLocal8(entry.reply));
      outline->Load(core::FlattenXml(StringManip::TrimView(entry.reply)));
      if (outline->rowCount() > 0) outlineView->expand(outline->index(0, 0));
      timingText->setPlainText(console::FromLocal8(qor::DescribeExchange(r)));
      shown = true;
    });
    while (!shown && clock.elapsed() < 600000) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    replyText->viewport()->repaint();
    state.counters["select_to_shown_ms"] = MsOf(clock);
    state.counters["ui_max_gap_ms"] = gaps.Stop();
    state.counters["outline_nodes"] = outline->Tree().NodeCount();
  }
  state.counters["reply_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_rss_mb"] = PeakRssMb();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--reply_mb=", 11) == 0) g_replyMb = std::atof(argv[i] + 11);
    else rest.push_back(argv[i]);
  }
  int restArgc = static_cast<int>(rest.size());
  QApplication app(restArgc, rest.data());
  benchmark::RegisterBenchmark("HistorySelect/Window", BM_SelectBigEntry)
      ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  benchmark::RegisterBenchmark("HistorySelect/FormerUiThreadPeer", BM_SelectBigEntryOnTheUiThread)
      ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  benchmark::Initialize(&restArgc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
