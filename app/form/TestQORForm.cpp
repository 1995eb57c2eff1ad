#include "app/form/TestQORForm.h"

#include "app/form/CommandLine.h"
#include "common/BackgroundJobs.h"
#include "app/widgets/LocalText.h"
#include "app/scenarios/ScenarioWindow.h"
#include "app/reply/XPathWindow.h"
#include "app/reply/ValidateWindow.h"
#include "app/reply/RequestWindow.h"
#include "app/form/FormMenu.h"
#include "app/form/ImportWsdl.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QComboBox>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QShortcut>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QFileInfo>
#include <QSplitter>
#include <QThread>
#include <QTreeView>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/ConsoleLogic.h"
#include "app/settings/ConsoleSettings.h"
#include "app/reply/ExchangeWindow.h"
#include "history/HistoryStore.h"
#include "app/history/HistoryWindow.h"
#include "history/HistoryWriter.h"
#include "core/PrivacyMask.h"
#include "core/PrivacyRules.h"
#include "app/form/CredentialsDialog.h"
#include "app/form/FormExtras.h"
#include "app/settings/Environments.h"
#include "app/form/GridMemory.h"
#include "service/HttpExchange.h"
#include "app/reply/OutlineModel.h"
#include "app/reply/PreparedReply.h"
#include "app/form/QueryBox.h"
#include "app/widgets/ReleaseLater.h"
#include "app/reply/ReplyMemo.h"
#include "service/ServiceAccess.h"
#include "common/StringManip.h"
#include "app/form/TokenCaption.h"
#include "app/widgets/ValueListEditor.h"
#include "core/XmlOutline.h"
#include "common/qorCommon.h"
#include "service/WorkerHost.h"
#include "service/ImportedService.h"
#include "service/qorThread.h"

using namespace StringManip;

namespace {

QString Q(const std::string& text) { return console::FromLocal8(text); }
std::string S(const QString& text) { return console::ToLocal8(text); }

// The application-wide cursor: the default one, or a shape over all windows.
void SetScreenCursor(Qt::CursorShape shape) {
  if (shape == Qt::ArrowCursor) {
    while (QGuiApplication::overrideCursor()) QGuiApplication::restoreOverrideCursor();
  } else if (QGuiApplication::overrideCursor()) {
    QGuiApplication::changeOverrideCursor(shape);
  } else {
    QGuiApplication::setOverrideCursor(shape);
  }
}

QLabel* LabelAbove(QWidget* parent, const QString& text, const QRect& edit, const QFont* font = nullptr) {
  auto* label = new QLabel(text, parent);
  if (font) label->setFont(*font);
  label->adjustSize();
  label->move(edit.left(), edit.top() - label->height() - 3);
  return label;
}

}  // namespace

namespace {

// Where the record of each reply goes on the user-interface thread: the form
// that also receives the reply frames.
std::function<void(qor::ExchangeRecord)> g_recordHook;

}  // namespace

namespace {

// The form that shows prepared replies, and whether it holds them back.
std::function<void(console::PreparedReply)> g_preparedHook;
std::function<bool()> g_holdReplies;

// Replies are numbered when their worker hands them over and shown strictly in
// that order, though each is made ready on its own worker thread (a large one
// takes longer than a small one after it).
struct ReplyOrder {
  struct Item {
    qor::WorkerReply reply;
    std::shared_ptr<console::PreparedReply> prepared;  // null: prepare failed, show the frame
  };
  std::atomic<std::uint64_t> handedOver{0};  // taken on worker threads
  std::uint64_t next = 0;                    // UI thread only, as is `waiting`
  std::map<std::uint64_t, Item> waiting;
};
ReplyOrder g_order;

void ShowWaitingReplies() {
  while (!g_order.waiting.empty() && g_order.waiting.begin()->first == g_order.next) {
    if (g_holdReplies && g_holdReplies()) return;
    auto node = g_order.waiting.extract(g_order.waiting.begin());
    ++g_order.next;
    ReplyOrder::Item& item = node.mapped();
    // The record first, so that the reply's handler finds it.
    if (g_recordHook) g_recordHook(std::move(item.reply.record));
    // A prepared reply's frame was taken for it, so it goes to the form only
    // (with no form, OnReply is cleared too); any other goes as its frame.
    if (item.prepared) {
      if (g_preparedHook) g_preparedHook(std::move(*item.prepared));
    } else {
      qor::DispatchReply(item.reply.frame);
    }
    console::ReleaseLater(std::move(item.reply.frame));
  }
}

}  // namespace

void console::InstallQtWorkerHost() {
  qor::WorkerHost host;
  // Replies are made ready for the screen on the worker thread, then posted
  // into Qt's event loop and reach the form one at a time, in hand-over order.
  host.handOverReply = [](qor::WorkerReply reply) {
    const std::uint64_t number = g_order.handedOver.fetch_add(1);
    std::shared_ptr<console::PreparedReply> prepared;
    try {
      prepared = std::make_shared<console::PreparedReply>(console::TakeAndPrepareReply(reply.frame));
    } catch (...) {
      // The UI thread then does it all from the frame, as it always could.
    }
    QMetaObject::invokeMethod(
        qApp,
        [number, item = ReplyOrder::Item{std::move(reply), std::move(prepared)}]() mutable {
          g_order.waiting.emplace(number, std::move(item));
          ShowWaitingReplies();
        },
        Qt::QueuedConnection);
  };
  // The dialog runs on the user-interface thread while the worker waits.
  host.credentialsPrompt = [](const qor::HttpAuthChallenge& challenge) {
    std::optional<qor::HttpCredentials> answer;
    QMetaObject::invokeMethod(
        qApp, [&] { answer = console::AskCredentials(challenge, QApplication::activeWindow()); },
        QThread::currentThread() == qApp->thread() ? Qt::DirectConnection : Qt::BlockingQueuedConnection);
    return answer;
  };
  qor::InstallWorkerHost(std::move(host));
}

