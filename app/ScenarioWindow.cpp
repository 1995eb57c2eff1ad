/*
 * Shows the scenarios of a file as a tree of steps, runs them in a separate qor-run process and
 * replaces the tree with the results. Open parses the file and must succeed before Run does
 * anything; Run starts the process with a fresh temporary directory for its JSON report, and
 * Finished reads that report back. The process's printed output gathers in output_, which the
 * detail pane shows whenever the current row has no detail of its own. A run ends either in
 * Finished or in the failed-to-start handler, and both emit RunFinished.
 */
#include "ScenarioWindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <csignal>
#include <stdexcept>

#include "LocalText.h"
#include "Scenario.h"

namespace console {

namespace {

// The order has to match the header labels and the string lists the rows are built from; kColumns
// is the count.
enum Column { kStep, kFunction, kState, kTime, kAt, kColumns };

// States other than these three, such as "skipped", come out grey.
QColor StateColour(const QString& state) {
  if (state == "passed") return QColor(0x00, 0x80, 0x00);
  if (state == "failed" || state == "error") return QColor(0xb0, 0x00, 0x00);
  return QColor(0x70, 0x70, 0x70);
}

}  // namespace

ScenarioWindow::ScenarioWindow(QWidget* parent, qor::NameValueList templates, QString templatesPath)
    : QWidget(parent, Qt::Window), templates_(std::move(templates)), templatesPath_(std::move(templatesPath)) {
  setObjectName("ScenarioWindow");
  setWindowTitle("Scenarios");
  resize(820, 560);
  auto* layout = new QVBoxLayout(this);
  auto* buttons = new QHBoxLayout;
  OpenButton = new QPushButton("Open…", this);
  RunButton = new QPushButton("Run", this);
  RunButton->setToolTip("With the console's URL unless the file names one");
  CancelButton = new QPushButton("Cancel", this);
  CancelButton->setToolTip("Esc");
  CancelButton->setEnabled(false);
  RunButton->setEnabled(false);
  Status = new QLabel(this);
  Status->setObjectName("ScenarioStatus");
  // File names and parser messages end up here, and plain text keeps characters such as < from
  // being read as markup.
  Status->setTextFormat(Qt::PlainText);
  // With the width ignored, a long message cannot force the window wider.
  Status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  for (QPushButton* b : {OpenButton, RunButton, CancelButton}) buttons->addWidget(b);
  buttons->addWidget(Status, 1);
  layout->addLayout(buttons);
  auto* splitter = new QSplitter(Qt::Vertical, this);
  Steps = new QTreeWidget(splitter);
  Steps->setObjectName("ScenarioSteps");
  Steps->setColumnCount(kColumns);
  Steps->setHeaderLabels({"Step", "Function", "State", "Time", "At"});
  Steps->header()->setStretchLastSection(true);
  Detail = new QPlainTextEdit(splitter);
  Detail->setObjectName("ScenarioDetail");
  Detail->setReadOnly(true);
  Detail->setLineWrapMode(QPlainTextEdit::NoWrap);
  Detail->setFont(QFont("monospace"));
  splitter->setSizes({300, 220});
  layout->addWidget(splitter, 1);

  connect(OpenButton, &QPushButton::clicked, this, [this] {
    const QString file = QFileDialog::getOpenFileName(this, "Open scenario", {}, "Scenarios (*.qor);;All files (*)");
    if (!file.isEmpty()) Open(file);
  });
  // The button does not call Run directly, because Run needs a URL and a password from its caller.
  connect(RunButton, &QPushButton::clicked, this, &ScenarioWindow::RunAsked);
  connect(CancelButton, &QPushButton::clicked, this, [this] { Cancel(); });
  connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, [this] { Cancel(); });
  connect(Steps, &QTreeWidget::currentItemChanged, this, [this] { ShowStep(); });
}

