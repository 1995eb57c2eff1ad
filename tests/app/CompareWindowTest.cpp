// Two replies compared side by side: from two history rows or the reply on
// screen and a file, with ignored paths, stepping through the changes.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTableView>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/app/ConsoleTestKit.h"
#include "app/compare/CompareWindow.h"
#include "app/settings/ConsoleSettings.h"
#include "app/form/FormExtras.h"
#include "app/history/HistoryWindow.h"
#include "history/HistoryWriter.h"
#include "app/reply/ReplyMemo.h"
#include "service/ServiceAccess.h"
#include "tests/support/SyntheticReply.h"
#include "tests/support/TestHost.h"
#include "app/form/TestQORForm.h"
#include "app/widgets/ValueListEditor.h"
#include "service/qorThread.h"

using namespace std::chrono_literals;

using consoletest::Execute;
using consoletest::Pick;
using consoletest::Set;

// One simulator serves the tests through url_, while each test makes its own form or window. The
// two-environments test starts two more of its own, since its expected figures need stores that no
// other test has used.
class CompareWindowTest final : public QObject {
  Q_OBJECT

 private:
  // Holds the history database in its subfolder h, and the scenario and XML files that tests
  // write. It is removed with the test object.
  QTemporaryDir data_;
  // Kept for the life of the test object, because url_ points at its port. Declared after data_,
  // so it is destroyed before the folder goes.
  std::unique_ptr<storesim::StoreSimulator> sim_;
  std::string url_;

  // Needs form.URL to point at a running simulator. A failed check returns from this helper only,
  // so the calling test still goes on to its next line.
  static void Login(TForm1& form) {
    Pick(form, "Login");
    form.UserName->setText("demo");
    form.Password->setText("demo");
    Execute(form);
    QCOMPARE(form.SessionToken.size(), std::size_t{64});
  }
  // Execute waits for the reply and flushes the history, so on return the answer is in
  // form.Responsexml and the call's row has been written.
  void Find(TForm1& form, const char* forename) {
    Pick(form, "FindPatient");
    Set(form, "surname", "Smith");
    Set(form, "forename", forename);
    Execute(form);
  }
  // Searches the owner's children by object name, so it gives null until a comparison has been
  // opened under that owner.
  static console::CompareWindow* Comparison(QWidget* owner) {
    return owner->findChild<console::CompareWindow*>("CompareWindow");
  }

 private slots:
  void initTestCase() {
    QVERIFY(data_.isValid());
    // Set before any form exists, so history is written under h, a folder that a test can delete
    // whole without touching the other files in data_.
    qputenv("QORTEST_HISTORY", data_.filePath("h/history.sqlite").toUtf8());
    consoletest::StartConsoleTests("CompareWindowTest");
    sim_ = qortest::StartQuietSimulator();
    url_ = qortest::ServiceUrlOf(*sim_);
    // Stores default-constructed settings, so the tests do not depend on history settings left
    // under this application name by an earlier run.
    console::SaveHistorySettings({});
  }

