// What was explored in the console becomes a scenario qor-run repeats.
#include <QComboBox>
#include <QLineEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/app/ConsoleTestKit.h"
#include "app/settings/ConsoleSettings.h"
#include "app/form/FormExtras.h"
#include "app/history/HistoryWindow.h"
#include "history/HistoryWriter.h"
#include "app/reply/ReplyMemo.h"
#include "tests/support/ProcessRunner.h"
#include "service/ServiceAccess.h"
#include "tests/support/TestHost.h"
#include "app/form/TestQORForm.h"
#include "app/widgets/ValueListEditor.h"
#include "service/qorThread.h"

using namespace std::chrono_literals;

using consoletest::Execute;
using consoletest::Pick;
using consoletest::Set;

// Drives the form against a simulated service through Login, two FindPatient calls and a Logout,
// saves those exchanges from the history window as a .qor file, and has the qor-run program run
// that file. The history database links the parts: its path goes into the environment before the
// console starts, the form's calls end up in it, and the history window lists them. Settings and
// history live in temporary directories.
class ScenarioSavingTest final : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir data_, config_;
  std::unique_ptr<storesim::StoreSimulator> sim_;
  std::string url_;

  // The database has a directory of its own, so that init can remove it together with any side
  // files SQLite leaves next to it.
  std::string HistoryFile() const { return data_.filePath("h/history.sqlite").toStdString(); }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The text between `open` and `close` in the form's reply memo.
  static QString Between(TForm1& form, const QString& open, const QString& close) {
    // Takes the first match only, and `open` has to occur in the memo: `from` is the position just
    // past it, and `close` is sought from there on.
    const QString text = QString::fromStdString(form.Responsexml->Text());
    const auto from = text.indexOf(open) + open.size();
    return text.mid(from, text.indexOf(close, from) - from);
  }

 private slots:
  void initTestCase() {
    QVERIFY(data_.isValid() && config_.isValid());
    qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
    qputenv("QORTEST_HISTORY", QByteArray::fromStdString(HistoryFile()));
    consoletest::StartConsoleTests("ScenarioSavingTest");
    sim_ = qortest::StartQuietSimulator();
    url_ = qortest::ServiceUrlOf(*sim_);
  }

  // Qt Test calls this before each data row, not just once per test function; the exact count of 4
  // exchanges further on relies on starting with no history.
  void init() {
    QSettings().remove("grid");
    console::SaveHistorySettings({});
    std::filesystem::remove_all(std::filesystem::path(HistoryFile()).parent_path());
  }

  void savedScenarioRunsGreenWithQorRun_data() {
    QTest::addColumn<bool>("baselines");
    QTest::addColumn<QString>("forename");
    QTest::newRow("plain values, no baselines") << false << "Ed";
    QTest::newRow("plain values, baselines kept") << true << "Ed";
    // Spaces, both kinds of quotes and an ampersand must survive the file's syntax, and $x must
    // stay text although $name there refers to a captured value.
    QTest::newRow("a value that needs quoting") << false << "Ed & \"$x\" 'y'";
  }
  void savedScenarioRunsGreenWithQorRun() {
    QFETCH(bool, baselines);
    QFETCH(QString, forename);
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    Pick(form, "Login");
    form.UserName->setText("demo");
    form.Password->setText("demo");
    Execute(form);
    QCOMPARE(form.SessionToken.size(), std::size_t{64});
    Pick(form, "FindPatient");
    Set(form, "surname", "Smith");
    Set(form, "forename", forename);
    Execute(form);
    // The id one reply gave goes into the next request.
    const QString id = forename == "Ed" ? Between(form, "<patientid>", "</patientid>") : "P0000025";
    QVERIFY(id.startsWith("P"));
    Pick(form, "FindPatient");
    Set(form, "surname", "");
    Set(form, "forename", "");
    Set(form, "patientid", id);
    Execute(form);
    Pick(form, "Logout");
    Execute(form);

    form.ShowHistory();
    console::HistoryWindow* view = form.HistoryView;
    // Login, two FindPatient calls and Logout make four exchanges; they are waited for, as they
    // need not be listed yet when the window opens.
    QTRY_COMPARE(view->Model->rowCount(), 4);
    view->Table->selectAll();
    QCOMPARE(view->SelectedIds().size(), std::size_t{4});
    QTemporaryDir out;
    const QString file = out.filePath("explored.qor");
    QSignalSpy saved(view, &console::HistoryWindow::ScenarioSaved);
    view->SaveScenario(file, baselines);
    QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 1, 20000);
    QCOMPARE(saved.front().at(1).toString(), QString());

    const std::string text = ReadFile(file.toStdString());
    QVERIFY2(text.find("call Login username=demo password=$env{QOR_PASSWORD}\n  expect code = 0\n") != std::string::npos,
             text.c_str());
    QVERIFY(text.find("capture secret token = //token") != std::string::npos);
    QVERIFY(text.find("password=demo") == std::string::npos);
    QVERIFY(text.find("call Logout always") != std::string::npos);
    // The token is the capture's, never a literal.
    QVERIFY(text.find(form.SessionToken) == std::string::npos);
    // Only these rows took the id from a reply; the quoting row typed P0000025 itself, so no
    // reference to a capture is demanded of it.
    if (forename == "Ed")
      QVERIFY2(text.find("patientid=$patientid") != std::string::npos, text.c_str());
    QCOMPARE(text.find("expect baseline") != std::string::npos, baselines);
    // The name is built from the scenario file's name, the call's place and its function: the
    // first FindPatient is the second call, after Login.
    if (baselines) QVERIFY(std::filesystem::exists(out.filePath("baselines/explored-2-FindPatient.xml").toStdString()));

    // The saved file names only the variable, so the child process has to inherit the password
    // from here.
    qputenv("QOR_PASSWORD", "demo");
    const qortest::ProcessOutcome run = qortest::RunProgram(QOR_RUN_PROGRAM, {file.toStdString()});
    QVERIFY2(run.exitStatus == 0, (text + "\n" + run.out + run.err).c_str());
    QVERIFY(run.out.find("PASS") != std::string::npos);
  }

  // Workers are waited for while the simulator and the directories, members of this object, still
  // exist.
  void cleanupTestCase() { QVERIFY(qor::WaitForWorkers(10s)); }
};

QTEST_MAIN(ScenarioSavingTest)
#include "ScenarioSavingTest.moc"
