/*
 * Lists a scenario file's steps, runs the file with qor-run as a child process and shows each
 * step's outcome as it comes. BeginOpen parses the file on the thread reader_, ShowFile fills the
 * tree and sets path_, and only then has Run something to run. Run starts the process, ReadEvents
 * cuts its output into lines, ApplyEvent writes each into the tree, and Finished closes the run.
 * Reading and running exclude each other at BeginOpen. Edits are saved and read again before a
 * run, with the run kept in runAfterOpen_ until the file is shown.
 */
#include "app/scenarios/ScenarioWindow.h"
#include "app/widgets/FileDialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileSystemWatcher>
#include <QTextDocument>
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
#include <QRegularExpression>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QThread>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <csignal>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "runner/format/Environment.h"
#include "app/settings/ConsoleSettings.h"
#include "common/InputFile.h"
#include "app/widgets/LocalText.h"
#include "app/scenarios/ScenarioEditor.h"
#include "runner/format/Scenario.h"
#include "app/scenarios/StepPanes.h"

namespace console {

namespace {

// The values are the tree's column numbers, and kColumns is their count: a new column goes before
// it and needs a header label too.
enum Column { kStep, kFunction, kState, kTime, kAt, kColumns };
// A step item's texts, as its last event gave them.
constexpr int kTextsRole = Qt::UserRole + 1;
// A unit item standing for its scenario's steps until a run tells its units.
constexpr int kScenarioRole = Qt::UserRole + 2;

// Any state besides these three, such as waiting, running or skipped, is grey.
QColor StateColour(const QString& state) {
  if (state == "passed") return QColor(0x00, 0x80, 0x00);
  if (state == "failed" || state == "error") return QColor(0xb0, 0x00, 0x00);
  return QColor(0x70, 0x70, 0x70);
}

}  // namespace

namespace {
// Declared ahead of its definition because the editor's check in the constructor calls it.
runner::ScenarioFile ParseText(const std::string& path, std::string text, const qor::NameValueList& templates,
                               const std::set<std::string>& known);
}  // namespace

ScenarioWindow::ScenarioWindow(QWidget* parent, qor::NameValueList templates, QString templatesPath)
    : QWidget(parent, Qt::Window), templates_(std::move(templates)), templatesPath_(std::move(templatesPath)) {
  setObjectName("ScenarioWindow");
  setWindowTitle("Scenarios");
  resize(820, 560);
  KeepWindowPlace(this);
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
  Status->setTextFormat(Qt::PlainText);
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
  Panes = new StepPanes(splitter);
  // The same widget under a second name: text set through Detail appears in the panes' summary.
  Detail = Panes->Summary;
  splitter->setSizes({260, 260});
  layout->addWidget(splitter, 1);

  connect(OpenButton, &QPushButton::clicked, this, [this] {
    const QString file = console::AskOpenFileName(this, "Open scenario", {}, "Scenarios (*.qor);;All files (*)");
    if (!file.isEmpty()) BeginOpen(file);
  });
  connect(RunButton, &QPushButton::clicked, this, &ScenarioWindow::RunAsked);
  connect(CancelButton, &QPushButton::clicked, this, [this] { Cancel(); });
  connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, [this] { Cancel(); });
  connect(Steps, &QTreeWidget::currentItemChanged, this, [this] { ShowStep(); });

