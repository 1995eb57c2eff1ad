/*
 * Checks the current reply against an XML schema on a worker thread and lists the issues found.
 * Validate gathers the inputs on the window's thread into an Outcome, which the worker fills in
 * and Finished displays once the thread has ended. Each run takes the next number from jobs_, and
 * Finished drops an outcome whose number is no longer the latest. threads_ owns the running
 * threads, and the destructor waits for them.
 */
#include "app/reply/ValidateWindow.h"
#include "app/widgets/FileDialogs.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/widgets/LocalText.h"
#include "core/SchemaValidator.h"

namespace console {

// Shared by the window and one worker. The window fills it before the thread starts and reads it
// again only after the thread has ended, so no lock is needed.
struct ValidateWindow::Outcome {
  std::uint64_t job = 0;
  std::string schemaPath;
  std::shared_ptr<const std::string> reply;
  std::string error;  // the schema could not be used
  core::SchemaVerdict verdict;
};

ValidateWindow::ValidateWindow(QWidget* parent, std::function<std::shared_ptr<const std::string>()> reply,
                               std::function<QString()> function)
    : QWidget(parent, Qt::Window), reply_(std::move(reply)), function_(std::move(function)) {
  setObjectName("ValidateWindow");
  setWindowTitle("Validate reply");
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("Schema:", this));
  SchemaFile = new QLineEdit(this);
  SchemaFile->setObjectName("SchemaFile");
  SchemaFile->setPlaceholderText("the shipped schema of the selected function's answer");
  row->addWidget(SchemaFile, 1);
  BrowseButton = new QPushButton("Browse…", this);
  BrowseButton->setObjectName("BrowseButton");
  row->addWidget(BrowseButton);
  ValidateButton = new QPushButton("Validate", this);
  ValidateButton->setObjectName("ValidateButton");
  ValidateButton->setDefault(true);
  row->addWidget(ValidateButton);
  layout->addLayout(row);
  Summary = new QLabel(this);
  Summary->setObjectName("Summary");
  Summary->setWordWrap(true);
  Summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(Summary);
  Issues = new QTreeWidget(this);
  Issues->setObjectName("Issues");
  Issues->setRootIsDecorated(false);
  Issues->setHeaderLabels({"Line", "Column", "Path", "Message"});
  Issues->header()->setStretchLastSection(true);
  layout->addWidget(Issues, 1);
  resize(760, 360);

  connect(ValidateButton, &QPushButton::clicked, this, &ValidateWindow::Validate);
  connect(SchemaFile, &QLineEdit::returnPressed, this, &ValidateWindow::Validate);
  connect(BrowseButton, &QPushButton::clicked, this, [this] {
    const QString file = console::AskOpenFileName(this, "Schema", SchemaFile->text(), "XML Schema (*.xsd);;All files (*)");
    if (!file.isEmpty()) SchemaFile->setText(file);
  });
  // Reads the numbers stored with the row, not its texts; a row whose issue has no line emits
  // nothing.
  const auto choose = [this](QTreeWidgetItem* item) {
    if (!item) return;
    const int line = item->data(0, Qt::UserRole).toInt();
    const int column = item->data(1, Qt::UserRole).toInt();
    if (line > 0) emit IssueChosen(line, column);
  };
  connect(Issues, &QTreeWidget::itemClicked, this, choose);
  connect(Issues, &QTreeWidget::itemActivated, this, choose);
}

ValidateWindow::~ValidateWindow() {
  // Each validation ends with its pass over the reply; its outcome is given up.
  for (auto& thread : threads_) {
    // Disconnecting first keeps the finished handler from running on a window being destroyed. The
    // wait is needed because a QThread must not be deleted while it runs.
    thread->disconnect(this);
    thread->wait();
  }
}

void ValidateWindow::Validate() {
  auto outcome = std::make_shared<Outcome>();
  outcome->job = ++jobs_;
  outcome->reply = reply_();
  const std::string file = ToLocal8(SchemaFile->text().trimmed());
  if (!file.empty()) {
    outcome->schemaPath = file;
  } else {
    const std::string function = ToLocal8(function_());
    outcome->schemaPath = core::ShippedSchema(core::DefaultSchemasFolder(), function);
    // The thread is started even so: the worker returns at once on a set error, and the message
    // reaches Finished by the usual path.
    if (outcome->schemaPath.empty())
      outcome->error = "no schema is shipped for " + function + "'s answer; name a schema file";
  }
  Issues->clear();
  Summary->setText("Validating…");
  // Return in the schema field still calls Validate, so runs can overlap: when job 1 ends while
  // jobs_ is 2, its outcome is dropped and the button stays disabled until job 2 ends.
  ValidateButton->setEnabled(false);
  ++running_;
  // The worker captures only the outcome, never the window, and its share keeps the reply alive
  // even if the memo changes meanwhile.
  auto* thread = QThread::create([outcome] {
    if (!outcome->error.empty()) return;
    auto schema = core::CompiledSchema::Load(outcome->schemaPath, outcome->error);
    if (!schema) return;
    // A named string lets the conditional below yield a reference; with a temporary in its place,
    // a large reply would be copied.
    static const std::string kEmpty;
    outcome->verdict = schema->Validate(outcome->reply ? *outcome->reply : kEmpty, kShown);
  });
  threads_.emplace_back(thread);
  // Connected before start, so that even a very short run is noticed. With the window as context,
  // the handler runs on the window's thread.
  connect(thread, &QThread::finished, this, [this, thread, outcome] {
    // The finished signal comes slightly before the thread has fully ended, so wait before the
    // erase below deletes the QThread.
    thread->wait();
    std::erase_if(threads_, [thread](const std::unique_ptr<QThread>& t) { return t.get() == thread; });
    --running_;
    Finished(outcome);
  });
  thread->start();
}

void ValidateWindow::Finished(const std::shared_ptr<Outcome>& outcome) {
  if (outcome->job != jobs_) return;  // a later one is under way
  ValidateButton->setEnabled(true);
  const QString schema = FromLocal8(outcome->schemaPath);
  if (!outcome->error.empty()) {
    Summary->setText("Unusable schema: " + FromLocal8(outcome->error));
  } else if (outcome->verdict.valid) {
    Summary->setText("Valid against " + schema);
  } else {
    const std::size_t total = outcome->verdict.total;
    QString text = QString::number(total) + (total == 1 ? " issue" : " issues") + " against " + schema;
    // With 250 issues found and 100 kept, the summary reads "250 issues against …(the first 100
    // listed)".
    if (total > outcome->verdict.issues.size())
      text += " (the first " + QString::number(outcome->verdict.issues.size()) + " listed)";
    Summary->setText(text);
    for (const core::SchemaIssue& issue : outcome->verdict.issues) {
      auto* item = new QTreeWidgetItem(Issues, {issue.line > 0 ? QString::number(issue.line) : QString(),
                                                issue.column > 0 ? QString::number(issue.column) : QString(),
                                                FromLocal8(issue.path), FromLocal8(issue.message)});
      // Kept as numbers beside the texts, which are blank for 0, so that a click can pass them on.
      item->setData(0, Qt::UserRole, issue.line);
      item->setData(1, Qt::UserRole, issue.column);
    }
    // The message column is left out, as the header stretches the last section.
    for (int c = 0; c < 3; ++c) Issues->resizeColumnToContents(c);
  }
  // Reached for an unusable schema as well, but not for a superseded job.
  emit Validated();
}

}  // namespace console