  // The ignore column is typed as it stands, with paths parted by spaces. The status column is
  // only the start of the expected text, and same tells whether the list of changes must end up
  // empty.
  void twoHistoryRowsWithAndWithoutIgnoredPaths_data() {
    QTest::addColumn<QString>("ignore");
    QTest::addColumn<bool>("same");
    QTest::addColumn<QString>("status");
    QTest::newRow("nothing ignored") << "" << false << "1 change";
    QTest::newRow("the patient ignored") << "//patient" << true << "The replies are the same";
    // The surname is not in this list because both searches ask for Smith, so it does not differ.
    QTest::newRow("the differing fields ignored") << "//patientid //nhsnumber //forename //dateofbirth //sex" << true
                                                 << "The replies are the same";
    // A path that cannot be read ignores nothing: same is false, so the changes must still be
    // there while the status names the path.
    QTest::newRow("a bad path says why") << "//patient[" << false << "ignore //patient[";
  }
  void twoHistoryRowsWithAndWithoutIgnoredPaths() {
    QFETCH(QString, ignore);
    QFETCH(bool, same);
    QFETCH(QString, status);
    // Runs before the form is made, and once per data row. Without it the rows of the previous
    // data row would remain and the count of three below would not hold.
    std::filesystem::remove_all(data_.filePath("h").toStdString());
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    Login(form);
    Find(form, "Ed");
    Find(form, "Peter");
    form.ShowHistory();
    console::HistoryWindow* view = form.HistoryView;
    // Three rows are the login and the two searches, newest first, so rows 0 and 1 are the
    // searches.
    QTRY_COMPARE(view->Model->rowCount(), 3);
    QVERIFY(!view->CompareSelected());  // nothing selected yet
    // The two finds, the newest rows.
    view->Table->selectRow(0);
    // One selected row is not a pair, so the call must still refuse.
    QVERIFY(!view->CompareSelected());
    // The Select flag has no Clear with it, so row 1 is added to row 0 instead of replacing it.
    view->Table->selectionModel()->select(view->Model->index(1, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QVERIFY(view->CompareSelected());
    console::CompareWindow* window = Comparison(view);
    QVERIFY(window);
    // Both conditions matter: a window that is not busy but has no result has not compared
    // anything yet.
    QTRY_VERIFY_WITH_TIMEOUT(!window->Busy() && window->Result(), 20000);
    QVERIFY(window->Model->leftName.contains("FindPatient"));
    // Also guards the front() call below, which is undefined on an empty list.
    QVERIFY(!window->Result()->changes.empty());
    // The first change is current at once.
    QCOMPARE(static_cast<std::size_t>(window->View->currentIndex().row()), window->Result()->changes.front());

    QTest::keyClicks(window->IgnoreField, ignore);
    QTRY_VERIFY_WITH_TIMEOUT(!window->Busy(), 20000);
    // Polled instead of read once, because an idle window does not prove that the typed paths have
    // been applied yet.
    QTRY_VERIFY(window->Status->text().startsWith(status));
    QCOMPARE(window->Result()->changes.empty(), same);
  }

  // A scenario run on two environments: the steps whose answers differ are
  // listed, the first shown side by side (A left) with F8 and Shift+F8.
  void runOnTwoEnvironmentsShowsTheDifferingSteps_data() {
    // The scenario below has four calls, hence "of 4". With 150 patients in B only InterfaceStatus
    // is expected to differ, which gives 1 of 4; with 100 in both, 0 of 4.
    QTest::addColumn<int>("patientsB");
    QTest::addColumn<int>("differing");
    QTest::addColumn<QString>("status");
    QTest::newRow("B holds more patients") << 150 << 1 << "1 of 4 steps answered differently on ";
    QTest::newRow("the same data") << 100 << 0 << "0 of 4 steps answered differently on ";
  }
  void runOnTwoEnvironmentsShowsTheDifferingSteps() {
    QFETCH(int, patientsB);
    QFETCH(int, differing);
    QFETCH(QString, status);
    // Both fresh: the store's figures count the sessions open.
    const auto a = qortest::StartQuietSimulator();
    storesim::SimulatorOptions other;
    other.store.patients = static_cast<std::size_t>(patientsB);
    const auto b = qortest::StartQuietSimulator(other);
    const QString file = data_.filePath("two.qor");
    // The temporary stream is closed at the end of this statement, so the whole scenario is on
    // disk before the run opens it.
    std::ofstream(file.toStdString()) << "call Login username=demo password=$env{QOR_PASSWORD}\n"
                                         "  capture secret token = //token\n"
                                         "call FindPatient surname=Smith forename=Ed\n"
                                         "call InterfaceStatus\n"
                                         "call Logout always\n";
    QWidget owner;
    console::CompareWindow* window = console::OpenComparison(&owner);
    QVERIFY(window->TwoButton->isVisible());
    // Created before the run starts, so the signal cannot be missed.
    QSignalSpy done(window, &console::CompareWindow::TwoEnvironmentsDone);
    // The time the two have been up is theirs: left out, as it would be in the field.
    window->IgnoreField->setText("//uptime");
    QVERIFY(window->RunOnTwoEnvironments(file, QString::fromStdString(qortest::ServiceUrlOf(*a)),
                                         QString::fromStdString(qortest::ServiceUrlOf(*b)), "demo"));
    QVERIFY(!window->RunOnTwoEnvironments(file, "x", "y", "demo"));  // one at a time
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 60000);
    QVERIFY2(window->AbSummary->text().startsWith(status), qPrintable(window->AbSummary->text()));
    QCOMPARE(window->Differences(), differing);
    QCOMPARE(window->AbSteps->count(), differing);
    // With no differing step the list is empty and must be disabled.
    QCOMPARE(window->AbSteps->isEnabled(), differing > 0);
    // The checks below need a step to show, so they apply only to the row with 150 patients.
    if (differing == 0) return;
    QVERIFY(window->AbSteps->itemText(0).contains("InterfaceStatus"));
    QVERIFY(window->AbSteps->itemText(0).endsWith(": different"));
    QTRY_VERIFY_WITH_TIMEOUT(!window->Busy() && window->Result(), 20000);
    QVERIFY(window->Model->leftName.startsWith("A http://127.0.0.1:"));
    QVERIFY(window->Model->rightName.startsWith("B http://127.0.0.1:"));
    // A copy, so the row numbers stay valid even if the window replaces its result.
    const auto changes = window->Result()->changes;
    QVERIFY(!changes.empty());
    QCOMPARE(static_cast<std::size_t>(window->View->currentIndex().row()), changes.front());
    // A's 100 patients against B's 150, on the row the navigation stands on.
    const int row = window->View->currentIndex().row();
    QVERIFY(window->Model->index(row, console::SideBySideModel::kLeft).data().toString().contains("100"));
    QVERIFY(window->Model->index(row, console::SideBySideModel::kRight).data().toString().contains("150"));
    // F8 needs a second change to move to, and how many lines differ depends on the reply.
    if (changes.size() > 1) {
      QApplication::setActiveWindow(window);
      QTest::keyClick(window->View, Qt::Key_F8);
      QCOMPARE(static_cast<std::size_t>(window->View->currentIndex().row()), changes[1]);
    }
  }

  // The form's menu reaches the same run (under Run).
  void theFormOffersRunOnTwoEnvironments() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    // Looked up by object name, so the test does not depend on the action's place in the menu. The
    // action is not triggered here.
    auto* action = form.findChild<QAction*>("compareTwoEnvironments");
    QVERIFY(action);
    QCOMPARE(action->text(), QString("Compare: run on two environments..."));
  }