  // The file as text, edited in place; read again as qor-run reads it while
  // it is typed.
  Editor = new ScenarioEditor(splitter, [this](std::string path, std::string text) {
    // The names are gathered now, on the user-interface thread. The work returned below holds
    // copies of them and of the templates, so it never touches the window while it runs.
    std::set<std::string> known;
    for (const auto& [name, value] : environment_.values) known.insert(name);
    return std::function<std::string()>(
        [path = std::move(path), text = std::move(text), templates = templates_, known]() -> std::string {
          try {
            ParseText(path, text, templates, known);
            return {};
          } catch (const std::exception& e) {
            return e.what();
          }
        });
  });
  splitter->insertWidget(0, Editor);
  Editor->hide();
  EditButton = new QPushButton("Edit", this);
  EditButton->setCheckable(true);
  EditButton->setEnabled(false);
  EditButton->setToolTip("The file as text: edit it here, faults underlined as you type (Ctrl+S saves)");
  SaveButton = new QPushButton("Save", this);
  SaveButton->setEnabled(false);
  buttons->insertWidget(1, EditButton);
  buttons->insertWidget(2, SaveButton);
  RunFailedButton = new QPushButton("Run failed", this);
  RunFailedButton->setToolTip("Runs again only the scenarios and data rows that failed");
  RunFailedButton->setEnabled(false);
  buttons->insertWidget(buttons->indexOf(RunButton) + 1, RunFailedButton);
  connect(RunFailedButton, &QPushButton::clicked, this, &ScenarioWindow::RunFailed);
  connect(EditButton, &QPushButton::toggled, this, [this](bool on) {
    // Editor and step tree take turns in the splitter; the panes below stay.
    Editor->setVisible(on);
    Steps->setVisible(!on);
    if (on) Editor->setFocus();
  });
  connect(SaveButton, &QPushButton::clicked, this, [this] { SaveEdits(); });
  connect(new QShortcut(QKeySequence::Save, this), &QShortcut::activated, this, [this] { SaveEdits(); });
  // The button follows the document's modified flag, so loading or saving disables it without
  // further code.
  connect(Editor->document(), &QTextDocument::modificationChanged, SaveButton, &QPushButton::setEnabled);
  connect(Editor, &ScenarioEditor::Checked, this, [this] {
    // Written only while the text is being edited and nothing runs, so a check ending late does
    // not replace the status of a run.
    if (EditButton->isChecked() && !Running()) Status->setText(Editor->Fault().isEmpty() ? "No fault" : Editor->Fault());
  });
  // Changed on disk by another program: read again, unless it holds edits.
  watcher_ = new QFileSystemWatcher(this);
  connect(watcher_, &QFileSystemWatcher::fileChanged, this, [this](const QString& path) {
    // During a run the listed steps belong to that run, and during a reading the tree is about to
    // be filled.
    if (Running() || reader_) return;
    if (Editor->Edited())
      Status->setText(QFileInfo(path).fileName() + " changed on disk; your edits are kept (Save writes them over it)");
    else
      BeginOpen(path);
  });
}

bool ScenarioWindow::SaveEdits() {
  // Nothing to save counts as success, so a caller may go on after true.
  if (Editor->Path().isEmpty() || !Editor->Edited()) return true;
  QString error;
  if (!Editor->Save(error)) {
    Status->setText("Cannot save " + Editor->Path() + ": " + error);
    return false;
  }
  // Read again so that the step list fits what was saved. The result is not passed on: true here
  // means that the text is on disk, not that the file parsed.
  BeginOpen(Editor->Path());
  return true;
}

ScenarioWindow::~ScenarioWindow() {
  if (reader_) {
    // Disconnected before waiting, so that neither a reading nor a run reports to a window being
    // destroyed. The reading is waited for to its end, the child killed and given up to 2 seconds.
    reader_->disconnect(this);
    reader_->wait();
  }
  if (process_) {
    process_->disconnect(this);
    process_->kill();
    process_->waitForFinished(2000);
  }
}

// What reading a file gave: its scenarios, or why not.
struct ReadOutcome {
  std::optional<runner::ScenarioFile> file;
  std::string error;
  std::optional<std::string> text;  // the file as read, for the editor (not a huge one)
};

namespace {

// The editor takes files up to this size; larger ones are run, not edited.
constexpr std::size_t kMostEdited = std::size_t{8} << 20;

runner::ScenarioFile ParseText(const std::string& path, std::string text, const qor::NameValueList& templates,
                               const std::set<std::string>& known) {
  // The password the console gives a run need not be in the environment.
  if (qEnvironmentVariableIsEmpty("QOR_PASSWORD"))
    for (std::size_t at = 0; (at = text.find("$env{QOR_PASSWORD}", at)) != std::string::npos;)
      text.replace(at, 18, "password");
  return runner::ParseScenarioFile(path, text, templates, known);
}

// Lets no exception out, because one leaving the thread's function would end the program. If
// parsing fails, `text` is still set and `file` is empty, so the editor can show the faulty file;
// if reading fails, only `error` is set.
ReadOutcome ReadScenarioFile(const std::string& path, const qor::NameValueList& templates,
                             const std::set<std::string>& known) {
  ReadOutcome outcome;
  try {
    // The limits qor-run has: a regular file only, so a FIFO cannot hold the
    // window, and of a bounded size.
    std::string text, error;
    if (!qor::ReadInputFile(path, runner::kMaxScenarioFileBytes, text, error))
      throw std::runtime_error(path + ": cannot be read: " + error);
    // Copied before the next step moves the text away and puts the password word into it.
    if (text.size() <= kMostEdited) outcome.text = text;
    outcome.file = ParseText(path, std::move(text), templates, known);
  } catch (const std::exception& e) {
    outcome.error = e.what();
  } catch (...) {
    outcome.error = path + ": cannot be read";
  }
  return outcome;
}

}  // namespace

