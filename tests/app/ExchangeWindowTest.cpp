// The request life cycle in the console: the exchanges of this run, cancel
// (Esc, a row, all, closing), time-outs from the settings, and the line that
// says which request the reply on screen answers.
#include <QDir>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/app/ConsoleTestKit.h"
#include "history/HistoryStore.h"
#include "app/settings/ConsoleSettings.h"
#include "app/reply/ExchangeWindow.h"
#include <QCheckBox>
#include "app/history/HistoryWindow.h"
#include "tests/support/MisbehavingServer.h"
#include "app/reply/ReplyMemo.h"
#include "service/ServiceAccess.h"
#include "tests/support/SoapText.h"
#include "tests/support/TestHost.h"
#include "app/form/TestQORForm.h"
#include "tests/support/TestServer.h"
#include "service/qorThread.h"

using namespace std::chrono_literals;
using qortest::Misbehaviour;

namespace {

// One line per function, written by initTestCase to the file the forms load. The order matters:
// Login comes first and is what a new form sends in the tests that pick nothing, and Logout is
// second, which LogoutForm selects by index 1.
const char* const kTemplates =
    "Login=<login><username><#username></username><password><#password></password></login>\r\n"
    "Logout=<logout><token><#token.value></token></logout>\r\n";

// Builds the whole reply text expected after a cancel, because the tests compare it with the memo
// for equality, not for a part of it. For Logout that is a <Logout> element with code 1009 and a
// SOAPAction ending in "/Logout". The url must be the very string the form was given.
QString Cancelled(const std::string& url, const char* function) {
  return QString::fromStdString("<?xml version=\"1.0\" encoding=\"utf-8\" ?><" + std::string(function) +
                                "><code>1009</code><desc> Qor Function returned \"Cancelled by the user - URL:" + url +
                                " - SOAPAction:" + qor::ServiceNamespace() + "/" + function + "\"</desc></" + function + ">");
}

}  // namespace

// A control that claims Ctrl+E and Ctrl+H as its own and counts the presses it got.
class ClaimsCtrlE final : public QObject {
 public:
  // Counts real key presses only, not the ShortcutOverride events that come before them. Zero
  // therefore means that the shortcut took the key and the control never received it.
  int keyPresses = 0;

 protected:
  // Qt first offers a possible shortcut key to the focused control as a ShortcutOverride.
  // Accepting that offer asks for the key as an ordinary press, which normally keeps the shortcut
  // from firing. This filter plays such a control, so a window that still opens shows that the
  // form handles the key earlier.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(event);
      // The modifiers are compared for equality, so Ctrl+Shift+E, for instance, is not claimed.
      if (key->modifiers() == Qt::ControlModifier && (key->key() == Qt::Key_E || key->key() == Qt::Key_H)) {
        if (event->type() == QEvent::KeyPress) ++keyPresses;
        event->accept();
        // A press is swallowed here. The override offer is accepted but still passed on to the
        // control.
        return event->type() == QEvent::KeyPress;
      }
    }
    return false;
  }
};

// Drives a real TForm1 against servers that live inside each test, so the outcome depends on how
// the servers are held back and not on a network. ActiveThreads is the common yardstick: it rises
// with each Execute and must be back at 0 when the requests have ended. The settings are shared by
// the tests, so init() resets them before each one, and cleanup() waits for the worker threads
// after it.
class ExchangeWindowTest final : public QObject {
  Q_OBJECT

 private:
  // dir_ holds the template file and config_ the settings and the history. Both folders are
  // removed when the test object goes, so they outlast the forms made in the tests.
  QTemporaryDir dir_, config_;
  std::string AppDir() const { return dir_.path().toStdString() + "/"; }

  // A form on `url` with Logout picked, so that Execute sends at once.
  std::unique_ptr<TForm1> LogoutForm(const std::string& url) {
    auto form = std::make_unique<TForm1>(AppDir());
    form->URL->setText(QString::fromStdString(url));
    // Index 1 is the second line of kTemplates. Putting another function there would change what
    // every test built on this helper sends.
    form->ComboBox1->setCurrentIndex(1);
    form->ComboBox1Change();
    return form;
  }

