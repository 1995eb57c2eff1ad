#pragma once

#include <QString>
#include <QWidget>

#include <memory>
#include <string>

#include "NameValueList.h"

class QLabel;
class QPlainTextEdit;
class QProcess;
class QPushButton;
class QTemporaryDir;
class QTreeWidget;

namespace console {

// A .qor file opened, its steps listed, run by qor-run beside the program
// (a process of its own, so the window never waits), each step's outcome,
// time and, for a failure, what was expected, found and the diff. Esc or
// Cancel stops a run as Ctrl-C stops qor-run.
class ScenarioWindow final : public QWidget {
  Q_OBJECT
 public:
  ScenarioWindow(QWidget* parent, qor::NameValueList templates, QString templatesPath);
  ~ScenarioWindow() override;

  // Reads `path` and lists its steps; false (and the status says why) when
  // it cannot be read.
  bool Open(const QString& path);
  // Runs the open file; `url` is used unless the file names one, `password`
  // fills $env{QOR_PASSWORD} when the environment has none.
  void Run(const QString& url, const QString& password);
  void Cancel();
  bool Running() const;
  // The exit status of the last run (0 all passed, 4 a failed expectation,
  // 130 cancelled ...); -1 before any.
  int LastExit() const { return lastExit_; }

  QTreeWidget* Steps = nullptr;
  QPlainTextEdit* Detail = nullptr;
  QLabel* Status = nullptr;
  QPushButton* OpenButton = nullptr;
  QPushButton* RunButton = nullptr;
  QPushButton* CancelButton = nullptr;

 signals:
  void RunFinished();
  // The Run button: the owner gives its URL and password.
  void RunAsked();

 private:
  void Finished(int exitCode);
  void ShowStep();

  qor::NameValueList templates_;
  QString templatesPath_;
  QString path_;
  bool fileHasUrl_ = false;
  QProcess* process_ = nullptr;
  std::unique_ptr<QTemporaryDir> reports_;  // the last run's reports
  QString output_;
  int lastExit_ = -1;
};

}  // namespace console