TForm1::TForm1(const std::string& appDir, QWidget* parent) : QWidget(parent) {
  AppDir = appDir;
  CreateControls();
  FormCreate();
}

TForm1::~TForm1() {
  // Replies of requests still in flight are no longer shown.
  OnReply = nullptr;
  g_recordHook = nullptr;
  g_preparedHook = nullptr;
  g_holdReplies = nullptr;
  Exchanges.CancelAll();
  // What was queued for the history is written before the form goes.
  HistoryOut.reset();
  // The children go while the form is still whole: the filters and slots that
  // watch its widgets read its members, and ~QWidget would delete the children
  // only after those members are gone.
  const QObjectList kids = children();
  std::vector<QPointer<QObject>> alive(kids.begin(), kids.end());
  for (QPointer<QObject>& child : alive) delete child.data();
}

void TForm1::CreateControls() {
  SetUpForm();
  CreateQueryBox();
  CreateCredentialsPanel();
  CreateParamGrid();
  CreateReplyPanel();
  CreateExchangeControls();
  // Right of the URL box's label, above the URL box's right end: free space
  // between the function selector and the URL box.
  const int left = std::max(URLLabel->geometry().right() + 8, 120);
  Environments = new console::EnvironmentChooser(
      GroupBox1, QRect(left, 54, URL->geometry().right() + 1 - left, 17),
      [this](const runner::Environment& e) { UseEnvironment(e); }, [this] { console::EditEnvironments(*this); });
  EnvironmentBox = Environments->Box();
  SetTabOrder();
  console::AddFormExtras(*this);
  console::AddImportWsdl(*this);
  console::AddFormMenu(*this);
}

namespace {

// Ctrl+E and Ctrl+H belong to the form: text boxes claim them for themselves
// on some desktops (Ctrl+E as "end of line"), which would leave the window
// shortcuts dead while the URL box or the memo has the focus.
class FormShortcutsFirst final : public QObject {
 public:
  explicit FormShortcutsFirst(TForm1& form) : QObject(&form), form_(form) { qApp->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ShortcutOverride) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != &form_ || key->modifiers() != Qt::ControlModifier ||
        (key->key() != Qt::Key_E && key->key() != Qt::Key_H))
      return false;
    event->ignore();  // not claimed: the shortcut runs
    return true;
  }

 private:
  TForm1& form_;
};

}  // namespace

void TForm1::CreateExchangeControls() {
  // Free space left of the thread count, under the URL: two small buttons,
  // each with a shortcut of its own.
  const auto small = [this](const char* text, const char* name, const QRect& where, const char* tip,
                            QKeyCombination key, void (TForm1::*open)()) {
    auto* button = new QPushButton(text, GroupBox1);
    button->setObjectName(name);
    // Wide enough that the text keeps clear of the edges; the two still end
    // before the thread count.
    const int needed = button->fontMetrics().horizontalAdvance(button->text()) + 8;
    button->setGeometry(where.left(), where.top(), std::max(where.width(), needed), where.height());
    button->setToolTip(tip);
    // Reached by Tab; a click leaves the focus where it was (a grid cell, say).
    button->setFocusPolicy(Qt::TabFocus);
    connect(button, &QPushButton::clicked, this, open);
    connect(new QShortcut(QKeySequence(key), this), &QShortcut::activated, this, open);
    return button;
  };
  ExchangesButton = small("Exchanges…", "ExchangesButton", {4, 101, 72, 20},
                          "The requests of this run: state, headers, timing; cancel (Ctrl+E)", Qt::CTRL | Qt::Key_E,
                          &TForm1::ShowExchanges);
  HistoryButton = small("History…", "HistoryButton", {ExchangesButton->geometry().right() + 3, 101, 56, 20},
                        "Every exchange kept: search, reopen, copy as a command (Ctrl+H)", Qt::CTRL | Qt::Key_H,
                        &TForm1::ShowHistory);
  connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this), &QShortcut::activated, this, &TForm1::ShowScenarios);
  connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this), &QShortcut::activated, this, &TForm1::ShowXPath);
  connect(new QShortcut(QKeySequence(Qt::Key_F7), this), &QShortcut::activated, this, &TForm1::ShowValidate);
  connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_X), this), &QShortcut::activated, this,
          &TForm1::ShowRequest);
  new FormShortcutsFirst(*this);

  // The strip below the reply panel.
  ReplyLine = new QLabel(this);
  ReplyLine->setObjectName("ReplyLine");
  ReplyLine->setTextFormat(Qt::PlainText);
  PlaceReplyLine();
}

void TForm1::StartHistory() {
  const console::HistorySettings settings = console::LoadHistorySettings();
  HistoryOut.reset();
  if (!settings.enabled) return;
  // Rules asked for and not loaded: no history rather than one in clear.
  if (!Privacy.Failure().empty()) return;
  history::HistoryWriter::Filter filter;
  if (const auto mask = Privacy.Mask())
    filter = [mask](qor::ExchangeRecord& record, std::string& reply) { core::MaskExchange(*mask, record, reply); };
  // The writer reports from its own thread; the message is shown once, here.
  QPointer<TForm1> self(this);
  HistoryOut = std::make_unique<history::HistoryWriter>(
      history::DefaultHistoryPath(), settings.options, [self](const std::string& message) {
        QMetaObject::invokeMethod(qApp, [self, message] {
          if (!self) return;
          auto* box = new QMessageBox(QMessageBox::Warning, "History is off",
                                      QString::fromLocal8Bit(message) +
                                          "\n\nThe console goes on without keeping a history.",
                                      QMessageBox::Ok, self);
          box->setObjectName("HistoryErrorMessage");
          box->setAttribute(Qt::WA_DeleteOnClose);
          box->open();
        });
      },
      std::move(filter));
}