ScenarioWindow::~ScenarioWindow() {
  if (process_) {
    // Disconnected before the kill, so that the process's end does not call Finished on a window
    // being destroyed. The report directory is a member and goes only after this wait of up to 2
    // seconds.
    process_->disconnect(this);
    process_->kill();
    process_->waitForFinished(2000);
  }
}

bool ScenarioWindow::Open(const QString& path) {
  // The tree and path_ belong to the run in progress until it has finished.
  if (Running()) return false;
  Steps->clear();
  Detail->clear();
  // Cleared up front and set again only at the end, so that a file that fails to load leaves Run
  // with nothing to start.
  path_.clear();
  RunButton->setEnabled(false);
  try {
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error(ToLocal8(path) + ": cannot be read");
    std::string text = in.readAll().toStdString();
    // The password the console gives a run need not be in the environment.
    if (qEnvironmentVariableIsEmpty("QOR_PASSWORD"))
      for (std::size_t at = 0; (at = text.find("$env{QOR_PASSWORD}", at)) != std::string::npos;)
        text.replace(at, 18, "password");
    const runner::ScenarioFile file = runner::ParseScenarioFile(ToLocal8(path), text, templates_);
    fileHasUrl_ = false;
    for (const runner::Scenario& s : file.scenarios) {
      // One scenario with a URL is enough for Run to leave out --url.
      fileHasUrl_ = fileHasUrl_ || s.url.has_value();
      auto* top = new QTreeWidgetItem(Steps, {FromLocal8(s.name)});
      for (std::size_t i = 0; i < s.steps.size(); ++i)
        new QTreeWidgetItem(top, {QString::number(i + 1), FromLocal8(s.steps[i].function), "", "",
                                  QString("line %1").arg(s.steps[i].pos.line)});
      top->setExpanded(true);
    }
  } catch (const std::exception& e) {
    Status->setText(FromLocal8(e.what()));
    return false;
  }
  path_ = path;
  setWindowTitle("Scenarios - " + QFileInfo(path).fileName());
  Status->setText("Ready");
  RunButton->setEnabled(true);
  return true;
}

// A process that is still starting counts as running too.
bool ScenarioWindow::Running() const { return process_ && process_->state() != QProcess::NotRunning; }

void ScenarioWindow::Run(const QString& url, const QString& password) {
  if (path_.isEmpty() || Running()) return;
  // Replacing the object removes the previous run's directory, so Finished cannot pick up an old
  // report when this run writes none.
  reports_ = std::make_unique<QTemporaryDir>();
  output_.clear();
  QStringList args{"--history", "--report-json", reports_->filePath("run.json")};
  if (!templatesPath_.isEmpty()) args << "--templates" << templatesPath_;
  if (!fileHasUrl_ && !url.trimmed().isEmpty()) args << "--url" << url.trimmed();
  args << path_;
  // Created once and reused; connecting again on each run would call the handlers several times.
  if (!process_) {
    process_ = new QProcess(this);
    process_->setProcessChannelMode(QProcess::MergedChannels);
    connect(process_, &QProcess::readyRead, this, [this] {
      output_ += QString::fromLocal8Bit(process_->readAll());
      // Live output is shown only while no row is selected, so it does not overwrite a detail
      // being read.
      if (!Steps->currentItem()) Detail->setPlainText(output_);
    });
    connect(process_, &QProcess::finished, this, [this](int code) { Finished(code); });
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
      // Qt does not emit finished for a process that never started, so the buttons are reset and
      // RunFinished is emitted here. Other errors are left to finished.
      if (error == QProcess::FailedToStart) {
        Status->setText("qor-run could not be started: " + process_->errorString());
        RunButton->setEnabled(true);
        CancelButton->setEnabled(false);
        emit RunFinished();
      }
    });
  }
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The password goes into the child's environment, not its arguments. A QOR_PASSWORD that is
  // already set and not empty wins over the one passed in.
  if (env.value("QOR_PASSWORD").isEmpty() && !password.isEmpty()) env.insert("QOR_PASSWORD", password);
  process_->setProcessEnvironment(env);
  for (int i = 0; i < Steps->topLevelItemCount(); ++i)
    for (int j = 0; j < Steps->topLevelItem(i)->childCount(); ++j) Steps->topLevelItem(i)->child(j)->setText(kState, "waiting");
  Status->setText("Running…");
  RunButton->setEnabled(false);
  CancelButton->setEnabled(true);
  process_->start(QCoreApplication::applicationDirPath() + "/qor-run", args);
}

