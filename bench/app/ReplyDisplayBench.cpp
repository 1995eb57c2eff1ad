// How long a large reply takes from arrival to the screen (memo and outline
// painted), for the console and for a naive console built from stock widgets
// (QPlainTextEdit given the reply, one QTreeWidgetItem per outline node).
//
//   console_reply_bench [--reply_mb=10] [--function=ExtendedPatientReplicate] [benchmark flags]
//
// Each variant reports its peak resident memory (peak_rss_mb), reset before
// the variant starts. EndToEnd/Console adds the road there: the console asks
// the simulator (build/bin/qor-store-sim, a process of its own, so that the
// peak is the console's alone) for a PatientReplicate answer of about that
// size and is timed from Execute to both widgets painted.
//
// The goal runs, each in a process of its own for a clean peak:
//
//   QT_QPA_PLATFORM=offscreen console_reply_bench --benchmark_filter=Goals/Console
//       --reply_mb=50 --function=ExtendedPatientReplicate   (one command line)
//   the same with --reply_mb=200 (about 627,000 records, 13 million outline nodes)
//
// Goals/Console reports execute_to_paint_ms (at most 6 s at 200 MB),
// ui_max_gap_ms and testxml_max_gap_ms (at most 0.1 s), key_to_paint_ms (at
// most 30 ms) and peak_x, the peak as a multiple of the reply (at most 5); the
// ph_* counters say where the time went. The simulator is started with as
// many patients as the size needs and answers them all at once. Goals/Naive
// is left out at 200 MB: at 50 MB it already peaks at 3.5 GB.

#include <benchmark/benchmark.h>

#include "bench/app/UiMeter.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QSplitter>
#include <QTreeView>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <QComboBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QCheckBox>
#include <QLabel>
#include <QTimer>

#include "core/ConsoleLogic.h"
#include "core/ExchangeLog.h"
#include "tests/support/ProcessRunner.h"
#include "app/form/FindDialog.h"
#include "app/reply/OutlineModel.h"
#include "tests/support/TestHost.h"
#include "common/qorCommon.h"
#include "app/reply/PrettyView.h"
#include "core/PrettyXml.h"
#include "app/reply/XPathWindow.h"
#include "app/reply/ReplyMemo.h"
#include "service/ServiceAccess.h"
#include "common/StringManip.h"
#include "tests/support/SyntheticReply.h"
#include "app/form/TestQORForm.h"
#include "core/XmlOutline.h"

namespace {

using uimeter::GapMeter;
using uimeter::MsOf;
using uimeter::PeakRssMb;
using uimeter::ResetPeakRss;
using uimeter::RssMb;

double g_replyMb = 10.0;
// --function=ExtendedPatientReplicate measures the longer records of that
// function instead of PatientReplicate's.
bool g_extended = false;

// A replication answer on a single line: about one outline node per 9 bytes.
std::string MakeReply(std::size_t bytes) { return qortest::SyntheticReplication(bytes); }

std::string ReplyFrame(const std::string& data) {
  return qor::BuildReplyFrame(qor::kMessageId, "PatientReplicate", data);
}

void BM_Console(benchmark::State& state) {
  const std::string frame = ReplyFrame(MakeReply(static_cast<std::size_t>(g_replyMb * 1e6)));
  ResetPeakRss();
  TForm1 form;
  form.show();
  QApplication::processEvents();
  int nodes = 0;
  for (auto _ : state) {
    form.ActiveThreads = 1;
    form.ReplyReceived(frame);
    form.Responsexml->viewport()->repaint();
    form.XMLTree->viewport()->repaint();
    QApplication::processEvents();
    nodes = form.XMLTreeModel->Tree().NodeCount();
  }
  state.counters["nodes"] = nodes;
  state.counters["reply_mb"] = static_cast<double>(frame.size()) / 1e6;
  state.counters["peak_rss_mb"] = PeakRssMb();
}

// The naive console: stock widgets fed the same way.
class NaiveConsole final {
 public:
  NaiveConsole() : splitter_(Qt::Horizontal) {
    tree_ = new QTreeWidget(&splitter_);
    tree_->setHeaderHidden(true);
    memo_ = new QPlainTextEdit(&splitter_);
    memo_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    splitter_.resize(649, 345);
    splitter_.setSizes({295, 350});
    splitter_.show();
  }