void TForm1::RecordRepliesAfterClose() {
  recordOnly_ = true;
  QCoreApplication::sendPostedEvents();
  ShowWaitingReplies();
}

std::size_t TForm1::FinishHistory(std::chrono::milliseconds bound) {
  return HistoryOut ? HistoryOut->Drain(bound) : 0;
}

void TForm1::ShowExchanges() {
  if (!ExchangeList)
    ExchangeList = new console::ExchangeWindow(Exchanges, this, [this](const core::ExchangeEntry& entry) {
      SendAgain(entry.function, entry.url, entry.record && entry.argument.empty() ? entry.record->argument : entry.argument);
    });
  ExchangeList->Refresh();
  ExchangeList->show();
  ExchangeList->raise();
  ExchangeList->activateWindow();
}

void TForm1::UseEnvironment(const runner::Environment& environment) {
  CurrentEnvironment = environment;
  ApplyPrivacy();
  if (ScenarioView) ScenarioView->SetEnvironment(CurrentEnvironment);
  const runner::Environment& e = CurrentEnvironment;
  if (e.name.empty()) return;
  // The URL and the Login's user name; grid values take an environment's
  // values only where they name them ($NAME), at Execute.
  if (!e.url.empty()) URL->setText(Q(e.url));
  for (const auto& [key, value] : e.values)
    if (key == "username") UserName->setText(Q(value));
}

