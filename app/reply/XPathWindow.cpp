/*
 * Evaluates an XPath expression on a reply away from the user-interface thread and shows the
 * result. Evaluate and ReadAhead each fill an Outcome and hand it to Start, whose thread parses
 * the reply if it got no document and runs the expression if there is one; Finished then takes the
 * Outcome over on the user-interface thread. jobs_ numbers the evaluations and shownJob_ names the
 * one that may be shown, so a cancelled or overtaken job still runs to its end and is just not
 * displayed. document_ serves the next evaluation, while lastDocument_ stays beside last_ because
 * the matches' nodes are in it; hiding the window drops both.
 */
#include "app/reply/XPathWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QShortcut>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <optional>

#include "app/settings/ConsoleSettings.h"
#include "service/ExchangeRecord.h"
#include "app/widgets/LocalText.h"
#include "app/widgets/ReleaseLater.h"
#include "runner/format/XPathQuery.h"

namespace console {

namespace {

// A value as one word of a scenario line: as it is when it needs no quotes,
// else in single quotes (which keep everything), else in double quotes.
std::string Word(const std::string& text) {
  // Empty text fails the first test and comes out as '', so the line still has a value. Smith
  // stays bare, New York becomes 'New York', and O'Brien, which single quotes cannot hold, becomes
  // "O'Brien".
  if (!text.empty() && text.find_first_of(" \t'\"$\\#") == std::string::npos) return text;
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  std::string out = "\"";
  for (const char c : text) {
    // These three would end the quoted word or be read as something else, so it's $5 comes out as
    // "it's \$5".
    if (c == '"' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A capture's name from the node's name: letters, digits and _.
std::string CaptureName(const std::string& name) {
  std::string out;
  for (const char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  // Keeps the name from being empty or beginning with a digit: patient-id has become patient_id
  // above and passes, 2nd becomes value2nd.
  if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0]))) out = "value" + out;
  return out;
}

// A document of a large reply takes a while to free: its last owner lets go
// of it on a thread of its own, never on the user-interface thread.
void Drop(std::shared_ptr<const runner::AnswerDocument>& document) {
  if (!document) return;
  // While another owner is left, letting go here frees nothing and costs nothing; only the last
  // reference is worth handing to ReleaseLater.
  if (document.use_count() > 1) document.reset();
  else ReleaseLater(std::move(document));
  document = nullptr;
}

}  // namespace

// Carries one job to its thread and back. The user-interface thread fills `reply` before the start
// and reads the rest after the thread has finished, so no lock is needed. For an evaluation, empty
// `matches` means that `error` says why.
struct XPathWindow::Outcome {
  std::shared_ptr<const std::string> reply;
  std::shared_ptr<const runner::AnswerDocument> document;  // as read, for the next evaluation
  std::optional<runner::XPathMatches> matches;
  std::string error;
  double ms = 0;
};

XPathWindow::XPathWindow(QWidget* parent, std::function<std::shared_ptr<const std::string>()> reply)
    : QWidget(parent, Qt::Window), reply_(std::move(reply)) {
  setObjectName("XPathWindow");
  setWindowTitle("XPath");
  resize(640, 420);
  KeepWindowPlace(this);
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  Expression = new QLineEdit(this);
  Expression->setObjectName("XPathExpression");
  Expression->setPlaceholderText("//patient[surname = 'Smith']/patientid");
  Expression->setToolTip("XPath 1.0 on the reply on screen, namespaces ignored as scenarios ignore them (Enter)");
  EvaluateButton = new QPushButton("Evaluate", this);
  CancelButton = new QPushButton("Cancel", this);
  CancelButton->setEnabled(false);
  top->addWidget(Expression, 1);
  top->addWidget(EvaluateButton);
  top->addWidget(CancelButton);
  layout->addLayout(top);
  Result = new QLabel(this);
  Result->setObjectName("XPathResult");
  Result->setTextFormat(Qt::PlainText);
  Result->setWordWrap(true);
  Result->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(Result);
  Matches = new QTreeWidget(this);
  Matches->setObjectName("XPathMatches");
  Matches->setColumnCount(2);
  Matches->setHeaderLabels({"Place", "Text"});
  Matches->setRootIsDecorated(false);
  Matches->header()->setStretchLastSection(true);
  layout->addWidget(Matches, 1);
  auto* bottom = new QHBoxLayout;
  LineKind = new QComboBox(this);
  LineKind->addItems({"expect value", "expect count", "capture"});
  Line = new QLineEdit(this);
  Line->setObjectName("XPathLine");
  Line->setReadOnly(true);
  CopyLine = new QPushButton("Copy line", this);
  CopyLine->setToolTip("The line for a scenario file (.qor), to put under its call");
  bottom->addWidget(LineKind);
  bottom->addWidget(Line, 1);
  bottom->addWidget(CopyLine);
  layout->addLayout(bottom);

  connect(Expression, &QLineEdit::returnPressed, this, &XPathWindow::Evaluate);
  connect(EvaluateButton, &QPushButton::clicked, this, &XPathWindow::Evaluate);
  connect(CancelButton, &QPushButton::clicked, this, &XPathWindow::Cancel);
  connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, [this] {
    if (Busy()) Cancel();
    else close();
  });
  connect(LineKind, &QComboBox::currentIndexChanged, this, [this] { UpdateLine(); });
  connect(CopyLine, &QPushButton::clicked, this, [this] {
    if (!Line->text().isEmpty()) QApplication::clipboard()->setText(Line->text());
  });
  connect(Matches, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    // The item is null when the list is cleared. A row's index is also its index in last_->shown,
    // because Finished adds one row per match in that order. The ordinal is asked of lastDocument_
    // and not of document_, which a newer reading may have replaced.
    if (!item || !last_ || !lastDocument_) return;
    const std::size_t i = static_cast<std::size_t>(Matches->indexOfTopLevelItem(item));
    if (i >= last_->shown.size()) return;
    const runner::XPathMatch& m = last_->shown[i];
    emit MatchChosen(FromLocal8(m.path), FromLocal8(m.name), lastDocument_->StartTagOrdinal(m.node));
  });
}

