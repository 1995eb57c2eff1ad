/*
 * Shows the exchanges kept in a history store: a filtered table that reads its rows page by page,
 * and tabs with the request, reply, outline and timing of the selected row. Refresh opens the
 * store, refills the table and selects the first row; the selection starts a thread that reads the
 * entry through its own connection and hands it back to the user-interface thread to be shown.
 * `loading_` holds the id awaited and `shown_` the entry on show, and a result whose id is no
 * longer awaited is dropped.
 */
#include "HistoryWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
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

#include "LocalText.h"
#include "OutlineModel.h"
#include "PreparedReply.h"
#include "ReleaseLater.h"
#include "ReplyMemo.h"
#include "ReproduceCommand.h"
#include "StringManip.h"
#include "XmlOutline.h"

namespace console {

namespace {

// Rows read from the store at a time.
constexpr int kPage = 200;
// The order is that of the columns on screen and of the names in headerData; kColumns, at the end,
// is their count.
enum Column { kId, kStarted, kFunction, kHttp, kResult, kTotal, kSize, kState, kColumns };

QString Utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// One entry made ready for the screen off the user-interface thread: read
// from the file, the memos' text converted and indexed, the outline built.
struct PreparedEntry {
  std::optional<history::HistoryEntry> entry;  // its reply moved to `reply`
  std::shared_ptr<const std::string> reply;
  TReplyMemo::Content request, replyMemo;
  PreparedOutline outline;
  std::string timing;
  std::string error;
};

namespace {

// Runs on a thread where an escaping exception would end the program, so a failure comes back as
// text in `error`. With neither an entry nor an error, the store had nothing under this id.
PreparedEntry PrepareEntry(const std::string& path, std::int64_t id) {
  PreparedEntry p;
  try {
    // A connection of this thread's own: the window's stays free for the list.
    history::HistoryStore store(path);
    p.entry = store.Load(id);
    if (!p.entry) return p;
    // The reply moves into one shared string, which the memo, the outline and SaveReply all work
    // from.
    p.reply = std::make_shared<const std::string>(std::move(p.entry->reply));
    // A moved-from string has an unspecified value; this makes it surely empty.
    p.entry->reply = std::string();
    const qor::ExchangeRecord& r = p.entry->record;
    p.request = TReplyMemo::Prepare(r.requestHeaders + r.requestBody);
    p.replyMemo = TReplyMemo::Prepare(p.reply);
    p.outline = PrepareOutline(p.reply);
    p.timing = qor::DescribeExchange(r);
    // With 1000 bytes kept of a 5000-byte reply, the added line says that only the first 1000 of
    // 5000 were kept.
    if (p.entry->replyCut)
      p.timing += "* only the first " + std::to_string(p.reply->size()) + " of " +
                  std::to_string(p.entry->row.replyBytes) + " reply bytes were kept\n";
  } catch (const std::exception& e) {
    // Drops whatever was filled in before the failure, so that an error never comes with half an
    // entry.
    p = PreparedEntry();
    p.error = e.what();
  }
  return p;
}

}  // namespace

// Reads only the first page but counts all matches, so that the view can learn there is more: with
// 450 matches it starts with 200 rows and a total of 450. A null store leaves the model empty.
void HistoryModel::Reset(history::HistoryStore* store, history::HistoryFilter filter) {
  beginResetModel();
  store_ = store;
  filter_ = std::move(filter);
  rows_.clear();
  total_ = 0;
  if (store_) {
    total_ = store_->Count(filter_);
    rows_ = store_->Rows(filter_, kPage, 0);
  }
  endResetModel();
}

// The pointer goes into `rows_`, so it holds only until the next Reset or fetchMore. A row outside
// the loaded ones gives null.
const history::HistoryRow* HistoryModel::RowAt(int row) const {
  return row >= 0 && row < static_cast<int>(rows_.size()) ? &rows_[static_cast<std::size_t>(row)] : nullptr;
}

// A table has no rows below a row, hence 0 for a valid parent.
int HistoryModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
  const history::HistoryRow* r = RowAt(index.row());
  if (!r || role != Qt::DisplayRole) return {};
  switch (index.column()) {
    case kId: return QVariant::fromValue<qlonglong>(r->id);
    case kStarted: return Utf8(r->startedAt);
    case kFunction: return FromLocal8(r->function);
    // A status of 0 shows as an empty cell.
    case kHttp: return r->httpStatus ? QVariant(r->httpStatus) : QVariant();
    case kResult: return r->resultCode;
    case kTotal: return QString::number(r->totalMs, 'f', 0);
    case kSize: return QString::number(r->replyBytes);
    case kState: return Utf8(r->state);
  }
  return {};
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
  static const char* const names[kColumns] = {"Id", "Started (UTC)", "Function", "HTTP", "Result", "Total ms",
                                              "Reply bytes", "State"};
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumns) return {};
  return QString(names[section]);
}

