#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>
#include <utility>
#include <string>

#include "runner/format/Environment.h"
#include "common/NameValueList.h"

class QLabel;
class QPlainTextEdit;
class QProcess;
class QPushButton;
class QFileSystemWatcher;
class QTemporaryDir;
class QThread;
class QTreeWidget;
class QTreeWidgetItem;

namespace console {

class ScenarioEditor;
class StepPanes;
struct ReadOutcome;

// A .qor file opened, its steps listed, run by qor-run beside the program
// (a process of its own, so the window never waits). qor-run tells each step
// as it starts and ends (a JSON line on its stdout), so each step turns
// running, then passed / failed / skipped with its time, as it happens; a
// step clicked shows its outcome (expected, found, the diff), request, reply
// and outline. Esc or Cancel stops a run as Ctrl-C stops qor-run.
class ScenarioWindow final : public QWidget {
  Q_OBJECT
 public:
  ScenarioWindow(QWidget* parent, qor::NameValueList templates, QString templatesPath);
  ~ScenarioWindow() override;

  // Reads `path` on a thread of the window's own and lists its steps; Opened
  // tells how it went. False when a run or another read is under way.
  bool BeginOpen(const QString& path);
  // BeginOpen, waiting for it (the window's events go on meanwhile); false
  // (and the status says why) when it cannot be read.
  bool Open(const QString& path);
  // The values a run starts from (the console's chosen environment): they
  // are $name in the file and defaults of the parameters a call leaves out.
  // An open file is read again with them.
  void SetEnvironment(const runner::Environment& environment);
  // The console's privacy rules (empty: none) and the key of its
  // pseudonyms: a run writes its reports, baselines and history under them.
  void SetPrivacy(const std::string& rulesFile, const std::string& key);
  // Runs the open file; `url` is used unless the file names one, `password`
  // fills $env{QOR_PASSWORD} when the process environment has none.
  void Run(const QString& url, const QString& password);
  void Cancel();
  bool Running() const;
  // The exit status of the last run (0 all passed, 4 a failed expectation,
  // 130 cancelled ...); -1 before any.
  int LastExit() const { return lastExit_; }

  QTreeWidget* Steps = nullptr;
  StepPanes* Panes = nullptr;
  QPlainTextEdit* Detail = nullptr;  // the chosen step's summary (a pane)
  QLabel* Status = nullptr;
  QPushButton* OpenButton = nullptr;
  QPushButton* RunButton = nullptr;
  QPushButton* CancelButton = nullptr;
  // The file as text, to edit in place (Edit shows it instead of the steps).
  ScenarioEditor* Editor = nullptr;
  QPushButton* EditButton = nullptr;
  QPushButton* SaveButton = nullptr;
  // Runs again only the scenarios and data rows that failed last time.
  QPushButton* RunFailedButton = nullptr;
  void RunFailed();
  // qor-run's arguments that select what failed last ("--only", "--rows");
  // empty when nothing failed.
  QStringList FailedSelection() const;
  // Writes the editor's text to the file and reads it again; false (the
  // status says why) when it cannot be written.
  bool SaveEdits();

 signals:
  void RunFinished();
  // A step's state changed (started or ended) while running.
  void StepChanged(QTreeWidgetItem* step);
  // The Run button: the owner gives its URL and password.
  void RunAsked();
  // A file asked for by BeginOpen was read: listed, or not (the status says why).
  void Opened(bool ok);

 private:
  bool ShowFile(const QString& path, ReadOutcome& outcome);
  void Finished(int exitCode);
  void ShowStep();
  void ReadEvents();
  void ApplyEvent(const QByteArray& line);
  QTreeWidgetItem* UnitItem(const QString& unit, const QString& scenario);

  qor::NameValueList templates_;
  QString templatesPath_;
  QString path_;
  std::string privacyFile_, privacyKey_;
  runner::Environment environment_;
  bool fileHasUrl_ = false;
  QProcess* process_ = nullptr;
  std::unique_ptr<QThread> reader_;
  QFileSystemWatcher* watcher_ = nullptr;  // the open file, read again when it changes
  // Run asked with unsaved edits: saved, read again, then run with these.
  std::optional<std::pair<QString, QString>> runAfterOpen_;
  QStringList selection_;  // for the next run only (Run failed)  // reading a file, while it does
  std::unique_ptr<QTemporaryDir> reports_;  // the last run's environment file
  QString output_;
  QByteArray events_;  // a line not yet whole
  int lastExit_ = -1;
};

}  // namespace console