 private slots:
  // The environment has to be set before the first QSettings or form exists, or they would work
  // with the user's own folders. The template file is closed when this function ends, before a
  // test builds a form. If a check fails here, Qt Test runs none of the tests.
  void initTestCase() {
    QVERIFY(dir_.isValid() && config_.isValid());
    // Settings of the tests go to a folder of their own.
    qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
    // So does the history the forms keep.
    qputenv("QORTEST_HISTORY", config_.filePath("history.sqlite").toUtf8());
    consoletest::StartConsoleTests("ExchangeWindowTest");
    QFile file(dir_.filePath("xml.blank.schema.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(kTemplates);
  }

  // Runs before each test and each data row. Without the reset of the limits, the 0.3 s idle time
  // stored by limitsFromTheSettingsApply would stay in force and end the requests of later tests
  // that need a silent server to keep them waiting.
  void init() {
    QSettings().remove("grid");
    console::SaveLimits({});
  }
  // Runs after a failed test too, so that a worker still busy does not reach into the next test.
  void cleanup() { QVERIFY(qor::WaitForWorkers(10s)); }

  // Run by hand or by CTest, the console's history stays in a temporary folder.
  void historyStaysInATemporaryFolder() {
    const QString path = QString::fromStdString(history::DefaultHistoryPath());
    // The added slash makes this a test for the folder itself: with a temporary folder "/tmp", a
    // path under "/tmpfiles" does not pass. The second check still matters when the temporary
    // folder lies below the home folder.
    QVERIFY2(path.startsWith(QDir::tempPath() + "/"), qPrintable(path));
    QVERIFY2(!path.startsWith(QDir::homePath() + "/.local/"), qPrintable(path));
  }

  // The server never answers, so a request ends only when Esc cancels it. The entries stand oldest
  // first: index 1 is the second click and has to go first.
  void escCancelsTheNewestFirst() {
    qortest::MisbehavingServer server({Misbehaviour::Silent});
    auto form = LogoutForm(server.Url());
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    form->Button1Click();
    form->Button1Click();
    // Compared without waiting, so the count must go up within the click itself and not when the
    // worker gets going.
    QCOMPARE(form->ActiveThreads, 2);
    QTRY_COMPARE(server.Connections(), 2);
    QTest::keyClick(form.get(), Qt::Key_Escape);
    QTRY_COMPARE(form->ActiveThreads, 1);
    // This reference is read again after the second Esc and must then show the new state, so
    // Entries() has to give access to the live list. A copy taken here would still say that entry
    // 0 is in flight.
    const auto& entries = form->Exchanges.Entries();
    QCOMPARE(entries[1].state, qor::ExchangeState::Cancelled);
    QCOMPARE(entries[0].state, qor::ExchangeState::InFlight);
    QCOMPARE(QString::fromStdString(form->Responsexml->Text()), Cancelled(server.Url(), "Logout"));
    QVERIFY2(form->ReplyLine->text().contains("Logout") && form->ReplyLine->text().endsWith("cancelled"),
             qPrintable(form->ReplyLine->text()));
    QTest::keyClick(form.get(), Qt::Key_Escape);
    QTRY_COMPARE(form->ActiveThreads, 0);
    QCOMPARE(entries[0].state, qor::ExchangeState::Cancelled);
    QTest::keyClick(form.get(), Qt::Key_Escape);  // nothing left: nothing happens
    // Gives the event loop time to deliver a stray second ending, which would push the count below
    // 0.
    QTest::qWait(100);
    QCOMPARE(form->ActiveThreads, 0);
    // Override cursors are stacked in Qt, so one that was set and not restored for a request would
    // still be found here.
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
  }

  void windowCancelsARowAndThenAll() {
    qortest::MisbehavingServer server({Misbehaviour::Silent});
    auto form = LogoutForm(server.Url());
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    for (int i = 0; i < 3; ++i) form->Button1Click();
    QTest::keyClick(form.get(), Qt::Key_E, Qt::ControlModifier);
    // Read after Ctrl+E because the pointer may be null until the window has been opened.
    console::ExchangeWindow* window = form->ExchangeList;
    QVERIFY(window && window->isVisible());
    QCOMPARE(window->Table->rowCount(), 3);
    QCOMPARE(window->Table->item(0, 7)->text(), QString("in flight"));
    // The middle row of three is taken so that a cancel that always hits the first or the last
    // request is noticed. The count goes from 3 to 2, and only then does "Cancel all" end the
    // other two.
    window->Table->selectRow(1);
    QVERIFY(window->CancelButton->isEnabled());
    QTest::mouseClick(window->CancelButton, Qt::LeftButton);
    QTRY_COMPARE(form->ActiveThreads, 2);
    QTRY_COMPARE(window->Table->item(1, 7)->text(), QString("cancelled"));
    QTest::mouseClick(window->CancelAllButton, Qt::LeftButton);
    QTRY_COMPARE(form->ActiveThreads, 0);
    QTest::qWait(100);
    QCOMPARE(form->ActiveThreads, 0);  // each request went down once
    for (int row = 0; row < 3; ++row) QCOMPARE(window->Table->item(row, 7)->text(), QString("cancelled"));
    QVERIFY(!window->CancelAllButton->isEnabled());
  }

  void detailsShowTheExchangeWithoutThePassword() {
    qortest::TestServer server;
    // The function is not picked in this test: the form starts on Login, the first template.
    server.Respond("/svc", {200, {}, qortest::SoapAnswer("Login", "<login><code>0</code><token>T1</token></login>")});
    TForm1 form(AppDir());
    form.URL->setText(QString::fromStdString(server.Url("/svc")));
    form.UserName->setText("ann");
    form.Password->setText("Pass-Secret");
    form.Button1Click();
    QTRY_COMPARE(form.ActiveThreads, 0);
    QVERIFY2(form.ReplyLine->text().startsWith(QString::fromUtf8("#")) &&
                 form.ReplyLine->text().contains(QString::fromUtf8("Login \u00b7 HTTP 200")) &&
                 form.ReplyLine->text().endsWith("done"),
             qPrintable(form.ReplyLine->text()));
    form.ShowExchanges();
    form.ExchangeList->Table->selectRow(0);
    // Indented at first: the reply, and the argument below the request body.
    const QString indented = form.ExchangeList->Details->toPlainText();
    QVERIFY2(indented.contains("<login>\n  <code>0</code>\n  <token>T1</token>\n</login>"), qPrintable(indented));
    QVERIFY(indented.contains("=== Argument ===\n<login>\n  <username>"));
    // The password is looked for in the indented and in the exact text, as masking one of them
    // says nothing about the other.
    QVERIFY(!indented.contains("Pass-Secret"));
    form.ExchangeList->ExactText->setChecked(true);  // as sent and received
    const QString details = form.ExchangeList->Details->toPlainText();
    QVERIFY2(details.contains("> POST /svc HTTP/1.1"), qPrintable(details));
    QVERIFY(details.contains("< HTTP/1.1 200 OK"));
    QVERIFY(details.contains("* timing: name lookup"));
    // The argument travels as escaped text inside the SOAP body, so the mask has to work on the
    // escaped tags too. It also hides the length: the password has 11 characters and the mask 8.
    QVERIFY(details.contains("&lt;password&gt;********&lt;/password&gt;"));
    QVERIFY(details.contains("<login><code>0</code><token>T1</token></login>"));
    QVERIFY(!details.contains("Pass-Secret"));
    // Column 3 is the HTTP status and column 4 the code from within the reply, which can differ in
    // outcome: here 200 and 0.
    QCOMPARE(form.ExchangeList->Table->item(0, 3)->text(), QString("200"));
    QCOMPARE(form.ExchangeList->Table->item(0, 4)->text(), QString("0"));
  }

  void lateReplyOfAnOlderRequestIsMarked() {
    qortest::MisbehavingServer slow({Misbehaviour::Drip, 20ms, 300});
    qortest::TestServer fast;
    fast.Respond("/svc", {200, {}, qortest::SoapAnswer("Logout", "<logout><code>0</code></logout>")});
    auto form = LogoutForm(slow.Url());
    form->Button1Click();
    // The form is pointed at the fast server while the first request is still running. That
    // request must go on with the address it was started with.
    form->URL->setText(QString::fromStdString(fast.Url("/svc")));
    form->Button1Click();
    // The count falls from 2 to 1 when the fast reply is in. It answers the newest request, so it
    // is not marked as late, although an older one is still open.
    QTRY_COMPARE(form->ActiveThreads, 1);
    QVERIFY(!form->ReplyLine->text().startsWith("Late"));
    // The dripping reply may need longer than the five seconds QTRY_COMPARE waits by default.
    QTRY_COMPARE_WITH_TIMEOUT(form->ActiveThreads, 0, 20000);
    QVERIFY2(form->ReplyLine->text().startsWith("Late reply of an older request: #"), qPrintable(form->ReplyLine->text()));
    QVERIFY(form->ReplyLine->text().contains("was shown before"));
  }

  // A reply that arrives after a newer request set the session token must not
  // replace it; replies in order change it as ever.
  void lateLoginReplyKeepsTheNewerToken_data() {
    // The token expected at the end is NEW in each row; the rows differ in whether the form must
    // say that it held something back. A late login or logout would have changed the token, so the
    // note appears. In order, OLD is simply replaced by NEW. The late reply with code 7 carries no
    // token, so there is nothing to report.
    QTest::addColumn<QString>("slowReply");
    QTest::addColumn<bool>("slowFirst");  // the slow server's reply arrives before the fast one is sent
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("notKept");
    QTest::newRow("late login") << "<login><code>0</code><token>OLD</token></login>" << false << "NEW" << true;
    QTest::newRow("late logout") << "<logout><code>0</code></logout>" << false << "NEW" << true;
    QTest::newRow("in order") << "<login><code>0</code><token>OLD</token></login>" << true << "NEW" << false;
    QTest::newRow("late reply without a token") << "<login><code>7</code></login>" << false << "NEW" << false;
  }
  void lateLoginReplyKeepsTheNewerToken() {
    QFETCH(QString, slowReply);
    QFETCH(bool, slowFirst);
    QFETCH(QString, token);
    QFETCH(bool, notKept);
    // Set by the test and read by the server's handler on another thread, hence atomic. It is
    // declared before the server because the handler refers to it for as long as the server lives.
    std::atomic<bool> release{false};
    qortest::TestServer slow;
    slow.SetHandler([&](const qortest::Request&) {
      while (!release) std::this_thread::sleep_for(5ms);
      // The answer is wrapped as Login in the logout row too, since Login is the request that was
      // sent. Only the payload inside differs.
      return qortest::Response{200, {}, qortest::SoapAnswer("Login", slowReply.toStdString())};
    });
    qortest::TestServer fast;
    fast.Respond("/svc", {200, {}, qortest::SoapAnswer("Login", "<login><code>0</code><token>NEW</token></login>")});
    TForm1 form(AppDir());
    form.URL->setText(QString::fromStdString(slow.Url("/svc")));
    form.Button1Click();  // Login
    if (slowFirst) {
      release = true;
      QTRY_COMPARE(form.ActiveThreads, 0);
    }
    form.URL->setText(QString::fromStdString(fast.Url("/svc")));
    form.Button1Click();
    // Releasing the slow reply only after NEW has been stored fixes the order of the two replies,
    // so the test does not hang on timing.
    QTRY_COMPARE(form.SessionToken, std::string("NEW"));
    release = true;
    QTRY_COMPARE(form.ActiveThreads, 0);
    QCOMPARE(QString::fromStdString(form.SessionToken), token);
    QCOMPARE(form.ReplyLine->text().contains("its session token was not kept"), notKept);
  }

  // A request in flight shows what it sent as soon as it has gone out.
  void inFlightRowShowsWhatWasSent() {
    qortest::MisbehavingServer server({Misbehaviour::Silent});
    TForm1 form(AppDir());
    form.URL->setText(QString::fromStdString(server.Url()));
    form.UserName->setText("ann");
    form.Password->setText("InFlight-Secret");
    form.show();
    // Ctrl+E is a shortcut of the active window.
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.Button1Click();  // Login
    QTRY_COMPARE(server.Connections(), 1);
    QTest::keyClick(&form, Qt::Key_E, Qt::ControlModifier);
    console::ExchangeWindow* window = form.ExchangeList;
    QVERIFY(window && window->isVisible());
    window->ExactText->setChecked(true);  // as sent
    // The row is selected once and the text below is then waited for, so the details have to fill
    // in by themselves while the row stays selected.
    window->Table->selectRow(0);
    QTRY_VERIFY2(window->Details->toPlainText().contains("=== Request headers ===\nPOST /svc HTTP/1.1"),
                 qPrintable(window->Details->toPlainText()));
    const QString details = window->Details->toPlainText();
    QVERIFY(details.contains("in flight"));
    QVERIFY(details.contains("SOAPAction: \"" + QString::fromStdString(qor::ServiceNamespace()) + "/Login\""));
    QVERIFY(details.contains("&lt;username&gt;ann&lt;/username&gt;"));
    QVERIFY(!details.contains("InFlight-Secret"));
    // The server will not answer, so the request has to be ended here.
    form.Exchanges.CancelAll();
    QTRY_COMPARE(form.ActiveThreads, 0);
  }

  // The reply of an older request, cancelled, does not hide the newer one still waiting.
  void cancelledOlderRequestSaysANewerOneWaits() {
    qortest::MisbehavingServer server({Misbehaviour::Silent});
    auto form = LogoutForm(server.Url());
    form->Button1Click();
    form->Button1Click();
    QTRY_COMPARE(server.Connections(), 2);
    // Cancel() takes the sequence number of a request, not its position in the list.
    QVERIFY(form->Exchanges.Cancel(form->Exchanges.Entries()[0].sequence));
    QTRY_COMPARE(form->ActiveThreads, 1);
    const QString newer = QString::number(form->Exchanges.Entries()[1].sequence);
    QVERIFY2(form->ReplyLine->text().contains("the newer #" + newer + " is still waiting for its reply"),
             qPrintable(form->ReplyLine->text()));
    form->Exchanges.CancelAll();
    QTRY_COMPARE(form->ActiveThreads, 0);
    // The hint belongs to the moment: once the newer request has ended as well, the line must no
    // longer mention it.
    QVERIFY(!form->ReplyLine->text().contains("still waiting"));
  }

  void promptOfACancelledRequestCloses() {
    qortest::TestServer server;
    server.Respond("/svc", {401, {{"WWW-Authenticate", "Basic realm=\"qor\""}}, "", "text/html"});
    auto form = LogoutForm(server.Url("/svc"));
    bool sawDialog = false;
    QTimer poll;
    // The credentials prompt is modal and runs its own event loop, in which this timer keeps
    // ticking. The flag makes sure that the cancel is given once, although the timer fires every
    // 10 ms.
    connect(&poll, &QTimer::timeout, [&] {
      if (qobject_cast<QDialog*>(QApplication::activeModalWidget()) && !sawDialog) {
        sawDialog = true;
        form->Exchanges.CancelAll();  // as "Cancel all" does; the dialog is left alone
      }
    });
    poll.start(10);
    form->Button1Click();
    QTRY_COMPARE(form->ActiveThreads, 0);
    QVERIFY(sawDialog);
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    // The memo must show the cancellation and not the 401 that opened the prompt.
    QCOMPARE(QString::fromStdString(form->Responsexml->Text()), Cancelled(server.Url("/svc"), "Logout"));
  }

  void limitsFromTheSettingsApply() {
    qortest::MisbehavingServer server({Misbehaviour::Silent});
    // The dialog, as the operator fills it.
    QTimer::singleShot(0, [] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      QVERIFY(dialog);
      dialog->findChild<QDoubleSpinBox*>("idle")->setValue(0.3);
      dialog->findChild<QDoubleSpinBox*>("connect")->setValue(5);
      dialog->findChild<QDoubleSpinBox*>("total")->setValue(0);
      dialog->accept();
    });
    // Blocks until the dialog is closed, so the timer that fills it in has to be queued
    // beforehand; it fires inside the dialog's event loop.
    QVERIFY(console::EditSettings(nullptr));
    const qor::ExchangeLimits limits = console::LoadLimits();
    // The dialog works in seconds and the limits in milliseconds: 0.3 becomes 300, 5 becomes 5000
    // and 0 stays 0.
    QCOMPARE(limits.idle.count(), 300);
    QCOMPARE(limits.connect.count(), 5000);
    QCOMPARE(limits.total.count(), 0);
    const QString file = QSettings().fileName();
    QVERIFY2(file.startsWith(config_.path()), qPrintable(file));
    namespace fs = std::filesystem;
    const fs::path path = file.toStdString();
    // Compared for equality, so one more right for the group or for others fails the test: the
    // file must be 0600 and its folder 0700.
    QVERIFY(fs::status(path).permissions() == (fs::perms::owner_read | fs::perms::owner_write));
    QVERIFY(fs::status(path.parent_path()).permissions() == fs::perms::owner_all);

    // Built after the limits were saved, so the form meets them whether it reads them at the start
    // or at Execute.
    auto form = LogoutForm(server.Url());
    form->Button1Click();
    QTRY_COMPARE_WITH_TIMEOUT(form->ActiveThreads, 0, 5000);
    QVERIFY2(form->Responsexml->Text().find("No data received for 0.3 s - URL:" + server.Url()) != std::string::npos,
             form->Responsexml->Text().c_str());
    QCOMPARE(form->Exchanges.Entries().back().state, qor::ExchangeState::TimedOut);
  }

  // Ctrl+E and Ctrl+H bring their window to the front, also when it is open
  // already and whichever control of the form has the focus. The controls
  // claim Ctrl+E here as line edits do on X11 desktops (their
  // "end of line"), which left the shortcut dead there.
  void shortcutsBringTheWindowToTheFront_data() {
    // "from" is the object name by which the test finds the control in the form, so renaming a
    // control there breaks its rows here.
    QTest::addColumn<QString>("from");
    QTest::addColumn<int>("key");
    QTest::newRow("Ctrl+E from the URL box") << "URL" << int(Qt::Key_E);
    QTest::newRow("Ctrl+H from the URL box") << "URL" << int(Qt::Key_H);
    QTest::newRow("Ctrl+E from the user name") << "UserName" << int(Qt::Key_E);
    QTest::newRow("Ctrl+E from the memo") << "Responsexml" << int(Qt::Key_E);
    QTest::newRow("Ctrl+H from the memo") << "Responsexml" << int(Qt::Key_H);
    QTest::newRow("Ctrl+H from the selector") << "ComboBox1" << int(Qt::Key_H);
    QTest::newRow("Ctrl+E from the selector") << "ComboBox1" << int(Qt::Key_E);
  }
  void shortcutsBringTheWindowToTheFront() {
    QFETCH(QString, from);
    QFETCH(int, key);
    TForm1 form(AppDir());
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // Both windows open, then the form in front again.
    form.ShowExchanges();
    form.ShowHistory();
    // Both windows are open but behind the form, so the shortcut has to raise an existing window
    // and not just create one.
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    auto* control = form.findChild<QWidget*>(from);
    QVERIFY(control != nullptr);
    control->setFocus();
    QCOMPARE(QApplication::focusWidget(), control);
    ClaimsCtrlE claims;
    control->installEventFilter(&claims);
    // The two windows have different classes, so one side is cast to give the conditional a common
    // type.
    QWidget* wanted = key == Qt::Key_E ? static_cast<QWidget*>(form.ExchangeList) : form.HistoryView;
    QWidget* other = key == Qt::Key_E ? static_cast<QWidget*>(form.HistoryView) : form.ExchangeList;
    QTest::keyClick(control, Qt::Key(key), Qt::ControlModifier);
    QTRY_COMPARE(QApplication::activeWindow(), wanted);
    // The window alone would not prove enough: the control must not have received the key as well.
    QCOMPARE(claims.keyPresses, 0);
    QVERIFY(wanted->isVisible() && other->isVisible());
  }

  // The requests are left on a silent server, so that only the closing can end them in time.
  void closingCancelsEverythingInFlight() {
    qortest::MisbehavingServer server({Misbehaviour::Silent});
    auto form = LogoutForm(server.Url());
    form->show();
    for (int i = 0; i < 3; ++i) form->Button1Click();
    QTRY_COMPARE(server.Connections(), 3);
    const auto start = std::chrono::steady_clock::now();
    form->close();
    QVERIFY(qor::WaitForWorkers(1s));
    // The wait above starts its second only after close() has returned. This check covers both
    // together: 0.6 s in close() and 0.6 s of waiting would pass the first and fail here with 1.2
    // s.
    QVERIFY(std::chrono::steady_clock::now() - start < 1s);
  }
};

QTEST_MAIN(ExchangeWindowTest)
#include "ExchangeWindowTest.moc"