bool ScenarioWindow::Open(const QString& path) {
  // False at once when a reading or a run is under way; no Opened would come for this call.
  if (!BeginOpen(path)) return false;
  QEventLoop wait;
  bool opened = false;
  const auto connection = connect(this, &ScenarioWindow::Opened, &wait, [&](bool ok) {
    opened = ok;
    wait.quit();
  });
  // Connecting after BeginOpen misses nothing, since the reader's end is handled by an event loop,
  // and this is the first to run. The window keeps handling events while Open waits.
  if (reader_) wait.exec();
  disconnect(connection);
  return opened;
}

// True means only that reading has begun; Opened tells how it ended. With path_ cleared, Run does
// nothing until ShowFile has set it again.
bool ScenarioWindow::BeginOpen(const QString& path) {
  if (Running() || reader_) return false;
  Steps->clear();
  Detail->clear();
  path_.clear();
  RunButton->setEnabled(false);
  OpenButton->setEnabled(false);
  Status->setText("Reading " + QFileInfo(path).fileName() + "…");
  std::set<std::string> known;
  for (const auto& [name, value] : environment_.values) known.insert(name);
  // Parsed on a thread of the window's own: a large file never holds the
  // window. The thread is joined when done, or when the window goes.
  auto outcome = std::make_shared<ReadOutcome>();
  // The thread gets copies of the path, the templates and the names, and writes only to the shared
  // outcome, which is read after it has finished.
  reader_.reset(QThread::create([outcome, file = ToLocal8(path), templates = templates_, known] {
    *outcome = ReadScenarioFile(file, templates, known);
  }));
  connect(reader_.get(), &QThread::finished, this, [this, outcome, path] {
    reader_->wait();
    // Emptied before Opened is emitted, so a receiver may start the next reading from there.
    reader_.reset();
    OpenButton->setEnabled(true);
    const bool shown = ShowFile(path, *outcome);
    emit Opened(shown);
    // The waiting run is taken out before Run is called and dropped if the file has a fault, so it
    // cannot start after some later opening.
    if (auto run = std::exchange(runAfterOpen_, std::nullopt); run && shown) Run(run->first, run->second);
  });
  reader_->start();
  return true;
}

bool ScenarioWindow::ShowFile(const QString& path, ReadOutcome& outcome) {
  // The editor shows the file as it is on disk unless it holds edits of it;
  // a file with a fault is shown too, to be mended there.
  EditButton->setEnabled(outcome.text.has_value());
  if (outcome.text) {
    // Edits are kept only when the same file is read again; another path replaces the text.
    if (!Editor->Edited() || Editor->Path() != path) Editor->Load(path, QString::fromUtf8(*outcome.text));
    // One file is watched at a time. Adding the path anew also matters for the same file: the
    // watcher lets go of a file that was renamed over, and that is how Save writes it.
    if (!watcher_->files().isEmpty()) watcher_->removePaths(watcher_->files());
    watcher_->addPath(path);
  } else if (EditButton->isChecked()) {
    // A file too large for the editor leaves edit mode, which brings the step tree back.
    EditButton->setChecked(false);
  }
  // path_ was cleared by BeginOpen and stays empty here, so a file with a fault cannot be run.
  if (!outcome.file) {
    setWindowTitle("Scenarios");
    Status->setText(FromLocal8(outcome.error));
    return false;
  }
  fileHasUrl_ = false;
  for (const runner::Scenario& s : outcome.file->scenarios) {
    // One scenario with a URL is enough: Run then passes no --url for the whole file.
    fileHasUrl_ = fileHasUrl_ || s.url.has_value();
    auto* top = new QTreeWidgetItem(Steps, {FromLocal8(s.name)});
    // Marks the item as standing for its scenario. Items for data rows get no such mark, and by
    // that Run and UnitItem tell the two apart.
    top->setData(kStep, kScenarioRole, FromLocal8(s.name));
    for (std::size_t i = 0; i < s.steps.size(); ++i)
      new QTreeWidgetItem(top, {QString::number(i + 1), FromLocal8(s.steps[i].function), "", "",
                                QString("line %1").arg(s.steps[i].pos.line)});
    top->setExpanded(true);
  }
  // A scenario's and a row's name are not cut at any scale.
  Steps->resizeColumnToContents(kStep);
  // Set only after the tree is filled: a path here means that the steps listed are those of a
  // parsed file.
  path_ = path;
  setWindowTitle("Scenarios - " + QFileInfo(path).fileName());
  Status->setText("Ready");
  RunButton->setEnabled(true);
  return true;
}