  void Receive(const std::string& frame) {
    const std::string data = qor::ReplyDataOf(frame);
    memo_->setPlainText(QString::fromLocal8Bit(data.data(), static_cast<qsizetype>(data.size())));
    tree_->setUpdatesEnabled(false);
    FillTree();
    tree_->setUpdatesEnabled(true);
    if (tree_->topLevelItemCount() > 0) tree_->topLevelItem(0)->setExpanded(true);
    memo_->viewport()->repaint();
    tree_->viewport()->repaint();
    QApplication::processEvents();
  }

  int TopLevelCount() const { return tree_->topLevelItemCount(); }
  QPlainTextEdit* Memo() const { return memo_; }
  // Test XML as the naive console would do it: the memo's text outlined again.
  void TestXml() {
    FillTree();
    tree_->viewport()->repaint();
  }

 private:
  // The outline of the memo's text, line by line into stock tree items.
  void FillTree() {
    const std::string text = memo_->toPlainText().toLocal8Bit().toStdString();
    const core::FlatOutline flat = core::FlattenXml(StringManip::Trim(text));
    tree_->clear();
    std::vector<QTreeWidgetItem*> stack;
    for (const auto& line : flat.lines) {
      const auto caption = flat.LineText(line);
      const int level = std::max(line.depth, 0);
      if (static_cast<int>(stack.size()) < level) break;  // level error
      stack.resize(static_cast<std::size_t>(level));
      auto* item = stack.empty() ? new QTreeWidgetItem(tree_) : new QTreeWidgetItem(stack.back());
      item->setText(0, QString::fromLocal8Bit(caption.data(), static_cast<qsizetype>(caption.size())));
      stack.push_back(item);
    }
  }

  QSplitter splitter_;
  QTreeWidget* tree_;
  QPlainTextEdit* memo_;
};

void BM_NaiveConsole(benchmark::State& state) {
  const std::string frame = ReplyFrame(MakeReply(static_cast<std::size_t>(g_replyMb * 1e6)));
  ResetPeakRss();
  NaiveConsole naive;
  QApplication::processEvents();
  for (auto _ : state) naive.Receive(frame);
  state.counters["reply_mb"] = static_cast<double>(frame.size()) / 1e6;
  state.counters["peak_rss_mb"] = PeakRssMb();
}

// The outline's load alone, and the same load through the console's model,
// which also measures the widest caption for sideways scrolling: the
// difference is the cost of that measuring, paid once per reply.
template <bool kModel>
void BM_OutlineLoad(benchmark::State& state) {
  const std::string reply = MakeReply(static_cast<std::size_t>(g_replyMb * 1e6));
  core::OutlineTree tree;
  console::OutlineModel model;
  QTreeView view;
  model.SetCaptionMetrics(view.font(), view.indentation());
  int nodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    core::FlatOutline flat = core::FlattenXml(reply);
    state.ResumeTiming();
    if constexpr (kModel) {
      model.Load(std::move(flat));
      nodes = model.Tree().NodeCount();
    } else {
      tree.Load(std::move(flat));
      nodes = tree.NodeCount();
    }
  }
  state.counters["nodes"] = nodes;
  state.counters["column_px"] = kModel ? model.ColumnWidth() : 0;
}

// One Find step (F3) on a 50 MB reply whose only match is its last patient,
// so that the step scans all of it, in the reply text and in the outline,
// against a bare std::string::find over the same bytes.
constexpr std::size_t kFindBytes = 50'000'000;