void TForm1::ApplyPrivacy() {
  const auto before = Privacy.Mask();
  const std::string beforeFailure = Privacy.Failure();
  (void)Privacy.Apply(CurrentEnvironment);
  if (Privacy.Mask() != before || Privacy.Failure() != beforeFailure) {
    StartHistory();
    if (ScenarioView) ScenarioView->SetPrivacy(Privacy.File(), Privacy.Key());
  }
  const std::string& failure = Privacy.Failure();
  if (failure.empty() || failure == std::exchange(privacyFailureShown_, failure)) return;
  auto* box = new QMessageBox(QMessageBox::Warning, "Privacy rules",
                              Q(failure) + "\n\nThe console keeps no history and saves no reply until the rules load.",
                              QMessageBox::Ok, this);
  box->setObjectName("PrivacyErrorMessage");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

bool TForm1::UseAsValueOf(const std::string& function, const std::string& key, const std::string& value) {
  const int position = ComboBox1->findText(Q(function));
  if (position < 0) return false;
  if (ComboBox1->currentIndex() != position) {
    ComboBox1->setCurrentIndex(position);
    ComboBox1Change();
  }
  for (int row = 1; row < ParamValueList->RowCount(); ++row)
    if (ParamValueList->Key(row) == key) {
      ParamValueList->SetValue(row, value);
      return true;
    }
  return false;
}

void TForm1::ChoosePrivacyRules(const std::string& path) {
  std::string error;
  if (!path.empty() && !core::LoadPrivacyRules(path, error)) {
    QMessageBox::warning(this, "Privacy rules", Q(error) + "\n\nThe rules in force stay as they were.");
    return;
  }
  console::SavePrivacyRulesPath(Q(path));
  ApplyPrivacy();
}

void TForm1::ShowHistory() {
  if (HistoryOut) HistoryOut->Flush();
  if (!HistoryView) {
    HistoryView = new console::HistoryWindow(
        history::DefaultHistoryPath(),
        [this](const history::HistoryEntry& entry) {
          if (const std::string note = LoadFromHistory(entry); !note.empty() && HistoryView)
            HistoryView->Status->setText(Q(note));
        },
        this,
        [this](const history::HistoryEntry& entry) { SendAgain(entry.row.function, entry.row.url, entry.argument); });
    // A replay of rows is offered among the environments; the chosen one stays.
    connect(HistoryView, &console::HistoryWindow::ServingAt, this, [this](const QString&, const QString& url) {
      if (!url.isEmpty()) console::RefreshEnvironmentBox(*this, console::LoadChosenEnvironment());
    });
  }
  HistoryView->Templates = Templates;
  HistoryView->CommandNote = [this] { return Privacy.CommandNote(); };
  HistoryView->Refresh();
  HistoryView->show();
  HistoryView->raise();
  HistoryView->activateWindow();
}

void TForm1::ShowScenarios() {
  if (!ScenarioView) {
    const std::string templates =
        !console::ChosenTemplatesFile().empty() ? console::ChosenTemplatesFile() : AppDir + core::kTemplatesFileName;
    ScenarioView = new console::ScenarioWindow(
        this, Templates, QFileInfo::exists(Q(templates)) ? Q(templates) : QString());
    connect(ScenarioView, &console::ScenarioWindow::RunAsked, this,
            [this] {
              // The environment's certificate passphrase, asked for as a call asks.
              qor::TlsSettings tls;
              if (!console::TlsForCall(*this, tls)) {
                ScenarioView->Status->setText(ReplyLine->text());
                return;
              }
              ScenarioView->SetCertPassword(tls.passphrase);
              ScenarioView->Run(URL->text(), Password->text());
            });
    ScenarioView->SetEnvironment(CurrentEnvironment);
    ScenarioView->SetPrivacy(Privacy.File(), Privacy.Key());
  }
  ScenarioView->show();
  ScenarioView->raise();
  ScenarioView->activateWindow();
}

void TForm1::ShowRequest() {
  if (!RequestView) RequestView = new console::RequestWindow(*this);
  RequestView->Refresh();
  RequestView->show();
  RequestView->raise();
  RequestView->activateWindow();
}

void TForm1::ShowXPath() {
  if (!XPathView) {
    // The reply as shown: its bytes while unedited, else the edited text,
    // taken again only when it changed.
    auto edited = std::make_shared<std::pair<std::uint64_t, std::shared_ptr<const std::string>>>();
    XPathView = new console::XPathWindow(this, [this, edited]() -> std::shared_ptr<const std::string> {
      if (auto bytes = Responsexml->UneditedText()) return bytes;
      if (!edited->second || edited->first != Responsexml->Revision())
        *edited = {Responsexml->Revision(), std::make_shared<const std::string>(Responsexml->Text())};
      return edited->second;
    });
    // A new reply is read ahead while the window is open, as it arrives.
    connect(Responsexml, &console::TReplyMemo::Revised, XPathView, [this] {
      if (XPathView->isVisible() && Responsexml->UneditedText()) XPathView->ReadAhead();
    });
    connect(XPathView, &console::XPathWindow::MatchChosen, this,
            [this](const QString& path, const QString& name, qulonglong ordinal) { ShowMatch(path, name, ordinal); });
  }
  XPathView->show();
  XPathView->raise();
  XPathView->activateWindow();
  XPathView->Expression->setFocus();
  XPathView->Expression->selectAll();
}

void TForm1::ShowValidate() {
  if (!ValidateView) {
    auto edited = std::make_shared<std::pair<std::uint64_t, std::shared_ptr<const std::string>>>();
    ValidateView = new console::ValidateWindow(
        this,
        [this, edited]() -> std::shared_ptr<const std::string> {
          if (auto bytes = Responsexml->UneditedText()) return bytes;
          if (!edited->second || edited->first != Responsexml->Revision())
            *edited = {Responsexml->Revision(), std::make_shared<const std::string>(Responsexml->Text())};
          return edited->second;
        },
        [this] { return ComboBox1->currentText(); });
    connect(ValidateView, &console::ValidateWindow::IssueChosen, this, &TForm1::ShowTextPlace);
  }
  ValidateView->show();
  ValidateView->raise();
  ValidateView->activateWindow();
  ValidateView->Validate();
}

void TForm1::ShowTextPlace(int line, int column) {
  // A parser counts a line at LF, CR LF or a lone CR.
  int at = -1, size = 0, current = 1;
  if (line <= 1) at = 0;
  bool lastWasCr = false;
  Responsexml->VisitText([&](QStringView part) {
    for (qsizetype i = 0; i < part.size() && at < 0; ++i) {
      const QChar c = part[i];
      const bool breaks = c == '\r' || (c == '\n' && !lastWasCr);
      lastWasCr = c == '\r';
      if (breaks && ++current == line) {
        at = size + static_cast<int>(i) + 1;
        if (c == '\r' && i + 1 < part.size() && part[i + 1] == '\n') ++at;
      }
    }
    size += static_cast<int>(part.size());
  });
  if (at < 0) return;
  at = std::min(size, at + std::max(0, column - 1));
  Responsexml->Select(at, 0);
  Responsexml->ScrollToOffset(at);
  Responsexml->setFocus();
}

void TForm1::ShowMatch(const QString& path, const QString& name, qulonglong ordinal) {
  const int node = XMLTreeModel->NodeAtXPath(path.toStdString());
  if (node >= 0) {
    const QModelIndex index = XMLTreeModel->IndexOf(node);
    XMLTree->setCurrentIndex(index);
    XMLTree->scrollTo(index);
  }
  if (name.isEmpty() || ordinal == 0) return;
  const int at = Responsexml->StartTagOffset(name, ordinal);
  if (at < 0) return;
  Responsexml->Select(at, 1 + static_cast<int>(name.size()));
  Responsexml->ScrollToOffset(at);
}

std::string TForm1::LoadFromHistory(const history::HistoryEntry& entry) {
  const int position = ComboBox1->findText(Q(entry.row.function));
  if (position < 0) return {};
  ComboBox1->setCurrentIndex(position);
  ComboBox1Change();
  // A kept URL has its password masked, which would go out as the password:
  // the form's own URL is kept when it is that one with its password, and
  // otherwise the user information is left out.
  std::string note;
  const std::string formUrl = Trim(S(URL->text()));
  if (entry.row.url.find(qor::kMask) == std::string::npos) {
    URL->setText(Q(entry.row.url));
  } else if (qor::MaskUrlCredentials(formUrl) != entry.row.url) {
    URL->setText(Q(runner::UrlWithoutUserInfo(entry.row.url)));
    note = "The kept URL's user name and password were left out (its password is not kept): type them in the URL";
  }
  const std::string templ = Templates.Value(entry.row.function);
  const auto values = core::ExtractValues(templ, entry.argument, position == 0);
  if (!values) return note;
  if (position == 0) {
    for (const auto& [name, value] : *values)
      if (name == "username") UserName->setText(Q(value));
    // The password is never kept: it is typed again.
    Password->clear();
    return note;
  }
  // The rows first, then each value as a whole: a value holding a line break
  // stays one value rather than becoming further rows.
  std::string lines;
  for (const auto& [name, value] : *values) lines += name + "=\r\n";
  ParamValueList->SetStrings(qor::NameValueList(lines));
  int row = 1;
  for (const auto& [name, value] : *values) {
    // The kept token has most likely expired: the current one is used.
    if (row < ParamValueList->RowCount()) ParamValueList->SetValue(row, core::IsTokenRow(name) ? SessionToken : value);
    ++row;
  }
  return note;
}

void TForm1::RefreshExchanges() {
  if (ExchangeList && ExchangeList->isVisible()) ExchangeList->Refresh();
}

void TForm1::ExchangeRecordReceived(qor::ExchangeRecord record) { pendingRecord_ = std::move(record); }

void TForm1::ShowReplyLine(std::shared_ptr<const std::string> data) {
  if (!pendingRecord_) return;
  if (!data) data = std::make_shared<const std::string>();
  qor::ExchangeRecord record = std::move(*pendingRecord_);
  pendingRecord_.reset();
  ShownFunction = record.function;
  ShownStarted = record.started;
  // Which environment the request ran in goes with its record and line.
  if (const auto it = environmentOf_.find(record.sequence); it != environmentOf_.end()) {
    record.environment = it->second;
    environmentOf_.erase(it);
  }
  const bool late = Exchanges.ShowReply(record.sequence);
  std::string line = core::ReplyLine(record, data->size(), late, Exchanges.NewestShown());
  if (const std::string note = XMLTreeModel->Tree().DepthNote(); !note.empty())
    line += " \xC2\xB7 outline: " + note;
  if (!record.environment.empty()) line += " \xC2\xB7 environment " + console::Local8ToUtf8(record.environment).toStdString();
  if (std::exchange(tokenNotKept_, false))
    line += " \xC2\xB7 its session token was not kept: a newer request set the current one";
  // The history shares the reply instead of copying it here.
  if (HistoryOut) HistoryOut->Append(record, data);
  const std::uint64_t sequence = record.sequence;
  Exchanges.Finished(std::move(record), *data);
  // The reply of an older request must not hide that a newer one still waits.
  if (const auto newer = Exchanges.NewerInFlight(sequence))
    line += " \xC2\xB7 the newer #" + std::to_string(*newer) + " is still waiting for its reply";
  ReplyLine->setText(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
  // A late reply stands out.
  ReplyLine->setStyleSheet(late ? "color: #a00000; font-weight: bold;" : QString());
  RefreshExchanges();
}

void TForm1::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    if (Exchanges.CancelNewest()) RefreshExchanges();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TForm1::closeEvent(QCloseEvent* event) {
  // Requests in flight end now; their replies are no longer shown.
  Exchanges.CancelAll();
  QWidget::closeEvent(event);
}

void TForm1::SetUpForm() {
  setObjectName("Form1");
  setWindowTitle("QOR Store Testing");
  resize(kLayoutWidth, kLayoutHeight);
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPixelSize(11);
  setFont(font);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);
  setAutoFillBackground(true);
}

void TForm1::CreateQueryBox() {
  GroupBox1 = new console::TQueryBox("Query", this);
  GroupBox1->setObjectName("GroupBox1");
  GroupBox1->setGeometry(16, 8, 649, 169);

  Label1 = new QLabel("Function", GroupBox1);
  Label1->setObjectName("Label1");
  Label1->setGeometry(8, 16, 41, 13);
  Label1->adjustSize();  // the platform font is wider than the laid-out one

  ComboBox1 = new QComboBox(GroupBox1);
  ComboBox1->setObjectName("ComboBox1");
  ComboBox1->setGeometry(8, 32, 249, 21);
  ComboBox1->setEditable(false);
  ComboBox1->setMaxVisibleItems(25);
  // activated fires only when the operator picks an entry.
  connect(ComboBox1, &QComboBox::activated, this, [this] { ComboBox1Change(); });

  URL = new QLineEdit(Q(qor::DefaultServiceUrl()), GroupBox1);
  URL->setObjectName("URL");
  URL->setGeometry(8, 72, 249, 21);
  URLLabel = LabelAbove(GroupBox1, "QOR Store URL", URL->geometry());

  ThreadLabel = new QLabel("Threads: ", GroupBox1);
  ThreadLabel->setObjectName("ThreadLabel");
  ThreadLabel->move(144, 104);
  ThreadLabel->adjustSize();

  Button1 = new QPushButton("Execute", GroupBox1);
  Button1->setObjectName("Button1");
  Button1->setGeometry(16, 128, 75, 25);
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });

  TokenCaption = new console::TTokenCaption("Token: Not Set", GroupBox1);
  TokenCaption->setObjectName("TokenCaption");
  TokenCaption->setGeometry(100, 129, 157, 24);
  TokenCaption->setAlignment(Qt::AlignCenter);
}

