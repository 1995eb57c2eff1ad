/*
 * Builds the history window and drives it: a filtered list of exchanges above, the selected one's
 * request, reply, outline and timing below. Refresh reads the filters and lists rows straight from
 * the store, or, for a search text, on a helper thread that reports through ListRows. Either way
 * AfterListing selects the first row, and ShowSelected has PrepareEntry read that entry on another
 * thread for ShowPrepared to swap in. Results return as queued calls on the user-interface thread,
 * where the generation (lists) or the awaited id (entries) tells whether they are still wanted.
 * Helper threads get the path and open their own store.
 */
#include "app/history/HistoryWindow.h"
#include "common/BackgroundJobs.h"

#include "simulator/StoreSimulator.h"

#include <algorithm>
#include <QShortcut>

#include <QApplication>
#include <QClipboard>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QTimer>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTreeView>
#include <QVBoxLayout>

#include <system_error>
#include <thread>

#include "core/ExchangeLog.h"
#include "app/form/FormExtras.h"
#include "app/settings/ConsoleSettings.h"
#include "app/widgets/LocalText.h"
#include "app/reply/OutlineModel.h"
#include "app/reply/PreparedReply.h"
#include "app/widgets/ReleaseLater.h"
#include "app/reply/ReplyMemo.h"
#include "core/ReproduceCommand.h"
#include "common/StringManip.h"
#include "core/XmlOutline.h"
#include "core/PrettyXml.h"