XPathWindow::~XPathWindow() {
  // Each is bounded by kOperations steps; their outcomes are given up.
  for (auto& thread : threads_) {
    // Disconnected first, so that no finished handler runs on a window being destroyed; then
    // waited for, because a QThread must not be destroyed while it runs.
    thread->disconnect(this);
    thread->wait();
  }
}

void XPathWindow::Evaluate() {
  const std::string expression = ToLocal8(Expression->text().trimmed());
  if (expression.empty()) return;
  std::shared_ptr<const std::string> reply = reply_ ? reply_() : nullptr;
  if (!reply || reply->empty()) {
    Result->setText("No reply on screen to evaluate on.");
    return;
  }
  // Numbers start at 1, which leaves 0 for reading ahead. Naming this job the shown one overtakes
  // an evaluation still running, which Enter can do although the button is disabled.
  const std::uint64_t job = ++jobs_;
  shownJob_ = job;
  auto outcome = std::make_shared<Outcome>();
  outcome->reply = reply;
  // The document of the same reply is read again only when the reply changed.
  std::shared_ptr<const runner::AnswerDocument> document = readReply_ == reply ? document_ : nullptr;
  Result->setText(document ? "Evaluating…" : "Reading the reply…");
  EvaluateButton->setEnabled(false);
  CancelButton->setEnabled(true);
  lastExpression_ = Expression->text().trimmed();
  Start(outcome, std::move(document), expression, job);
}

void XPathWindow::ReadAhead() {
  std::shared_ptr<const std::string> reply = reply_ ? reply_() : nullptr;
  // Replies are compared by pointer, not by content: nothing is started when this one's document
  // is at hand or already being read ahead.
  if (!reply || reply->empty() || reply == readReply_ || reply == readingAhead_) return;
  readingAhead_ = reply;
  auto outcome = std::make_shared<Outcome>();
  outcome->reply = reply;
  Start(outcome, nullptr, {}, 0);  // job 0 is never shown
}

void XPathWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  ReadAhead();
}

void XPathWindow::hideEvent(QHideEvent* event) {
  // A document of a large reply takes several times its size: kept only
  // while the window is open.
  QWidget::hideEvent(event);
  // document_ and lastDocument_ are often the same document: the first Drop then just gives up a
  // reference, and the second, as the last owner, passes the document to ReleaseLater.
  Drop(document_);
  // Goes together with document_: left behind, it would make ReadAhead take the reply as read when
  // the window is shown again, with no document there.
  readReply_.reset();
  Drop(lastDocument_);
  last_.reset();
  Matches->clear();
  UpdateLine();
}

void XPathWindow::Start(const std::shared_ptr<Outcome>& outcome, std::shared_ptr<const runner::AnswerDocument> document,
                        const std::string& expression, std::uint64_t job) {
  // Counted down in the finished handler, also for jobs cancelled or read ahead, so Busy tells of
  // running threads and not of awaited results.
  ++running_;
  auto* thread = QThread::create([outcome, document, expression] {
    QElapsedTimer timer;
    timer.start();
    outcome->document = document;
    if (!outcome->document) {
      std::string error;
      std::shared_ptr<runner::AnswerDocument> read = runner::AnswerDocument::Parse(*outcome->reply, {}, error);
      // A reply that cannot be parsed leaves `matches` empty, and Finished shows the parser's
      // words in place of a result.
      if (!read) {
        outcome->error = error;
        return;
      }
      outcome->document = std::move(read);
    }
    // Reading ahead passes no expression and ends with the document alone.
    if (!expression.empty())
      outcome->matches = outcome->document->Matches(expression, kShown, kOperations, outcome->error);
    outcome->ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  });
  threads_.emplace_back(thread);
  connect(thread, &QThread::finished, this, [this, thread, job, outcome] {
    // The signal is sent from the thread shortly before it ends; waiting lets it end before
    // erase_if destroys the QThread object.
    thread->wait();
    std::erase_if(threads_, [thread](const std::unique_ptr<QThread>& t) { return t.get() == thread; });
    --running_;
    // Cleared whether or not the reading succeeded, so ReadAhead may try this reply again.
    if (outcome->reply == readingAhead_) readingAhead_.reset();
    Finished(job, outcome);
  });
  thread->start();
}