void TForm1::CreateCredentialsPanel() {
  Panel1 = new QFrame(GroupBox1);
  Panel1->setObjectName("Panel1");
  Panel1->setFrameShape(QFrame::NoFrame);
  Panel1->setGeometry(344, 32, 249, 73);
  QFont big = font();
  big.setPixelSize(16);
  Panel1->setFont(big);
  UserName = new QLineEdit(Panel1);
  UserName->setObjectName("UserName");
  UserName->setGeometry(4, 25, 121, 28);
  // The labels read like every other label of the form; the edits keep the
  // panel's larger font.
  UserNameLabel = LabelAbove(Panel1, "UserName", UserName->geometry(), &font());
  Password = new QLineEdit(Panel1);
  Password->setObjectName("Password");
  Password->setGeometry(128, 25, 121, 28);
  Password->setEchoMode(QLineEdit::Password);
  PasswordLabel = LabelAbove(Panel1, "Password", Password->geometry(), &font());
}

void TForm1::CreateParamGrid() {
  ParamValueList = new console::TValueListEditor(GroupBox1);
  ParamValueList->setObjectName("ParamValueList");
  ParamValueList->setGeometry(264, 16, 377, 145);
  ParamValueList->setVisible(false);
  ParamValueList->OnKeyDown = [this](int& key, Qt::KeyboardModifiers shift) {
    ParamValueListKeyDown(key, shift);
  };
}