// The process object is kept between runs, so its state decides and not its presence. A process
// still starting counts as running.
bool ScenarioWindow::Running() const { return process_ && process_->state() != QProcess::NotRunning; }

void ScenarioWindow::SetEnvironment(const runner::Environment& environment) {
  environment_ = environment;
  // The environment's names decide what parses, so the file is read again. During a run the new
  // values are only stored, for the next run.
  if (!path_.isEmpty() && !Running()) BeginOpen(QString(path_));  // a copy: BeginOpen clears path_
}

void ScenarioWindow::SetPrivacy(const std::string& rulesFile, const std::string& key) {
  privacyFile_ = rulesFile;
  privacyKey_ = key;
}

void ScenarioWindow::Run(const QString& url, const QString& password) {
  if (Running()) return;
  // What runs is the file as edited: saved first, and read again so that the
  // steps listed are the ones that run.
  if (Editor->Edited()) {
    // Noted before saving, because SaveEdits starts the reading whose end calls Run again, by then
    // with nothing edited. A failed save takes the note back.
    runAfterOpen_ = {url, password};
    if (!SaveEdits()) runAfterOpen_.reset();
    return;
  }
  if (path_.isEmpty()) return;
  // Replacing the old QTemporaryDir deletes its directory with the environment file in it. The new
  // one is a member because the child reads that file by path after this method has returned.
  reports_ = std::make_unique<QTemporaryDir>();
  output_.clear();
  // An unfinished event line left by an earlier run would otherwise be joined to the first line of
  // this one.
  events_.clear();
  // Step events on stdout, the text output on stderr.
  QStringList args{"--history", "--events-fd", "1"};
  if (!templatesPath_.isEmpty()) args << "--templates" << templatesPath_;
  // A URL in the file wins over the one given here.
  if (!fileHasUrl_ && !url.trimmed().isEmpty()) args << "--url" << url.trimmed();
  if (!environment_.values.empty() || environment_.tls.Any()) {
    runner::Environment values = environment_;
    values.url.clear();  // the URL box has it, changed or not
    QFile file(reports_->filePath("environment.txt"));
    const std::string text = runner::EnvironmentText(values);
    if (file.open(QIODevice::WriteOnly) && file.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size())) {
      file.close();
      args << "--env" << file.fileName();
    }
  }
  if (!privacyFile_.empty()) args << "--privacy" << FromLocal8(privacyFile_);
  // "Run failed": only the scenarios and rows that failed last time.
  args << std::exchange(selection_, {});
  // The file comes last, after the options. The selection was emptied as it was added, so the next
  // plain Run takes the whole file again.
  args << path_;
  // Made and connected once for all runs; connecting at every run would handle each event several
  // times.
  if (!process_) {
    process_ = new QProcess(this);
    connect(process_, &QProcess::readyReadStandardOutput, this, &ScenarioWindow::ReadEvents);
    connect(process_, &QProcess::readyReadStandardError, this, [this] {
      output_ += QString::fromLocal8Bit(process_->readAllStandardError());
      // With a step chosen, the panes belong to that step and the output is just collected.
      if (!Steps->currentItem()) Detail->setPlainText(output_);
    });
    connect(process_, &QProcess::finished, this, [this](int code) { Finished(code); });
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
      // QProcess emits no `finished` when it cannot start, so the buttons are restored and
      // RunFinished is emitted here; after other errors of a started process, Finished does both.
      if (error == QProcess::FailedToStart) {
        Status->setText("qor-run could not be started: " + process_->errorString());
        RunButton->setEnabled(true);
        CancelButton->setEnabled(false);
        emit RunFinished();
      }
    });
  }
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // A password already in the console's own environment goes before the one given here. It travels
  // in the child's environment, not among the arguments, which other processes can list.
  if (env.value("QOR_PASSWORD").isEmpty() && !password.isEmpty()) env.insert("QOR_PASSWORD", password);
  // The console's key, so that the run's pseudonyms are the history's; it
  // goes to the child only, never into a file.
  if (!privacyFile_.empty() && !privacyKey_.empty()) env.insert("QOR_PRIVACY_KEY", FromLocal8(privacyKey_));
  if (!certPassword_.empty()) env.insert("QOR_CERT_PASSWORD", QString::fromLocal8Bit(certPassword_.c_str()));
  process_->setProcessEnvironment(env);
  // Units of an earlier run (data rows) go; each scenario's steps wait.
  for (int i = Steps->topLevelItemCount() - 1; i >= 0; --i) {
    // Walked from the end, because deleting an item moves those after it one place up.
    QTreeWidgetItem* unit = Steps->topLevelItem(i);
    if (unit->data(kStep, kScenarioRole).toString().isEmpty()) {
      delete unit;
      continue;
    }
    // UnitItem hides a scenario's item once its data rows have items of their own; with the rows
    // gone it stands for the scenario again.
    unit->setHidden(false);
    unit->setText(kState, {});
    unit->setText(kTime, {});
    for (int j = 0; j < unit->childCount(); ++j) {
      QTreeWidgetItem* step = unit->child(j);
      step->setText(kState, "waiting");
      step->setText(kTime, {});
      step->setForeground(kState, StateColour("waiting"));
      // Without its texts a step shows the run's output when chosen, not the answer of the run
      // before.
      step->setData(kStep, kTextsRole, {});
      // This role holds the step's milliseconds unrounded, which ApplyEvent adds up for the unit.
      step->setData(kTime, Qt::UserRole, {});
    }
  }
  Panes->ShowPlain({});
  Status->setText("Running…");
  RunButton->setEnabled(false);
  CancelButton->setEnabled(true);
  // qor-run is looked for beside the console's own program. start() returns at once; a failure to
  // start arrives through errorOccurred.
  process_->start(QCoreApplication::applicationDirPath() + "/qor-run", args);
}