std::string LastPatientId(const std::string& reply) {
  const std::size_t at = reply.rfind("<id>");
  return reply.substr(at, reply.find('<', at + 4) - at);
}

void BM_FindStep(benchmark::State& state) {
  const bool outline = state.range(0) == 1;
  const std::string reply = MakeReply(kFindBytes);
  const std::string needle = LastPatientId(reply);
  TForm1 form;
  form.show();
  form.ReplyReceived(ReplyFrame(reply));
  QApplication::processEvents();
  auto* find = form.findChild<console::TFindDialog*>();
  find->FindIn->setCurrentIndex(outline ? 1 : 0);
  // In the outline the id is a text node of its own.
  find->FindText->setText(QString::fromStdString(outline ? needle.substr(4) : needle));
  // Flipping the case option each time makes every step a first one, which
  // scans everything; later steps to the next match are look-ups.
  for (auto _ : state) {
    find->CaseSensitive->setChecked(!find->CaseSensitive->isChecked());
    find->Step(true);
    benchmark::DoNotOptimize(find->Matches->text());
  }
  state.counters["reply_mb"] = static_cast<double>(reply.size()) / 1e6;
  state.SetLabel(find->Matches->text().toStdString());
}

void BM_FindStepStdString(benchmark::State& state) {
  const std::string reply = MakeReply(kFindBytes);
  const std::string needle = LastPatientId(reply);
  for (auto _ : state) benchmark::DoNotOptimize(reply.find(needle));
  state.counters["reply_mb"] = static_cast<double>(reply.size()) / 1e6;
}

// Runs the event loop until every request of the form has its reply, or the
// clock reaches `limitMs`.
bool AwaitReplies(TForm1& form, const QElapsedTimer& clock, qint64 limitMs) {
  while (form.ActiveThreads > 0 && clock.elapsed() < limitMs)
    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  return form.ActiveThreads == 0;
}

// The same for two minutes at most.
bool AwaitReplies(TForm1& form) {
  QElapsedTimer clock;
  clock.start();
  return AwaitReplies(form, clock, 120000);
}