// Only sends the request; the buttons and status change once the process has ended and Finished
// runs.
void ScenarioWindow::Cancel() {
  // As Ctrl-C: qor-run ends its calls and writes what it has.
  if (Running()) ::kill(static_cast<pid_t>(process_->processId()), SIGINT);
}

void ScenarioWindow::Finished(int exitCode) {
  lastExit_ = exitCode;
  // Collects what arrived after the last readyRead.
  output_ += QString::fromLocal8Bit(process_->readAll());
  RunButton->setEnabled(true);
  CancelButton->setEnabled(false);
  QFile json(reports_ ? reports_->filePath("run.json") : QString());
  // A report that is absent or unreadable gives an empty object, hence no units, and the tree
  // stays as it was; the status still comes from the exit code.
  const QJsonObject report = json.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(json.readAll()).object() : QJsonObject();
  const QJsonArray units = report.value("runs").toArray();
  if (!units.isEmpty()) {
    // Rows are built anew from the report, not matched to the ones Open made.
    Steps->clear();
    for (const QJsonValue& u : units) {
      const QJsonObject unit = u.toObject();
      auto* top = new QTreeWidgetItem(Steps, {unit.value("name").toString(), "", unit.value("outcome").toString(),
                                              QString("%1 ms").arg(qRound(unit.value("ms").toDouble()))});
      top->setForeground(kState, StateColour(unit.value("outcome").toString()));
      for (const QJsonValue& s : unit.value("steps").toArray()) {
        const QJsonObject step = s.toObject();
        const QString state = step.value("outcome").toString();
        auto* item = new QTreeWidgetItem(
            top, {QString::number(step.value("index").toInt()), step.value("function").toString(), state,
                  state == "skipped" ? QString() : QString("%1 ms").arg(qRound(step.value("ms").toDouble())),
                  step.value("at").toString()});
        item->setForeground(kState, StateColour(state));
        QString detail = step.value("function").toString() + "  " + state + "\n";
        for (const char* key : {"expectation", "actual", "note"})
          if (const QString v = step.value(key).toString(); !v.isEmpty()) detail += QString(key) + ": " + v + "\n";
        if (const QString diff = step.value("diff").toString(); !diff.isEmpty()) detail += "\n" + diff;
        // ShowStep reads the detail from this same column and role. The scenario rows above carry
        // none, so selecting one shows the whole output.
        item->setData(kStep, Qt::UserRole, detail);
      }
      top->setExpanded(true);
    }
  }
  QString summary;
  switch (exitCode) {
    case 0: summary = "All passed"; break;
    case 2: summary = "The file has an error"; break;
    case 3: summary = "A call failed (transport or runtime error)"; break;
    case 4: summary = "An expectation failed"; break;
    // 130 is 128 plus 2, the number of SIGINT, which Cancel sends.
    case 130: summary = "Cancelled"; break;
    default: summary = QString("qor-run ended with %1").arg(exitCode);
  }
  Status->setText(summary);
  Detail->setPlainText(output_);
  // Emitted last, so a listener finds the tree, status and buttons already settled.
  emit RunFinished();
}

void ScenarioWindow::ShowStep() {
  const QTreeWidgetItem* item = Steps->currentItem();
  // Clearing the tree leaves no current item, which falls back to the whole output as well.
  const QString detail = item ? item->data(kStep, Qt::UserRole).toString() : QString();
  Detail->setPlainText(detail.isEmpty() ? output_ : detail);
}

}  // namespace console