void XPathWindow::Cancel() {
  if (!Busy()) return;
  // The next Evaluate takes this very number. With jobs_ at 3 this sets 4: job 3 ends unshown, and
  // the following evaluation is job 4 and is shown.
  shownJob_ = jobs_ + 1;  // no outcome running now is shown
  Result->setText("Cancelled.");
  EvaluateButton->setEnabled(true);
  CancelButton->setEnabled(false);
}

void XPathWindow::Finished(std::uint64_t job, const std::shared_ptr<Outcome>& outcome) {
  // The document is kept even from a cancelled or overtaken job, as it may still serve the next
  // evaluation; a hidden window keeps none.
  if (outcome->document && isVisible()) {
    readReply_ = outcome->reply;
    Drop(document_);
    document_ = outcome->document;
  }
  outcome->document.reset();  // the window's own references hold it now
  if (job == 0 || job != shownJob_) return;  // read ahead, given up, or overtaken by a newer one
  EvaluateButton->setEnabled(true);
  CancelButton->setEnabled(false);
  Matches->clear();
  if (!outcome->matches) {
    last_.reset();
    Drop(lastDocument_);
    Result->setText(FromLocal8(outcome->error));
    UpdateLine();
    emit Evaluated();
    return;
  }
  last_ = std::make_shared<const runner::XPathMatches>(std::move(*outcome->matches));
  Drop(lastDocument_);
  // Has to change together with last_, whose nodes are in it. If the window was hidden meanwhile,
  // document_ is null, and choosing a row then emits nothing.
  lastDocument_ = document_;
  const runner::XPathMatches& m = *last_;
  QString text;
  if (m.nodeSet) {
    text = QString("%1 node%2").arg(m.count).arg(m.count == 1 ? "" : "s");
    if (m.count) text += ": " + FromLocal8(m.value.size() > 300 ? m.value.substr(0, 300) + "..." : m.value);
    // With 2500 nodes found and 1000 in `shown`, the text ends in "(the first 1000 listed)".
    if (m.count > m.shown.size()) text += QString(" (the first %1 listed)").arg(m.shown.size());
  } else {
    text = "Value: " + FromLocal8(m.value.size() > 300 ? m.value.substr(0, 300) + "..." : m.value);
  }
  // The time is filled in before the two texts are joined, so a %1 within the reply's value is not
  // taken for a placeholder.
  Result->setText(text + QString("  (%1 ms)").arg(outcome->ms, 0, 'f', 1));
  QList<QTreeWidgetItem*> items;
  for (const runner::XPathMatch& match : m.shown) {
    auto* item = new QTreeWidgetItem({FromLocal8(match.path), FromLocal8(match.text)});
    items << item;
  }
  Matches->addTopLevelItems(items);
  UpdateLine();
  emit Evaluated();
}

QString XPathWindow::ScenarioLine() const { return Line->text(); }

void XPathWindow::UpdateLine() {
  if (!last_) {
    Line->clear();
    return;
  }
  const std::string xpath = ToLocal8(lastExpression_);
  const runner::XPathMatches& m = *last_;
  // A session token or a password is a secret: never written into a file.
  const std::string name = m.nodeSet && !m.shown.empty() ? m.shown.front().name : "";
  std::string lowered = name;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The first listed node's name decides for the whole result, and Token counts like token. A
  // result that is no node set has no name to go by.
  const bool secret = lowered == "token" || qor::LooksLikePasswordName(name);
  std::string line;
  switch (LineKind->currentIndex()) {
    case 0:
      // No node found gives a line that expects none. A secret is only expected to exist, its
      // value left out; otherwise the value is compared, as in: expect //surname = Smith.
      line = m.nodeSet && m.count == 0 ? "expect not exists " + xpath
             : secret                  ? "expect exists " + xpath
                                       : "expect " + xpath + " = " + Word(m.value);
      break;
    case 1:
      // A number or a string has no count of nodes, so the line stays empty and "Copy line" copies
      // nothing.
      line = m.nodeSet ? "expect count " + xpath + " = " + std::to_string(m.count) : "";
      break;
    default:
      // An empty node set has nothing to capture and leaves the line empty. For a secret the line
      // reads: capture secret token = //token.
      if (!m.nodeSet || m.count > 0)
        line = std::string("capture ") + (secret ? "secret " : "") + CaptureName(name.empty() ? "value" : name) +
               " = " + xpath;
  }
  Line->setText(FromLocal8(line));
}

}  // namespace console