// qor-store-sim beside this program, on a free loopback port, quiet, until
// destroyed.
class SimulatorProcess final {
 public:
  explicit SimulatorProcess(std::size_t patients) {
    port_ = FreePort();
    const std::string program = QCoreApplication::applicationDirPath().toStdString() + "/qor-store-sim";
    runner_ = std::thread([this, program, patients] {
      qortest::RunProgram(program,
                          {"--listen", "127.0.0.1:" + std::to_string(port_), "--patients", std::to_string(patients),
                           "--max-records", std::to_string(patients), "--quiet"},
                          [this](pid_t pid) { pid_ = pid; });
      exited_ = true;
    });
    QElapsedTimer clock;
    clock.start();
    while (!exited_ && !Accepts() && clock.elapsed() < 20000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~SimulatorProcess() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    runner_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/Storews/StoreSrv.asmx"; }

 private:
  static int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  bool Accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  int port_ = 0;
  std::atomic<pid_t> pid_{0};
  std::atomic<bool> exited_{false};
  std::thread runner_;
};

// Records of about 182 bytes (PatientReplicate) or 319 (ExtendedPatientReplicate) in the reply; the
// simulator is told to answer them all at once.
std::size_t PatientsFor(double mb) {
  return std::max<std::size_t>(2, static_cast<std::size_t>(mb * 1e6 / (g_extended ? 319 : 182)));
}

// Logs the form in to the simulator as demo/demo; false when no token came.
bool LogIn(TForm1& form, const SimulatorProcess& sim) {
  form.URL->setText(QString::fromStdString(sim.Url()));
  form.UserName->setText("demo");
  form.Password->setText("demo");
  form.Button1Click();
  return AwaitReplies(form) && form.SessionToken != "Not Set";
}

// Picks the measured replication; false when the list holds another function there.
bool PickReplication(TForm1& form) {
  form.ComboBox1->setCurrentIndex(g_extended ? 4 : 3);
  form.ComboBox1Change();
  return form.ComboBox1->currentText() == (g_extended ? "ExtendedPatientReplicate" : "PatientReplicate");
}

// Presses Execute and runs the event loop until every reply is in, five
// minutes at most from the clock's start.
void ExecuteAndAwait(TForm1& form, const QElapsedTimer& clock) {
  form.Button1Click();
  AwaitReplies(form, clock, 300000);
}

// A simulator whose PatientReplicate answer has about --reply_mb MB (some 182
// bytes a record), and a shown console logged in to it with PatientReplicate
// (every record) picked; the peak memory is counted from here.
struct LoggedInConsole {
  std::unique_ptr<SimulatorProcess> sim = std::make_unique<SimulatorProcess>(PatientsFor(g_replyMb));
  bool reset = (ResetPeakRss(), true);
  TForm1 form;
  bool ok = (form.show(), LogIn(form, *sim)) && PickReplication(form);
};

// False, with the benchmark skipped, when the console did not log in.
bool LoggedIn(benchmark::State& state, const LoggedInConsole& console) {
  if (!console.ok) state.SkipWithError("no login reply from the simulator");
  return console.ok;
}

// The console logged in and its replication executed once and shown; false,
// with the benchmark skipped, when either reply did not come.
bool ReplyShown(benchmark::State& state, LoggedInConsole& console) {
  if (!LoggedIn(state, console)) return false;
  console.form.Button1Click();
  if (AwaitReplies(console.form)) return true;
  state.SkipWithError("no reply from the simulator");
  return false;
}

void BM_EndToEnd(benchmark::State& state) {
  LoggedInConsole console;
  TForm1& form = console.form;
  if (!LoggedIn(state, console)) return;
  for (auto _ : state) {
    form.Button1Click();
    if (!AwaitReplies(form)) {
      state.SkipWithError("no reply from the simulator");
      return;
    }
    form.Responsexml->viewport()->repaint();
    form.XMLTree->viewport()->repaint();
    QApplication::processEvents();
  }
  state.counters["reply_mb"] = static_cast<double>(form.Responsexml->Text().size()) / 1e6;
  state.counters["nodes"] = form.XMLTreeModel->Tree().NodeCount();
  state.counters["peak_rss_mb"] = PeakRssMb();
}

// Where the time from Execute to the screen went, from the exchange record
// and the console's own timing of its last reply: the HTTP round (the
// simulator's answer until its first byte, then the transfer), reading the
// SOAP reply, preparing for the screen on the worker (reply data, outline,
// token, memo text), the wait for the user-interface thread and the swap.
void AddPhases(benchmark::State& state, const TForm1& form) {
  const auto& entries = form.Exchanges.Entries();
  if (!entries.empty() && entries.back().record) {
    const qor::ExchangeTiming& t = entries.back().record->timing;
    state.counters["ph_sim_first_byte_ms"] = t.firstByte;
    state.counters["ph_transfer_ms"] = t.total - t.firstByte;
    state.counters["ph_soap_parse_ms"] = t.parse;
    state.counters["ph_worker_ms"] = entries.back().record->elapsedMs;
  }
  state.counters["ph_extract_ms"] = form.LastReplyTiming.extractMs;
  state.counters["ph_outline_ms"] = form.LastReplyTiming.outlineMs;
  state.counters["ph_token_ms"] = form.LastReplyTiming.tokenMs;
  state.counters["ph_memo_ms"] = form.LastReplyTiming.memoMs;
  state.counters["ph_handover_wait_ms"] = form.LastReplyWaitMs;
  state.counters["ph_ui_swap_ms"] = form.LastReplySwapMs;
}

void PressKey(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
              const QString& text = {}) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
  QApplication::sendEvent(widget, &press);
  QApplication::sendEvent(widget, &release);
}

// A typed "x".
void TypeKey(QWidget* widget) { PressKey(widget, Qt::Key_X, Qt::NoModifier, "x"); }

// Scrolling a shown view: PgDn pressed `presses` times, each timed from the
// key to the viewport painted (mean and worst), then Ctrl+End once.
void TimeScrolling(benchmark::State& state, QAbstractScrollArea* view) {
  constexpr int kPresses = 20;
  view->setFocus();
  QApplication::processEvents();
  double total = 0, worst = 0;
  QElapsedTimer clock;
  for (int i = 0; i < kPresses; ++i) {
    clock.start();
    PressKey(view, Qt::Key_PageDown);
    view->viewport()->repaint();
    const double ms = MsOf(clock);
    total += ms;
    worst = std::max(worst, ms);
  }
  state.counters["pgdn_to_paint_ms"] = total / kPresses;
  state.counters["pgdn_worst_ms"] = worst;
  clock.start();
  PressKey(view, Qt::Key_End, Qt::ControlModifier);
  view->viewport()->repaint();
  state.counters["ctrl_end_to_paint_ms"] = MsOf(clock);
}

// The console's goal figures, the first reply cold: Execute to both
// widgets painted, the UI thread's longest block meanwhile, a keystroke in the
// memo to painted, the longest block of Test XML, and the peak memory. Run
// each variant in a process of its own (--benchmark_filter) for a clean peak.
void BM_GoalsConsole(benchmark::State& state) {
  LoggedInConsole console;
  TForm1& form = console.form;
  if (!LoggedIn(state, console)) return;
  GapMeter gaps;
  for (auto _ : state) {
    state.counters["rss_before_mb"] = RssMb();
    QElapsedTimer clock;
    clock.start();
    gaps.Start();
    ExecuteAndAwait(form, clock);
    form.Responsexml->viewport()->repaint();
    form.XMLTree->viewport()->repaint();
    state.counters["nodes"] = form.XMLTreeModel->Tree().NodeCount();
    state.counters["rss_after_mb"] = RssMb();
    state.counters["peak_to_paint_mb"] = PeakRssMb();
    if (const auto bytes = form.Responsexml->UneditedText()) state.counters["reply_mb"] = static_cast<double>(bytes->size()) / 1e6;
    state.counters["execute_to_paint_ms"] = MsOf(clock);
    state.counters["ui_max_gap_ms"] = gaps.Stop();
    AddPhases(state, form);

    form.Responsexml->setFocus();
    form.Responsexml->SetCursorPosition(static_cast<int>(form.Responsexml->TextLength() / 2));
    QApplication::processEvents();
    clock.restart();
    TypeKey(form.Responsexml);
    form.Responsexml->viewport()->repaint();
    state.counters["key_to_paint_ms"] = MsOf(clock);
    state.counters["peak_to_key_mb"] = PeakRssMb();
    // Scrolling the memo: PgDn and Ctrl+End to painted.
    TimeScrolling(state, form.Responsexml);

    gaps.Start();
    form.Button2Click();
    while (form.OutlineBusy()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    form.XMLTree->viewport()->repaint();
    state.counters["testxml_max_gap_ms"] = gaps.Stop();
    state.counters["peak_to_testxml_mb"] = PeakRssMb();
  }
  state.counters["peak_rss_mb"] = PeakRssMb();
  // The peak as a multiple of the reply (the goal is at most 5).
  if (const double mb = state.counters["reply_mb"]; mb > 0) state.counters["peak_x"] = PeakRssMb() / mb;
}

// The naive widgets on the same road: the reply fetched by the console's
// worker, then given to the stock widgets on the UI thread.
void BM_GoalsNaive(benchmark::State& state) {
  const auto sim = std::make_unique<SimulatorProcess>(PatientsFor(g_replyMb));
  ResetPeakRss();
  TForm1 form;  // hidden: only its worker path is used
  if (!LogIn(form, *sim)) {
    state.SkipWithError("no login reply from the simulator");
    return;
  }
  PickReplication(form);
  NaiveConsole naive;
  std::string frame;
  GapMeter gaps;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    gaps.Start();
    ExecuteAndAwait(form, clock);
    // The hidden form took the reply in (a swap, no paint); the stock widgets
    // get it from there.
    frame = ReplyFrame(form.Responsexml->Text());
    naive.Receive(frame);
    state.counters["execute_to_paint_ms"] = MsOf(clock);
    state.counters["ui_max_gap_ms"] = gaps.Stop();
    naive.Memo()->setFocus();
    QApplication::processEvents();
    clock.restart();
    TypeKey(naive.Memo());
    naive.Memo()->viewport()->repaint();
    state.counters["key_to_paint_ms"] = MsOf(clock);
    gaps.Start();
    naive.TestXml();
    QApplication::processEvents();
    state.counters["testxml_max_gap_ms"] = gaps.Stop();
  }
  state.counters["reply_mb"] = static_cast<double>(frame.size()) / 1e6;
  state.counters["peak_rss_mb"] = PeakRssMb();
}

// The pretty view of a --reply_mb reply: from the toggle to its first screen
// of lines painted and to the whole built, the UI thread's longest block
// meanwhile, the memory the view adds while on (view_mb, and view_x as a
// multiple of the reply), and scrolling it.
void BM_PrettyView(benchmark::State& state) {
  LoggedInConsole console;
  TForm1& form = console.form;
  if (!ReplyShown(state, console)) return;
  console::PrettyView* view = form.findChild<console::PrettyView*>();
  if (!view) {
    state.SkipWithError("no pretty view");
    return;
  }
  // The peak from here on: the reply on screen plus what the view adds.
  ResetPeakRss();
  const double before = PeakRssMb();
  state.counters["rss_before_mb"] = before;
  const auto bytes = form.Responsexml->UneditedText();
  const double replyMb = static_cast<double>(bytes ? bytes->size() : form.Responsexml->Text().size()) / 1e6;
  GapMeter gaps;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    gaps.Start();
    view->Toggle();
    while (view->LineCount() < view->VisibleLineCount() && !view->Ready() && clock.elapsed() < 600000)
      QApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
    view->viewport()->repaint();
    state.counters["toggle_to_first_lines_ms"] = MsOf(clock);
    while (!view->Ready() && clock.elapsed() < 600000) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    view->viewport()->repaint();
    state.counters["toggle_to_filled_ms"] = MsOf(clock);
    state.counters["ui_max_gap_ms"] = gaps.Stop();
    TimeScrolling(state, view);
    state.counters["lines"] = static_cast<double>(view->LineCount());
    state.counters["view_mb"] = PeakRssMb() - before;
    state.counters["view_x"] = (PeakRssMb() - before) / replyMb;
    view->Toggle();
  }
  state.counters["peak_rss_mb"] = PeakRssMb();
  state.counters["reply_mb"] = replyMb;
}

