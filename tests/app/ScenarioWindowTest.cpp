// The Scenarios window: a .qor file opened, run with the console's URL and
// password, its steps' outcomes shown; a run cancelled.
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QTreeWidget>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/app/ConsoleTestKit.h"
#include "history/HistoryStore.h"
#include "app/reply/OutlineModel.h"
#include "app/reply/ReplyMemo.h"
#include "app/scenarios/ScenarioEditor.h"
#include "app/scenarios/ScenarioWindow.h"
#include "app/scenarios/StepPanes.h"
#include "service/ServiceAccess.h"
#include "tests/support/TestHost.h"
#include "app/form/TestQORForm.h"
#include "service/qorThread.h"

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

  static std::string ReadText(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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
    // The variable is removed so that $env{QOR_PASSWORD} in a run depends on the password given to
    // the window, not on the shell that started the tests.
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
    // The Login passes, the expectation of 99 fails, the next call is skipped, and the Logout
    // still runs because it is marked always.
    QTest::newRow("a failed expectation skips the rest but the clean-up")
        << "call InterfaceStatus\n  expect code = 99\ncall InterfaceStatus\n" << 4 << "passed failed skipped passed"
        << "expect code = 99";
    // Every failing expect of the step is shown, not the last alone.
    QTest::newRow("every failing expect")
        << "call InterfaceStatus\n  expect code = 99\n  expect //status = stopped\n  expect count //nosuch = 3\n" << 4
        << "passed failed passed"
        << "expectation: expect code = 99\nactual: code 0\n\n"
           "%1:6:10\nexpectation: expect //status = stopped\nactual: \"running\"\n\n"
           "%1:7:10\nexpectation: expect count //nosuch = 3\nactual: count 0";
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
    // `states` holds one word per step, Login and Logout included, so the file must have been read
    // into that many steps before the run.
    QCOMPARE(w->Steps->topLevelItem(0)->childCount(), states.split(' ').size());
    QSignalSpy done(w, &console::ScenarioWindow::RunFinished);
    QTest::mouseClick(w->RunButton, Qt::LeftButton);
    QVERIFY(w->Running());
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    QCOMPARE(w->LastExit(), exit);
    QCOMPARE(States(w).join(' '), states);
    if (!detail.isEmpty()) {
      // arg replaces both %1 markers with the path; the guard leaves a detail without markers as
      // it is, where arg would only warn.
      if (detail.contains("%1")) detail = detail.arg(dir_.filePath("run.qor"));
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
    // Step 3 goes straight to skipped: it never starts, so no `running` comes first.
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
    // Records each change in the order told. A QVERIFY in here marks the test failed but returns
    // from the lambda only, so the run and the comparison below still go on.
    connect(w, &console::ScenarioWindow::StepChanged, this, [&](QTreeWidgetItem* step) {
      seen << step->text(0) + " " + step->text(2);
      // Only changes told before RunFinished count, which shows that states came during the run
      // and not all at its end.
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
    // This test has a simulator of its own because its password differs from the shared one's. The
    // characters &, < and > are escaped in XML, so the masking has to hold for the escaped form of
    // the password too.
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
      // At least one, since other calls may already be in this history; for the password below the
      // count must be exactly zero.
      QVERIFY(store.Count(filter) >= 1);
      filter.function = "Login";
      filter.text = "Pane&Secret";
      QCOMPARE(store.Count(filter), std::int64_t{0});
    }
    // The panes are filled after the selection, so Prepared is awaited before they are read; the
    // spy has to exist first.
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
    // `Secret` is a part of the password without characters that XML escapes, so it would be found
    // raw or escaped; the asterisks show that a mask stands there instead.
    const std::string login = w->Panes->Request->Text() + w->Panes->Reply->Text();
    QVERIFY(login.find("Secret") == std::string::npos);
    QVERIFY(login.find("********") != std::string::npos);
  }

  // A scenario run once per data row: each row a unit of its own, live.
  void dataRowsEachGetAUnit() {
    // Two data rows under the header surname: Smith is expected to be found and Nobody not, so one
    // unit passes and the other fails. Write is not used, as this file starts with its data line
    // and has no Logout.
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
    // Hidden units are left out, since the tree may keep items for units that a run does not
    // include.
    for (int i = 0; i < w->Steps->topLevelItemCount(); ++i)
      if (!w->Steps->topLevelItem(i)->isHidden())
        units << w->Steps->topLevelItem(i)->text(0) + " " + w->Steps->topLevelItem(i)->text(2);
    QCOMPARE(units.join(','), QString("rows [row 1] passed,rows [row 2] failed"));
    QVERIFY(w->Steps->topLevelItem(0)->text(3).endsWith(" ms"));
    // Run failed: only the row that failed runs again, under its own number.
    QVERIFY(w->RunFailedButton->isEnabled());
    // Rows count from 1 with the header left out, so rows=2 is Nobody.
    QCOMPARE(w->FailedSelection(), QStringList({"--only", "rows", "--rows", "rows=2"}));
    // The console gives the run its URL and password, as for Run.
    form.URL->setText(QString::fromStdString(url_));
    form.Password->setText("demo");
    w->RunFailedButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 2, 30000);
    units.clear();
    for (int i = 0; i < w->Steps->topLevelItemCount(); ++i)
      if (!w->Steps->topLevelItem(i)->isHidden())
        units << w->Steps->topLevelItem(i)->text(0) + " " + w->Steps->topLevelItem(i)->text(2);
    QCOMPARE(units.join(','), QString("rows [row 2] failed"));
  }

  void badFileSaysWhere() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.ShowScenarios();
    // A good file is opened first, so that the title and the Run button have something to lose
    // when the bad one fails.
    QVERIFY(form.ScenarioView->Open(Write("good.qor", "call InterfaceStatus\n")));
    QCOMPARE(form.ScenarioView->windowTitle(), QString("Scenarios - good.qor"));
    // A failed Open leaves no file open, and the title names none.
    QVERIFY(!form.ScenarioView->Open(Write("bad.qor", "call NoSuchFunction\n")));
    QCOMPARE(form.ScenarioView->windowTitle(), QString("Scenarios"));
    QVERIFY(form.ScenarioView->Status->text().contains("bad.qor:4:"));
    QVERIFY(!form.ScenarioView->RunButton->isEnabled());
  }

  // The window reads a file with qor-run's limits and off its own thread: a
  // FIFO without a writer, a device and an expression nested 50,000 deep are
  // each refused with what they are, and the window goes on meanwhile.
  void hostileFilesAreRefusedWithoutHoldingTheWindow_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("says");
    QTest::newRow("fifo") << "fifo" << "a pipe, not a regular file";
    QTest::newRow("device") << "device" << "a device, not a regular file";
    QTest::newRow("deep XPath") << "deep" << "nested deeper than 200 levels";
    QTest::newRow("data FIFO") << "data fifo" << "a pipe, not a regular file";
  }
  void hostileFilesAreRefusedWithoutHoldingTheWindow() {
    QFETCH(QString, kind);
    QFETCH(QString, says);
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.ShowScenarios();
    console::ScenarioWindow* w = form.ScenarioView;
    QVERIFY(w->Open(Write("good.qor", "call InterfaceStatus\n")));
    QString path = dir_.filePath("hostile-" + QString(kind).replace(' ', '-'));
    QFile::remove(path);
    if (kind == "fifo" || kind == "data fifo") {
      // The hash gives each kind a FIFO name of its own; a leftover is removed first, because
      // mkfifo fails on an existing name. Opening a FIFO to read normally blocks until a writer
      // comes, and none does here.
      const QString fifo = dir_.filePath("fifo-" + QString::number(qHash(kind)));
      QFile::remove(fifo);
      QCOMPARE(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
      // For `data fifo` the scenario file itself is regular and its data line names the FIFO, so
      // the refusal has to cover files a scenario reads as well.
      if (kind == "fifo") path = fifo;
      else path = Write("data.qor", ("data " + fifo + "\ncall InterfaceStatus\n").toStdString());
    } else if (kind == "device") {
      // Reading /dev/zero never reaches an end, so a reader that waited for one would not return.
      path = "/dev/zero";
    } else {
      // The 50,000 parentheses are far past the limit of 200 levels; a parser that recursed once
      // per level could run out of stack.
      const std::string deep = std::string(50000, '(') + "//a" + std::string(50000, ')');
      path = Write("deep.qor", "call InterfaceStatus\n  expect " + deep + " = 1\n");
    }
    QSignalSpy opened(w, &console::ScenarioWindow::Opened);
    // BeginOpen's result only tells that the reading has begun. The outcome comes as the first
    // argument of Opened, while QTRY_COMPARE keeps the event loop running.
    QVERIFY(w->BeginOpen(path));
    QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 10000);
    QCOMPARE(opened.at(0).at(0).toBool(), false);
    QVERIFY2(w->Status->text().contains(says), qPrintable(w->Status->text().left(300)));
    // The file that failed is not the one the title names, nor the one a run would use.
    QCOMPARE(w->windowTitle(), QString("Scenarios"));
    QVERIFY(!w->RunButton->isEnabled());
    QVERIFY(w->OpenButton->isEnabled());
  }

  void escapeCancelsARun() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    form.Password->setText("demo");
    form.ShowScenarios();
    console::ScenarioWindow* w = form.ScenarioView;
    // The expectation is not met, so the step is tried again each second, up to 100 times, and the
    // run is still going when Escape is pressed after 1.5 s.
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

  // The file edited in place: a fault is underlined where it is as it is
  // typed; saved, the steps are read again from what was written.
  void editorUnderlinesAFaultAndSaves() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.ShowScenarios();
    console::ScenarioWindow* w = form.ScenarioView;
    const QString path = Write("edit.qor", "call InterfaceStatus\n");
    QVERIFY(w->Open(path));
    QVERIFY(w->EditButton->isEnabled());
    w->EditButton->click();
    QVERIFY(w->Editor->isVisible());
    QVERIFY(!w->Steps->isVisible());
    QCOMPARE(w->Editor->toPlainText(), QString::fromStdString(ReadText(path)));
    QTextCursor end(w->Editor->document());
    end.movePosition(QTextCursor::End);
    end.insertText("call NoSuchFunction\n");
    QTRY_VERIFY_WITH_TIMEOUT(!w->Editor->Fault().isEmpty(), 5000);
    QVERIFY2(w->Editor->Fault().contains(":7:6: unknown function NoSuchFunction"), qPrintable(w->Editor->Fault()));
    QCOMPARE(w->Editor->FaultLine(), 7);
    QCOMPARE(w->Editor->extraSelections().size(), 1);
    QCOMPARE(w->Editor->extraSelections().at(0).cursor.selectedText(), QString("NoSuchFunction"));
    QVERIFY(w->Status->text().contains("unknown function"));
    // Mended and saved: written whole, and read again with one more step.
    QTextCursor line = w->Editor->document()->find("NoSuchFunction");
    // find returned a cursor with the match selected, so insertText replaces the faulty name.
    line.insertText("GetTimeoutValue");
    QTRY_VERIFY_WITH_TIMEOUT(w->Editor->Fault().isEmpty(), 5000);
    QVERIFY(w->SaveButton->isEnabled());
    QSignalSpy opened(w, &console::ScenarioWindow::Opened);
    QVERIFY(w->SaveEdits());
    // wait returns true only for a signal that arrives after it is called, so this relies on the
    // re-read ending after SaveEdits has returned.
    QVERIFY(opened.wait(5000));
    QVERIFY(ReadText(path).find("call GetTimeoutValue\n") != std::string::npos);
    QCOMPARE(w->Steps->topLevelItem(0)->childCount(), 4);
    QVERIFY(!w->Editor->Edited());
    QVERIFY(w->RunButton->isEnabled());
  }

  // A file with a fault cannot run but opens in the editor, to be mended.
  void aFaultyFileOpensInTheEditor() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.ShowScenarios();
    console::ScenarioWindow* w = form.ScenarioView;
    const QString path = Write("faulty.qor", "call NoSuchFunction\n");
    // Open fails, yet the text is loaded, so the editor must hold exactly what is on disk.
    QVERIFY(!w->Open(path));
    QVERIFY(!w->RunButton->isEnabled());
    QVERIFY(w->EditButton->isEnabled());
    QCOMPARE(w->Editor->toPlainText(), QString::fromStdString(ReadText(path)));
    QTRY_VERIFY(w->Editor->FaultLine() == 4);
  }

  // A file too large to edit (a generated one) still opens and runs; the
  // editor stays off.
  void aHugeFileRunsButIsNotEdited() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.ShowScenarios();
    console::ScenarioWindow* w = form.ScenarioView;
    // The loop adds lines of 18 bytes until the body reaches 9 MiB, or 9,437,184 bytes: about
    // 524,000 expects on a single step. That size has to stay above what the editor takes and
    // below what Open refuses.
    std::string body = "call InterfaceStatus\n";
    while (body.size() < (std::size_t{9} << 20)) body += "  expect code = 0\n";
    const QString path = Write("huge.qor", body);
    QVERIFY(w->Open(path));
    QVERIFY(w->RunButton->isEnabled());
    QVERIFY(!w->EditButton->isEnabled());
  }

  // Changed on disk by another program: read again; with edits pending, the
  // edits are kept and the status says so.
  void aFileChangedOnDiskIsReadAgain() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.ShowScenarios();
    console::ScenarioWindow* w = form.ScenarioView;
    const QString path = Write("disk.qor", "call InterfaceStatus\n");
    QVERIFY(w->Open(path));
    QCOMPARE(w->Steps->topLevelItem(0)->childCount(), 3);
    Write("disk.qor", "call InterfaceStatus\ncall GetTimeoutValue\n");
    // The tree may be empty for a moment during the re-read, so at each poll the item is checked
    // before its children are counted.
    QTRY_VERIFY_WITH_TIMEOUT(w->Steps->topLevelItem(0) && w->Steps->topLevelItem(0)->childCount() == 4, 5000);
    QVERIFY(w->Editor->toPlainText().contains("GetTimeoutValue"));
    // Appending makes the text differ from the file, so the next change on disk must not replace
    // it.
    w->Editor->appendPlainText("# mine");
    Write("disk.qor", "call InterfaceStatus\n");
    QTRY_VERIFY_WITH_TIMEOUT(w->Status->text().contains("changed on disk; your edits are kept"), 5000);
    QVERIFY(w->Editor->toPlainText().contains("# mine"));
  }

  // Run with edits not saved runs the file as edited: saved first.
  void runSavesTheEditsFirst() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.ShowScenarios();
    console::ScenarioWindow* w = form.ScenarioView;
    const QString path = Write("first.qor", "call InterfaceStatus\n");
    QVERIFY(w->Open(path));
    // find selects the call and the insertion replaces it with two, so the run has four steps
    // instead of three.
    QTextCursor at = w->Editor->document()->find("call InterfaceStatus");
    at.insertText("call InterfaceStatus\ncall GetTimeoutValue");
    QVERIFY(w->Editor->Edited());
    QSignalSpy done(w, &console::ScenarioWindow::RunFinished);
    // Nothing in this test saves; the file read afterwards holds the added call only if Run wrote
    // it.
    w->Run(QString::fromStdString(url_), "demo");
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 20000);
    QVERIFY(ReadText(path).find("call GetTimeoutValue") != std::string::npos);
    QCOMPARE(w->LastExit(), 0);
    QCOMPARE(States(w), QStringList({"passed", "passed", "passed", "passed"}));
  }

  // Workers are waited for before this object goes, and with it the simulator and the directory
  // they may still use.
  void cleanupTestCase() { QVERIFY(qor::WaitForWorkers(10s)); }
};

QTEST_MAIN(ScenarioWindowTest)
#include "ScenarioWindowTest.moc"