void ScenarioWindow::ReadEvents() {
  // Output comes in pieces that may end within a line. With "A\nB\nC" in the buffer, A and B are
  // applied and C waits for the rest of its line.
  events_ += process_->readAllStandardOutput();
  qsizetype from = 0;
  for (qsizetype end; (end = events_.indexOf('\n', from)) >= 0; from = end + 1)
    ApplyEvent(events_.mid(from, end - from));
  events_.remove(0, from);
}

// Finds the item for a unit or makes it. For unit "admit [row 2]" of scenario "admit", the first
// event finds no such item, copies the steps of "admit", puts the copy before it and hides the
// original. Later rows go to the same place, so they stand in the order in which they came.
QTreeWidgetItem* ScenarioWindow::UnitItem(const QString& unit, const QString& scenario) {
  QTreeWidgetItem* model = nullptr;
  for (int i = 0; i < Steps->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = Steps->topLevelItem(i);
    const QString stands = item->data(kStep, kScenarioRole).toString();
    if (item->text(kStep) == unit && (stands.isEmpty() || stands == unit)) return item;
    // Remembered only for the case that no item has the unit's name; the search goes on, as the
    // unit may come later in the tree.
    if (stands == scenario) model = item;
  }
  // A data row: a unit of its own, its steps copied from its scenario's.
  auto* item = new QTreeWidgetItem({unit});
  if (model) {
    for (int j = 0; j < model->childCount(); ++j) item->addChild(model->child(j)->clone());
    Steps->insertTopLevelItem(Steps->indexOfTopLevelItem(model), item);
    model->setHidden(true);
  } else {
    Steps->addTopLevelItem(item);
  }
  item->setExpanded(true);
  Steps->resizeColumnToContents(kStep);
  return item;
}