// What the pretty view's worker does for a --reply_mb reply (indenting into
// the view's compact text, colours and line index), against the formatter's
// whole text and spans alone.
template <bool kWholeView>
void BM_PrettyPrepare(benchmark::State& state) {
  const std::string reply = MakeReply(static_cast<std::size_t>(g_replyMb * 1e6));
  std::size_t lines = 0;
  for (auto _ : state) {
    if constexpr (kWholeView) {
      const console::PrettyView::Content content = console::PrettyView::Prepare(reply);
      lines = static_cast<std::size_t>(content.LineCount());
    } else {
      const core::PrettyText pretty = core::FormatXml(reply);
      lines = pretty.spans.size();
    }
  }
  state.counters[kWholeView ? "lines" : "spans"] = static_cast<double>(lines);
  state.counters["reply_mb"] = static_cast<double>(reply.size()) / 1e6;
}

// The peer: a stock QPlainTextEdit given the formatter's text (uncoloured) on
// the UI thread, where a plain widget would do it.
void BM_PrettyViewNaive(benchmark::State& state) {
  LoggedInConsole console;
  TForm1& form = console.form;
  if (!ReplyShown(state, console)) return;
  GapMeter gaps;
  for (auto _ : state) {
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    edit.setLineWrapMode(QPlainTextEdit::NoWrap);
    edit.resize(form.Responsexml->size());
    edit.show();
    QApplication::processEvents();
    QElapsedTimer clock;
    clock.start();
    gaps.Start();
    QTimer::singleShot(0, [&] {
      const core::PrettyText pretty = core::FormatXml(form.Responsexml->Text());
      edit.setPlainText(QString::fromStdString(pretty.text));
    });
    while (edit.document()->isEmpty() && clock.elapsed() < 600000)
      QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    edit.viewport()->repaint();
    state.counters["toggle_to_filled_ms"] = MsOf(clock);
    state.counters["ui_max_gap_ms"] = gaps.Stop();
    TimeScrolling(state, &edit);
    state.counters["lines"] = edit.document()->blockCount();
  }
  state.counters["reply_mb"] = static_cast<double>(form.Responsexml->Text().size()) / 1e6;
}