void TForm1::CreateReplyPanel() {
  Panel2 = new QFrame(this);
  Panel2->setObjectName("Panel2");
  Panel2->setFrameStyle(QFrame::Panel | QFrame::Raised);
  Panel2->setLineWidth(2);
  Panel2->setGeometry(16, 184, 649, 345);
  auto* panel2Layout = new QHBoxLayout(Panel2);
  panel2Layout->setContentsMargins(0, 0, 0, 0);

  Splitter1 = new QSplitter(Qt::Horizontal, Panel2);
  Splitter1->setObjectName("Splitter1");
  Splitter1->setHandleWidth(4);
  Splitter1->setChildrenCollapsible(false);
  panel2Layout->addWidget(Splitter1);

  XMLTree = new QTreeView(Splitter1);
  XMLTree->setObjectName("XMLTree");
  XMLTree->setHeaderHidden(true);
  XMLTree->setIndentation(19);
  XMLTree->setUniformRowHeights(true);
  XMLTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  XMLTreeModel = new console::OutlineModel(XMLTree);
  XMLTree->setModel(XMLTreeModel);
  // Captions show whole and the tree scrolls sideways: the one column fills
  // the view and grows to the widest caption, known once the outline loads.
  XMLTree->setTextElideMode(Qt::ElideNone);
  XMLTree->header()->setStretchLastSection(true);
  XMLTree->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  XMLTreeModel->SetCaptionMetrics(XMLTree->font(), XMLTree->indentation());
  const int narrowest = XMLTree->header()->minimumSectionSize();
  connect(XMLTreeModel, &QAbstractItemModel::modelReset, XMLTree, [this, narrowest] {
    XMLTree->header()->setMinimumSectionSize(std::max(narrowest, XMLTreeModel->ColumnWidth()));
  });
  // An outline emptied by Execute keeps no sideways room for what it held.
  connect(XMLTreeModel, &QAbstractItemModel::rowsRemoved, XMLTree, [this, narrowest] {
    if (XMLTreeModel->rowCount() == 0) XMLTree->header()->setMinimumSectionSize(narrowest);
  });

  // Shown over the outline while Test XML outlines a large memo.
  OutlineBusyLabel = new QLabel(QString::fromUtf8("building outline\u2026"), XMLTree);
  OutlineBusyLabel->setObjectName("OutlineBusyLabel");
  OutlineBusyLabel->setStyleSheet("background: palette(tool-tip-base); color: palette(tool-tip-text); padding: 2px;");
  OutlineBusyLabel->adjustSize();
  OutlineBusyLabel->move(4, 4);
  OutlineBusyLabel->hide();

  Responsexml = new console::TReplyMemo(Splitter1);
  Responsexml->setObjectName("Responsexml");
  Splitter1->addWidget(XMLTree);
  Splitter1->addWidget(Responsexml);
  Splitter1->setStretchFactor(0, 0);
  Splitter1->setStretchFactor(1, 1);
  SetLayoutSplitter();

  Button2 = new QPushButton("Test XML", Panel2);
  Button2->setObjectName("Button2");
  Button2->setGeometry(544, 312, 75, 25);
  Button2->raise();
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
}

void TForm1::SetTabOrder() {
  // Labels that show data (the token, the thread count) must not read it as
  // markup; none of the others needs markup either.
  for (QLabel* label : findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);

  setTabOrder(ComboBox1, URL);
  setTabOrder(URL, UserName);
  setTabOrder(UserName, Password);
  setTabOrder(Password, ParamValueList);
  setTabOrder(ParamValueList, Button1);
  // The query box's added controls come after its own, before the reply panel.
  setTabOrder(Button1, ExchangesButton);
  setTabOrder(ExchangesButton, HistoryButton);
  setTabOrder(HistoryButton, EnvironmentBox);
  setTabOrder(EnvironmentBox, Responsexml);
  setTabOrder(Responsexml, XMLTree);
  setTabOrder(XMLTree, Button2);
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Panel2 keeps its distance to all four edges of the client area.
  Panel2->setGeometry(16, 184, std::max(0, width() - 16 - 23), std::max(0, height() - 184 - 16));
  if (ReplyLine) PlaceReplyLine();
}

void TForm1::PlaceReplyLine() { ReplyLine->setGeometry(18, height() - 15, std::max(0, width() - 16 - 23), 14); }

void TForm1::SetLayoutSplitter() { Splitter1->setSizes({295, 649 - 295 - 4 - 2 * Panel2->frameWidth()}); }

namespace {

// The templates file beside the program (a build, a copied folder) or, failing
// that, in the data folder of an installation: share/qortest beside bin, then
// the folder the program was built for.
std::string InstalledTemplatesPath(const std::string& appDir) {
  const std::string name = core::kTemplatesFileName;
  for (const std::string& folder : {appDir, appDir + "../share/qortest/", std::string(QOR_DATA_DIR) + "/"}) {
    if (QFileInfo::exists(console::FromLocal8(folder + name))) return folder + name;
  }
  return appDir + name;
}

}  // namespace

void TForm1::FormCreate() {
  Templates.Clear();
  const bool ownFolder = AppDir.empty();
  if (ownFolder) AppDir = S(QCoreApplication::applicationDirPath());
  if (AppDir.empty() || AppDir.back() != '/') AppDir += '/';
  const std::string& chosen = console::ChosenTemplatesFile();
  Templates = core::LoadTemplates(!chosen.empty() ? chosen
                                  : ownFolder     ? InstalledTemplatesPath(AppDir)
                                                  : AppDir + core::kTemplatesFileName);
  SessionToken = core::kTokenNotSet;
  OnReply = [this](const std::string& frame) { ReplyReceived(frame); };
  g_recordHook = [this](qor::ExchangeRecord record) { ExchangeRecordReceived(std::move(record)); };
  g_preparedHook = [this](console::PreparedReply reply) { ShowPreparedReply(std::move(reply)); };
  g_holdReplies = [this] { return !recordOnly_ && OutlineBusy(); };
  // The history starts under the console's privacy rules; an environment
  // chosen later may bring its own.
  (void)Privacy.Apply(CurrentEnvironment);
  StartHistory();
  qor::InitFunctionList();
  ActiveThreads = 0;
  ComboBox1->clear();
  if (qor::InstalledImportedService()) {
    // Another service's operations, as its templates file names them.
    for (int i = 0; i < Templates.Count(); ++i) ComboBox1->addItem(Q(Trim(Templates.Name(i))));
  } else {
    for (int i = 0; i < FunctionList.Count(); ++i)
      ComboBox1->addItem(Q(Trim(TextBefore(FunctionList.Line(i), "="))));
  }
  ComboBox1->setCurrentIndex(0);
}

