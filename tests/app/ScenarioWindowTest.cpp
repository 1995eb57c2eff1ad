// The Scenarios window: a .qor file opened, run with the console's URL and
// password, its steps' outcomes shown; a run cancelled.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <fstream>
#include <memory>
#include <string>

#include "ConsoleTestKit.h"
#include "HistoryStore.h"
#include "OutlineModel.h"
#include "ReplyMemo.h"
#include "ScenarioWindow.h"
#include "StepPanes.h"
#include "ServiceAccess.h"
#include "TestHost.h"
#include "TestQORForm.h"
#include "qorThread.h"

using namespace std::chrono_literals;

class ScenarioWindowTest final : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  std::unique_ptr<storesim::StoreSimulator> sim_;
  std::string url_;

  QString Write(const QString& name, const std::string& body) {
    const QString path = dir_.filePath(name);
    std::ofstream(path.toStdString(), std::ios::binary)
        << "call Login username=demo password=$env{QOR_PASSWORD}\n  expect code = 0\n  capture secret token = //token\n"
        << body << "call Logout always\n  expect code = 0\n";
    return path;
  }

  // The states of the first unit's steps, in order.
  static QStringList States(console::ScenarioWindow* w) {
    QStringList states;
    const QTreeWidgetItem* unit = w->Steps->topLevelItem(0);
    for (int i = 0; unit && i < unit->childCount(); ++i) states << unit->child(i)->text(2);
    return states;
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    qunsetenv("QOR_PASSWORD");
    consoletest::StartConsoleTests("ScenarioWindowTest");
    sim_ = qortest::StartQuietSimulator();
    url_ = qortest::ServiceUrlOf(*sim_);
  }

  void runShowsEachStepsState_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("exit");
    QTest::addColumn<QString>("states");
    QTest::addColumn<QString>("detail");
    QTest::newRow("all pass") << "call InterfaceStatus\n  expect //status = running\n" << 0 << "passed passed passed" << "";
    QTest::newRow("a failed expectation skips the rest but the clean-up")
        << "call InterfaceStatus\n  expect code = 99\ncall InterfaceStatus\n" << 4 << "passed failed skipped passed"
        << "expect code = 99";
  }
  void runShowsEachStepsState() {
    QFETCH(QString, body);
    QFETCH(int, exit);
    QFETCH(QString, states);
    QFETCH(QString, detail);
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    form.Password->setText("demo");
    form.ShowScenarios();
    console::ScenarioWindow* w = form.ScenarioView;
    QVERIFY(w->Open(Write("run.qor", body.toStdString())));
    QCOMPARE(w->Steps->topLevelItem(0)->childCount(), states.split(' ').size());
    QSignalSpy done(w, &console::ScenarioWindow::RunFinished);
    QTest::mouseClick(w->RunButton, Qt::LeftButton);
    QVERIFY(w->Running());
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    QCOMPARE(w->LastExit(), exit);
    QCOMPARE(States(w).join(' '), states);
    if (!detail.isEmpty()) {
      w->Steps->setCurrentItem(w->Steps->topLevelItem(0)->child(1));
      QVERIFY2(w->Detail->toPlainText().contains(detail), qPrintable(w->Detail->toPlainText()));
    }
  }

  // Each step turns running, then its outcome with its time, in order and
  // while qor-run still runs; the run's end only follows.
  void statesArriveLive_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("sequence");
    QTest::newRow("all pass") << "call InterfaceStatus\n  expect //status = running\n"
                              << "1 running,1 passed,2 running,2 passed,3 running,3 passed";
    QTest::newRow("failed, skipped, clean-up")
        << "call InterfaceStatus\n  expect code = 99\ncall InterfaceStatus\n"
        << "1 running,1 passed,2 running,2 failed,3 skipped,4 running,4 passed";
  }
  void statesArriveLive() {
    QFETCH(QString, body);
    QFETCH(QString, sequence);
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    form.Password->setText("demo");
    form.ShowScenarios();
    console::ScenarioWindow* w = form.ScenarioView;
    QVERIFY(w->Open(Write("live.qor", body.toStdString())));
    QStringList seen;
    int whileRunning = 0;
    QSignalSpy done(w, &console::ScenarioWindow::RunFinished);
    connect(w, &console::ScenarioWindow::StepChanged, this, [&](QTreeWidgetItem* step) {
      seen << step->text(0) + " " + step->text(2);
      if (done.isEmpty() && w->Running()) ++whileRunning;
      // A step that ended has its time; a skipped one none.
      const QString state = step->text(2);
      if (state == "passed" || state == "failed") QVERIFY(step->text(3).endsWith(" ms"));
      if (state == "skipped" || state == "running") QVERIFY(step->text(3).isEmpty());
    });
    w->Run(QString::fromStdString(url_), "demo");
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    QCOMPARE(seen.join(','), sequence);
    // At least the first steps were told before the run ended.
    QVERIFY2(whileRunning >= 2, qPrintable(QString::number(whileRunning)));
  }

  // A step clicked shows its request, reply, outline and pretty text; none
  // holds the password.
  void stepClickShowsRequestAndReply() {
    storesim::SimulatorOptions options;
    options.store.password = "Pane&Secret<93>";
    const auto sim = qortest::StartQuietSimulator(options);
    const QString url = QString::fromStdString(qortest::ServiceUrlOf(*sim));
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.ShowScenarios();
    console::ScenarioWindow* w = form.ScenarioView;
    QVERIFY(w->Open(Write("panes.qor", "call InterfaceStatus\n  expect code = 99\n")));
    QSignalSpy done(w, &console::ScenarioWindow::RunFinished);
    w->Run(url, "Pane&Secret<93>");
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    QCOMPARE(w->LastExit(), 4);
    // The run's calls are in the history like any exchange, masked.
    {
      history::HistoryStore store(history::DefaultHistoryPath());
      history::HistoryFilter filter;
      filter.function = "InterfaceStatus";
      QVERIFY(store.Count(filter) >= 1);
      filter.function = "Login";
      filter.text = "Pane&Secret";
      QCOMPARE(store.Count(filter), std::int64_t{0});
    }
    QSignalSpy prepared(w->Panes, &console::StepPanes::Prepared);
    w->Steps->setCurrentItem(w->Steps->topLevelItem(0)->child(1));
    QTRY_COMPARE_WITH_TIMEOUT(prepared.count(), 1, 10000);
    const QString request = QString::fromStdString(w->Panes->Request->Text());
    const QString reply = QString::fromStdString(w->Panes->Reply->Text());
    QVERIFY2(request.contains("InterfaceStatus"), qPrintable(request));
    QVERIFY2(reply.contains("<code>"), qPrintable(reply));
    QVERIFY(w->Panes->Outline->rowCount() > 0);
    QVERIFY(!w->Panes->Pretty->Text().empty());
    QVERIFY2(w->Detail->toPlainText().contains("expectation: expect code = 99"), qPrintable(w->Detail->toPlainText()));
    QVERIFY(w->Detail->toPlainText().contains("actual: "));
    // The Login's request carried the password: masked.
    prepared.clear();
    w->Steps->setCurrentItem(w->Steps->topLevelItem(0)->child(0));
    QTRY_COMPARE_WITH_TIMEOUT(prepared.count(), 1, 10000);
    const std::string login = w->Panes->Request->Text() + w->Panes->Reply->Text();
    QVERIFY(login.find("Secret") == std::string::npos);
    QVERIFY(login.find("********") != std::string::npos);
  }

  // A scenario run once per data row: each row a unit of its own, live.
  void dataRowsEachGetAUnit() {
    std::ofstream(dir_.filePath("rows.csv").toStdString()) << "surname\nSmith\nNobody\n";
    std::ofstream(dir_.filePath("rows.qor").toStdString())
        << "data rows.csv\ncall Login username=demo password=$env{QOR_PASSWORD}\n  capture secret token = //token\n"
        << "call FindPatient surname=$surname\n  expect exists //patient\n";
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.ShowScenarios();
    console::ScenarioWindow* w = form.ScenarioView;
    QVERIFY(w->Open(dir_.filePath("rows.qor")));
    QSignalSpy done(w, &console::ScenarioWindow::RunFinished);
    w->Run(QString::fromStdString(url_), "demo");
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    QStringList units;
    for (int i = 0; i < w->Steps->topLevelItemCount(); ++i)
      if (!w->Steps->topLevelItem(i)->isHidden())
        units << w->Steps->topLevelItem(i)->text(0) + " " + w->Steps->topLevelItem(i)->text(2);
    QCOMPARE(units.join(','), QString("rows [row 1] passed,rows [row 2] failed"));
    QVERIFY(w->Steps->topLevelItem(0)->text(3).endsWith(" ms"));
  }

  void badFileSaysWhere() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.ShowScenarios();
    QVERIFY(form.ScenarioView->Open(Write("good.qor", "call InterfaceStatus\n")));
    QCOMPARE(form.ScenarioView->windowTitle(), QString("Scenarios - good.qor"));
    // A failed Open leaves no file open, and the title names none.
    QVERIFY(!form.ScenarioView->Open(Write("bad.qor", "call NoSuchFunction\n")));
    QCOMPARE(form.ScenarioView->windowTitle(), QString("Scenarios"));
    QVERIFY(form.ScenarioView->Status->text().contains("bad.qor:4:"));
    QVERIFY(!form.ScenarioView->RunButton->isEnabled());
  }

  void escapeCancelsARun() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    form.Password->setText("demo");
    form.ShowScenarios();
    console::ScenarioWindow* w = form.ScenarioView;
    QVERIFY(w->Open(Write("long.qor", "call InterfaceStatus\n  retry 100 every 1s\n  expect code = 99\n")));
    QSignalSpy done(w, &console::ScenarioWindow::RunFinished);
    w->Run(QString::fromStdString(url_), "demo");
    QTest::qWait(1500);
    QApplication::setActiveWindow(w);
    QTest::keyClick(w, Qt::Key_Escape);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 10000);
    QCOMPARE(w->LastExit(), 130);
    QCOMPARE(w->Status->text(), QString("Cancelled"));
  }

  void cleanupTestCase() { QVERIFY(qor::WaitForWorkers(10s)); }
};

QTEST_MAIN(ScenarioWindowTest)
#include "ScenarioWindowTest.moc"
