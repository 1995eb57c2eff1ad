// The history in the console: kept while working, listed, loaded back into
// the form, copied as commands that send the same request, saved.
#include <QApplication>
#include <QPlainTextEdit>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ConsoleSettings.h"
#include "HistoryStore.h"
#include "HistoryWindow.h"
#include "HistoryWriter.h"
#include "ProcessRunner.h"
#include "ReplyMemo.h"
#include "ReproduceCommand.h"
#include "ServiceAccess.h"
#include "StringManip.h"
#include "TestHost.h"
#include "TestQORForm.h"
#include "ValueListEditor.h"
#include "WideText.h"
#include "qorThread.h"
#include "qorstore2.h"

using namespace std::chrono_literals;

class HistoryWindowTest final : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir data_, config_;
  std::unique_ptr<storesim::StoreSimulator> sim_;
  std::string url_;

  std::string HistoryFile() const { return data_.filePath("h/history.sqlite").toStdString(); }

  // Executes on `form` and waits for the reply and its history row.
  static void Execute(TForm1& form) {
    form.Button1Click();
    QTRY_COMPARE_WITH_TIMEOUT(form.ActiveThreads, 0, 20000);
    if (form.HistoryOut) form.HistoryOut->Flush();
  }

  static void Pick(TForm1& form, const char* function) {
    form.ComboBox1->setCurrentIndex(form.ComboBox1->findText(function));
    form.ComboBox1Change();
  }

  static int RowOf(const console::TValueListEditor* grid, const std::string& key) {
    for (int r = 1; r < grid->RowCount(); ++r)
      if (grid->Key(r) == key) return r;
    return -1;
  }

  // Selects `row` and waits until its entry is on show (it loads off the
  // user-interface thread).
  static void Show(console::HistoryWindow* view, int row) {
    view->Table->selectRow(row);
    QTRY_VERIFY(!view->Loading() && view->Selected() && view->Selected()->row.id == view->Model->RowAt(row)->id);
  }

  std::string Login(TForm1& form) {
    Pick(form, "Login");
    form.UserName->setText("demo");
    form.Password->setText("demo");
    Execute(form);
    return form.SessionToken;
  }

 private slots:
  void initTestCase() {
    QVERIFY(data_.isValid() && config_.isValid());
    qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
    qputenv("QORTEST_HISTORY", QByteArray::fromStdString(HistoryFile()));
    QCoreApplication::setOrganizationName("QorTestTests");
    QCoreApplication::setApplicationName("HistoryWindowTest");
    qortest::BypassProxyForLoopback();
    qor::InitServiceAccess();
    console::InstallQtWorkerHost();
    sim_ = qortest::StartQuietSimulator();
    url_ = qortest::ServiceUrlOf(*sim_);
  }

  void init() {
    QSettings().remove("grid");
    console::SaveHistorySettings({});
    std::filesystem::remove_all(std::filesystem::path(HistoryFile()).parent_path());
  }

  void loadIntoFormRestoresTheGridAndTheUserName() {
    {
      TForm1 form(QCoreApplication::applicationDirPath().toStdString());
      form.URL->setText(QString::fromStdString(url_));
      QVERIFY(Login(form).size() == 64);
      Pick(form, "FindPatient");
      console::TValueListEditor* grid = form.ParamValueList;
      grid->item(RowOf(grid, "surname") - 1, 1)->setText("Walker");
      grid->item(RowOf(grid, "forename") - 1, 1)->setText("Leo & <Co>");
      Execute(form);
    }
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.ShowHistory();
    console::HistoryWindow* view = form.HistoryView;
    QCOMPARE(view->Model->rowCount(), 2);
    Show(view, 0);
    QCOMPARE(view->Selected()->row.function, std::string("FindPatient"));
    QTest::mouseClick(view->LoadButton, Qt::LeftButton);
    QCOMPARE(form.ComboBox1->currentText(), QString("FindPatient"));
    QCOMPARE(form.URL->text().toStdString(), url_);
    console::TValueListEditor* grid = form.ParamValueList;
    QVERIFY(grid->isVisibleTo(&form));
    QCOMPARE(grid->Value(RowOf(grid, "surname")), std::string("Walker"));
    QCOMPARE(grid->Value(RowOf(grid, "forename")), std::string("Leo & <Co>"));
    // The current token, not the kept one.
    QCOMPARE(grid->Value(RowOf(grid, "token.value")), std::string("Not Set"));

    Show(view, 1);
    QTest::mouseClick(view->LoadButton, Qt::LeftButton);
    QCOMPARE(form.ComboBox1->currentText(), QString("Login"));
    QCOMPARE(form.UserName->text(), QString("demo"));
    QVERIFY(form.Password->text().isEmpty());
  }

  void copiedCommandsGetTheSameReply() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    const std::string token = Login(form);
    Pick(form, "FindPatient");
    console::TValueListEditor* grid = form.ParamValueList;
    grid->item(RowOf(grid, "patientid") - 1, 1)->setText("P0000001");
    Execute(form);
    const std::string shown = form.Responsexml->Text();
    QVERIFY(shown.find("Walker") != std::string::npos);

    form.ShowHistory();
    Show(form.HistoryView, 0);
    QTest::mouseClick(form.HistoryView->CopyCurlButton, Qt::LeftButton);
    const std::string curl = QApplication::clipboard()->text().toStdString();
    QVERIFY2(curl.starts_with("curl -sS '" + url_ + "'"), curl.c_str());
    const qortest::ProcessOutcome byCurl = qortest::RunProgram("/bin/sh", {"-c", curl});
    QCOMPARE(byCurl.exitStatus, 0);
    QCOMPARE(qor::FromWide(StoreSrvSoap::ReadReply(byCurl.out)), shown);

    QTest::mouseClick(form.HistoryView->CopyQorCallButton, Qt::LeftButton);
    std::string call = QApplication::clipboard()->text().toStdString();
    QVERIFY(call.starts_with("qor-call --url "));
    call = QOR_CALL_PROGRAM + call.substr(std::string("qor-call").size());
    const qortest::ProcessOutcome byQorCall = qortest::RunProgram("/bin/sh", {"-c", call});
    QCOMPARE(byQorCall.exitStatus, 0);
    QCOMPARE(byQorCall.out, shown + "\n");

    // The Login command carries the placeholder, never the password.
    Show(form.HistoryView, 1);
    QTest::mouseClick(form.HistoryView->CopyCurlButton, Qt::LeftButton);
    const std::string login = QApplication::clipboard()->text().toStdString();
    QVERIFY2(login.find("&lt;password&gt;PASSWORD&lt;/password&gt;") != std::string::npos, login.c_str());
  }

  void saveReplyWritesTheExactBytes() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    Login(form);
    form.ShowHistory();
    Show(form.HistoryView, 0);
    const QString file = data_.filePath("reply.xml");
    QVERIFY(form.HistoryView->SaveReply(file));
    std::ifstream in(file.toStdString(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    QCOMPARE(bytes.str(), form.Responsexml->Text());
  }

  void filtersNarrowTheList() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    Login(form);
    Pick(form, "GetTimeoutValue");
    Execute(form);
    Execute(form);
    form.ShowHistory();
    console::HistoryWindow* view = form.HistoryView;
    QCOMPARE(view->Model->rowCount(), 3);
    view->FunctionFilter->setCurrentIndex(view->FunctionFilter->findText("GetTimeoutValue"));
    view->Refresh();
    QCOMPARE(view->Model->rowCount(), 2);
    view->FunctionFilter->setCurrentIndex(0);
    view->TextFilter->setText("<timeout>");
    view->Refresh();
    QTRY_VERIFY(!view->Searching());  // a text search runs off the user-interface thread
    QCOMPARE(view->Model->rowCount(), 2);
    view->TextFilter->clear();
    view->ToFilter->setText("2000-01-01");
    view->Refresh();
    QCOMPARE(view->Model->rowCount(), 0);
  }

  void headersAndTimingShowTheRowsIdStartAndState_data() {
    QTest::addColumn<int>("state");
    QTest::newRow("done") << int(qor::ExchangeState::Done);
    QTest::newRow("timed out") << int(qor::ExchangeState::TimedOut);
    QTest::newRow("failed") << int(qor::ExchangeState::Failed);
  }
  void headersAndTimingShowTheRowsIdStartAndState() {
    QFETCH(int, state);
    std::int64_t id = 0;
    {
      history::HistoryStore store(HistoryFile());
      qor::ExchangeRecord r;
      r.function = "GetTimeoutValue";
      r.url = "http://h/svc";
      r.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
      r.state = static_cast<qor::ExchangeState>(state);
      store.Add(r, "<x/>");
      id = store.Add(r, "<x/>");
    }
    console::HistoryWindow view(HistoryFile(), nullptr, nullptr);
    view.Refresh();
    const QString expected = QString("* #%1 GetTimeoutValue http://h/svc, started 2023-11-14T22:13:20.123Z").arg(id);
    QTRY_VERIFY2(view.TimingText->toPlainText().contains(expected), qPrintable(view.TimingText->toPlainText()));
    QVERIFY(view.TimingText->toPlainText().contains(QString(", ") + qor::StateName(static_cast<qor::ExchangeState>(state))));
  }

  // A big entry is read and made ready off the user-interface thread, then
  // shown in the console's own reply memo and outline.
  // The History window open, qor-call and the sqlite3 shell use the file,
  // then the console executes on: every row is there after it closes.
  void rowsAfterOutsideProgramsWithTheWindowOpenAreKept() {
    {
      TForm1 form(QCoreApplication::applicationDirPath().toStdString());
      form.URL->setText(QString::fromStdString(url_));
      Login(form);
      form.ShowHistory();
      QTRY_VERIFY(!form.HistoryView->Loading());
      QCOMPARE(qortest::RunProgram(QOR_CALL_PROGRAM, {"--url", url_, "--history", "GetTimeoutValue"}).exitStatus, 0);
      QCOMPARE(qortest::RunProgram("/bin/sh", {"-c", "sqlite3 '" + HistoryFile() + "' 'SELECT count(*) FROM exchanges'"}).out, std::string("2\n"));
      Pick(form, "GetTimeoutValue");
      for (int i = 0; i < 3; ++i) Execute(form);
      // Seen from outside while the console runs, not only once it closes.
      QCOMPARE(qortest::RunProgram("/bin/sh", {"-c", "sqlite3 '" + HistoryFile() + "' 'SELECT count(*) FROM exchanges'"}).out,
               std::string("5\n"));
    }
    history::HistoryStore store(HistoryFile());
    QCOMPARE(store.Count({}), std::int64_t{5});
    QCOMPARE(store.Count({"GetTimeoutValue", "", "", ""}), std::int64_t{4});
  }

  void bigEntryShowsInTheReplyMemoAndOutline() {
    std::string reply = "<patientreplicate>";
    for (int i = 0; reply.size() < 3'000'000; ++i) reply += "<id>P" + std::to_string(i) + "</id>";
    reply += "</patientreplicate>";
    {
      history::HistoryOptions options;
      options.cutReplyAbove = 2'000'000;
      options.cutReplyKeeps = 1'500'000;
      history::HistoryStore store(HistoryFile(), options);
      qor::ExchangeRecord r;
      r.function = "PatientReplicate";
      r.requestBody = "<xml>request</xml>";
      r.state = qor::ExchangeState::Done;
      store.Add(r, "<small/>");
      store.Add(r, reply);
    }
    console::HistoryWindow view(HistoryFile(), nullptr, nullptr);
    view.ExactText->setChecked(true);  // as sent and received
    view.Refresh();
    QVERIFY(view.Loading());
    QVERIFY(!view.Selected());
    QVERIFY(!view.SaveReplyButton->isEnabled());
    QTRY_VERIFY(!view.Loading() && view.Selected());
    QCOMPARE(view.ReplyText->Text(), reply.substr(0, 1'500'000));
    QCOMPARE(*view.ShownReply(), reply.substr(0, 1'500'000));
    QVERIFY(view.RequestText->Text().ends_with("<xml>request</xml>"));
    QVERIFY(view.Outline->rowCount() > 0);
    QVERIFY(view.TimingText->toPlainText().contains("* only the first 1500000 of " + QString::number(reply.size()) +
                                                    " reply bytes were kept"));
    QVERIFY(view.SaveReplyButton->isEnabled());
    Show(&view, 1);
    QCOMPARE(view.ReplyText->Text(), std::string("<small/>"));
  }

  void corruptFileTurnsHistoryOffWithOneMessage() {
    std::filesystem::create_directories(std::filesystem::path(HistoryFile()).parent_path());
    std::ofstream(HistoryFile(), std::ios::binary) << std::string(4096, 'Z');
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    Login(form);
    QTRY_VERIFY(form.findChild<QMessageBox*>("HistoryErrorMessage") != nullptr);
    QCOMPARE(form.findChildren<QMessageBox*>("HistoryErrorMessage").size(), 1);
    Login(form);  // the console goes on; no second message
    QTest::qWait(100);
    QCOMPARE(form.findChildren<QMessageBox*>("HistoryErrorMessage").size(), 1);
    QCOMPARE(form.SessionToken.size(), std::size_t(64));
  }

  void historyTurnedOffWritesNothing() {
    console::HistorySettings off;
    off.enabled = false;
    console::SaveHistorySettings(off);
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    QVERIFY(!form.HistoryOut);
    form.URL->setText(QString::fromStdString(url_));
    Login(form);
    QVERIFY(!std::filesystem::exists(HistoryFile()));
  }

  void cleanupTestCase() { QVERIFY(qor::WaitForWorkers(10s)); }
};

QTEST_MAIN(HistoryWindowTest)
#include "HistoryWindowTest.moc"