void TForm1::UpdateStatus() {
  ThreadLabel->setText("Threads: " + QString::number(ActiveThreads));
  ThreadLabel->adjustSize();
  TokenCaption->setText(Q("Token: " + SessionToken));
  if (ActiveThreads == 0) SetScreenCursor(Qt::ArrowCursor);
}

// The function's place as Login (0), Logout (1) and the grid functions go
// by; every operation of another service is a grid function.
int TForm1::FunctionPosition() const {
  return qor::InstalledImportedService() ? 2 : ComboBox1->currentIndex();
}

void TForm1::ComboBox1Change() {
  const int position = FunctionPosition();
  // The values of the function left are kept, those of the one picked come back.
  ParamValueList->CommitPendingEdit();
  console::RememberGridValues(*ParamValueList, GridFunction, SessionToken);
  Panel1->setVisible(position == 0);
  FillParamList(S(ComboBox1->currentText()));
  console::RestoreGridValues(*ParamValueList, GridFunction, SessionToken);
  ParamValueList->setVisible(position != 0 && position != 1);
  UpdateStatus();
}

void TForm1::FillParamList(const std::string& name) {
  GridFunction = name;
  ParamValueList->SetStrings(qor::NameValueList(core::ScanPlaceholders(Templates.Value(name), SessionToken)));
}

void TForm1::ParamValueListKeyDown(int& key, Qt::KeyboardModifiers) {
  if (key != Qt::Key_Return && key != Qt::Key_Enter) return;
  if (ParamValueList->CurrentRow() < ParamValueList->RowCount() - 1)
    ParamValueList->SetCurrentRow(ParamValueList->CurrentRow() + 1);
  key = 0;
}

void TForm1::Button1Click() {
  ParamValueList->CommitPendingEdit();
  const std::string function = S(ComboBox1->currentText());
  const std::string templ = Templates.Value(function);
  if (templ.empty()) {
    ClearForRequest();
    return;
  }

  const int position = FunctionPosition();
  std::string argument = GridArgument(false);
  // What the exchange log keeps: the password masked.
  std::string maskedArgument = position == 0 ? GridArgument(true) : argument;
  // A request edited by hand goes as it stands, or not at all.
  std::shared_ptr<const std::string> edited;
  if (RequestView && RequestView->Edited()) {
    std::string error;
    edited = RequestView->RequestToSend(argument, maskedArgument, error);
    if (!edited) {
      ReplyLine->setText("Not sent: the edited request " + Q(error));
      ReplyLine->setStyleSheet("color: #b00000;");
      RequestView->ShowProblem(Q(error));
      return;
    }
  }
  ClearForRequest();
  Dispatch(function, Trim(S(URL->text())), argument, maskedArgument, edited);
  console::RememberGridValues(*ParamValueList, GridFunction, SessionToken);
}

std::string TForm1::GridArgument(bool maskPassword) {
  const std::string function = S(ComboBox1->currentText());
  core::ArgumentInputs inputs;
  inputs.userName = S(UserName->text());
  inputs.password = maskPassword ? std::string(qor::kMask) : S(Password->text());
  inputs.sessionToken = SessionToken;
  // The chosen environment fills only the values that name it ($NAME).
  for (int r = 1; r < ParamValueList->RowCount(); ++r)
    inputs.gridRows.emplace_back(ParamValueList->Key(r),
                                 core::ExpandEnvironmentReferences(ParamValueList->Value(r), CurrentEnvironment.values));
  return core::FillArgument(Templates.Value(function), FunctionPosition(), inputs);
}

void TForm1::ClearForRequest() {
  GiveUpPendingOutline();
  ReceivedReply.reset();
  try {
    XMLTreeModel->RemoveFirstTopLevel();
  } catch (...) {
  }
  Responsexml->SetText({});
}

void TForm1::SendAgain(const std::string& function, const std::string& url, const std::string& keptArgument) {
  const int position = ComboBox1->findText(Q(function));
  if (position < 0) return;
  std::string sendTo = url;
  // A kept URL has its password masked; the form's URL is the same one with it.
  if (url.find(qor::kMask) != std::string::npos && qor::MaskUrlCredentials(Trim(S(URL->text()))) == url)
    sendTo = Trim(S(URL->text()));
  const std::string argument = core::ArgumentToSendAgain(Templates.Value(function), position, keptArgument,
                                                            SessionToken, S(Password->text()));
  ClearForRequest();
  // A Login sent again takes the form's password: the kept one is masked.
  Dispatch(function, sendTo, argument,
           position == 0 ? core::ArgumentToSendAgain(Templates.Value(function), 0, keptArgument, SessionToken,
                                                        std::string(qor::kMask))
                         : argument);
}

void TForm1::Dispatch(const std::string& function, const std::string& url, const std::string& argument,
                      const std::string& maskedArgument, std::shared_ptr<const std::string> requestBody) {
  // The environment's TLS, its passphrase asked for when the key needs one.
  qor::TlsSettings tls;
  if (!console::TlsForCall(*this, tls)) return;
  const std::string frame = qor::BuildRequestFrame(url, function, argument);
  ++ActiveThreads;
  SetScreenCursor(Qt::BusyCursor);
  UpdateStatus();
  qor::WorkerOptions start;
  start.limits = console::LoadLimits();
  start.requestBody = std::move(requestBody);
  start.tls = std::move(tls);
  const qor::WorkerTicket ticket = qor::StartWorker(frame, start);
  Exchanges.Started(ticket, function, url, maskedArgument);
  if (!CurrentEnvironment.name.empty()) environmentOf_[ticket.sequence] = CurrentEnvironment.name;
  // Only a URL the call could go to is offered again: one the binding
  // refuses ("Invalid url") is not.
  try {
    if (!url.empty()) {
      qor::HttpExchange probe;
      probe.SetUrl(url);
      console::RememberUsedUrl(*this, url);
    }
  } catch (const std::exception&) {
  }
  ReplyLine->setText(QString("#%1 %2 sent, waiting for its reply").arg(ticket.sequence).arg(Q(function)));
  ReplyLine->setStyleSheet(QString());
  RefreshExchanges();
}