  void f8StepsThroughTheChanges() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    Login(form);
    Find(form, "Ed");
    std::string other = form.Responsexml->Text();
    // Two changes far apart in the file compared with.
    other.replace(other.find("<code>0</code>"), 14, "<code>1</code>");
    // find gives the first match only, so a single place changes. If the text were missing, find
    // would give npos and replace would throw.
    other.replace(other.find("Smith"), 5, "Smyth");
    const QString file = data_.filePath("other.xml");
    std::ofstream(file.toStdString(), std::ios::binary) << other;
    console::CompareReplyWithFile(form, file);
    console::CompareWindow* window = Comparison(&form);
    QVERIFY(window);
    QTRY_VERIFY_WITH_TIMEOUT(!window->Busy() && window->Result(), 20000);
    const auto changes = window->Result()->changes;
    // The two edits must count as two separate changes, not one merged block.
    QCOMPARE(changes.size(), std::size_t{2});
    QApplication::setActiveWindow(window);
    // The first change is already current after comparing, so one F8 lands on changes[1] and
    // Shift+F8 returns to changes[0].
    QTest::keyClick(window->View, Qt::Key_F8);
    QCOMPARE(static_cast<std::size_t>(window->View->currentIndex().row()), changes[1]);
    QTest::keyClick(window->View, Qt::Key_F8, Qt::ShiftModifier);
    QCOMPARE(static_cast<std::size_t>(window->View->currentIndex().row()), changes[0]);
  }

  // A big pair shows its first changes from the start of each reply, then
  // the whole; the reader's row stays.
  void bigPairShowsAFirstScreenFirst() {
    const std::string before = qortest::SyntheticReplication(6 << 20);
    std::string after = before;
    // Inserts an extra patient whenever n is 1, 51, 101 and so on. Moving on by 9, the length of
    // the tag, skips the inserted tag, so the original patient is found and counted next. The
    // insertions therefore come before original patients 2, 51 and 100, and the loop cannot find
    // its own insertion again.
    for (std::size_t at = 0, n = 0; (at = after.find("<patient>", at)) != std::string::npos; at += 9)
      if (n++ % 50 == 1) after.insert(at, "<patient><x/></patient>");
    console::CompareWindow window(nullptr);
    window.show();
    QStringList order;
    QString firstStatus;
    // Connected before Compare so that neither signal is missed. The status is copied inside the
    // slot because the full comparison later replaces it.
    connect(&window, &console::CompareWindow::FirstScreen, this, [&] {
      order << "first";
      firstStatus = window.Status->text();
      QVERIFY(window.Result() && !window.Result()->changes.empty());
    });
    connect(&window, &console::CompareWindow::Compared, this, [&] { order << "whole"; });
    // The loader captures both strings by reference, so they must outlive the comparison; the wait
    // below keeps them in scope until it is done.
    window.Compare("before", "after", [&] { return std::pair(before, after); });
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), 2, 60000);
    QCOMPARE(order.join(' '), QString("first whole"));
    QVERIFY2(firstStatus.endsWith("so far; comparing the rest…"), qPrintable(firstStatus));
    QVERIFY(!window.Result()->partial);
    QVERIFY(window.Status->text().endsWith(" changes"));
    // The full result must leave the current row on the first change, where the first screen put
    // it.
    QCOMPARE(window.View->currentIndex().row(), static_cast<int>(window.Result()->changes.front()));
  }

  // Runs while sim_ still exists, so workers get up to ten seconds to end before the simulator
  // they talk to is destroyed.
  void cleanupTestCase() { QVERIFY(qor::WaitForWorkers(10s)); }
};

// Makes main with a QApplication, which the widgets need. The .moc include after it is required
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(CompareWindowTest)
#include "CompareWindowTest.moc"