void ScenarioWindow::ApplyEvent(const QByteArray& line) {
  QJsonParseError error;
  QJsonObject event = QJsonDocument::fromJson(line, &error).object();
  // An answer that is not UTF-8 is carried as it came; read as the
  // console's 8-bit text, its step still counts.
  if (error.error != QJsonParseError::NoError) event = QJsonDocument::fromJson(QString::fromLocal8Bit(line).toUtf8()).object();
  const QString kind = event.value("event").toString();
  const int index = event.value("index").toInt();
  // A missing index reads as 0 and is refused. The upper bound matters because the loop below adds
  // items until the index is reached.
  if ((kind != "start" && kind != "step") || index < 1 || index > 100000) return;
  QTreeWidgetItem* unit = UnitItem(event.value("unit").toString(), event.value("scenario").toString());
  // Fills up to the step told of: with 3 steps listed and index 5, items 4 and 5 are added. The
  // function shown for them is this event's.
  while (unit->childCount() < index)
    new QTreeWidgetItem(unit, {QString::number(unit->childCount() + 1), event.value("function").toString()});
  QTreeWidgetItem* step = unit->child(index - 1);
  const QString state = kind == "start" ? QString("running") : event.value("outcome").toString();
  step->setText(kState, state);
  step->setForeground(kState, StateColour(state));
  if (kind == "step") {
    // A skipped step made no call, so it has neither a time nor an HTTP status to show.
    if (state != "skipped") step->setText(kTime, QString("%1 ms").arg(qRound(event.value("ms").toDouble())));
    auto texts = std::make_shared<StepTexts>();
    QString summary = event.value("function").toString() + "  " + state;
    if (state != "skipped") summary += QString("  %1 ms  HTTP %2").arg(qRound(event.value("ms").toDouble())).arg(event.value("httpStatus").toInt());
    summary += "\n" + event.value("at").toString() + "\n";
    // Every failing expect of the step, in file order; an older qor-run
    // told only one.
    const QJsonArray failures = event.value("failures").toArray();
    // Without a list, the single expectation, actual and diff are taken from the event itself.
    if (failures.isEmpty()) {
      for (const char* key : {"expectation", "actual"})
        if (const QString v = event.value(key).toString(); !v.isEmpty()) summary += QString(key) + ": " + v + "\n";
      if (const QString diff = event.value("diff").toString(); !diff.isEmpty()) summary += "\n" + diff;
    }
    for (const QJsonValue& value : failures) {
      const QJsonObject f = value.toObject();
      summary += "\n" + f.value("at").toString() + "\n";
      summary += "expectation: " + f.value("expectation").toString() + "\n";
      summary += "actual: " + f.value("actual").toString() + "\n";
      if (const QString diff = f.value("diff").toString(); !diff.isEmpty()) summary += diff + "\n";
    }
    if (const QString note = event.value("note").toString(); !note.isEmpty()) summary += "note: " + note + "\n";
    texts->summary = ToLocal8(summary);
    texts->request = ToLocal8(event.value("request").toString());
    texts->answer = ToLocal8(event.value("answer").toString());
    texts->requestCut = event.value("requestCut").toBool();
    texts->answerCut = event.value("answerCut").toBool();
    // Stored as a shared pointer to constant texts, so the tree and the panes can hold the same
    // texts without copying a long answer.
    step->setData(kStep, kTextsRole, QVariant::fromValue(std::shared_ptr<const StepTexts>(std::move(texts))));
    // The unit's state: the worst of its steps so far.
    QString overall = "passed";
    // "error" outranks "failed", and any other state leaves the unit as it is: failed, error,
    // passed gives error, while passed and waiting gives passed for now.
    for (int j = 0; j < unit->childCount(); ++j) {
      const QString s = unit->child(j)->text(kState);
      if (s == "error") overall = s;
      else if (s == "failed" && overall != "error") overall = s;
    }
    unit->setText(kState, overall);
    unit->setForeground(kState, StateColour(overall));
    // The unit's time: its calls' so far.
    step->setData(kTime, Qt::UserRole, state == "skipped" ? 0.0 : event.value("ms").toDouble());
    double ms = 0;
    for (int j = 0; j < unit->childCount(); ++j) ms += unit->child(j)->data(kTime, Qt::UserRole).toDouble();
    // Rounded after adding: three steps of 0.4 ms show 0 ms each, and their unit shows 1 ms.
    unit->setText(kTime, QString("%1 ms").arg(qRound(ms)));
    // The chosen step is shown again, since its texts have just arrived.
    if (step == Steps->currentItem()) ShowStep();
  }
  emit StepChanged(step);
}