bool HistoryModel::canFetchMore(const QModelIndex& parent) const {
  return !parent.isValid() && store_ && static_cast<std::int64_t>(rows_.size()) < total_;
}

// Appends the next page, starting after the rows already held: of 450 matches, the first call adds
// rows 200 to 399 and the second 400 to 449.
void HistoryModel::fetchMore(const QModelIndex& parent) {
  if (!canFetchMore(parent)) return;
  std::vector<history::HistoryRow> more = store_->Rows(filter_, kPage, static_cast<int>(rows_.size()));
  // The store now has fewer matches than were counted. Lowering the total makes canFetchMore
  // false; otherwise the view could keep asking.
  if (more.empty()) {
    total_ = static_cast<std::int64_t>(rows_.size());
    return;
  }
  // Qt takes the last row number as inclusive, hence the -1, and wants to be told before the rows
  // go in.
  beginInsertRows({}, static_cast<int>(rows_.size()), static_cast<int>(rows_.size() + more.size()) - 1);
  rows_.insert(rows_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  endInsertRows();
}

// Builds the widgets and connections only; the store is not opened until Refresh.
HistoryWindow::HistoryWindow(std::string path, LoadIntoForm load, QWidget* parent)
    : QWidget(parent, Qt::Window), path_(std::move(path)), load_(std::move(load)) {
  setObjectName("HistoryWindow");
  setWindowTitle("History");
  resize(860, 600);
  auto* layout = new QVBoxLayout(this);

  auto* filters = new QHBoxLayout;
  FunctionFilter = new QComboBox(this);
  FunctionFilter->setObjectName("FunctionFilter");
  TextFilter = new QLineEdit(this);
  TextFilter->setObjectName("TextFilter");
  TextFilter->setPlaceholderText("text in request or reply");
  FromFilter = new QLineEdit(this);
  FromFilter->setObjectName("FromFilter");
  FromFilter->setPlaceholderText("from YYYY-MM-DD");
  ToFilter = new QLineEdit(this);
  ToFilter->setObjectName("ToFilter");
  ToFilter->setPlaceholderText("before YYYY-MM-DD");
  filters->addWidget(FunctionFilter);
  filters->addWidget(TextFilter, 1);
  filters->addWidget(FromFilter);
  filters->addWidget(ToFilter);
  layout->addLayout(filters);

  auto* splitter = new QSplitter(Qt::Vertical, this);
  layout->addWidget(splitter, 1);
  Table = new QTableView(splitter);
  Table->setObjectName("HistoryTable");
  Model = new HistoryModel;
  Model->setParent(this);
  Table->setModel(Model);
  Table->setSelectionBehavior(QAbstractItemView::SelectRows);
  Table->setSelectionMode(QAbstractItemView::SingleSelection);
  Table->verticalHeader()->setVisible(false);
  Table->horizontalHeader()->setStretchLastSection(true);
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
  splitter->setSizes({260, 300});

  auto* buttons = new QHBoxLayout;
  LoadButton = new QPushButton("Load into form", this);
  CopyQorCallButton = new QPushButton("Copy as qor-call command", this);
  CopyCurlButton = new QPushButton("Copy as curl command", this);
  SaveReplyButton = new QPushButton("Save reply as…", this);
  ClearButton = new QPushButton("Clear history", this);
  Status = new QLabel(this);
  Status->setObjectName("HistoryStatus");
  // Messages and file names are shown as they are, never read as markup.
  Status->setTextFormat(Qt::PlainText);
  for (QPushButton* b : {LoadButton, CopyQorCallButton, CopyCurlButton, SaveReplyButton}) buttons->addWidget(b);
  buttons->addWidget(Status, 1);
  buttons->addWidget(ClearButton);
  layout->addLayout(buttons);

  // `activated` comes only from the user's choice, so refilling the list in Refresh does not call
  // Refresh again.
  connect(FunctionFilter, &QComboBox::activated, this, [this] { Refresh(); });
  for (QLineEdit* edit : {TextFilter, FromFilter, ToFilter})
    connect(edit, &QLineEdit::editingFinished, this, [this] { Refresh(); });
  // setModel creates the selection model, so this connection has to come after it.
  connect(Table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { ShowSelected(); });
  connect(LoadButton, &QPushButton::clicked, this, [this] {
    // `load_` may be empty, and then the button does nothing.
    if (const auto& entry = Selected(); entry && load_) load_(*entry);
  });
  connect(CopyQorCallButton, &QPushButton::clicked, this, [this] {
    if (const auto& entry = Selected()) QApplication::clipboard()->setText(Utf8(console::QorCallCommand(entry->record)));
  });
  connect(CopyCurlButton, &QPushButton::clicked, this, [this] {
    if (const auto& entry = Selected()) QApplication::clipboard()->setText(Utf8(console::CurlCommand(entry->record)));
  });
  connect(SaveReplyButton, &QPushButton::clicked, this, [this] {
    if (!Selected()) return;
    const QString file = QFileDialog::getSaveFileName(this, "Save reply as", "reply.xml");
    // An empty name means the dialog was cancelled.
    if (!file.isEmpty() && !SaveReply(file)) Status->setText("Could not write " + file);
  });
  connect(ClearButton, &QPushButton::clicked, this, [this] {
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

// The model is a child object and outlives the members of this class, among them the store it
// points to. Emptying it here keeps it from holding a dangling pointer.
HistoryWindow::~HistoryWindow() { Model->Reset(nullptr, {}); }

history::HistoryFilter HistoryWindow::Filter() const {
  history::HistoryFilter f;
  // Entry 0 is "All functions", and an empty list gives -1; neither sets a function.
  if (FunctionFilter->currentIndex() > 0) f.function = ToLocal8(FunctionFilter->currentText());
  // The text is taken as typed, blanks included, while the dates are trimmed; their form is not
  // checked here.
  f.text = TextFilter->text().toUtf8().toStdString();
  f.from = FromFilter->text().trimmed().toStdString();
  f.to = ToFilter->text().trimmed().toStdString();
  return f;
}

void HistoryWindow::Refresh() {
  try {
    // A store that failed to open leaves `store_` null, so the next Refresh tries again.
    if (!store_) store_ = std::make_unique<history::HistoryStore>(path_);
    // Clearing the box loses the choice, so it is kept here and looked up again. If the function
    // is no longer listed, findText gives -1 and the max turns that into entry 0, "All functions".
    // Filter reads the box, so it must run after this.
    const QString chosen = FunctionFilter->currentText();
    FunctionFilter->clear();
    FunctionFilter->addItem("All functions");
    for (const std::string& name : store_->Functions()) FunctionFilter->addItem(FromLocal8(name));
    FunctionFilter->setCurrentIndex(std::max(0, FunctionFilter->findText(chosen)));
    Model->Reset(store_.get(), Filter());
    Table->resizeColumnsToContents();
    // The newest entry is shown at once.
    if (Model->rowCount() > 0) Table->selectRow(0);
    Status->setText(QString("%1 exchanges").arg(Model->Total()));
  } catch (const std::exception& e) {
    Model->Reset(nullptr, {});
    Status->setText(QString::fromLocal8Bit(e.what()));
  }
  // A model reset clears the selection without a signal, so an empty list needs this call to clear
  // the tabs. When selectRow has already started the load, the call returns early.
  ShowSelected();
}

void HistoryWindow::ShowSelected() {
  const QModelIndexList rows = Table->selectionModel()->selectedRows();
  const history::HistoryRow* row = rows.isEmpty() || !store_ ? nullptr : Model->RowAt(rows.front().row());
  // Already on show or on its way: a refresh selects the row it had.
  if (row && ((shown_ && shown_->row.id == row->id) || loading_ == row->id)) return;
  // This sets `loading_` to 0, so it has to come before the new id is stored.
  ShowNothing();
  if (!row) {
    emit EntryShown();
    return;
  }
  const std::int64_t id = row->id;
  loading_ = id;
  try {
    // The thread gets copies of the path and the id, since the window may be gone before it ends.
    // The guarded pointer is tested only in the queued call, on the user-interface thread, where
    // the window is also destroyed; the call is posted to the application object because that does
    // not depend on the window.
    std::thread([path = path_, id, window = QPointer<HistoryWindow>(this)] {
      auto prepared = std::make_shared<PreparedEntry>(PrepareEntry(path, id));
      QMetaObject::invokeMethod(
          qApp,
          [window, id, prepared]() mutable {
            if (window) window->ShowPrepared(id, std::move(*prepared));
            ReleaseLater(std::move(prepared));
          },
          Qt::QueuedConnection);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the entry is made ready here.
    ShowPrepared(id, PrepareEntry(path_, id));
  }
}

void HistoryWindow::ShowNothing() {
  shown_.reset();
  ReleaseLater(std::move(shownReply_));
  // Leaves the pointer null whatever ReleaseLater does with its argument.
  shownReply_.reset();
  // No id is awaited any more, so a result still on its way will be dropped.
  loading_ = 0;
  for (QPushButton* b : {LoadButton, CopyQorCallButton, CopyCurlButton, SaveReplyButton}) b->setEnabled(false);
  RequestText->SetText({});
  ReplyText->SetText({});
  TimingText->clear();
  Outline->LoadTree(console::OutlineTree());
}

// If entry 12 is selected and then 15 before 12 is ready, `loading_` is 15, so the result for 12
// is dropped and the one for 15 is shown.
void HistoryWindow::ShowPrepared(std::int64_t id, PreparedEntry prepared) {
  // Another row was selected meanwhile.
  if (id != loading_) {
    ReleaseLater(std::move(prepared));
    return;
  }
  loading_ = 0;
  // After an error there is no entry, and the tabs stay empty as ShowNothing left them.
  if (!prepared.error.empty()) Status->setText(QString::fromLocal8Bit(prepared.error.c_str()));
  if (prepared.entry) {
    shown_ = std::move(prepared.entry);
    shownReply_ = std::move(prepared.reply);
    for (QPushButton* b : {LoadButton, CopyQorCallButton, CopyCurlButton, SaveReplyButton}) b->setEnabled(true);
    RequestText->SetContent(std::move(prepared.request));
    ReplyText->SetContent(std::move(prepared.replyMemo));
    // A failed outline leaves the tree empty while the other tabs are still filled.
    if (!prepared.outline.outlineFailed) {
      Outline->LoadTree(std::move(prepared.outline.outline), prepared.outline.widest);
      if (!prepared.outline.outlineError && Outline->rowCount() > 0) OutlineView->expand(Outline->index(0, 0));
    }
    TimingText->setPlainText(FromLocal8(prepared.timing));
  }
  emit EntryShown();
}

// Writes the kept bytes unchanged, over any file of that name; for a cut reply that is only the
// kept part. Returns false when nothing is on show, the file does not open, or fewer bytes were
// written than asked.
bool HistoryWindow::SaveReply(const QString& file) const {
  if (!Selected() || !shownReply_) return false;
  const std::string& reply = *shownReply_;
  QFile out(file);
  if (!out.open(QIODevice::WriteOnly)) return false;
  return out.write(reply.data(), static_cast<qint64>(reply.size())) == static_cast<qint64>(reply.size());
}

}  // namespace console
