// The comparison window's "Run on two environments": qor-run makes every
// step of a scenario file on both (--against) and tells each step as it ends;
// the steps whose answers differ are kept, each shown side by side on choice.
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>

#include "app/compare/CompareWindow.h"
#include "app/widgets/FileDialogs.h"
#include "app/settings/Environments.h"

namespace console {

// The process object is kept between runs, so its state has to be asked; the pointer is null only
// before the first run.
bool CompareWindow::TwoRunning() const { return two_ && two_->state() != QProcess::NotRunning; }

// Returns as soon as the process is asked to start; true does not mean that it did. A failed start
// is told through AbSummary and TwoEnvironmentsDone, as the end of a run is.
bool CompareWindow::RunOnTwoEnvironments(const QString& file, const QString& urlA, const QString& urlB,
                                         const QString& password) {
  if (TwoRunning()) return false;
  differences_.clear();
  AbSteps->clear();
  AbSteps->setEnabled(false);
  twoEvents_.clear();
  twoSteps_ = 0;
  urlA_ = urlA.trimmed();
  urlB_ = urlB.trimmed();
  // Made and connected once, then reused; connecting again for each run would handle every event
  // several times.
  if (!two_) {
    two_ = new QProcess(this);
    connect(two_, &QProcess::readyReadStandardOutput, this, [this] { ReadTwoEvents(); });
    connect(two_, &QProcess::finished, this, [this](int code) {
      // Output may still be waiting when the process ends, so it is read before the differences
      // are counted.
      ReadTwoEvents();
      const QString said = QString::fromLocal8Bit(two_->readAllStandardError()).trimmed();
      // Exit code 3 counts as a failure only when no difference was collected; otherwise the
      // summary tells the result. The message is the first line of standard error, or for a silent
      // exit with 2, "ended with 2".
      if (code == 1 || code == 2 || (code == 3 && differences_.empty()))
        AbSummary->setText("qor-run: " + (said.isEmpty() ? QString("ended with %1").arg(code) : said.section('\n', 0, 0)));
      else
        AbSummary->setText(QString("%1 of %2 steps answered differently on %3 and %4")
                            .arg(differences_.size())
                            .arg(twoSteps_)
                            .arg(urlA_, urlB_));
      AbSteps->setEnabled(!differences_.empty());
      // This only starts the side-by-side comparison, which may still be under way when the signal
      // below goes out.
      if (!differences_.empty()) ShowDifference(0);
      emit TwoEnvironmentsDone();
    });
    connect(two_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
      // Other errors, such as a crash, are followed by finished, which reports the end; a failed
      // start is not, so it is reported here.
      if (error != QProcess::FailedToStart) return;
      AbSummary->setText("qor-run could not be started: " + two_->errorString());
      emit TwoEnvironmentsDone();
    });
  }
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Given to the child only, never kept.
  if (!env.contains("QOR_PASSWORD") && !password.isEmpty()) env.insert("QOR_PASSWORD", password);
  two_->setProcessEnvironment(env);
  AbSummary->setText("Running " + file + " on " + urlA_ + " and " + urlB_ + "…");
  // Events go to descriptor 1, the standard output that ReadTwoEvents reads; standard error stays
  // free for messages.
  QStringList args{"--url", urlA_, "--against", urlB_, "--events-fd", "1"};
  for (const std::string& path : IgnorePaths(IgnoreField->text())) args << "--ignore" << QString::fromStdString(path);
  two_->start(QCoreApplication::applicationDirPath() + "/qor-run", args << file);
  return true;
}

void CompareWindow::ReadTwoEvents() {
  twoEvents_ += two_->readAllStandardOutput();
  // Output arrives in pieces that need not end at a line, so only whole lines are taken and the
  // rest waits in twoEvents_ for the next read.
  for (qsizetype end; (end = twoEvents_.indexOf('\n')) >= 0;) {
    const QByteArray line = twoEvents_.left(end);
    twoEvents_.remove(0, end + 1);
    const QJsonObject event = QJsonDocument::fromJson(line).object();
    // A line that is not a JSON object parses to an empty one and is passed over here. A step
    // without abVerdict is not counted in twoSteps_ either.
    if (event.value("event").toString() != "step" || !event.contains("abVerdict")) continue;
    ++twoSteps_;
    const QString verdict = event.value("abVerdict").toString();
    if (verdict == "same") continue;
    const QString name = event.value("name").toString();
    AbDifference d;
    d.title = QString("%1 / %2%3 [%4]: %5")
                  .arg(event.value("unit").toString(), event.value("function").toString(),
                       name.isEmpty() ? QString() : " as " + name, event.value("id").toString(), verdict);
    d.a = std::make_shared<const std::string>(event.value("answer").toString().toStdString());
    d.b = std::make_shared<const std::string>(event.value("answerB").toString().toStdString());
    // The list and the combo box grow together and are cleared together, so an index in one is
    // valid for the other.
    differences_.push_back(std::move(d));
    AbSteps->addItem(differences_.back().title);
  }
}

void CompareWindow::ShowDifference(int index) {
  if (index < 0 || index >= static_cast<int>(differences_.size())) return;
  AbSteps->setCurrentIndex(index);
  const AbDifference& d = differences_[static_cast<std::size_t>(index)];
  // The loader holds its own shares of the two answers, so a new run may clear differences_ while
  // the helper thread is still reading them.
  Compare("A " + urlA_, "B " + urlB_, [a = d.a, b = d.b] { return std::make_pair(*a, *b); });
}

void CompareWindow::AskTwoEnvironments() {
  if (TwoRunning()) return;
  const QString file = console::AskOpenFileName(this, "Scenario to run on two environments", {}, "Scenarios (*.qor)");
  if (file.isEmpty()) return;
  QStringList choices;
  for (const runner::Environment& e : LoadEnvironments())
    if (!e.url.empty()) choices << QString::fromStdString(e.name) + "  —  " + QString::fromStdString(e.url);
  if (choices.size() < 2) {
    Status->setText("Two environments with a URL are needed (the form's environment box makes them)");
    return;
  }
  bool ok = false;
  // The first two entries are preselected, A on index 0 and B on index 1, which the check for two
  // choices above guarantees to exist.
  const QString a = QInputDialog::getItem(this, "Run on two environments", "Environment A:", choices, 0, false, &ok);
  if (!ok) return;
  const QString b = QInputDialog::getItem(this, "Run on two environments", "Environment B:", choices, 1, false, &ok);
  if (!ok) return;
  const QString password = qEnvironmentVariableIsSet("QOR_PASSWORD")
                               ? QString()
                               : QInputDialog::getText(this, "Run on two environments",
                                                       "Password for $env{QOR_PASSWORD} (not kept):", QLineEdit::Password);
  // Takes the URL back out of the chosen text: all that follows the first separator, so "Test  —
  // U" gives "U".
  RunOnTwoEnvironments(file, a.section("  —  ", 1), b.section("  —  ", 1), password);
}

}  // namespace console
