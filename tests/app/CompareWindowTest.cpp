// Two replies compared side by side: from two history rows or the reply on
// screen and a file, with ignored paths, stepping through the changes.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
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

class CompareWindowTest final : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir data_;
  std::unique_ptr<storesim::StoreSimulator> sim_;
  std::string url_;

  static void Login(TForm1& form) {
    Pick(form, "Login");
    form.UserName->setText("demo");
    form.Password->setText("demo");
    Execute(form);
    QCOMPARE(form.SessionToken.size(), std::size_t{64});
  }
  void Find(TForm1& form, const char* forename) {
    Pick(form, "FindPatient");
    Set(form, "surname", "Smith");
    Set(form, "forename", forename);
    Execute(form);
  }
  static console::CompareWindow* Comparison(QWidget* owner) {
    return owner->findChild<console::CompareWindow*>("CompareWindow");
  }

 private slots:
  void initTestCase() {
    QVERIFY(data_.isValid());
    qputenv("QORTEST_HISTORY", data_.filePath("h/history.sqlite").toUtf8());
    consoletest::StartConsoleTests("CompareWindowTest");
    sim_ = qortest::StartQuietSimulator();
    url_ = qortest::ServiceUrlOf(*sim_);
    console::SaveHistorySettings({});
  }

  void twoHistoryRowsWithAndWithoutIgnoredPaths_data() {
    QTest::addColumn<QString>("ignore");
    QTest::addColumn<bool>("same");
    QTest::addColumn<QString>("status");
    QTest::newRow("nothing ignored") << "" << false << "1 change";
    QTest::newRow("the patient ignored") << "//patient" << true << "The replies are the same";
    QTest::newRow("the differing fields ignored") << "//patientid //nhsnumber //forename //dateofbirth //sex" << true
                                                 << "The replies are the same";
    QTest::newRow("a bad path says why") << "//patient[" << false << "ignore //patient[";
  }
  void twoHistoryRowsWithAndWithoutIgnoredPaths() {
    QFETCH(QString, ignore);
    QFETCH(bool, same);
    QFETCH(QString, status);
    std::filesystem::remove_all(data_.filePath("h").toStdString());
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    Login(form);
    Find(form, "Ed");
    Find(form, "Peter");
    form.ShowHistory();
    console::HistoryWindow* view = form.HistoryView;
    QTRY_COMPARE(view->Model->rowCount(), 3);
    QVERIFY(!view->CompareSelected());  // nothing selected yet
    // The two finds, the newest rows.
    view->Table->selectRow(0);
    QVERIFY(!view->CompareSelected());
    view->Table->selectionModel()->select(view->Model->index(1, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QVERIFY(view->CompareSelected());
    console::CompareWindow* window = Comparison(view);
    QVERIFY(window);
    QTRY_VERIFY_WITH_TIMEOUT(!window->Busy() && window->Result(), 20000);
    QVERIFY(window->Model->leftName.contains("FindPatient"));
    QVERIFY(!window->Result()->changes.empty());
    // The first change is current at once.
    QCOMPARE(static_cast<std::size_t>(window->View->currentIndex().row()), window->Result()->changes.front());

    QTest::keyClicks(window->IgnoreField, ignore);
    QTRY_VERIFY_WITH_TIMEOUT(!window->Busy(), 20000);
    QTRY_VERIFY(window->Status->text().startsWith(status));
    QCOMPARE(window->Result()->changes.empty(), same);
  }

  void f8StepsThroughTheChanges() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    Login(form);
    Find(form, "Ed");
    std::string other = form.Responsexml->Text();
    // Two changes far apart in the file compared with.
    other.replace(other.find("<code>0</code>"), 14, "<code>1</code>");
    other.replace(other.find("Smith"), 5, "Smyth");
    const QString file = data_.filePath("other.xml");
    std::ofstream(file.toStdString(), std::ios::binary) << other;
    console::CompareReplyWithFile(form, file);
    console::CompareWindow* window = Comparison(&form);
    QVERIFY(window);
    QTRY_VERIFY_WITH_TIMEOUT(!window->Busy() && window->Result(), 20000);
    const auto changes = window->Result()->changes;
    QCOMPARE(changes.size(), std::size_t{2});
    QApplication::setActiveWindow(window);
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
    for (std::size_t at = 0, n = 0; (at = after.find("<patient>", at)) != std::string::npos; at += 9)
      if (n++ % 50 == 1) after.insert(at, "<patient><x/></patient>");
    console::CompareWindow window(nullptr);
    window.show();
    QStringList order;
    QString firstStatus;
    connect(&window, &console::CompareWindow::FirstScreen, this, [&] {
      order << "first";
      firstStatus = window.Status->text();
      QVERIFY(window.Result() && !window.Result()->changes.empty());
    });
    connect(&window, &console::CompareWindow::Compared, this, [&] { order << "whole"; });
    window.Compare("before", "after", [&] { return std::pair(before, after); });
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), 2, 60000);
    QCOMPARE(order.join(' '), QString("first whole"));
    QVERIFY2(firstStatus.endsWith("so far; comparing the rest…"), qPrintable(firstStatus));
    QVERIFY(!window.Result()->partial);
    QVERIFY(window.Status->text().endsWith(" changes"));
    QCOMPARE(window.View->currentIndex().row(), static_cast<int>(window.Result()->changes.front()));
  }

  void cleanupTestCase() { QVERIFY(qor::WaitForWorkers(10s)); }
};

QTEST_MAIN(CompareWindowTest)
#include "CompareWindowTest.moc"