// 100 times select-all and paste of 1 Mi characters: what the process keeps
// of it, against a QPlainTextEdit doing the same (arg 1).
void BM_RepasteMemory(benchmark::State& state) {
  const QString paste(1 << 20, 'p');
  for (auto _ : state) {
    const double before = RssMb();
    if (state.range(0) == 0) {
      console::TReplyMemo memo;
      memo.SetText(std::string(1 << 20, 'r'));
      for (int i = 0; i < 100; ++i) {
        memo.SelectAll();
        memo.Insert(paste);
      }
      state.counters["rss_growth_mb"] = RssMb() - before;
      state.counters["text_mb"] = static_cast<double>(memo.TextLength()) * 2 / 1e6;
    } else {
      QPlainTextEdit edit;
      edit.setPlainText(QString(1 << 20, 'r'));
      for (int i = 0; i < 100; ++i) {
        edit.selectAll();
        edit.insertPlainText(paste);
      }
      state.counters["rss_growth_mb"] = RssMb() - before;
      state.counters["text_mb"] = static_cast<double>(edit.document()->characterCount()) * 2 / 1e6;
    }
  }
}

// 500 runs of a 10 MB reply through the exchanges of a run: what the list keeps.
void BM_ExchangeListMemory(benchmark::State& state) {
  const std::string reply(10 << 20, 'r');
  for (auto _ : state) {
    const double before = RssMb();
    core::ExchangeLog log;
    for (std::uint64_t s = 1; s <= 500; ++s) {
      log.Started({s, std::make_shared<qor::CancelSignal>(), nullptr}, "PatientReplicate", "http://h/x");
      qor::ExchangeRecord record;
      record.sequence = s;
      record.state = qor::ExchangeState::Done;
      log.Finished(std::move(record), reply);
    }
    std::size_t kept = 0;
    for (const core::ExchangeEntry& e : log.Entries()) kept += e.reply.capacity();
    state.counters["replies_kept_mb"] = static_cast<double>(kept) / 1e6;
    state.counters["rss_growth_mb"] = RssMb() - before;
  }
}

