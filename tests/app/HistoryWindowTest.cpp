// The history in the console: kept while working, listed, loaded back into
// the form, copied as commands that send the same request, saved.
#include <QApplication>
#include <QPlainTextEdit>
#include <QCheckBox>
#include <QItemSelectionModel>
#include <QClipboard>
#include <QComboBox>
#include <QSignalSpy>
#include <QFileDialog>
#include <QLabel>
#include <QTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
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

#include "app/compare/CompareWindow.h"
#include "tests/app/ConsoleTestKit.h"
#include "app/settings/ConsoleSettings.h"
#include "app/reply/ExchangeWindow.h"
#include "app/form/FormExtras.h"
#include "core/PrettyXml.h"
#include "history/HistoryStore.h"
#include "app/history/HistoryWindow.h"
#include "history/HistoryWriter.h"
#include "tests/support/ProcessRunner.h"
#include "app/reply/ReplyMemo.h"
#include "core/ReproduceCommand.h"
#include "service/ServiceAccess.h"
#include "common/StringManip.h"
#include "tests/support/TestHost.h"
#include "app/form/TestQORForm.h"
#include "tests/support/TestServer.h"
#include "app/widgets/ValueListEditor.h"
#include "service/WideText.h"
#include "service/qorThread.h"
#include "service/qorstore2.h"
#include "app/settings/Environments.h"

using namespace std::chrono_literals;

using consoletest::Execute;
using consoletest::Pick;
using consoletest::Set;

// Drives the real console form and history window against a local service simulator, then checks
// the outcome in the widgets, in the SQLite file or in the output of outside programs. The
// simulator, its URL and the two temporary folders are set up once and shared, while init()
// deletes the history folder before every test, so row counts start from zero. Tests either send
// requests through a form, which records them, or add records straight to a HistoryStore and open
// a HistoryWindow on the file. Loading, text search and replies finish asynchronously, so checks
// on them wait with the QTRY macros or a helper before reading widgets.
class HistoryWindowTest final : public QObject {
  Q_OBJECT

 private:
  // data_ holds the history file and the saved reply, config_ the settings written by the tests.
  // Both folders are deleted when the test object is destroyed, so they outlive every form and
  // window a test creates.
  QTemporaryDir data_, config_;
  // Started once in initTestCase() and kept for the whole run, so sessions opened by one test
  // remain in the same simulator for the next.
  std::unique_ptr<storesim::StoreSimulator> sim_;
  std::string url_;

  // The file sits in a subfolder "h" so that init() can remove it together with SQLite's side
  // files in one step and leave data_ itself in place.
  std::string HistoryFile() const { return data_.filePath("h/history.sqlite").toStdString(); }

  // Finds a parameter by its key and returns the row as Key(), Value() and SetValue() count it, or
  // -1 when no row has that key. The item() calls of the underlying table count from 0, so callers
  // subtract one there: a result of 3 is item(2, 1).
  static int RowOf(const console::TValueListEditor* grid, const std::string& key) {
    for (int r = 1; r < grid->RowCount(); ++r)
      if (grid->Key(r) == key) return r;
    return -1;
  }

  // Selects `row` and waits until its entry is on show (it loads off the
  // user-interface thread).
  static void Show(console::HistoryWindow* view, int row) {
    view->Table->selectRow(row);
    // The id is compared as well because an entry selected earlier may still be the one held;
    // without it the wait could end on the wrong entry. The row number is resolved through the
    // model, so it means the position in the current list, not an id.
    QTRY_VERIFY(!view->Loading() && view->Selected() && view->Selected()->row.id == view->Model->RowAt(row)->id);
  }

  // Signs in with the demo account through the form, as an operator would, and returns the token
  // the form holds afterwards. It leaves "Login" chosen in the form, so callers pick their own
  // function again before the next Execute. With history on, each call also adds one row, which
  // the row counts in the tests include.
  std::string Login(TForm1& form) {
    Pick(form, "Login");
    form.UserName->setText("demo");
    form.Password->setText("demo");
    Execute(form);
    return form.SessionToken;
  }

 private slots:
  // Runs once before all tests. Both environment variables are set before the console is started
  // and before any form exists, because settings and the history path must already point into the
  // temporary folders when they are first looked up.
  void initTestCase() {
    QVERIFY(data_.isValid() && config_.isValid());
    qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
    qputenv("QORTEST_HISTORY", QByteArray::fromStdString(HistoryFile()));
    consoletest::StartConsoleTests("HistoryWindowTest");
    sim_ = qortest::StartQuietSimulator();
    url_ = qortest::ServiceUrlOf(*sim_);
  }