namespace console {

namespace {

// Filters apply this long after the last key typed.
constexpr int kTypingPause = 300;

// The length comes from the string itself, so a zero byte inside the text does not cut it short.
QString Utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// One entry made ready for the screen off the user-interface thread: read
// from the file, the memos' text converted and indexed, the outline built.
struct PreparedEntry {
  // Empty both when the store has no entry for the id and when reading it threw; only the second
  // case fills `error`.
  std::optional<history::HistoryEntry> entry;  // its reply moved to `reply`
  // Passed by pointer to the memo and outline preparation, then kept by the window for SaveReply,
  // so the bytes are not copied at each step.
  std::shared_ptr<const std::string> reply;
  TReplyMemo::Content request, replyMemo;
  TReplyMemo::Content prettyRequest, prettyReply;  // indented as the console's view indents
  PreparedOutline outline;
  std::string timing;
  std::string error;
};

namespace {

// Runs on a helper thread, or on the window's own when none could be started. It therefore touches
// no widget, and a failure comes back in `error` rather than as an exception.
PreparedEntry PrepareEntry(const std::string& path, std::int64_t id) {
  PreparedEntry p;
  try {
    // A connection of this thread's own: the window's stays free for the list.
    history::HistoryStore store(path);
    p.entry = store.Load(id);
    // An unknown id is not an error: everything stays empty, and ShowPrepared then leaves the
    // views blank.
    if (!p.entry) return p;
    p.reply = std::make_shared<const std::string>(std::move(p.entry->reply));
    // A moved-from string has an unspecified value, so it is emptied outright: from here on only
    // `reply` holds the bytes.
    p.entry->reply = std::string();
    const qor::ExchangeRecord& r = p.entry->record;
    p.request = TReplyMemo::Prepare(r.requestHeaders + r.requestBody);
    p.replyMemo = TReplyMemo::Prepare(p.reply);
    p.prettyRequest = TReplyMemo::Prepare(core::PrettyRequest(r.requestHeaders, r.requestBody, p.entry->argument));
    p.prettyReply = TReplyMemo::Prepare(core::PrettyXmlText(*p.reply));
    p.outline = PrepareOutline(p.reply);
    p.timing = qor::DescribeExchange(r) + "* reply: " + core::SizesText(r.bytesReceived, p.entry->row.replyBytes) + "\n";
    // The row keeps the reply's full size even when fewer bytes were stored. With 5000 in the row
    // and 2000 stored, the line reads "only the first 2000 of 5000 reply bytes were kept".
    if (p.entry->replyCut)
      p.timing += "* only the first " + std::to_string(p.reply->size()) + " of " +
                  std::to_string(p.entry->row.replyBytes) + " reply bytes were kept\n";
  } catch (const std::exception& e) {
    // Drops whatever was ready before the throw, so that ShowPrepared gets either a complete entry
    // or none.
    p = PreparedEntry();
    p.error = e.what();
  }
  return p;
}

}  // namespace

// The Make steps fill the layout from top to bottom, and MakeButtons needs the Tabs that MakeViews
// creates. The Connect steps come last because they use the widgets of all three. The store is not
// opened here; that waits for the first Refresh.
HistoryWindow::HistoryWindow(std::string path, LoadIntoForm load, QWidget* parent, LoadIntoForm sendAgain)
    : QWidget(parent, Qt::Window), path_(std::move(path)), load_(std::move(load)) {
  setObjectName("HistoryWindow");
  setWindowTitle("History");
  resize(860, 600);
  KeepWindowPlace(this);
  auto* layout = new QVBoxLayout(this);
  MakeFilters(layout);
  MakeViews(layout);
  // Tested before the move below, which may leave `sendAgain` empty.
  MakeButtons(layout, static_cast<bool>(sendAgain));
  ConnectFilters();
  ConnectDeletion();
  ConnectActions(std::move(sendAgain));
}

// The filters' row: failures only, function, text, the dates and their errors.
void HistoryWindow::MakeFilters(QVBoxLayout* layout) {
  auto* filters = new QHBoxLayout;
  FunctionFilter = new QComboBox(this);
  FunctionFilter->setObjectName("FunctionFilter");
  TextFilter = new QLineEdit(this);
  TextFilter->setObjectName("TextFilter");
  TextFilter->setPlaceholderText("text in argument, request or reply");
  TextFilter->setToolTip("Found as you read it (character references as their characters), in any case of A to Z");
  FromFilter = new QLineEdit(this);
  FromFilter->setObjectName("FromFilter");
  FromFilter->setPlaceholderText("from YYYY-MM-DD");
  ToFilter = new QLineEdit(this);
  ToFilter->setObjectName("ToFilter");
  ToFilter->setPlaceholderText("before YYYY-MM-DD");
  // Wide enough for the hint and a date with its time, at any scale.
  for (QLineEdit* date : {FromFilter, ToFilter})
    date->setMinimumWidth(std::max(date->fontMetrics().horizontalAdvance(date->placeholderText()),
                                   date->fontMetrics().horizontalAdvance("2027-01-04 00:00:00")) + 16);
  // Makes a label that starts hidden. It is shown and hidden from two places: as the user types
  // (ConnectFilters) and whenever the filters are read (Filter).
  const auto dateError = [this](const char* name) {
    auto* label = new QLabel("not a date", this);
    label->setObjectName(name);
    label->setToolTip("A date is YYYY-MM-DD, optionally with a time HH:MM or HH:MM:SS");
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet("color: #b00000;");
    label->hide();
    return label;
  };
  FromError = dateError("FromError");
  ToError = dateError("ToError");
  FailuresOnly = new QCheckBox("Failures only", this);
  FailuresOnly->setObjectName("FailuresOnly");
  FailuresOnly->setToolTip("Only exchanges that failed: the service's answer code is not 0, a SOAP fault, or the worker's own failure");
  filters->addWidget(FailuresOnly);
  filters->addWidget(FunctionFilter);
  filters->addWidget(TextFilter, 1);
  filters->addWidget(FromFilter);
  filters->addWidget(FromError);
  filters->addWidget(ToFilter);
  filters->addWidget(ToError);
  layout->addLayout(filters);

}

// The rows above, the selected exchange's request, reply, outline, headers and timing below.
void HistoryWindow::MakeViews(QVBoxLayout* layout) {
  auto* splitter = new QSplitter(Qt::Vertical, this);
  layout->addWidget(splitter, 1);
  Table = new QTableView(splitter);
  Table->setObjectName("HistoryTable");
  Model = new HistoryModel;
  // Owned by the window, so it is deleted with the window's children, after the members are gone;
  // the destructor relies on knowing this.
  Model->setParent(this);
  Table->setModel(Model);
  Table->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Several rows at once become one scenario.
  Table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  Table->verticalHeader()->setVisible(false);
  Table->horizontalHeader()->setStretchLastSection(true);
  // One line a row: a long URL is cut at its end, so that its scheme, host
  // and port stay in sight (its tooltip has it whole).
  Table->setWordWrap(false);
  Table->setTextElideMode(Qt::ElideRight);
  Tabs = new QTabWidget(splitter);
  const auto text = [&](const char* name) {
    auto* edit = new QPlainTextEdit(Tabs);
    edit->setObjectName(name);
    edit->setReadOnly(true);
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    return edit;
  };
  RequestText = new TReplyMemo(Tabs);
  RequestText->setObjectName("HistoryRequest");
  ReplyText = new TReplyMemo(Tabs);
  ReplyText->setObjectName("HistoryReply");
  OutlineView = new QTreeView(Tabs);
  OutlineView->setHeaderHidden(true);
  Outline = new OutlineModel(OutlineView);
  OutlineView->setModel(Outline);
  TimingText = text("HistoryTiming");
  Tabs->addTab(RequestText, "Request");
  Tabs->addTab(ReplyText, "Reply");
  Tabs->addTab(OutlineView, "Outline");
  Tabs->addTab(TimingText, "Headers and timing");
  // Starting heights: the splitter shares out the real height in this proportion, 260 to 300.
  splitter->setSizes({260, 300});

}

// Two rows of buttons and the status line.
void HistoryWindow::MakeButtons(QVBoxLayout* layout, bool canSendAgain) {
  auto* buttons = new QHBoxLayout;
  LoadButton = new QPushButton("Load into form", this);
  CopyQorCallButton = new QPushButton("Copy as qor-call command", this);
  CopyCurlButton = new QPushButton("Copy as curl command", this);
  SaveReplyButton = new QPushButton("Save reply as…", this);
  ClearButton = new QPushButton("Clear history", this);
  DeleteButton = new QPushButton("Delete", this);
  DeleteButton->setObjectName("DeleteRows");
  DeleteButton->setToolTip("Delete the selected exchanges from the history (Del)");
  SendAgainButton = new QPushButton("Send again", this);
  SendAgainButton->setObjectName("SendAgain");
  SendAgainButton->setToolTip("The same request once more, with the current session token where it carried one");
  // Hidden rather than left out when there is no callback: ShowNothing and ShowPrepared enable and
  // disable this button without testing the pointer.
  SendAgainButton->setVisible(canSendAgain);
  SaveScenarioButton = new QPushButton("Save as scenario…", this);
  SaveScenarioButton->setObjectName("SaveScenario");
  CompareButton = new QPushButton("Compare replies", this);
  CompareButton->setObjectName("CompareReplies");
  CompareButton->setToolTip("The replies of two selected rows side by side, as scenarios compare them");
  ServeButton = new QPushButton("Serve these rows", this);
  ServeButton->setObjectName("ServeRows");
  ServeButton->setToolTip("A service on this machine that answers as the selected rows were answered (a replay), "
                          "offered as an environment");
  SaveScenarioButton->setToolTip("The selected exchanges as a .qor file that qor-run repeats (select several with Ctrl or Shift)");
  ExactText = new QCheckBox("Exact text", this);
  ExactText->setObjectName("ExactText");
  ExactText->setToolTip("The request and reply as sent and received, rather than indented");
  // Beside the tabs whose text it changes.
  Tabs->setCornerWidget(ExactText, Qt::TopRightCorner);
  Status = new QLabel(this);
  Status->setObjectName("HistoryStatus");
  Status->setTextFormat(Qt::PlainText);
  // A long message must not widen the window.
  Status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // Room for a message's start beside the second row's buttons, within the
  // window's smallest width.
  Status->setMinimumWidth(120);
  // Two rows, so that the window fits a small screen whole.
  for (QPushButton* b : {LoadButton, SendAgainButton, CopyQorCallButton, CopyCurlButton, SaveReplyButton})
    buttons->addWidget(b);
  buttons->addStretch(1);
  auto* more = new QHBoxLayout;
  for (QPushButton* b : {SaveScenarioButton, CompareButton, ServeButton}) more->addWidget(b);
  more->addWidget(Status, 1);
  more->addWidget(DeleteButton);
  more->addWidget(ClearButton);
  layout->addLayout(buttons);
  layout->addLayout(more);

}

// The filters list again as they change: at once for a choice, after a pause while typing.
void HistoryWindow::ConnectFilters() {
  // `activated` comes only from a choice by the user. Refresh clears and refills this box itself,
  // and with a signal for every index change it would call itself again.
  connect(FunctionFilter, &QComboBox::activated, this, [this] { Refresh(); });
  connect(FailuresOnly, &QCheckBox::toggled, this, [this] { Refresh(); });
  // Filters apply as the operator types, once the typing pauses.
  typing_ = new QTimer(this);
  // Fires once per pause; the next key starts it again.
  typing_->setSingleShot(true);
  typing_->setInterval(kTypingPause);
  connect(typing_, &QTimer::timeout, this, [this] { Refresh(); });
  for (QLineEdit* edit : {TextFilter, FromFilter, ToFilter}) {
    // Each key restarts the wait: keys at 0, 200 and 400 ms give one Refresh at about 700 ms.
    // `textEdited` is not sent for text set by the program.
    connect(edit, &QLineEdit::textEdited, typing_, qOverload<>(&QTimer::start));
    // Return does not wait for the pause. Refresh stops the timer, so the same filters are not
    // listed a second time.
    connect(edit, &QLineEdit::returnPressed, this, [this] { Refresh(); });
  }
  // A date says at once whether it is one.
  for (auto [edit, error] : {std::pair{FromFilter, FromError}, {ToFilter, ToError}})
    connect(edit, &QLineEdit::textEdited, error, [error](const QString& text) { error->setVisible(!DateBound(text)); });
}

// Delete and Del, asked before the rows go.
void HistoryWindow::ConnectDeletion() {
  // Shared by the button and the Del key, so both ask the same question. With nothing selected it
  // only sets the status, and no question appears.
  const auto askAndDelete = [this] {
    const std::size_t n = SelectedIds().size();
    if (n == 0) {
      Status->setText("Select the exchanges to delete first");
      return;
    }
    if (QMessageBox::question(this, "Delete",
                              n == 1 ? QString("Delete the selected exchange from the history?")
                                     : QString("Delete the %1 selected exchanges from the history?").arg(n)) !=
        QMessageBox::Yes)
      return;
    DeleteSelected();
  };
  connect(DeleteButton, &QPushButton::clicked, this, askAndDelete);
  auto* del = new QShortcut(QKeySequence::Delete, Table);
  // Del counts only while the table itself has the focus; in a filter field it still deletes a
  // character.
  del->setContext(Qt::WidgetShortcut);
  connect(del, &QShortcut::activated, this, askAndDelete);
}

// The slots that use the entry on show ask Selected() at the moment of the click, so they do
// nothing while an entry is still loading.
void HistoryWindow::ConnectActions(LoadIntoForm sendAgain) {
  connect(ExactText, &QCheckBox::toggled, this, [this] { ShowTexts(); });
  // `sendAgain` is captured by value because the parameter ends with this function, while the slot
  // lives as long as the window.
  connect(SendAgainButton, &QPushButton::clicked, this, [this, sendAgain] {
    if (const auto& entry = Selected(); entry && sendAgain) sendAgain(*entry);
  });
  // The selection model exists once the table has its model, so this must come after MakeViews.
  // Setting another model on the table later would bring a new selection model without this
  // connection.
  connect(Table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { ShowSelected(); });
  connect(LoadButton, &QPushButton::clicked, this, [this] {
    if (const auto& entry = Selected(); entry && load_) load_(*entry);
  });
  connect(CopyQorCallButton, &QPushButton::clicked, this, [this] {
    // CommandNote is a public member that the owner may leave unset, and calling an empty
    // std::function throws, hence the test.
    if (const auto& entry = Selected())
      QApplication::clipboard()->setText(Utf8(core::QorCallCommand(entry->record) + (CommandNote ? CommandNote() : std::string())));
  });
  connect(CopyCurlButton, &QPushButton::clicked, this, [this] {
    if (const auto& entry = Selected())
      QApplication::clipboard()->setText(Utf8(core::CurlCommand(entry->record) + (CommandNote ? CommandNote() : std::string())));
  });
  connect(SaveReplyButton, &QPushButton::clicked, this, [this] {
    if (!Selected()) return;
    const QString file = AskReplyPath(this, ProposedReplyName(Selected()->row.function, Selected()->record.started));
    // An empty path writes nothing and leaves the status alone; the message is for a write that
    // failed.
    if (!file.isEmpty() && !SaveReply(file)) Status->setText("Could not write " + file);
  });
  connect(SaveScenarioButton, &QPushButton::clicked, this, [this] { AskAndSaveScenario(); });
  connect(CompareButton, &QPushButton::clicked, this, [this] {
    if (!CompareSelected()) Status->setText("Select two rows to compare their replies");
  });
  connect(ServeButton, &QPushButton::clicked, this, [this] { ServeSelected(); });
  // The window listens to its own signal, because saving ends on another thread's schedule and not
  // when the button's slot returns.
  connect(this, &HistoryWindow::ScenarioSaved, this, [this](const QString& file, const QString& error) {
    Status->setText(error.isEmpty() ? "Scenario saved: " + file : error);
  });
  connect(ClearButton, &QPushButton::clicked, this, [this] {
    // There is no store until a Refresh has managed to open it.
    if (!store_) return;
    if (QMessageBox::question(this, "Clear history", "Delete every exchange kept in the history?") != QMessageBox::Yes)
      return;
    try {
      store_->Clear();
    } catch (const std::exception& e) {
      Status->setText(QString::fromLocal8Bit(e.what()));
    }
    Refresh();
  });
}

// The ids are copied first: Refresh rebuilds the list and its selection, and the closing message
// still needs them. When the store throws, the list stays as it was and the status shows the
// error.
void HistoryWindow::DeleteSelected() {
  const std::vector<std::int64_t> ids = SelectedIds();
  if (ids.empty() || !store_) return;
  try {
    store_->Delete(ids);
  } catch (const std::exception& e) {
    Status->setText(QString::fromLocal8Bit(e.what()));
    return;
  }
  Refresh();
  // Set after Refresh, which writes a status of its own and would replace this one.
  Status->setText(ids.size() == 1 ? QString("#%1 deleted").arg(ids.front()) : QString("%1 exchanges deleted").arg(ids.size()));
}

// A search may still be running when the window goes. It shares ownership of the stop flag, so
// setting it here is enough and nobody waits; results that arrive later find their QPointer null
// and are dropped.
HistoryWindow::~HistoryWindow() {
  if (serving_) serving_->Stop();
  if (stopSearch_) *stopSearch_ = true;
  // The model outlives `store_`: members are destroyed before QWidget deletes its children. Its
  // pointer to the store is therefore taken away first.
  Model->Reset(nullptr, {});
}

// Turns what was typed into fixed-width text whose alphabetical order is the order in time. "
// 2026-12-16 " becomes "2026-12-16", "2026-12-16 08:30" becomes "2026-12-16T08:30:00", and
// "2026-02-30" gives nothing. A bare date is the beginning of that day's times and sorts before
// them all, so as a lower bound it takes in the day and as an upper bound it leaves it out.
std::optional<std::string> HistoryWindow::DateBound(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return std::string();
  const QDate day = QDate::fromString(t, "yyyy-MM-dd");
  // The typed text itself is returned, so it must be exactly the ten characters of the format.
  if (day.isValid() && t.size() == 10) return t.toStdString();
  for (const char* format : {"yyyy-MM-dd HH:mm", "yyyy-MM-ddTHH:mm", "yyyy-MM-dd HH:mm:ss", "yyyy-MM-ddTHH:mm:ss"}) {
    const QDateTime time = QDateTime::fromString(t, format);
    // Seconds are written even when none were typed, so that every bound with a time has the same
    // length.
    if (time.isValid()) return time.toString("yyyy-MM-ddTHH:mm:ss").toStdString();
  }
  return std::nullopt;
}

// Although const, it also shows or hides the two error labels, so each listing leaves them
// matching the fields.
std::optional<history::HistoryFilter> HistoryWindow::Filter() const {
  history::HistoryFilter f;
  // Every filter in the console's 8-bit text, as the store keeps what it finds in.
  if (FunctionFilter->currentIndex() > 0) f.function = ToLocal8(FunctionFilter->currentText());
  f.text = ToLocal8(TextFilter->text());
  f.failuresOnly = FailuresOnly->isChecked();
  // Both dates are read before either is judged, so two bad dates show both labels.
  const std::optional<std::string> from = DateBound(FromFilter->text()), to = DateBound(ToFilter->text());
  FromError->setVisible(!from);
  ToError->setVisible(!to);
  if (!from || !to) return std::nullopt;
  f.from = *from;
  f.to = *to;
  return f;
}

// Replaces any listing under way, then takes one of three ways: an empty list for a bad date, a
// direct listing without a search text, or a search on a helper thread. ListShown follows in each
// case, except for a search that a newer Refresh has replaced.
void HistoryWindow::Refresh() {
  // A pause still running would list the same filters once more.
  typing_->stop();
  if (stopSearch_) *stopSearch_ = true;
  // Only the window's share of the flag is dropped; the old search holds its own and can go on
  // reading it.
  stopSearch_.reset();
  // The flag cannot recall a search that has already finished and queued its result. The number
  // catches that one: a result carrying 4 is ignored once this is 5.
  const std::uint64_t generation = ++generation_;
  searching_ = false;
  const std::optional<history::HistoryFilter> filter = Filter();
  if (!filter) {
    // Nothing is listed rather than the rows of the filters before: the
    // list never seems to answer a date it could not read.
    const bool fromBad = !DateBound(FromFilter->text());
    // The model is emptied before ShowSelected, which then finds no row and clears the views
    // below.
    Model->Reset(nullptr, {});
    ShowSelected();
    // When both dates are bad, the message quotes the first field.
    Status->setText(QString("\"%1\" is not a date (YYYY-MM-DD, optionally HH:MM[:SS]): nothing is listed")
                        .arg((fromBad ? FromFilter : ToFilter)->text().trimmed()));
    emit ListShown();
    return;
  }
  try {
    // Opened on first use and kept. If opening throws, `store_` stays null and the next Refresh
    // tries again.
    if (!store_) store_ = std::make_unique<history::HistoryStore>(path_);
    // Remembered because clear() below empties the box. The filter was read before this, so
    // refilling does not change what is listed.
    const QString chosen = FunctionFilter->currentText();
    FunctionFilter->clear();
    FunctionFilter->addItem("All functions");
    for (const std::string& name : store_->Functions()) FunctionFilter->addItem(FromLocal8(name));
    // findText gives -1 for a function no longer in the list, and max turns that into 0, "All
    // functions".
    FunctionFilter->setCurrentIndex(std::max(0, FunctionFilter->findText(chosen)));
    if (filter->text.empty()) {
      Model->Reset(store_.get(), *filter);
      Status->setText(QString("%1 exchanges").arg(Model->Total()));
      AfterListing();
      return;
    }
  } catch (const std::exception& e) {
    Model->Reset(nullptr, {});
    Status->setText(QString::fromLocal8Bit(e.what()));
    ShowSelected();
    emit ListShown();
    return;
  }
  // A search reads every body: on a helper thread with a connection of its
  // own, given up when the filters change again.
  searching_ = true;
  Model->SetRows({});
  ShowSelected();
  Status->setText("searching\u2026");
  // A new flag for each search: reusing the old one would stop the new search too, or let the old
  // one run on.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  stopSearch_ = stop;
  // Captures copies and not `this`, since it may run on after the window is gone.
  const auto search = [path = path_, f = *filter, stop]() {
    std::vector<history::HistoryRow> rows;
    std::string error;
    try {
      history::HistoryStore store(path);
      // The store gets a bare pointer; the captured `stop` keeps the flag alive for as long as the
      // search runs.
      store.StopWhen(stop.get());
      rows = store.Rows(f, -1, 0);
    } catch (const std::exception& e) {
      // What is thrown after the search was told to stop is not passed on as an error.
      error = *stop ? std::string() : e.what();
    }
    return std::make_pair(std::move(rows), std::move(error));
  };
  try {
    qor::Jobs().Start([search, generation, window = QPointer<HistoryWindow>(this)] {
      // Kept behind a shared pointer so that the queued callback carries a pointer instead of
      // copying every row.
      auto found = std::make_shared<std::pair<std::vector<history::HistoryRow>, std::string>>(search());
      // Posted to qApp, which outlives the window, so the callback runs on the user-interface
      // thread. The window is deleted on that thread too, so testing the QPointer there cannot
      // race with its deletion.
      QMetaObject::invokeMethod(
          qApp,
          [window, generation, found] {
            if (window) window->ListRows(generation, std::move(found->first), found->second);
          },
          Qt::QueuedConnection);
    });
  } catch (const std::system_error&) {
    // No thread could be started, so the search runs here and the window waits for it. The
    // generation is still the current one, and ListRows accepts the rows.
    auto [rows, error] = search();
    ListRows(generation, std::move(rows), error);
  }
}

// Ends a search, found or failed; on failure the status shows the error in place of the count.
void HistoryWindow::ListRows(std::uint64_t generation, std::vector<history::HistoryRow> rows, const std::string& error) {
  if (generation != generation_) return;  // the filters changed meanwhile
  searching_ = false;
  stopSearch_.reset();
  Model->SetRows(std::move(rows));
  Status->setText(error.empty() ? QString(Model->Total() == 1 ? "%1 exchange found" : "%1 exchanges found").arg(Model->Total())
                                 : QString::fromLocal8Bit(error.c_str()));
  AfterListing();
}

// The common end of a direct listing and a search; expects the model to hold its rows already.
void HistoryWindow::AfterListing() {
  Table->resizeColumnsToContents();
  // A long URL must not push the columns after it out of sight.
  Table->setColumnWidth(HistoryModel::kUrl, std::min(Table->columnWidth(HistoryModel::kUrl), 260));
  // The newest entry is shown at once.
  if (Model->rowCount() > 0) Table->selectRow(0);
  // selectRow normally gets here through the selection signal, but an empty list sends none. When
  // both calls come, the second returns early because the entry is already loading.
  ShowSelected();
  emit ListShown();
}

// Picks one row, clears the old entry and starts reading the new one. It is called on every change
// of selection and after every listing, so it must be cheap when the row stays the same.
void HistoryWindow::ShowSelected() {
  // Of several selected rows, the one the user clicked last.
  const QModelIndexList rows = Table->selectionModel()->selectedRows();
  const QModelIndex current = Table->currentIndex();
  // The current row need not be selected: a Ctrl-click that deselects a row leaves it current. The
  // first selected row is shown then, or nothing (-1) when there is none.
  const int chosen = current.isValid() && Table->selectionModel()->isRowSelected(current.row(), {}) ? current.row()
                     : rows.isEmpty()                                                                   ? -1
                                                                                                       : rows.front().row();
  const history::HistoryRow* row = chosen < 0 || !store_ ? nullptr : Model->RowAt(chosen);
  // Already on show or on its way: a refresh selects the row it had.
  if (row && ((shown_ && shown_->row.id == row->id) || loading_ == row->id)) return;
  ShowNothing();
  if (!row) {
    emit EntryShown();
    return;
  }
  // Copied, because `row` points into the model, whose rows may be replaced while the job runs.
  const std::int64_t id = row->id;
  // Set after ShowNothing, which puts it to 0, and before the job starts, because ShowPrepared
  // accepts only this id.
  loading_ = id;
  try {
    qor::Jobs().Start([path = path_, id, window = QPointer<HistoryWindow>(this)] {
      auto prepared = std::make_shared<PreparedEntry>(PrepareEntry(path, id));
      QMetaObject::invokeMethod(
          qApp,
          [window, id, prepared]() mutable {
            if (window) window->ShowPrepared(id, std::move(*prepared));
            // ShowPrepared has moved out what it keeps; the rest, possibly large, goes to
            // ReleaseLater instead of being freed in this callback.
            ReleaseLater(std::move(prepared));
          },
          Qt::QueuedConnection);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the entry is made ready here.
    ShowPrepared(id, PrepareEntry(path_, id));
  }
}

// Leaves no trace of the entry before: memory released, views cleared and the buttons that act on
// an entry disabled. Delete and Clear stay enabled, since they need no loaded entry.
void HistoryWindow::ShowNothing() {
  shown_.reset();
  ReleaseLater(std::move(shownReply_));
  // std::move by itself empties nothing, so the pointer is reset whatever ReleaseLater did with
  // it.
  shownReply_.reset();
  // An entry still being read no longer matches and is dropped on arrival.
  loading_ = 0;
  for (QPushButton* b : {LoadButton, SendAgainButton, CopyQorCallButton, CopyCurlButton, SaveReplyButton, SaveScenarioButton, CompareButton})
    b->setEnabled(false);
  // Without texts, toggling "Exact text" does nothing until the next entry is on show.
  texts_.reset();
  RequestText->SetText({});
  ReplyText->SetText({});
  TimingText->clear();
  Outline->LoadTree(core::OutlineTree());
}

void HistoryWindow::ShowPrepared(std::int64_t id, PreparedEntry prepared) {
  // Another row was selected meanwhile.
  if (id != loading_) {
    // Clicking row 7 and then row 9 leaves 9 awaited: the entry for 7 ends here, without a signal,
    // and the one for 9 is shown when it comes.
    ReleaseLater(std::move(prepared));
    return;
  }
  loading_ = 0;
  if (!prepared.error.empty()) Status->setText(QString::fromLocal8Bit(prepared.error.c_str()));
  // Without an entry the views stay as ShowNothing left them and the buttons stay disabled, but
  // EntryShown is still sent, so a listener is not left waiting.
  if (prepared.entry) {
    shown_ = std::move(prepared.entry);
    shownReply_ = std::move(prepared.reply);
    for (QPushButton* b : {LoadButton, SendAgainButton, CopyQorCallButton, CopyCurlButton, SaveReplyButton, SaveScenarioButton, CompareButton})
      b->setEnabled(true);
    if (!prepared.outline.outlineFailed) {
      Outline->LoadTree(std::move(prepared.outline.outline), prepared.outline.widest);
      if (!prepared.outline.outlineError && Outline->rowCount() > 0) OutlineView->expand(Outline->index(0, 0));
    }
    TimingText->setPlainText(FromLocal8(prepared.timing));
    // Only the four memo texts are filled in. The entry, the reply and the outline already have
    // their places in `shown_`, `shownReply_` and the outline's model.
    auto texts = std::make_shared<PreparedEntry>();
    texts->request = std::move(prepared.request);
    texts->replyMemo = std::move(prepared.replyMemo);
    texts->prettyRequest = std::move(prepared.prettyRequest);
    texts->prettyReply = std::move(prepared.prettyReply);
    texts_ = std::move(texts);
    ShowTexts();
  }
  ReleaseLater(std::move(prepared));
  emit EntryShown();
}

// Both forms were prepared along with the entry, so switching reads and indents nothing again.
// `texts_` is kept unchanged, which lets the user switch back and forth.
void HistoryWindow::ShowTexts() {
  if (!texts_) return;
  const bool exact = ExactText->isChecked();
  RequestText->SetContent(exact ? texts_->request : texts_->prettyRequest);
  ReplyText->SetContent(exact ? texts_->replyMemo : texts_->prettyReply);
}

// Writes the stored bytes, whichever form "Exact text" shows. An existing file is overwritten.
bool HistoryWindow::SaveReply(const QString& file) const {
  if (!Selected() || !shownReply_) return false;
  const std::string& reply = *shownReply_;
  QFile out(file);
  if (!out.open(QIODevice::WriteOnly)) return false;
  // A write that takes fewer bytes than the reply has counts as a failure.
  return out.write(reply.data(), static_cast<qint64>(reply.size())) == static_cast<qint64>(reply.size());
}

}  // namespace console