// The XPath window on a 50 MB reply: Arg 0 the first evaluation (the reply
// read into a document, off the user-interface thread, then the path), Arg 1
// a simple path on the kept document; the peer, xmllint --xpath reading the
// same bytes from a file and evaluating the same path (Arg 2).
void BM_XPathBox(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string reply = MakeReply(kFindBytes);
  const std::string xpath = "/patientreplicate/patients/patient[last()]/id";
  if (which == 2) {
    const std::string file = "/tmp/qortest-xpath-bench-" + std::to_string(::getpid()) + ".xml";
    std::ofstream(file, std::ios::binary) << reply;
    for (auto _ : state) {
      const int rc = std::system(("xmllint --huge --xpath '" + xpath + "' " + file + " >/dev/null 2>&1").c_str());
      if (rc != 0) state.SkipWithError("xmllint failed");
    }
    std::remove(file.c_str());
    state.counters["reply_mb"] = static_cast<double>(reply.size()) / 1e6;
    return;
  }
  TForm1 form;
  form.show();
  form.ReplyReceived(ReplyFrame(reply));
  QApplication::processEvents();
  form.ShowXPath();
  console::XPathWindow* w = form.XPathView;
  const auto evaluate = [&] {
    bool done = false;
    const auto c = QObject::connect(w, &console::XPathWindow::Evaluated, [&] { done = true; });
    w->Evaluate();
    while (!done) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QObject::disconnect(c);
  };
  w->Expression->setText(QString::fromStdString(xpath));
  if (which == 1) evaluate();  // read once before the loop
  GapMeter gaps;
  double longestBlock = 0;
  for (auto _ : state) {
    if (which == 0) {
      state.PauseTiming();
      // A new reply of the same bytes: read again.
      form.ReplyReceived(ReplyFrame(reply));
      QApplication::processEvents();
      state.ResumeTiming();
    }
    gaps.Start();
    evaluate();
    longestBlock = std::max(longestBlock, gaps.Stop());
  }
  state.counters["reply_mb"] = static_cast<double>(reply.size()) / 1e6;
  state.counters["ui_block_max_ms"] = longestBlock;
  state.SetLabel(w->Result->text().toStdString());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--reply_mb=", 11) == 0) g_replyMb = std::atof(argv[i] + 11);
    else if (std::strcmp(argv[i], "--function=ExtendedPatientReplicate") == 0) g_extended = true;
    else rest.push_back(argv[i]);
  }
  int restArgc = static_cast<int>(rest.size());
  qor::InitServiceAccess();
  qortest::BypassProxyForLoopback();
  QApplication app(restArgc, rest.data());
  console::InstallQtWorkerHost();
  benchmark::RegisterBenchmark("ReplyToScreen/Console", BM_Console)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("ReplyToScreen/NaiveConsole", BM_NaiveConsole)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("OutlineLoad/TreeOnly", BM_OutlineLoad<false>)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("OutlineLoad/ModelWithColumnWidth", BM_OutlineLoad<true>)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("FindStep/ReplyText", BM_FindStep)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("FindStep/Outline", BM_FindStep)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("FindStep/StdStringFind", BM_FindStepStdString)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("XPathBox/FirstEvaluation", BM_XPathBox)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  benchmark::RegisterBenchmark("XPathBox/SimplePathOnKeptDocument", BM_XPathBox)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
  benchmark::RegisterBenchmark("XPathBox/XmllintXPath", BM_XPathBox)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  benchmark::RegisterBenchmark("EndToEnd/Console", BM_EndToEnd)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  benchmark::RegisterBenchmark("PrettyView/Console", BM_PrettyView)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("PrettyView/Prepare/FormatXmlOnly", BM_PrettyPrepare<false>)->Unit(benchmark::kMillisecond)->Iterations(2);
  benchmark::RegisterBenchmark("PrettyView/Prepare/WholeView", BM_PrettyPrepare<true>)->Unit(benchmark::kMillisecond)->Iterations(2);
  benchmark::RegisterBenchmark("PrettyView/NaivePlainText", BM_PrettyViewNaive)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("Memory/Repaste/Memo", BM_RepasteMemory)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("Memory/Repaste/QPlainTextEdit", BM_RepasteMemory)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("Memory/ExchangeList", BM_ExchangeListMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("Goals/Console", BM_GoalsConsole)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("Goals/Naive", BM_GoalsNaive)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  benchmark::Initialize(&restArgc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