void TForm1::ReplyReceived(const std::string& frame) { ShowPreparedReply(console::PrepareReply(frame)); }

void TForm1::ShowPreparedReply(console::PreparedReply reply) {
  if (recordOnly_) {
    if (pendingRecord_ && HistoryOut) HistoryOut->Append(std::move(*pendingRecord_), std::move(reply.data));
    pendingRecord_.reset();
    console::ReleaseLater(std::move(reply));
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  LastReplyTiming = reply.timing;
  LastReplyWaitMs = std::chrono::duration<double, std::milli>(start - reply.timing.done).count();
  ActiveThreads = std::max(ActiveThreads - 1, 0);
  Responsexml->SetContent(std::move(reply.memo));
  // A late reply must not undo a newer login (or logout): its token is
  // refused, and the reply line says so.
  const std::uint64_t sequence = pendingRecord_ ? pendingRecord_->sequence : 0;
  if (reply.outline.token && sequence != 0 && sequence < tokenOrder_) {
    reply.outline.token.reset();
    tokenNotKept_ = true;
  }
  if (reply.outline.token) tokenOrder_ = std::max(tokenOrder_, sequence);
  ApplyOutline(std::move(reply.outline));
  ReceivedReply = reply.data;
  ShowReplyLine(std::move(reply.data));
  LastReplySwapMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void TForm1::CheckSessionToken() {
  SessionToken = core::CheckSessionToken(Responsexml->Text(), SessionToken);
}

void TForm1::Button2Click() {
  GiveUpPendingOutline();
  // A large memo is outlined on a helper thread from its text as it is now;
  // replies that come meanwhile wait until the outline is shown.
  constexpr qsizetype kOutlineInBackground = qsizetype{1} << 20;
  if (Responsexml->TextLength() >= kOutlineInBackground) {
    // The outline being replaced goes now rather than after the new one is
    // built: two outlines of a large text at once would double the memory.
    XMLTreeModel->LoadTree(core::OutlineTree());
    OutlineBusyLabel->show();
    OutlineBusyLabel->raise();
    const std::uint64_t job = outlineJobsAsked_++;
    outlineJobShown_ = job;
    // Unedited, the memo's text is the reply as it came, shared as it is.
    try {
      qor::Jobs().Start([job, bytes = Responsexml->UneditedText(), text = Responsexml->TextSnapshot(),
                   form = QPointer<TForm1>(this)]() mutable {
        auto outline = std::make_shared<console::PreparedOutline>();
        try {
          *outline = bytes ? console::PrepareOutline(std::move(bytes)) : console::PrepareOutline(text());
        } catch (...) {
          outline->outlineFailed = true;
        }
        QMetaObject::invokeMethod(
            qApp,
            [job, form, outline]() mutable {
              if (form) form->ShowPreparedOutline(job, std::move(outline));
            },
            Qt::QueuedConnection);
      });
      return;
    } catch (const std::system_error&) {
      // No thread to be had: the memo is outlined here, as a small one is,
      // and replies are not held back for a job that never runs.
      --outlineJobsAsked_;
      outlineJobShown_.reset();
      OutlineBusyLabel->hide();
    }
  }
  const std::string text = Responsexml->Text();
  if (text.empty()) return;
  try {
    ShowXmlOutline(Trim(text));
  } catch (...) {
  }
  CheckSessionToken();
  UpdateStatus();
}

void TForm1::ShowPreparedOutline(std::uint64_t job, std::shared_ptr<console::PreparedOutline> outline) {
  ++outlineJobsEnded_;
  if (outlineJobShown_ != job) {
    // Overtaken by a later Test XML or Execute.
    console::ReleaseLater(std::move(outline));
    return;
  }
  outlineJobShown_.reset();
  ApplyOutline(std::move(*outline));
  OutlineBusyLabel->hide();
  ShowWaitingReplies();
}

void TForm1::GiveUpPendingOutline() {
  if (!outlineJobShown_) return;
  outlineJobShown_.reset();
  OutlineBusyLabel->hide();
  // Replies held for the outline come after the action that gave it up
  // (unless that action starts an outline of its own, which holds them again).
  QMetaObject::invokeMethod(qApp, [] { ShowWaitingReplies(); }, Qt::QueuedConnection);
}

void TForm1::ApplyOutline(console::PreparedOutline outline) {
  // An outline error leaves the nodes loaded before it, unexpanded.
  if (!outline.outlineFailed) {
    XMLTreeModel->LoadTree(std::move(outline.outline), outline.widest);
    if (!outline.outlineError && XMLTreeModel->rowCount() > 0) XMLTree->expand(XMLTreeModel->index(0, 0));
  }
  if (outline.token) SessionToken = std::move(*outline.token);
  // Nesting deeper than any real reply is flattened; the outline says so.
  XMLTree->setToolTip(QString::fromStdString(XMLTreeModel->Tree().DepthNote()));
  UpdateStatus();
}

void TForm1::ShowXmlOutline(const std::string& text) {
  if (auto error = XMLTreeModel->Load(core::FlattenXml(text))) throw qor::QorError(*error);
  if (XMLTreeModel->rowCount() > 0) XMLTree->expand(XMLTreeModel->index(0, 0));
}