void ScenarioWindow::Cancel() {
  // As Ctrl-C: qor-run ends its calls and writes what it has.
  if (Running()) ::kill(static_cast<pid_t>(process_->processId()), SIGINT);
}

void ScenarioWindow::Finished(int exitCode) {
  lastExit_ = exitCode;
  // Takes what is still in the pipe first, because FailedSelection below reads the states that the
  // last events set.
  ReadEvents();
  output_ += QString::fromLocal8Bit(process_->readAllStandardError());
  RunButton->setEnabled(true);
  CancelButton->setEnabled(false);
  RunFailedButton->setEnabled(!FailedSelection().isEmpty());
  QString summary;
  switch (exitCode) {
    case 0: summary = "All passed"; break;
    case 2: summary = "The file has an error"; break;
    case 3: summary = "A call failed (transport or runtime error)"; break;
    case 4: summary = "An expectation failed"; break;
    // 130 is the usual exit code after SIGINT, 128 + 2, the signal that Cancel sends.
    case 130: summary = "Cancelled"; break;
    default: summary = QString("qor-run ended with %1").arg(exitCode);
  }
  Status->setText(summary);
  // An item with texts of its own stays shown; otherwise the whole output appears, which is where
  // an error in the file is explained.
  if (!Steps->currentItem() || Steps->currentItem()->data(kStep, kTextsRole).isNull()) Panes->ShowPlain(output_);
  emit RunFinished();
}

// Reads the failures back from the tree as arguments. With "admit [row 2]", "admit [row 5]" and
// "lab" failed, the result is --only admit,lab --rows admit=2,5. An empty list means that nothing
// failed.
QStringList ScenarioWindow::FailedSelection() const {
  // A unit is a scenario ("name") or one of its data rows ("name [row N]").
  static const QRegularExpression rowUnit("^(.*) \\[row (\\d+)\\]$");
  QStringList scenarios;
  QMap<QString, QStringList> rows;
  for (int i = 0; i < Steps->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* unit = Steps->topLevelItem(i);
    const QString state = unit->text(kState);
    // A hidden item stands for a scenario whose rows are listed on their own, so the rows are
    // looked at in its place.
    if (unit->isHidden() || (state != "failed" && state != "error")) continue;
    const QRegularExpressionMatch m = rowUnit.match(unit->text(kStep));
    const QString scenario = m.hasMatch() ? m.captured(1) : unit->text(kStep);
    // Several failed rows name their scenario once.
    if (!scenarios.contains(scenario)) scenarios << scenario;
    if (m.hasMatch()) rows[scenario] << m.captured(2);
  }
  QStringList args;
  if (scenarios.isEmpty()) return args;
  args << "--only" << scenarios.join(',');
  for (auto it = rows.begin(); it != rows.end(); ++it) args << "--rows" << it.key() + "=" + it.value().join(',');
  return args;
}

void ScenarioWindow::RunFailed() {
  // Kept as finished arguments, not as items, so it outlasts the tree being cleared when Run first
  // saves edits and reads the file again.
  selection_ = FailedSelection();
  if (selection_.isEmpty() || Running()) return;
  // The receiver supplies the URL and the password by calling Run, which adds the selection to the
  // arguments.
  emit RunAsked();
}

void ScenarioWindow::ShowStep() {
  const QTreeWidgetItem* item = Steps->currentItem();
  const QVariant texts = item ? item->data(kStep, kTextsRole) : QVariant();
  // A scenario's item, a step not yet done and no choice at all have no texts; the output of
  // qor-run is shown for them.
  if (texts.isNull()) Panes->ShowPlain(output_);
  else Panes->Show(texts.value<std::shared_ptr<const StepTexts>>());
}

}  // namespace console