  // Qt Test calls this before each test function and again before each data row, so a data-driven
  // test also gets an empty history for every row.
  void init() {
    QSettings().remove("grid");
    // Default settings are written back because historyTurnedOffWritesNothing() saves a disabled
    // history, which would otherwise carry over into later tests.
    console::SaveHistorySettings({});
    // A reader of the last test may still be closing its connection, which
    // takes SQLite's side files away while they are being removed here.
    const std::filesystem::path folder = std::filesystem::path(HistoryFile()).parent_path();
    // The error_code overloads report a failed removal instead of throwing, which lets the loop
    // try again.
    std::error_code error;
    // Up to 100 attempts with 20 ms between them give a closing reader about two seconds.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::remove_all(folder, error);
      // Both conditions are needed: a removal can report no error and the folder still be there
      // because a side file was touched meanwhile.
      if (!error && !std::filesystem::exists(folder, error)) break;
      QTest::qWait(20);
    }
    // A folder left behind would add old rows to the counts of the next test, so the test stops
    // here.
    QVERIFY(!std::filesystem::exists(folder));
  }

  // Records a Login and a FindPatient with one form, then loads both into a second form that has
  // never logged in. The inner scope destroys the first form, so nothing but the history file can
  // carry the values across.
  void loadIntoFormRestoresTheGridAndTheUserName() {
    {
      TForm1 form(QCoreApplication::applicationDirPath().toStdString());
      form.URL->setText(QString::fromStdString(url_));
      QVERIFY(Login(form).size() == 64);
      Pick(form, "FindPatient");
      console::TValueListEditor* grid = form.ParamValueList;
      // RowOf() counts from 1 and item() from 0, hence the subtraction; column 1 is the value
      // cell.
      grid->item(RowOf(grid, "surname") - 1, 1)->setText("Walker");
      // The ampersand and angle brackets have to survive being escaped into the request and read
      // back out of the kept argument.
      grid->item(RowOf(grid, "forename") - 1, 1)->setText("Leo & <Co>");
      Execute(form);
    }
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.ShowHistory();
    console::HistoryWindow* view = form.HistoryView;
    // One row for the Login and one for FindPatient. The newest comes first, so row 0 is
    // FindPatient and row 1 the Login.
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

    // The Login entry fills the user name box, not the parameter grid. The password box has to
    // stay empty because the password is not among the kept values.
    Show(view, 1);
    QTest::mouseClick(view->LoadButton, Qt::LeftButton);
    QCOMPARE(form.ComboBox1->currentText(), QString("Login"));
    QCOMPARE(form.UserName->text(), QString("demo"));
    QVERIFY(form.Password->text().isEmpty());
  }

  // A value holding a line break comes back as one value, and a kept URL
  // never brings its masked password into the URL box.
  void loadIntoFormKeepsValuesWholeAndNoMaskedPassword() {
    const std::string withUser = StringManip::ReplaceAll(url_, "http://", "http://nurse:pw-7@");
    int rows = 0;
    {
      TForm1 form(QCoreApplication::applicationDirPath().toStdString());
      form.URL->setText(QString::fromStdString(withUser));
      Pick(form, "FindPatient");
      console::TValueListEditor* grid = form.ParamValueList;
      grid->SetValue(RowOf(grid, "surname"), "a\nb");
      // Counted after the value with the line break is set; the same count after loading shows
      // that the break did not add a row.
      rows = grid->RowCount();
      Execute(form);
    }
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.ShowHistory();
    console::HistoryWindow* view = form.HistoryView;
    QCOMPARE(view->Model->rowCount(), 1);
    Show(view, 0);
    // Confirms that the kept URL is masked before the load is tried; otherwise the check on the
    // URL box below would prove nothing.
    QVERIFY(view->Selected()->row.url.find("********") != std::string::npos);
    QTest::mouseClick(view->LoadButton, Qt::LeftButton);
    console::TValueListEditor* grid = form.ParamValueList;
    QCOMPARE(grid->Value(RowOf(grid, "surname")), std::string("a\nb"));
    // If the value were split at its line break, the second half would turn up as a key of its own
    // named "b"; -1 means there is no such row.
    QCOMPARE(RowOf(grid, "b"), -1);
    QCOMPARE(grid->RowCount(), rows);
    // The password is not kept: the user information is left out, and said so.
    QCOMPARE(form.URL->text().toStdString(), url_);
    QVERIFY2(view->Status->text().contains("left out"), qPrintable(view->Status->text()));
    // The next Execute sends the whole value.
    Execute(form);
    // The line break travels as the character reference &#10;, so it is still part of the one
    // surname element when the request is read.
    QVERIFY(form.Exchanges.Entries().back().argument.find("<surname>a&#10;b</surname>") != std::string::npos);

    // The form's URL with the real password is kept when it is the one kept.
    form.URL->setText(QString::fromStdString(withUser));
    form.ShowHistory();
    // The Execute just above went out without user information and is now row 0. The entry with
    // the masked URL has moved to row 1, which is the one loaded next.
    QCOMPARE(view->Model->rowCount(), 2);
    Show(view, 1);
    QTest::mouseClick(view->LoadButton, Qt::LeftButton);
    // The box already holds the address whose masked form was kept, so loading must leave the
    // typed password alone instead of dropping the user information as it did before.
    QCOMPARE(form.URL->text().toStdString(), withUser);
  }

  // The program ends without destroying the form: what is still queued for
  // the history (a large reply shown just before closing) is written first.
  void finishingWritesWhatIsQueued() {
    qortest::TestServer server;
    const std::string big(40 << 20, 'r');
    server.Respond("/svc", consoletest::SoapAnswer("InterfaceStatus", big));
    auto form = std::make_unique<TForm1>(QCoreApplication::applicationDirPath().toStdString());
    form->URL->setText(QString::fromStdString(server.Url("/svc")));
    Pick(*form, "InterfaceStatus");
    form->Button1Click();
    // The count reaches 0 once the form has dealt with the reply; a minute is allowed because of
    // its size.
    QTRY_COMPARE_WITH_TIMEOUT(form->ActiveThreads, 0, 60000);
    // Zero is the expected result when the queue was emptied within the time given. The store is
    // then opened while the form still exists, which shows that the row does not depend on the
    // form's destructor.
    QCOMPARE(form->FinishHistory(60s), std::size_t{0});
    {
      const history::HistoryStore store(HistoryFile());
      const auto rows = store.Rows({}, -1, 0);
      QCOMPARE(rows.size(), std::size_t{1});
      // The size kept is that of the decoded text inside the SOAP answer, without the envelope
      // around it.
      QCOMPARE(rows[0].replyBytes, std::uint64_t{big.size()});
    }
    // Nothing more is taken once it has finished.
    form->HistoryOut->Append(qor::ExchangeRecord{}, std::string_view("late"));
    form.reset();
    // Still one row after the form is gone: the late record was dropped, not put off until
    // destruction.
    QCOMPARE(history::HistoryStore(HistoryFile()).Count({}), std::int64_t{1});
  }

  // A reply handed over but not yet on screen when the form closes (its
  // event still queued) is kept in the history, and not shown.
  void repliesAfterTheCloseAreKeptNotShown() {
    qortest::TestServer server;
    server.Respond("/svc", consoletest::SoapAnswer("InterfaceStatus", "<interfacestatus><code>0</code></interfacestatus>"));
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(server.Url("/svc")));
    Pick(form, "InterfaceStatus");
    form.Button1Click();
    // The worker has handed its reply over; the event that shows it waits.
    QVERIFY(qor::WaitForWorkers(20s));
    form.close();
    form.RecordRepliesAfterClose();
    QCOMPARE(form.FinishHistory(60s), std::size_t{0});
    // An empty reply memo together with a thread count still at 1 shows that the display event
    // never ran, so the row below can only come from RecordRepliesAfterClose().
    QVERIFY(form.Responsexml->Text().empty());
    QCOMPARE(form.ActiveThreads, 1);
    const history::HistoryStore store(HistoryFile());
    const auto rows = store.Rows({}, -1, 0);
    QCOMPARE(rows.size(), std::size_t{1});
    QCOMPARE(rows[0].function, std::string("InterfaceStatus"));
    // Taken from the code element of the reply, so the late path reads the answer just as far as
    // the normal one does.
    QCOMPARE(rows[0].answerCode, std::string("0"));
  }

  // Runs the copied text through a real shell, which tests the quoting as well as the request, and
  // compares each reply with the one the form showed. The token inside the commands is still valid
  // because the same simulator keeps running.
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
    // The URL has to be in single quotes so that the shell passes it on unchanged.
    QVERIFY2(curl.starts_with("curl -sS '" + url_ + "'"), curl.c_str());
    const qortest::ProcessOutcome byCurl = qortest::RunProgram("/bin/sh", {"-c", curl});
    QCOMPARE(byCurl.exitStatus, 0);
    // curl prints the raw SOAP envelope, so it goes through the client's own reader and back from
    // wide text before it can equal what the form shows.
    QCOMPARE(qor::FromWide(StoreSrvSoap::ReadReply(byCurl.out)), shown);

    QTest::mouseClick(form.HistoryView->CopyQorCallButton, Qt::LeftButton);
    std::string call = QApplication::clipboard()->text().toStdString();
    QVERIFY(call.starts_with("qor-call --url "));
    // Swaps the bare program name for the path of the built one, since qor-call need not be on the
    // PATH; everything after the first 8 characters stays as copied.
    call = QOR_CALL_PROGRAM + call.substr(std::string("qor-call").size());
    const qortest::ProcessOutcome byQorCall = qortest::RunProgram("/bin/sh", {"-c", call});
    QCOMPARE(byQorCall.exitStatus, 0);
    // qor-call prints the decoded reply itself and ends it with a line break, so no SOAP reading
    // is needed here.
    QCOMPARE(byQorCall.out, shown + "\n");

    // The Login command carries the placeholder, never the password.
    Show(form.HistoryView, 1);
    QTest::mouseClick(form.HistoryView->CopyCurlButton, Qt::LeftButton);
    const std::string login = QApplication::clipboard()->text().toStdString();
    // The argument is XML carried as text inside the SOAP body, so its tags appear escaped in the
    // command.
    QVERIFY2(login.find("&lt;password&gt;PASSWORD&lt;/password&gt;") != std::string::npos, login.c_str());
  }

  // Saves the Login reply and compares it with the reply memo, which still shows that same answer
  // because nothing was sent since. The file is read in binary mode so that no line-end conversion
  // can hide a difference.
  void saveReplyWritesTheExactBytes() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    Login(form);
    form.ShowHistory();
    // The entry must have finished loading first, as its reply is what gets written.
    Show(form.HistoryView, 0);
    const QString file = data_.filePath("reply.xml");
    QVERIFY(form.HistoryView->SaveReply(file));
    std::ifstream in(file.toStdString(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    QCOMPARE(bytes.str(), form.Responsexml->Text());
  }

  // Starts from three rows, one Login and two GetTimeoutValue, and applies one filter after
  // another. Refresh() is called directly so that the test need not wait for the pause after
  // typing.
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
    // Back to the first entry of the list, so that the text filter is judged without the function
    // name narrowing the rows as well.
    view->FunctionFilter->setCurrentIndex(0);
    view->TextFilter->setText("<timeout>");
    view->Refresh();
    QTRY_VERIFY(!view->Searching());  // a text search runs off the user-interface thread
    QCOMPARE(view->Model->rowCount(), 2);
    view->TextFilter->clear();
    // All rows were started just now, so an end date in the year 2000 leaves none of them.
    view->ToFilter->setText("2000-01-01");
    view->Refresh();
    QCOMPARE(view->Model->rowCount(), 0);
  }

  // The state travels as a plain int and is cast back in the test, which spares registering the
  // enum with Qt's type system for the data table.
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
      // 1,700,000,000,123 ms after the epoch is 2023-11-14T22:13:20.123Z; the odd 123 ms shows
      // that fractions of a second are kept and printed.
      r.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
      r.state = static_cast<qor::ExchangeState>(state);
      store.Add(r, "<x/>");
      // The same record goes in twice, and the id of the second is kept. With equal start times
      // the later entry is listed first, so it is the one on show, and its id differs from that of
      // the other row.
      id = store.Add(r, "<x/>");
    }
    // No row is selected by hand: Refresh() puts the first one on show, and the wait below is for
    // its details to load.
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
      // Waiting for the load makes sure that the window has really read the file before other
      // programs open it.
      QTRY_VERIFY(!form.HistoryView->Loading());
      // The outside call adds a second row next to the Login, which is the 2 that the shell counts
      // below.
      QCOMPARE(qortest::RunProgram(QOR_CALL_PROGRAM, {"--url", url_, "--history", "GetTimeoutValue"}).exitStatus, 0);
      QCOMPARE(qortest::RunProgram("/bin/sh", {"-c", "sqlite3 '" + HistoryFile() + "' 'SELECT count(*) FROM exchanges'"}).out, std::string("2\n"));
      Pick(form, "GetTimeoutValue");
      // Three more from the console make five in all: 1 Login, 1 from qor-call and 3 from here.
      for (int i = 0; i < 3; ++i) Execute(form);
      // Seen from outside while the console runs, not only once it closes.
      QCOMPARE(qortest::RunProgram("/bin/sh", {"-c", "sqlite3 '" + HistoryFile() + "' 'SELECT count(*) FROM exchanges'"}).out,
               std::string("5\n"));
    }
    history::HistoryStore store(HistoryFile());
    QCOMPARE(store.Count({}), std::int64_t{5});
    // One GetTimeoutValue came from qor-call and three from the console; the empty fields leave
    // the other filters open.
    QCOMPARE(store.Count({"GetTimeoutValue", "", "", ""}), std::int64_t{4});
  }

  // Stores a reply of just over 3,000,000 bytes under a limit of 2,000,000, so only its first
  // 1,500,000 bytes are kept. It then checks both the state while loading and the cut text once
  // shown.
  void bigEntryShowsInTheReplyMemoAndOutline() {
    std::string reply = "<patientreplicate>";
    // Numbered ids make each element different, so a piece shown from the wrong place would not
    // compare equal.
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
      // The small entry is added first so that the big one tops the list and is loaded by
      // Refresh() itself; the small one becomes row 1.
      store.Add(r, "<small/>");
      store.Add(r, reply);
    }
    console::HistoryWindow view(HistoryFile(), nullptr, nullptr);
    view.ExactText->setChecked(true);  // as sent and received
    view.Refresh();
    // Checked without a wait in between: Refresh() has to return before the entry is ready. While
    // it loads there is no selected entry, and saving is disabled so that no half-read reply can
    // be written.
    QVERIFY(view.Loading());
    QVERIFY(!view.Selected());
    QVERIFY(!view.SaveReplyButton->isEnabled());
    QTRY_VERIFY(!view.Loading() && view.Selected());
    QCOMPARE(view.ReplyText->Text(), reply.substr(0, 1'500'000));
    QCOMPARE(*view.ShownReply(), reply.substr(0, 1'500'000));
    QVERIFY(view.RequestText->Text().ends_with("<xml>request</xml>"));
    // The cut ends the XML before its closing tags, and the outline still has to list what came
    // before.
    QVERIFY(view.Outline->rowCount() > 0);
    QVERIFY(view.TimingText->toPlainText().contains("* only the first 1500000 of " + QString::number(reply.size()) +
                                                    " reply bytes were kept"));
    QVERIFY(view.SaveReplyButton->isEnabled());
    // Moving on to the small entry shows that the big text is replaced and not left standing.
    Show(&view, 1);
    QCOMPARE(view.ReplyText->Text(), std::string("<small/>"));
  }

  void corruptFileTurnsHistoryOffWithOneMessage() {
    // init() has removed the folder, and an output stream does not create missing folders.
    std::filesystem::create_directories(std::filesystem::path(HistoryFile()).parent_path());
    // A SQLite file begins with a fixed header text, so 4096 letters Z are recognised as something
    // other than a database.
    std::ofstream(HistoryFile(), std::ios::binary) << std::string(4096, 'Z');
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    Login(form);
    // The failure surfaces while the console goes on working, so the message is waited for instead
    // of expected as soon as Login() returns.
    QTRY_VERIFY(form.findChild<QMessageBox*>("HistoryErrorMessage") != nullptr);
    QCOMPARE(form.findChildren<QMessageBox*>("HistoryErrorMessage").size(), 1);
    Login(form);  // the console goes on; no second message
    // Runs the event loop for a while so that a second message, if one were queued, would appear
    // before the count.
    QTest::qWait(100);
    QCOMPARE(form.findChildren<QMessageBox*>("HistoryErrorMessage").size(), 1);
    QCOMPARE(form.SessionToken.size(), std::size_t(64));
  }

  // The settings are saved before the form is built, since its constructor decides whether there
  // is a history writer at all. With none, even a completed Login must not create the file.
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

  // The text search reads the argument, request and reply as the user reads
  // them, in any case of A to Z; it runs off the user-interface thread and
  // counts what it found; filters apply as the operator types.
  void searchFindsWhatTheUserReads_data() {
    // The counts refer to the two exchanges made by the test, a Login and a FindPatient: both
    // answers hold code 0, hence 2, while the patient's name and id occur only in the second.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("rows");
    QTest::newRow("reply, other case") << "walker" << 1;
    QTest::newRow("reply, upper case") << "WALKER" << 1;
    QTest::newRow("argument as typed") << "<patientid>p0000001" << 1;
    QTest::newRow("escaped in the request") << "<findpatient><token>" << 1;
    QTest::newRow("escaped form is not what one reads") << "&lt;findpatient" << 0;
    QTest::newRow("every exchange") << "<code>0</code>" << 2;
    QTest::newRow("nowhere") << "no such text" << 0;
  }
  void searchFindsWhatTheUserReads() {
    QFETCH(QString, text);
    QFETCH(int, rows);
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    Login(form);
    Pick(form, "FindPatient");
    form.ParamValueList->SetValue(RowOf(form.ParamValueList, "patientid"), "P0000001");
    Execute(form);
    form.ShowHistory();
    console::HistoryWindow* view = form.HistoryView;
    // The unfiltered list must be complete first, or the check just after typing could see fewer
    // than two rows for the wrong reason.
    QTRY_VERIFY(!view->Searching() && view->Model->rowCount() == 2);
    QTest::keyClicks(view->TextFilter, text);
    QVERIFY(view->Model->rowCount() == 2);  // not yet: the typing has not paused
    // A quick search can begin and end between two polls, so a finished status text counts as
    // proof that it ran. Without this step the next wait could pass before the search had started.
    QTRY_VERIFY(view->Searching() || view->Status->text().endsWith("found"));
    QTRY_VERIFY(!view->Searching());
    QCOMPARE(view->Model->rowCount(), rows);
    // One row gives "1 exchange found"; none and two take the plural.
    QCOMPARE(view->Status->text(), QString(rows == 1 ? "%1 exchange found" : "%1 exchanges found").arg(rows));
  }

  // The valid column says whether the error label stays hidden, and rows how many of the single
  // stored exchange remain. A future day is a valid date that matches nothing, so it gives 0 rows
  // without an error.
  void invalidDateSaysSoBesideItsField_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("rows");
    // A date that is none lists nothing (never the rows of the filter before).
    QTest::newRow("day first") << "16/12/2026" << false << 0;
    QTest::newRow("no such day") << "2026-02-30" << false << 0;
    QTest::newRow("future day") << "2999-01-01" << true << 0;
    QTest::newRow("day and time") << "2000-01-01 08:30" << true << 1;
    QTest::newRow("empty") << "" << true << 1;
  }
  void invalidDateSaysSoBesideItsField() {
    QFETCH(QString, from);
    QFETCH(bool, valid);
    QFETCH(int, rows);
    {
      history::HistoryStore store(HistoryFile());
      qor::ExchangeRecord r;
      r.function = "GetTimeoutValue";
      r.started = std::chrono::system_clock::now();
      store.Add(r, "<x/>");
    }
    console::HistoryWindow view(HistoryFile(), nullptr, nullptr);
    // isVisible() is false for any child of a window that is not shown, so the error labels could
    // not be tested without this.
    view.show();
    view.Refresh();
    QCOMPARE(view.Model->rowCount(), 1);
    // An extra letter is typed and taken back so that the field is edited even in the "empty" row;
    // the final text is exactly the value under test.
    QTest::keyClicks(view.FromFilter, from + "x");
    QTest::keyClick(view.FromFilter, Qt::Key_Backspace);
    QTRY_COMPARE(view.FromError->isVisible(), !valid);
    QTRY_COMPARE(view.Model->rowCount(), rows);
    // The error must belong to the field that caused it, so the label of the other date stays
    // hidden.
    QVERIFY(!view.ToError->isVisible());
    if (!valid) QVERIFY2(view.Status->text().contains("is not a date"), qPrintable(view.Status->text()));
  }

  // Listed as the requests started (not as their replies came), with the
  // exchange's number and its URL.
  void listInStartOrderWithNumberAndUrl() {
    {
      history::HistoryStore store(HistoryFile());
      // Added in the order 2, 3, 1 with starts at 20, 30 and 10 seconds, so that insertion order,
      // start order and run number all differ from one another.
      for (const auto& [sequence, seconds] : {std::pair{2, 20}, {3, 30}, {1, 10}}) {
        qor::ExchangeRecord r;
        r.sequence = static_cast<std::uint64_t>(sequence);
        r.function = "GetTimeoutValue";
        r.url = "http://host-" + std::to_string(sequence) + "/svc";
        r.started = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + seconds));
        store.Add(r, "<x/>");
      }
    }
    console::HistoryWindow view(HistoryFile(), nullptr, nullptr);
    view.Refresh();
    QCOMPARE(view.Model->headerData(console::HistoryModel::kNumber, Qt::Horizontal, Qt::DisplayRole).toString(), QString("#"));
    QCOMPARE(view.Model->headerData(console::HistoryModel::kUrl, Qt::Horizontal, Qt::DisplayRole).toString(), QString("URL"));
    // # is the entry's id in the history, the same in every run; the run's
    // own number is in its tooltip.
    const int ids[] = {2, 1, 3};
    for (int row = 0; row < 3; ++row) {
      QCOMPARE(view.Model->index(row, console::HistoryModel::kNumber).data().toInt(), ids[row]);
      QCOMPARE(view.Model->index(row, console::HistoryModel::kNumber).data(Qt::ToolTipRole).toString(),
               QString("#%1 in the run that sent it").arg(3 - row));
      QCOMPARE(view.Model->index(row, console::HistoryModel::kUrl).data().toString(),
               QString("http://host-%1/svc").arg(3 - row));
    }
  }

  // The service's answer has a column of its own, failures can be listed
  // alone, rows deleted; Compare names rows by their lasting number.
  void answerFailuresDeleteAndCompareTitles() {
    std::vector<std::int64_t> ids;
    {
      history::HistoryStore store(HistoryFile());
      // Adds one exchange and remembers its id, so ids[0] is the Login, ids[1] FindPatient and
      // ids[2] the Logout. On screen the order is reversed because the newest comes first.
      const auto add = [&](const char* function, const char* answer, int code, qor::ExchangeState state, int second) {
        qor::ExchangeRecord r;
        r.sequence = 1;
        r.function = function;
        r.url = "http://127.0.0.1:8123/Storews/StoreSrv.asmx";
        r.answerCode = answer;
        r.resultCode = code;
        r.state = state;
        r.environment = "ward";
        r.started = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + second));
        ids.push_back(store.Add(r, "<x/>"));
      };
      // This one was answered normally but with code 10, which has to count as a failure although
      // its state is Done.
      add("Login", "10", 0, qor::ExchangeState::Done, 1);
      add("FindPatient", "soap:Server", 1009, qor::ExchangeState::Failed, 2);
      add("Logout", "0", 0, qor::ExchangeState::Done, 3);
    }
    console::HistoryWindow view(HistoryFile(), nullptr, nullptr);
    view.show();
    view.Refresh();
    QCOMPARE(view.Model->rowCount(), 3);
    using M = console::HistoryModel;
    QCOMPARE(view.Model->index(2, M::kAnswer).data().toString(), QString("10"));
    // A result code of 0 is shown as an empty cell, so that real error numbers such as 1009 stand
    // out.
    QCOMPARE(view.Model->index(2, M::kResult).data().toString(), QString());
    QCOMPARE(view.Model->index(1, M::kAnswer).data().toString(), QString("soap:Server"));
    QCOMPARE(view.Model->index(1, M::kResult).data().toInt(), 1009);
    QCOMPARE(view.Model->index(0, M::kEnvironment).data().toString(), QString("ward"));
    QCOMPARE(view.Table->textElideMode(), Qt::ElideRight);  // the host and port stay in sight
    // The record gives no received size, hence 0 B, while the stored text "<x/>" is 4 bytes long.
    QCOMPARE(view.Model->index(0, M::kSize).data().toString(), QString("0 B received, 4 B decoded"));
    view.FailuresOnly->setChecked(true);
    // Leaves the failed FindPatient and the Login answered with 10; the Logout answered with 0
    // drops out.
    QTRY_COMPARE(view.Model->rowCount(), 2);
    QCOMPARE(view.Model->RowAt(0)->function, std::string("FindPatient"));
    QCOMPARE(view.Model->RowAt(1)->function, std::string("Login"));
    view.FailuresOnly->setChecked(false);
    QTRY_COMPARE(view.Model->rowCount(), 3);

    view.Table->selectRow(0);
    // selectRow() replaces the selection, so the second row is added through the selection model.
    view.Table->selectionModel()->select(view.Model->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QVERIFY(view.CompareSelected());
    auto* compare = view.findChild<console::CompareWindow*>();
    QVERIFY(compare);
    // The earlier exchange goes on the left although its row was selected second. Only the first
    // two words of the title are compared, such as "#1 Login".
    QCOMPARE(compare->Model->leftName.section(' ', 0, 1), QString("#%1 Login").arg(ids[0]));
    QCOMPARE(compare->Model->rightName.section(' ', 0, 1), QString("#%1 Logout").arg(ids[2]));

    view.Table->clearSelection();
    // Row 1 is FindPatient, so ids[1] is the entry that must be gone from the file, not merely
    // from the list.
    view.Table->selectRow(1);
    view.DeleteSelected();
    QTRY_COMPARE(view.Model->rowCount(), 2);
    QCOMPARE(history::HistoryStore(HistoryFile()).Count({}), std::int64_t{2});
    QVERIFY(!history::HistoryStore(HistoryFile()).Load(ids[1]));
    QVERIFY(view.DeleteButton->isVisible());
  }

  // Request and reply indented, the exact text a click away.
  void requestAndReplyIndentedWithTheExactTextAClickAway() {
    const std::string reply = "<findpatient><code>0</code><patient><surname>Walker</surname></patient></findpatient>";
    {
      history::HistoryStore store(HistoryFile());
      qor::ExchangeRecord r;
      r.function = "FindPatient";
      r.argument = "<findpatient><surname>Walker</surname></findpatient>";
      // The argument sits escaped in the body, as in a real SOAP request, so the indented view has
      // to unescape it to show its elements on lines of their own.
      r.requestBody = "<s><b>&lt;findpatient&gt;&lt;surname&gt;Walker&lt;/surname&gt;&lt;/findpatient&gt;</b></s>";
      store.Add(r, reply);
    }
    console::HistoryWindow view(HistoryFile(), nullptr, nullptr);
    view.Refresh();
    QTRY_VERIFY(!view.Loading() && view.Selected());
    QVERIFY(!view.ExactText->isChecked());
    QCOMPARE(view.ReplyText->Text(), core::PrettyXmlText(reply));
    QVERIFY(view.ReplyText->Text().find("\n  <patient>") != std::string::npos);
    QVERIFY2(view.RequestText->Text().find("\n  <surname>Walker</surname>") != std::string::npos, view.RequestText->Text().c_str());
    view.ExactText->setChecked(true);
    // Compared at once after the click: switching between exact and indented text must not need
    // the entry to be loaded again.
    QCOMPARE(view.ReplyText->Text(), reply);
    QVERIFY(view.RequestText->Text().ends_with("&lt;/findpatient&gt;</b></s>"));
    view.ExactText->setChecked(false);
    QCOMPARE(view.ReplyText->Text(), core::PrettyXmlText(reply));
  }

  // Send again from the history and from the exchanges of this run: the same
  // request with the current session token (a Login with the form's password).
  void sendAgainUsesTheCurrentToken_data() {
    QTest::addColumn<bool>("fromHistory");
    QTest::newRow("history") << true;
    QTest::newRow("exchanges") << false;
  }
  // Logs in twice so that the kept FindPatient carries an outdated token, then sends it again and
  // looks for the newer one. The data row decides whether the history window or the list of this
  // run's exchanges does the sending.
  void sendAgainUsesTheCurrentToken() {
    QFETCH(bool, fromHistory);
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    const std::string first = Login(form);
    Pick(form, "FindPatient");
    form.ParamValueList->SetValue(RowOf(form.ParamValueList, "patientid"), "P0000001");
    Execute(form);
    const std::string second = Login(form);
    QVERIFY(second != first);
    // Leaves a function in the form that is not the one sent again, so that any change to the form
    // would be noticed.
    Pick(form, "GetTimeoutValue");
    // Finds the first row with the given function, selects it, presses its Send again button and
    // waits for the reply. For the Login, the history yields the newest one, the other list the
    // first one sent.
    const auto sendAgainRow = [&](const char* function) {
      if (fromHistory) {
        form.ShowHistory();
        console::HistoryWindow* view = form.HistoryView;
        QTRY_VERIFY(!view->Searching());
        int row = 0;
        while (view->Model->RowAt(row) && view->Model->RowAt(row)->function != function) ++row;
        Show(view, row);
        QTest::mouseClick(view->SendAgainButton, Qt::LeftButton);
      } else {
        form.ShowExchanges();
        const auto& entries = form.Exchanges.Entries();
        int row = 0;
        while (entries[static_cast<std::size_t>(row)].function != function) ++row;
        // Rows of this list are taken to be in the same order as the entries, so the index found
        // above is used as it is.
        form.ExchangeList->Table->selectRow(row);
        QTest::mouseClick(form.ExchangeList->SendAgainButton, Qt::LeftButton);
      }
      QTRY_COMPARE(form.ActiveThreads, 0);
    };
    sendAgainRow("FindPatient");
    const core::ExchangeEntry& again = form.Exchanges.Entries().back();
    QCOMPARE(again.function, std::string("FindPatient"));
    QVERIFY2(again.argument.find("<token>" + second + "</token>") != std::string::npos, again.argument.c_str());
    QVERIFY(again.argument.find("<patientid>P0000001</patientid>") != std::string::npos);
    QVERIFY(form.Responsexml->Text().find("Walker") != std::string::npos);
    QCOMPARE(form.ComboBox1->currentText(), QString("GetTimeoutValue"));  // the form is left as it was

    // A Login sent again takes the password in the form.
    form.Password->setText("demo");
    sendAgainRow("Login");
    QCOMPARE(form.Exchanges.Entries().back().function, std::string("Login"));
    // The kept argument must not reveal the password, while the accepted answer and the new token
    // below show that the real one was sent.
    QVERIFY(form.Exchanges.Entries().back().argument.find("demo</password>") == std::string::npos);
    QVERIFY2(form.Responsexml->Text().find("<code>0</code>") != std::string::npos, form.Responsexml->Text().c_str());
    QVERIFY(form.SessionToken != second);
  }

  // "Serve these rows": a replay of the selected rows on a free port, offered
  // as an environment; it answers as they were answered, and a request they
  // do not hold gets a fault that says so, told in the window too.
  void serveTheseRowsAnswersAsTheRowsWere() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    QVERIFY(Login(form).size() == 64);
    Pick(form, "FindPatient");
    Set(form, "surname", "Smith");
    Set(form, "forename", "Ed");
    Execute(form);
    const std::string found = form.Responsexml->Text();
    form.ShowHistory();
    console::HistoryWindow* view = form.HistoryView;
    QTRY_COMPARE(view->Model->rowCount(), 2);
    // With nothing selected, serving has to be refused with a hint and must not start an empty
    // replay.
    view->Table->clearSelection();
    QVERIFY(!view->ServeSelected());
    QCOMPARE(view->Status->text(), QString("Select the rows to serve"));
    view->Table->selectAll();
    // Attached before serving starts, so that the signal cannot be emitted unseen.
    QSignalSpy serving(view, &console::HistoryWindow::ServingAt);
    QVERIFY(view->ServeSelected());
    // The return value only says that serving was begun; the address is known once the signal
    // arrives.
    QTRY_COMPARE_WITH_TIMEOUT(serving.count(), 1, 20000);
    const QString url = view->ServingUrl();
    QCOMPARE(serving.at(0).at(1).toString(), url);
    QVERIFY(url.startsWith("http://127.0.0.1:"));
    QVERIFY2(view->Status->text().startsWith("Serving 2 of the selected rows at " + url), qPrintable(view->Status->text()));
    // Offered among the environments, the chosen one left as it was.
    bool offered = false;
    for (const runner::Environment& e : console::LoadEnvironments()) offered = offered || e.url == url.toStdString();
    QVERIFY(offered);
    auto* box = form.findChild<QComboBox*>("EnvironmentBox");
    QVERIFY(box);
    QVERIFY(box->findText("Replay of 2 rows", Qt::MatchStartsWith) >= 0);

    // A separate form keeps the first one, which owns the history window and its status line, on
    // its original URL.
    TForm1 replayed(QCoreApplication::applicationDirPath().toStdString());
    replayed.URL->setText(url);
    QVERIFY(Login(replayed).size() == 64);
    Pick(replayed, "FindPatient");
    Set(replayed, "surname", "Smith");
    Set(replayed, "forename", "Ed");
    Execute(replayed);
    QCOMPARE(replayed.Responsexml->Text(), found);
    // Only the forename differs from the recorded request, so the replay has to match on the
    // values and not just on the function name.
    Set(replayed, "forename", "Peter");
    Execute(replayed);
    QVERIFY(replayed.Responsexml->Text().find("no recorded answer for FindPatient") != std::string::npos);
    // The notice reaches the window on its own path, possibly after the reply is on screen, hence
    // the wait.
    QTRY_VERIFY(view->Status->text().contains("replay: no recorded answer for FindPatient with these values"));
  }

  void saveDialogProposesFunctionAndTime() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText(QString::fromStdString(url_));
    Login(form);
    form.ShowHistory();
    Show(form.HistoryView, 0);
    QString proposed;
    // Queued before the click because the save dialog runs its own event loop and the click does
    // not return until it closes. The timer fires inside that loop, reads the proposed name and
    // rejects the dialog, which lets the test go on without writing a file.
    QTimer::singleShot(0, [&] {
      if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
        // This is the object name of the name field in Qt's own file dialog; a native dialog would
        // not have such a child.
        if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) proposed = name->text();
        dialog->reject();
      }
    });
    QTest::mouseClick(form.HistoryView->SaveReplyButton, Qt::LeftButton);
    // The expected name is built from the start time of the kept record, not from the time of
    // saving.
    QCOMPARE(proposed, console::ProposedReplyName("Login", form.HistoryView->Selected()->record.started));
  }

  // Lets the remaining workers end before the simulator and the temporary folders, which they may
  // still use, are destroyed with the test object.
  void cleanupTestCase() { QVERIFY(qor::WaitForWorkers(10s)); }
};

// Creates the QApplication that the widgets need and runs the private slots as tests. The moc
// output is included afterwards because a Q_OBJECT class defined in a source file needs its
// meta-object code in the same translation unit.
QTEST_MAIN(HistoryWindowTest)
#include "HistoryWindowTest.moc"
