#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QStringListModel>
#include <QDialog>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QScrollBar>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QClipboard>
#include <QFileDialog>
#include <QToolTip>
#include <QCheckBox>
#include <QProcess>
#include <QMenu>
#include <QRegularExpression>
#include <QMouseEvent>
#include <QFontMetricsF>
#include <QImage>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <atomic>
#include <clocale>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "history/HistoryStore.h"
#include "app/form/CommandLine.h"
#include "app/compare/CompareWindow.h"
#include "tests/app/ConsoleTestKit.h"
#include "app/settings/ConsoleSettings.h"
#include "app/form/CredentialsDialog.h"
#include "app/form/FindDialog.h"
#include "app/form/FormExtras.h"
#include "app/widgets/LocalText.h"
#include "app/reply/OutlineModel.h"
#include "app/reply/PrettyView.h"
#include "core/PrettyXml.h"
#include "app/reply/MemoText.h"
#include "app/widgets/ReleaseLater.h"
#include "app/reply/ReplyMemo.h"
#include "service/HttpExchange.h"
#include "service/ServiceAccess.h"
#include "tests/support/SoapText.h"
#include "common/StringManip.h"
#include "tests/support/TestServer.h"
#include "app/form/TestQORForm.h"
#include "app/form/TokenCaption.h"
#include "app/widgets/ValueListEditor.h"
#include "service/WorkerHost.h"
#include "common/qorCommon.h"

namespace {

using consoletest::HasColour;
using consoletest::kTemplates;
using consoletest::MenuEntry;
using consoletest::ReplyFrame;
using consoletest::ShowActive;
using consoletest::SoapAnswer;
using consoletest::WriteFile;

// A login reply of about `bytes` bytes carrying `token`.
std::string BigLogin(const std::string& token, std::size_t bytes) {
  std::string reply = "<login><code>0</code><token>" + token + "</token><rows>";
  for (int i = 0; reply.size() < bytes; ++i) reply += "<r><id>" + std::to_string(i) + "</id></r>\r\n";
  return reply + "</rows></login>";
}

// What the form shows: memo text, outline, token and thread count.
struct Shown {
  std::string memo, outline, token, threads;
  bool operator==(const Shown&) const = default;
};
Shown ShownBy(const TForm1& form) {
  return {form.Responsexml->Text(), form.XMLTreeModel->Tree().Dump(), form.SessionToken,
          form.ThreadLabel->text().toStdString()};
}

}  // namespace

Q_DECLARE_METATYPE(std::vector<std::string>)

// The main window as a whole: its controls, keys, requests and replies.
class FormTest final : public QObject {
  Q_OBJECT

 private:
  consoletest::AppFolder app_;
  QTemporaryDir config_;
  std::string AppDir() const { return app_.Path(); }

 private slots:
  void initTestCase() {
    // Settings of the tests go to a folder of their own.
    QVERIFY(config_.isValid());
    qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
    // So does the history the forms keep.
    qputenv("QORTEST_HISTORY", config_.filePath("history.sqlite").toUtf8());
    consoletest::StartConsoleTests("FormTest");
    QVERIFY(app_.Valid());
  }

  // Every test starts with no grid values kept from another.
  void init() { QSettings().remove("grid"); }

  // Run by hand or by CTest, the console's history stays in a temporary folder.
  void historyStaysInATemporaryFolder() {
    const QString path = QString::fromStdString(history::DefaultHistoryPath());
    QVERIFY2(path.startsWith(QDir::tempPath() + "/"), qPrintable(path));
    QVERIFY2(!path.startsWith(QDir::homePath() + "/.local/"), qPrintable(path));
  }

  void startUpState() {
    TForm1 form(AppDir());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.windowTitle(), QString("QOR Store Testing"));
    QCOMPARE(form.ComboBox1->count(), 25);
    QCOMPARE(form.ComboBox1->itemText(0), QString("Login"));
    QCOMPARE(form.ComboBox1->itemText(24), QString("GetTimeoutValue"));
    QCOMPARE(form.ComboBox1->currentIndex(), 0);
    QCOMPARE(FunctionList.Count(), 25);
    QVERIFY(form.Panel1->isVisible());
    QVERIFY(!form.ParamValueList->isVisible());
    QCOMPARE(form.ParamValueList->RowCount(), 2);
    QCOMPARE(QString::fromStdString(form.ParamValueList->Key(1)), QString());
    QCOMPARE(form.ThreadLabel->text(), QString("Threads: "));
    QCOMPARE(form.TokenCaption->text(), QString("Token: Not Set"));
    QCOMPARE(form.SessionToken, std::string("Not Set"));
    QCOMPARE(form.ActiveThreads, 0);
    QCOMPARE(form.URL->text().toStdString(), qor::DefaultServiceUrl());
    QVERIFY(form.UserName->text().isEmpty());
    QCOMPARE(form.Password->echoMode(), QLineEdit::Password);
    QVERIFY(form.Responsexml->Text().empty());
    QCOMPARE(form.XMLTreeModel->rowCount(), 0);
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
    QVERIFY(OnReply != nullptr);
    QCOMPARE(form.Templates.Count(), 4);
    QCOMPARE(form.AppDir, AppDir());
  }

  void layout() {
    TForm1 form(AppDir());
    QCOMPARE(form.size(), QSize(688, 545));
    QCOMPARE(form.GroupBox1->geometry(), QRect(16, 8, 649, 169));
    QCOMPARE(form.GroupBox1->title(), QString("Query"));
    QCOMPARE(form.ComboBox1->geometry(), QRect(8, 32, 249, 21));
    QCOMPARE(form.URL->geometry(), QRect(8, 72, 249, 21));
    QCOMPARE(form.URLLabel->text(), QString("QOR Store URL"));
    QCOMPARE(form.Button1->geometry(), QRect(16, 128, 75, 25));
    QCOMPARE(form.Button1->text(), QString("Execute"));
    QCOMPARE(form.TokenCaption->geometry(), QRect(100, 129, 157, 24));
    QCOMPARE(form.TokenCaption->alignment(), Qt::AlignCenter);
    QCOMPARE(form.Panel1->geometry(), QRect(344, 32, 249, 73));
    QCOMPARE(form.Panel1->font().pixelSize(), 16);
    QCOMPARE(form.font().pixelSize(), 11);
    QCOMPARE(form.UserName->geometry(), QRect(4, 25, 121, 28));
    QCOMPARE(form.Password->geometry(), QRect(128, 25, 121, 28));
    QCOMPARE(form.ParamValueList->geometry(), QRect(264, 16, 377, 145));
    QCOMPARE(form.ParamValueList->columnWidth(0), 150);
    QCOMPARE(form.ParamValueList->columnWidth(1), 221);
    QCOMPARE(form.ParamValueList->horizontalHeaderItem(0)->text(), QString("Parameter"));
    QCOMPARE(form.ParamValueList->horizontalHeaderItem(1)->text(), QString("Value"));
    QCOMPARE(form.Panel2->geometry(), QRect(16, 184, 649, 345));
    QCOMPARE(form.Button2->geometry(), QRect(544, 312, 75, 25));
    QCOMPARE(form.Button2->text(), QString("Test XML"));
    QCOMPARE(form.XMLTree->indentation(), 19);

    // Panel2 follows the form's edges; the group box keeps its place and
    // grows only with the width gained beyond the laid-out one.
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.resize(900, 700);
    QTRY_COMPARE(form.size(), QSize(900, 700));
    QCOMPARE(form.Panel2->geometry(), QRect(16, 184, 900 - 39, 700 - 200));
    QCOMPARE(form.GroupBox1->geometry(), QRect(16, 8, 649 + 900 - 688, 169));
    // "Test XML" keeps to the memo's bottom-right corner (at the default size
    // that is the laid-out 544, 312).
    QCOMPARE(form.Button2->pos(), QPoint(900 - 39 - 105, 700 - 200 - 33));
  }

  void focusOrder() {
    TForm1 form(AppDir());
    QList<QWidget*> expected = {form.ComboBox1, form.URL, form.UserName, form.Password,
                                form.ParamValueList, form.Button1, form.ExchangesButton,
                                form.HistoryButton, form.EnvironmentBox, form.Responsexml,
                                form.XMLTree, form.Button2};
    for (int i = 0; i + 1 < expected.size(); ++i) {
      QWidget* w = expected[i]->nextInFocusChain();
      while (w && w != expected[i + 1] && !expected.contains(w)) w = w->nextInFocusChain();
      QCOMPARE(w, expected[i + 1]);
    }
  }

  void templatesFile_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("loginTemplate");
    QTest::addColumn<int>("lines");
    QTest::newRow("missing file") << QByteArray() << "missing" << "" << 0;
    QTest::newRow("CR LF") << QByteArray("Login=<a>\r\nLogout=<b>\r\n") << "crlf" << "<a>" << 2;
    QTest::newRow("LF only") << QByteArray("Login=<a>\nLogout=<b>\n") << "lf" << "<a>" << 2;
    QTest::newRow("CR only") << QByteArray("Logout=<b>\rLogin=<a>\r") << "cr" << "<a>" << 2;
    QTest::newRow("NUL byte ends the text")
        << QByteArray("Logout=<b>\r\nLog\0in=<a>\r\nLogin=<c>\r\n", 36) << "nul" << "" << 2;
    QTest::newRow("byte-order mark belongs to the first name")
        << QByteArray("\xEF\xBB\xBFLogin=<a>\r\n") << "bom" << "" << 1;
    QTest::newRow("blank before = is part of the name") << QByteArray("Login =<a>\r\n") << "blank" << "" << 1;
    QTest::newRow("lower-case name found") << QByteArray("login=<a>\r\n") << "lower" << "<a>" << 1;
    QTest::newRow("first duplicate wins") << QByteArray("Login=<a>\r\nLogin=<b>\r\n") << "dup" << "<a>" << 2;
    QTest::newRow("= inside the template kept")
        << QByteArray("Login=<a x=\"1\" y=\"2\">\r\n") << "eq" << "<a x=\"1\" y=\"2\">" << 1;
    QTest::newRow("folder with blanks") << QByteArray("Login=<a>\r\n") << "with blanks in it" << "<a>" << 1;
  }

  void templatesFile() {
    QFETCH(QByteArray, content);
    QFETCH(QString, folder);
    QFETCH(QString, loginTemplate);
    QFETCH(int, lines);
    QTemporaryDir root;
    const QString path = root.filePath(folder);
    QVERIFY(QDir().mkpath(path));
    if (folder != "missing") QVERIFY(WriteFile(path + "/xml.blank.schema.txt", content));
    TForm1 form(path.toStdString());
    QCOMPARE(QString::fromStdString(form.Templates.Value("Login")), loginTemplate);
    QCOMPARE(form.Templates.Count(), lines);
    QCOMPARE(form.ComboBox1->count(), 25);
    QVERIFY(form.Panel1->isVisibleTo(&form));
  }

  void updateStatus() {
    TForm1 form(AppDir());
    form.ActiveThreads = 2;
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    form.UpdateStatus();
    QCOMPARE(form.ThreadLabel->text(), QString("Threads: 2"));
    QVERIFY(QGuiApplication::overrideCursor() != nullptr);
    QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::BusyCursor);
    form.ActiveThreads = 0;
    form.SessionToken.clear();
    form.UpdateStatus();
    QCOMPARE(form.ThreadLabel->text(), QString("Threads: 0"));
    QCOMPARE(form.TokenCaption->text(), QString("Token: "));
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
  }

  void selectionChange_data() {
    QTest::addColumn<int>("position");
    QTest::addColumn<bool>("panel");
    QTest::addColumn<bool>("grid");
    QTest::addColumn<QStringList>("keys");
    QTest::newRow("Login") << 0 << true << false << QStringList{"username", "password"};
    QTest::newRow("Logout") << 1 << false << false << QStringList{"token.value"};
    QTest::newRow("FindPatient") << 2 << false << true << QStringList{"token.value", "surname", "forename"};
    QTest::newRow("no template") << 3 << false << true << QStringList{""};
    QTest::newRow("template without placeholder") << 12 << false << true << QStringList{""};
  }

  void selectionChange() {
    QFETCH(int, position);
    QFETCH(bool, panel);
    QFETCH(bool, grid);
    QFETCH(QStringList, keys);
    TForm1 form(AppDir());
    form.SessionToken = "TOK";
    form.ComboBox1->setCurrentIndex(position);
    form.ComboBox1Change();
    QCOMPARE(form.Panel1->isVisibleTo(&form), panel);
    QCOMPARE(form.ParamValueList->isVisibleTo(&form), grid);
    QCOMPARE(form.ParamValueList->RowCount(), static_cast<int>(keys.size()) + 1);
    for (int r = 1; r < form.ParamValueList->RowCount(); ++r) {
      QCOMPARE(QString::fromStdString(form.ParamValueList->Key(r)), keys[r - 1]);
      QCOMPARE(QString::fromStdString(form.ParamValueList->Value(r)),
               keys[r - 1] == "token.value" ? QString("TOK") : QString());
    }
    QCOMPARE(form.ThreadLabel->text(), QString("Threads: 0"));
  }

  void selectionByOperatorRaisesChange() {
    TForm1 form(AppDir());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.ComboBox1->setFocus();
    QTest::keyClick(form.ComboBox1, Qt::Key_Down);
    QCOMPARE(form.ComboBox1->currentIndex(), 1);
    QVERIFY(!form.Panel1->isVisible());
    QCOMPARE(form.ThreadLabel->text(), QString("Threads: 0"));
  }

  void gridEnterMovesDownAndIsConsumed() {
    TForm1 form(AppDir());
    QVERIFY(ShowActive(form, 2));
    console::TValueListEditor* grid = form.ParamValueList;
    grid->setFocus();
    QCOMPARE(grid->CurrentRow(), 1);
    QTest::keyClick(grid, Qt::Key_Return);
    QCOMPARE(grid->CurrentRow(), 2);
    QCOMPARE(grid->currentColumn(), 1);
    QTest::keyClick(grid, Qt::Key_Enter, Qt::ShiftModifier);
    QCOMPARE(grid->CurrentRow(), 3);
    QTest::keyClick(grid, Qt::Key_Return);  // last row: stays
    QCOMPARE(grid->CurrentRow(), 3);

    // Typing into a value cell, then Enter commits it and moves on.
    grid->SetCurrentRow(2);
    grid->editItem(grid->item(1, 1));
    QWidget* editor = QApplication::focusWidget();
    QVERIFY(editor != nullptr && editor != grid);
    QTest::keyClicks(editor, "Smith");
    QTest::keyClick(editor, Qt::Key_Return);
    QCOMPARE(QString::fromStdString(grid->Value(2)), QString("Smith"));
    QCOMPARE(grid->CurrentRow(), 3);

    int key = Qt::Key_A;
    form.ParamValueListKeyDown(key, Qt::NoModifier);
    QCOMPARE(key, int(Qt::Key_A));
  }

  void tabLeavesTheGrid_data() {
    QTest::addColumn<bool>("editing");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("expected");
    QTest::newRow("Tab from a cell") << false << int(Qt::Key_Tab) << int(Qt::NoModifier) << "Button1";
    QTest::newRow("Tab from a key cell") << false << int(Qt::Key_Tab) << int(Qt::NoModifier) << "Button1";
    QTest::newRow("Shift+Tab from a cell") << false << int(Qt::Key_Backtab) << int(Qt::ShiftModifier) << "URL";
    QTest::newRow("Tab from a cell editor") << true << int(Qt::Key_Tab) << int(Qt::NoModifier) << "Button1";
    QTest::newRow("Shift+Tab from a cell editor")
        << true << int(Qt::Key_Backtab) << int(Qt::ShiftModifier) << "URL";
    QTest::newRow("Tab with Shift from a cell editor")
        << true << int(Qt::Key_Tab) << int(Qt::ShiftModifier) << "URL";
  }

  void tabLeavesTheGrid() {
    QFETCH(bool, editing);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, expected);
    TForm1 form(AppDir());
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.ComboBox1->setCurrentIndex(2);  // FindPatient: token.value, surname, forename
    form.ComboBox1Change();
    console::TValueListEditor* grid = form.ParamValueList;
    grid->setFocus();
    grid->SetCurrentRow(2);
    if (QString(QTest::currentDataTag()).contains("key cell")) grid->setCurrentCell(1, 0);
    if (editing) {
      grid->editItem(grid->item(1, 1));
      QVERIFY(QApplication::focusWidget() != grid);
      QTest::keyClicks(QApplication::focusWidget(), "Smith");
    }
    else {
      QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(grid));
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QVERIFY(QApplication::focusWidget() != nullptr);
    QCOMPARE(QApplication::focusWidget()->objectName(), expected);
    QVERIFY(grid->indexWidget(grid->model()->index(1, 1)) == nullptr);  // no cell editor left open
    QCOMPARE(QString::fromStdString(grid->Value(2)), editing ? QString("Smith") : QString());
    QCOMPARE(QString::fromStdString(grid->Value(3)), QString());
  }

  // The grid keeps the arrow keys: Down and Up still move between the rows.
  void arrowsStillMoveInTheGrid() {
    TForm1 form(AppDir());
    QVERIFY(ShowActive(form, 2));
    console::TValueListEditor* grid = form.ParamValueList;
    grid->setFocus();
    QTest::keyClick(grid, Qt::Key_Down);
    QCOMPARE(grid->CurrentRow(), 2);
    QTest::keyClick(grid, Qt::Key_Down);
    QCOMPARE(grid->CurrentRow(), 3);
    QTest::keyClick(grid, Qt::Key_Up);
    QCOMPARE(grid->CurrentRow(), 2);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(grid));
  }

  // Type a value, Tab, Space: the Space presses Execute instead of landing in
  // the next cell, and the request carries exactly what was typed.
  void tabThenSpaceExecutes_data() {
    QTest::addColumn<int>("tabs");
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("requests");
    QTest::newRow("one Tab reaches Execute") << 1 << "Button1" << 1;
    // Execute, the query box's added controls, then the reply panel's.
    QTest::newRow("two Tabs reach Exchanges") << 2 << "ExchangesButton" << 0;
    QTest::newRow("seven Tabs reach Test XML") << 7 << "Button2" << 0;
  }

  void tabThenSpaceExecutes() {
    QFETCH(int, tabs);
    QFETCH(QString, focus);
    QFETCH(int, requests);
    qortest::TestServer server;
    server.Respond("/svc", SoapAnswer("FindPatient", "<findpatient><code>0</code></findpatient>"));
    TForm1 form(AppDir());
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.URL->setText(QString::fromStdString(server.Url("/svc")));
    form.ComboBox1->setCurrentIndex(2);
    form.ComboBox1Change();
    console::TValueListEditor* grid = form.ParamValueList;
    grid->setFocus();
    grid->SetCurrentRow(2);
    grid->editItem(grid->item(1, 1));
    QTest::keyClicks(QApplication::focusWidget(), "Smith");
    for (int i = 0; i < tabs; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget()->objectName(), focus);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QTRY_COMPARE(form.ActiveThreads, 0);
    QCOMPARE(int(server.RequestCount()), requests);
    QCOMPARE(QString::fromStdString(grid->Value(3)), QString());
    if (requests)
      QVERIFY(server.LastRequest().body.find("&lt;surname&gt;Smith&lt;/surname&gt;&lt;forename&gt;&lt;/forename&gt;") !=
              std::string::npos);
  }

  void labelsShowDataAsPlainText() {
    TForm1 form(AppDir());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.Responsexml->SetText("<login><code>0</code><token>A&amp;B<i>C</i></token></login>");
    form.Button2Click();
    QCOMPARE(form.SessionToken, std::string("A&amp;B<i>C</i>"));
    QCOMPARE(form.TokenCaption->text(), QString("Token: A&amp;B<i>C</i>"));
    const QList<QLabel*> labels = form.findChildren<QLabel*>();
    QVERIFY(labels.size() >= 6);
    for (QLabel* label : labels) {
      QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->objectName() + " " + label->text()));
    }
  }

  void credentialsDialogShowsTheChallengeAsPlainText() {
    QString shown;
    bool allPlain = true;
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      poll.stop();
      if (auto* challenge = dialog->findChild<QLabel*>("challenge")) shown = challenge->text();
      for (QLabel* label : dialog->findChildren<QLabel*>()) allPlain = allPlain && label->textFormat() == Qt::PlainText;
      dialog->findChild<QLineEdit*>("user")->setText("u");
      dialog->findChild<QLineEdit*>("password")->setText("p");
      dialog->accept();
    });
    poll.start(10);
    const auto answer = console::AskCredentials(qor::HttpAuthChallenge{"http://h/x", 401, "<b>realm</b>", nullptr}, nullptr);
    QCOMPARE(shown, QString("http://h/x\n<b>realm</b>"));
    QVERIFY(allPlain);
    QVERIFY(answer.has_value());
    QCOMPARE(answer->user, std::string("u"));
    QCOMPARE(answer->password, std::string("p"));
  }

  void longCaptionsScrollSideways() {
    TForm1 form(AppDir());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const std::string text = "start " + std::string(400, 'W') + " end";
    form.ShowXmlOutline("<a><b>" + text + "</b></a>");
    form.XMLTree->expandAll();
    QCoreApplication::processEvents();
    const QModelIndex leaf = form.XMLTreeModel->index(0, 0, form.XMLTreeModel->index(0, 0, form.XMLTreeModel->index(0, 0)));
    QCOMPARE(form.XMLTreeModel->data(leaf, Qt::DisplayRole).toString(), QString::fromStdString(text));
    // The caption is drawn whole: its column is as wide as its text at its depth.
    const int needed = 3 * form.XMLTree->indentation() +
                       form.XMLTree->fontMetrics().horizontalAdvance(QString::fromStdString(text));
    QVERIFY2(form.XMLTree->columnWidth(0) >= needed,
             qPrintable(QString("%1 < %2").arg(form.XMLTree->columnWidth(0)).arg(needed)));
    QCOMPARE(form.XMLTree->textElideMode(), Qt::ElideNone);
    QTRY_VERIFY(form.XMLTree->horizontalScrollBar()->maximum() > 0);

    // A short outline fills the view again without sideways scrolling.
    form.ShowXmlOutline("<a><b>x</b></a>");
    QCoreApplication::processEvents();
    QTRY_COMPARE(form.XMLTree->horizontalScrollBar()->maximum(), 0);
    QCOMPARE(form.XMLTree->columnWidth(0), form.XMLTree->viewport()->width());

    // Execute deletes the outline's first node; an outline emptied so keeps
    // no sideways room for the captions it had.
    form.ShowXmlOutline("<a><b>" + text + "</b></a>");
    QTRY_VERIFY(form.XMLTree->horizontalScrollBar()->maximum() > 0);
    form.XMLTreeModel->RemoveFirstTopLevel();
    QTRY_COMPARE(form.XMLTree->horizontalScrollBar()->maximum(), 0);
  }

  void tokenCaptionShowsTheStartOfTheToken_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("elided");
    QTest::newRow("64 characters") << QString("0123456789abcdef").repeated(4) << true;
    QTest::newRow("short") << "abc" << false;
    QTest::newRow("line breaks") << "ab\r\ncd" << false;
    QTest::newRow("markup") << "<b>" + QString("x").repeated(60) + "</b>" << true;
  }

  void tokenCaptionShowsTheStartOfTheToken() {
    QFETCH(QString, token);
    QFETCH(bool, elided);
    TForm1 form(AppDir());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* caption = qobject_cast<console::TTokenCaption*>(form.TokenCaption);
    QVERIFY(caption != nullptr);
    form.SessionToken = token.toStdString();
    form.UpdateStatus();
    QCOMPARE(caption->text(), "Token: " + token);  // the caption itself stays whole
    QCOMPARE(caption->Token(), token);
    const QString shown = caption->DisplayedText();
    QVERIFY2(shown.startsWith("Token: " + token.left(2).replace("\r", " ")), qPrintable(shown));
    QCOMPARE(shown.endsWith(QChar(0x2026)), elided);
    QVERIFY(!shown.contains('\n'));
    QVERIFY(caption->fontMetrics().horizontalAdvance(shown) <= caption->contentsRect().width());
    QCOMPARE(caption->geometry(), QRect(100, 129, 157, 24));

    QApplication::clipboard()->clear();
    QAction* copy = caption->findChild<QAction*>("copyToken");
    QVERIFY(copy && caption->actions().contains(copy));
    QCOMPARE(caption->contextMenuPolicy(), Qt::ActionsContextMenu);
    copy->trigger();
    QCOMPARE(QApplication::clipboard()->text(), token);

    QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), caption->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(caption, &help);
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), Qt::mightBeRichText(token) ? "<qt>" + token.toHtmlEscaped() + "</qt>" : token);
    QToolTip::hideText();
  }

  void testXmlButtonKeepsToTheMemosCorner_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QSize>("expected");
    QTest::newRow("default") << QSize(688, 545) << QSize(688, 545);
    QTest::newRow("larger") << QSize(1000, 800) << QSize(1000, 800);
    QTest::newRow("minimum") << QSize(688, 400) << QSize(688, 400);
    QTest::newRow("below the minimum") << QSize(300, 200) << QSize(688, 400);
  }

  void testXmlButtonKeepsToTheMemosCorner() {
    QFETCH(QSize, size);
    QFETCH(QSize, expected);
    TForm1 form(AppDir());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.resize(size);
    QTRY_COMPARE(form.size(), expected);
    QCOMPARE(form.minimumSize(), QSize(688, 400));
    QCOMPARE(form.GroupBox1->geometry(), QRect(16, 8, 649 + expected.width() - 688, 169));
    const QSize panel = form.Panel2->size();
    QCOMPARE(form.Button2->geometry(), QRect(panel.width() - 105, panel.height() - 33, 75, 25));
    QVERIFY(form.Button2->isVisible());
    // Inside the memo, in its bottom-right corner, and over no text.
    const QRect memo(form.Responsexml->mapTo(form.Panel2, QPoint(0, 0)), form.Responsexml->size());
    const QRect text(form.Responsexml->viewport()->mapTo(form.Panel2, QPoint(0, 0)),
                     form.Responsexml->viewport()->size());
    QVERIFY(memo.contains(form.Button2->geometry()));
    QVERIFY(memo.right() - form.Button2->geometry().right() < 40);
    QVERIFY(memo.bottom() - form.Button2->geometry().bottom() < 12);
    QVERIFY2(!text.intersects(form.Button2->geometry()), qPrintable(QString("%1,%2 %3x%4")
                 .arg(text.x()).arg(text.y()).arg(text.width()).arg(text.height())));
    QVERIFY(text.height() > 50);
  }

  void enterExecutes_data() {
    QTest::addColumn<QString>("edit");
    QTest::newRow("URL") << "URL";
    QTest::newRow("user name") << "UserName";
    QTest::newRow("password") << "Password";
  }

  void enterExecutes() {
    QFETCH(QString, edit);
    qortest::TestServer server;
    server.Respond("/svc", SoapAnswer("Login", "<login><code>0</code><token>T</token></login>"));
    TForm1 form(AppDir());
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.URL->setText(QString::fromStdString(server.Url("/svc")));
    auto* target = form.findChild<QLineEdit*>(edit);
    QVERIFY(target != nullptr);
    target->setFocus();
    QTest::keyClick(target, Qt::Key_Return);
    QTRY_COMPARE(form.SessionToken, std::string("T"));
    QCOMPARE(server.RequestCount(), std::size_t(1));
    QCOMPARE(form.ActiveThreads, 0);
  }

  // Enter on the focused Execute button presses it; Ctrl+Enter and F5 execute
  // from anywhere in the form, a grid cell still being edited saved first.
  void executeKeys_data() {
    QTest::addColumn<QString>("focus");  // a control's name, or "cell editor"
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    const int keypad = Qt::KeypadModifier, ctrl = Qt::ControlModifier;
    QTest::newRow("Return on Execute") << "Button1" << int(Qt::Key_Return) << 0;
    QTest::newRow("keypad Enter on Execute") << "Button1" << int(Qt::Key_Enter) << keypad;
    QTest::newRow("F5 in the selector") << "ComboBox1" << int(Qt::Key_F5) << 0;
    QTest::newRow("F5 in the memo") << "Responsexml" << int(Qt::Key_F5) << 0;
    QTest::newRow("Ctrl+Return in the memo") << "Responsexml" << int(Qt::Key_Return) << ctrl;
    QTest::newRow("Ctrl+keypad Enter in the outline") << "XMLTree" << int(Qt::Key_Enter) << (ctrl | keypad);
    QTest::newRow("Ctrl+Return in the grid") << "ParamValueList" << int(Qt::Key_Return) << ctrl;
    QTest::newRow("Ctrl+Return in a cell editor") << "cell editor" << int(Qt::Key_Return) << ctrl;
    QTest::newRow("F5 in a cell editor") << "cell editor" << int(Qt::Key_F5) << 0;
  }

  void executeKeys() {
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    qortest::TestServer server;
    server.Respond("/svc", SoapAnswer("FindPatient", "<findpatient><code>0</code></findpatient>"));
    TForm1 form(AppDir());
    QVERIFY(ShowActive(form, 2));  // FindPatient: token.value, surname, forename
    form.URL->setText(QString::fromStdString(server.Url("/svc")));
    console::TValueListEditor* grid = form.ParamValueList;
    grid->item(1, 1)->setText("Jones");
    if (focus == "cell editor") {
      grid->setFocus();
      grid->SetCurrentRow(2);
      grid->editItem(grid->item(1, 1));
      QVERIFY(QApplication::focusWidget() != grid);
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
      QTest::keyClicks(QApplication::focusWidget(), "Smith");
    } else {
      auto* target = form.findChild<QWidget*>(focus);
      QVERIFY(target != nullptr);
      target->setFocus();
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTRY_COMPARE(server.RequestCount(), std::size_t(1));
    const std::string surname = focus == "cell editor" ? "Smith" : "Jones";
    QVERIFY2(server.LastRequest().body.find("&lt;surname&gt;" + surname + "&lt;/surname&gt;") != std::string::npos,
             server.LastRequest().body.c_str());
    QTRY_COMPARE(form.ActiveThreads, 0);
    QCOMPARE(QString::fromStdString(grid->Value(2)), QString::fromStdString(surname));
    QCOMPARE(grid->CurrentRow(), focus == "cell editor" ? 2 : 1);  // Ctrl+Enter executes rather than moving down
  }

  // The URL box offers the URLs used last, newest first, ten at most, kept
  // in the settings without user name or password.
  void recentUrls_data() {
    QTest::addColumn<QStringList>("used");
    QTest::addColumn<QStringList>("offered");
    const QString a = "http://127.0.0.1:1/a", b = "http://127.0.0.1:1/b";
    QTest::newRow("one") << QStringList{a} << QStringList{a};
    QTest::newRow("newest first, once") << QStringList{a, b, a, a} << QStringList{a, b};
    QTest::newRow("credentials stripped") << QStringList{"http://ann:Url-Secret@127.0.0.1:1/a", b}
                                          << QStringList{b, a};
    QTest::newRow("user name stripped") << QStringList{"https://ann@127.0.0.1:1/a?x=@"}
                                        << QStringList{"https://127.0.0.1:1/a?x=@"};
    QTest::newRow("trimmed") << QStringList{" \t" + a + " "} << QStringList{a};
    // A URL the binding refuses was never used for a call.
    QTest::newRow("refused ones left out") << QStringList{a, "ftp://127.0.0.1/x", "http:/127.0.0.1/x", "not a url"}
                                           << QStringList{a};
    QStringList twelve, ten;
    for (int i = 0; i < 12; ++i) twelve << QString("http://127.0.0.1:1/%1").arg(i);
    for (int i = 11; i >= 2; --i) ten << QString("http://127.0.0.1:1/%1").arg(i);
    QTest::newRow("ten at most") << twelve << ten;
  }

  void recentUrls() {
    QFETCH(QStringList, used);
    QFETCH(QStringList, offered);
    QSettings().remove("form/recentUrls");
    {
      TForm1 form(AppDir());
      form.ComboBox1->setCurrentIndex(1);  // Logout: Execute sends at once
      form.ComboBox1Change();
      for (const QString& url : used) {
        form.URL->setText(url);
        form.Button1Click();
      }
      QTRY_COMPARE(form.ActiveThreads, 0);
      auto* completer = form.URL->findChild<QCompleter*>("RecentUrls");
      QVERIFY(completer != nullptr);
      QCOMPARE(form.URL->completer(), completer);
      auto* model = qobject_cast<QStringListModel*>(completer->model());
      QVERIFY(model != nullptr);
      QCOMPARE(model->stringList(), offered);
      // The URL kept at the end loses its password too.
      form.URL->setText("http://ann:Url-Secret@127.0.0.1:1/a");
      console::SaveFormState(form);
      QCOMPARE(QSettings().value("form/url").toString(), QString("http://127.0.0.1:1/a"));
    }
    QFile file(QSettings().fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("Url-Secret"));

    // The next start offers them; Down lists them all, whatever is typed.
    TForm1 form(AppDir());
    QVERIFY(ShowActive(form, 1));
    QCOMPARE(qobject_cast<QStringListModel*>(form.URL->completer()->model())->stringList(), offered);
    form.URL->setText("no such text");
    form.URL->setFocus();
    QTest::keyClick(form.URL, Qt::Key_Down);
    QTRY_VERIFY(form.URL->completer()->popup()->isVisible());
    QCOMPARE(form.URL->completer()->completionCount(), int(offered.size()));
    QTest::keyClick(form.URL->completer()->popup(), Qt::Key_Escape);
    QCOMPARE(form.URL->geometry(), QRect(8, 72, 249, 21));

    // The list that typing opens does not take the next click: a click on
    // Execute, or into the reply pane, closes it and does what it was for.
    form.URL->clear();
    form.URL->setFocus();
    QTest::keyClicks(form.URL, "127.0.0.1");
    QWidget* popup = form.URL->completer()->popup();
    QTRY_VERIFY(popup->isVisible());
    // While a list is open the click goes to it, wherever it is, as the
    // desktop delivers it.
    if (offered.size() > 1) {
      // A long list covers Execute: the reply pane takes the click then.
      const QPoint inMemo = form.Responsexml->mapToGlobal(form.Responsexml->rect().center());
      QVERIFY(!popup->rect().contains(popup->mapFromGlobal(inMemo)));
      QTest::mouseClick(popup, Qt::LeftButton, {}, popup->mapFromGlobal(inMemo));
      QTRY_VERIFY(!popup->isVisible());
      QTRY_VERIFY(form.Responsexml->hasFocus());
    } else {
      const std::size_t before = form.Exchanges.Entries().size();
      const QPoint onExecute = form.Button1->mapToGlobal(form.Button1->rect().center());
      QVERIFY(!popup->rect().contains(popup->mapFromGlobal(onExecute)));
      QTest::mouseClick(popup, Qt::LeftButton, {}, popup->mapFromGlobal(onExecute));
      QTRY_VERIFY(!popup->isVisible());
      QTRY_COMPARE(form.Exchanges.Entries().size(), before + 1);
    }
    QTRY_COMPARE(form.ActiveThreads, 0);
  }

  // A value that would be read as markup is flagged in its cell, and the
  // cell's menu escapes it as text; the template is still filled as typed.
  void gridFlagsMarkup_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("flagged");
    QTest::addColumn<QString>("escaped");  // the value after "Escape as text"
    QTest::newRow("plain") << "Smith" << false << "Smith";
    QTest::newRow("ampersand") << "O'Brien & Sons" << true << "O'Brien &amp; Sons";
    QTest::newRow("tags") << "<b>x</b>" << true << "&lt;b&gt;x&lt;/b&gt;";
    QTest::newRow("references only") << "A &amp; B" << false << "A &amp; B";
    QTest::newRow("bare beside a reference") << "&lt; & x" << true << "&amp;lt; &amp; x";
  }

  void gridFlagsMarkup() {
    QFETCH(QString, typed);
    QFETCH(bool, flagged);
    QFETCH(QString, escaped);
    qortest::TestServer server;
    server.Respond("/svc", SoapAnswer("FindPatient", "<findpatient><code>0</code></findpatient>"));
    TForm1 form(AppDir());
    QVERIFY(ShowActive(form, 2));  // FindPatient: token.value, surname, forename
    form.URL->setText(QString::fromStdString(server.Url("/svc")));
    console::TValueListEditor* grid = form.ParamValueList;
    grid->setFocus();
    grid->SetCurrentRow(2);
    grid->editItem(grid->item(1, 1));
    QTest::keyClicks(QApplication::focusWidget(), typed);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTableWidgetItem* cell = grid->item(1, 1);
    QCOMPARE(cell->text(), typed);
    QCOMPARE(grid->IsFlagged(2), flagged);
    QCOMPARE(cell->toolTip(), flagged ? QString("sent as XML markup") : QString());
    QCOMPARE(cell->background().style() != Qt::NoBrush, flagged);
    QVERIFY(grid->item(0, 1)->toolTip().isEmpty());  // the token row

    // Sent as typed: the flag only tells.
    form.Button1Click();
    QTRY_COMPARE(server.RequestCount(), std::size_t(1));
    const std::string sent = console::ToLocal8(typed);
    QVERIFY2(server.LastRequest().body.find(StringManip::EscapeMarkup("<surname>" + sent + "</surname>")) !=
                 std::string::npos,
             server.LastRequest().body.c_str());
    QTRY_COMPARE(form.ActiveThreads, 0);

    // The cell's context menu: "Escape as text", offered for a flagged value.
    bool offered = false;
    QTimer::singleShot(0, [&] {
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        for (QAction* action : menu->actions())
          if (action->text() == "Escape as text") {
            offered = action->isEnabled();
            if (offered) action->trigger();
          }
        menu->close();
      }
    });
    const QPoint at = grid->visualItemRect(cell).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, grid->viewport()->mapToGlobal(at));
    QApplication::sendEvent(grid->viewport(), &event);
    QCOMPARE(offered, flagged);
    QCOMPARE(grid->item(1, 1)->text(), escaped);
    QVERIFY(!grid->IsFlagged(2));
    QCOMPARE(grid->item(1, 1)->toolTip(), QString());
  }

  // A URL longer than its box shows its start (scheme, host, port) when it is
  // not being edited, at every window size, and whole in the tooltip; the box
  // keeps its laid-out place and size.
  void longUrlShowsItsStart_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("tip");
    const QString longUrl = "http://storage-host.example.org:18080/Storews/StoreSrv.asmx";
    // Longer than the URL box grown to a 1400 pixels wide window.
    const QString longer = "http://storage-host.example.org:18080/Storews/" + QString(120, 'f') + "/StoreSrv.asmx";
    QTest::newRow("laid-out size") << QSize(688, 545) << longUrl << longUrl;
    QTest::newRow("1400 x 900") << QSize(1400, 900) << longer << longer;
    QTest::newRow("password masked in the tip")
        << QSize(1400, 900) << "http://ann:Tip-Secret@storage-host.example.org:18080/Storews/" + QString(120, 'f')
        << "http://ann:********@storage-host.example.org:18080/Storews/" + QString(120, 'f');
  }

  void longUrlShowsItsStart() {
    QFETCH(QSize, size);
    QFETCH(QString, url);
    QFETCH(QString, tip);
    TForm1 form(AppDir());
    QVERIFY(ShowActive(form, 0));
    form.resize(size);
    QTRY_COMPARE(form.size(), size);
    QVERIFY(form.URL->fontMetrics().horizontalAdvance(url) > form.URL->width());
    // Set by the program (history, kept settings), and typed, then left.
    form.URL->setText(url);
    QCOMPARE(form.URL->cursorPosition(), 0);
    QCOMPARE(form.URL->toolTip(), tip);
    form.URL->setFocus();
    form.URL->selectAll();
    QTest::keyClicks(form.URL, url);
    QCOMPARE(form.URL->cursorPosition(), int(url.size()));  // while typing, the end
    form.ComboBox1->setFocus();
    QCOMPARE(form.URL->cursorPosition(), 0);
    const int gained = size.width() - 688;
    QCOMPARE(form.URL->geometry(), QRect(8, 72, 249 + gained / 2, 21));
    QCOMPARE(form.GroupBox1->geometry(), QRect(16, 8, 649 + gained, 169));
  }

  void saveReplyAsWritesTheExactBytes() {
    QTemporaryDir dir;
    const QString path = dir.filePath("reply.xml");
    const std::string reply = "<a>Z\xC3\xBCrich\r\n\t&amp; \xE4\xB8\xAD</a>\r\n";
    TForm1 form(AppDir());
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.Responsexml->SetText(reply);
    // The file dialog fills its view in the background; until it has
    // settled an accept may not take, so it is tried again, and given up
    // (rejected) after a while rather than left open.
    bool answered = false;
    int tries = 0;
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      if (++tries > 500) {
        dialog->reject();
        return;
      }
      answered = true;
      // Typed as a user would: selectFile leaves a focused name box alone.
      if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"))
        name->setText(path);
      else
        dialog->selectFile(path);
      static_cast<QDialog*>(dialog)->accept();
    });
    poll.start(10);
    QTest::keySequence(&form, QKeySequence::Save);
    QVERIFY(answered);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray::fromStdString(reply));
    QCOMPARE(form.Responsexml->Text(), reply);

    // A place that cannot be written gives an error text, not a crash.
    QVERIFY(!console::SaveReplyText(reply, dir.filePath("missing/folder/reply.xml")).isEmpty());
  }

  // Ctrl+S saves the reply as it was received, also after an edit in the
  // memo; the edited text is a second choice, named as such.
  void saveReplyAsKeepsTheReceivedReply_data() {
    QTest::addColumn<QString>("choice");
    QTest::addColumn<bool>("editedSaved");
    QTest::newRow("as received") << "saveReceived" << false;
    QTest::newRow("edited text") << "saveEdited" << true;
  }
  void saveReplyAsKeepsTheReceivedReply() {
    QFETCH(QString, choice);
    QFETCH(bool, editedSaved);
    QTemporaryDir dir;
    const QString path = dir.filePath("reply.xml");
    const std::string reply = "<a>Z\xC3\xBCrich\r\n\t&amp; \xE4\xB8\xAD</a>";
    TForm1 form(AppDir());
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.ReplyReceived(qor::BuildReplyFrame("000001", "FindPatient", reply));
    form.Responsexml->setFocus();
    QTest::keyClick(form.Responsexml, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(form.Responsexml, "typed");
    QCOMPARE(form.Responsexml->Text(), reply + "typed");
    bool asked = false, answered = false;
    int tries = 0;
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal && modal->objectName() == "SaveWhichText") {
        asked = true;
        if (auto* button = modal->findChild<QPushButton*>(choice)) button->click();
        return;
      }
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      if (!dialog) return;
      if (++tries > 500) {
        dialog->reject();
        return;
      }
      answered = true;
      if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"))
        name->setText(path);
      else
        dialog->selectFile(path);
      static_cast<QDialog*>(dialog)->accept();
    });
    poll.start(10);
    QTest::keySequence(&form, QKeySequence::Save);
    QVERIFY(asked);
    QVERIFY(answered);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray::fromStdString(editedSaved ? reply + "typed" : reply));
  }

  void findInTheReplyText_data() {
    QTest::addColumn<QString>("needle");
    QTest::addColumn<bool>("matchCase");
    QTest::addColumn<bool>("forward");
    QTest::addColumn<QList<int>>("positions");
    QTest::addColumn<QStringList>("counts");
    QTest::newRow("first, next, wrap") << "abc" << false << true << QList<int>{0, 4, 8, 0}
                                       << QStringList{"1 of 3", "2 of 3", "3 of 3", "1 of 3"};
    QTest::newRow("backward wraps to the last") << "abc" << false << false << QList<int>{8, 4, 0, 8}
                                                << QStringList{"3 of 3", "2 of 3", "1 of 3", "3 of 3"};
    QTest::newRow("match case") << "abc" << true << true << QList<int>{0, 8, 0}
                                << QStringList{"1 of 2", "2 of 2", "1 of 2"};
    QTest::newRow("none") << "xyz" << false << true << QList<int>{-1} << QStringList{"No match"};
  }

  void findInTheReplyText() {
    QFETCH(QString, needle);
    QFETCH(bool, matchCase);
    QFETCH(bool, forward);
    QFETCH(QList<int>, positions);
    QFETCH(QStringList, counts);
    TForm1 form(AppDir());
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.Responsexml->SetText("abc ABC abc\r\n");
    auto* find = form.findChild<console::TFindDialog*>();
    QVERIFY(find != nullptr);
    form.Responsexml->setFocus();
    QTest::keySequence(&form, QKeySequence::Find);
    QVERIFY(find->isVisible());
    QCOMPARE(find->FindIn->currentIndex(), int(console::TFindDialog::Target::Memo));
    find->FindText->setText(needle);
    find->CaseSensitive->setChecked(matchCase);
    for (int i = 0; i < positions.size(); ++i) {
      QTest::keySequence(&form, forward ? QKeySequence::FindNext : QKeySequence::FindPrevious);
      QCOMPARE(find->Matches->text(), counts[i]);
      if (positions[i] < 0) continue;
      QCOMPARE(form.Responsexml->SelectionStart(), positions[i]);
      QCOMPARE(form.Responsexml->SelectedText().compare(needle, Qt::CaseInsensitive), 0);
    }
    QCOMPARE(form.Responsexml->Text(), std::string("abc ABC abc\r\n"));  // finding changes nothing
  }

  void commandLine_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("exits");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("output");
    QTest::newRow("none") << QStringList{} << false << 0 << "" << "";
    QTest::newRow("url") << QStringList{"--url", "http://127.0.0.1:9/svc"} << false << 0 << "http://127.0.0.1:9/svc" << "";
    QTest::newRow("url with =") << QStringList{"--url=https://h/x?a=1"} << false << 0 << "https://h/x?a=1" << "";
    QTest::newRow("help") << QStringList{"--help"} << true << 0 << "" << "--url <URL>";
    QTest::newRow("short help") << QStringList{"-h"} << true << 0 << "" << "--version";
    QTest::newRow("version") << QStringList{"--version"} << true << 0 << "" << "QorTest 1.0\n";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << true << 2 << "" << "Unknown option 'bogus'.";
    QTest::newRow("url without value") << QStringList{"--url"} << true << 2 << "" << "Missing value after '--url'.";
    QTest::newRow("stray argument") << QStringList{"extra"} << true << 2 << "" << "Unexpected argument 'extra'.";
  }

  void commandLine() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, exits);
    QFETCH(int, exitCode);
    QFETCH(QString, url);
    QFETCH(QString, output);
    const console::ConsoleCommandLine line = console::ParseConsoleCommandLine(QStringList{"QorTest"} + arguments);
    QCOMPARE(line.exit, exits);
    QCOMPARE(line.exitCode, exitCode);
    QCOMPARE(QString::fromStdString(line.url.value_or("")), url);
    QVERIFY2(QString::fromStdString(line.output).contains(output), line.output.c_str());
  }

  // --help and --version answer on a machine without any display.
  void commandLineWithoutDisplay_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("expected");
    QTest::newRow("version") << "--version" << "QorTest 1.0\n";
    QTest::newRow("help") << "--help" << "--url <URL>";
  }

  void commandLineWithoutDisplay() {
    QFETCH(QString, option);
    QFETCH(QString, expected);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    program.setProcessEnvironment(env);
    program.start(QCoreApplication::applicationDirPath() + "/QorTest", {option});
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QVERIFY2(QString::fromLocal8Bit(program.readAllStandardOutput()).contains(expected), qPrintable(option));
  }

  void executeWithoutTemplateSendsNothing() {
    TForm1 form(AppDir());
    form.ShowXmlOutline("<a><b></b></a><c></c>");
    form.Responsexml->SetText("old");
    form.ComboBox1->setCurrentIndex(3);  // PatientReplicate: no template here
    form.ComboBox1Change();
    form.Button1Click();
    QCOMPARE(form.ActiveThreads, 0);
    QVERIFY(form.Responsexml->Text().empty());
    QCOMPARE(form.XMLTreeModel->rowCount(), 1);  // the first top-level node is gone
    QCOMPARE(form.XMLTreeModel->data(form.XMLTreeModel->index(0, 0), Qt::DisplayRole).toString(), QString("c"));
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
  }

  void executeWithoutTemplatesFileSendsNothing() {
    QTemporaryDir empty;
    TForm1 form(empty.path().toStdString());
    for (int position : {0, 1, 2, 24}) {
      form.ComboBox1->setCurrentIndex(position);
      form.ComboBox1Change();
      form.Responsexml->SetText("x");
      form.Button1Click();
      QCOMPARE(form.ActiveThreads, 0);
      QVERIFY(form.Responsexml->Text().empty());
    }
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
  }

  // A grid key is the placeholder's name byte for byte, also where its bytes
  // are no text in the locale (a Latin-1 byte under UTF-8): the typed value
  // still fills its placeholder.
  void gridKeyKeepsItsBytes_data() {
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("UTF-8 text") << QByteArray("nom\xC3\xA9");
    QTest::newRow("Latin-1 byte") << QByteArray("nom\xE9");
    QTest::newRow("lone continuation byte") << QByteArray("\x80x");
    QTest::newRow("cut UTF-8 sequence at the end") << QByteArray("nom\xC3");
  }
  void gridKeyKeepsItsBytes() {
    QFETCH(QByteArray, key);
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    QVERIFY(std::setlocale(LC_ALL, "C.UTF-8") != nullptr);
    const auto restore = qScopeGuard([&] { std::setlocale(LC_ALL, saved.c_str()); });
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("xml.blank.schema.txt"),
                      "FindPatient=<f><n><#" + key + "></n><s><#surname></s></f>\r\n"));
    qortest::TestServer server;
    TForm1 form(dir.path().toStdString() + "/");
    form.URL->setText(QString::fromStdString(server.Url("/svc")));
    form.ComboBox1->setCurrentIndex(2);
    form.ComboBox1Change();
    QCOMPARE(form.ParamValueList->RowCount(), 3);
    QCOMPARE(form.ParamValueList->Key(1), key.toStdString());
    QCOMPARE(form.ParamValueList->Key(2), std::string("surname"));
    form.ParamValueList->item(0, 1)->setText("Zoe");
    form.ParamValueList->item(1, 1)->setText("Smith");
    server.Enqueue(SoapAnswer("FindPatient", "<findpatient><code>0</code></findpatient>"));
    form.Button1Click();
    QTRY_COMPARE(form.ActiveThreads, 0);
    const std::string body = server.LastRequest().body;
    QVERIFY2(body.find("&lt;f&gt;&lt;n&gt;Zoe&lt;/n&gt;&lt;s&gt;Smith&lt;/s&gt;&lt;/f&gt;") != std::string::npos, body.c_str());
  }

  void gridTokenIsTheOneOfTheSelection() {
    TForm1 form(AppDir());
    form.SessionToken = "OLD";
    form.ComboBox1->setCurrentIndex(2);
    form.ComboBox1Change();
    form.ReplyReceived(ReplyFrame("Login", "<login><code>0</code><token>NEW</token></login>"));
    QCOMPARE(form.SessionToken, std::string("NEW"));
    QCOMPARE(form.ParamValueList->Value(1), std::string("OLD"));
    form.ComboBox1Change();
    QCOMPARE(form.ParamValueList->Value(1), std::string("NEW"));

    // A token holding a line break continues on a row of its own.
    form.SessionToken = "T1\r\nT2";
    form.ComboBox1Change();
    QCOMPARE(form.ParamValueList->RowCount(), 5);
    QCOMPARE(form.ParamValueList->Value(1), std::string("T1"));
    QCOMPARE(form.ParamValueList->Key(2), std::string("T2"));
    QCOMPARE(form.ParamValueList->Key(3), std::string("surname"));
  }

  void replyReceived() {
    TForm1 form(AppDir());
    form.ActiveThreads = 1;
    form.ReplyReceived(ReplyFrame("Login", "<login><code> 0 </code><token>T\r\n1</token></login>"));
    QCOMPARE(form.ActiveThreads, 0);
    QCOMPARE(form.SessionToken, std::string("T\r\n1"));
    QCOMPARE(form.TokenCaption->text(), QString("Token: T\r\n1"));
    QCOMPARE(form.Responsexml->Text(), std::string("<login><code> 0 </code><token>T\r\n1</token></login>"));
    const QModelIndex login = form.XMLTreeModel->index(0, 0);
    QCOMPARE(form.XMLTreeModel->data(login, Qt::DisplayRole).toString(), QString("login"));
    QVERIFY(form.XMLTree->isExpanded(login));
    QVERIFY(!form.XMLTree->isExpanded(form.XMLTreeModel->index(0, 0, login)));

    // More replies than requests: the count stays at 0.
    form.ReplyReceived(ReplyFrame("Logout", "<logout><code>0</code></logout>"));
    QCOMPARE(form.ActiveThreads, 0);
    QCOMPARE(form.SessionToken, std::string("Not Set"));

    // An outline error is ignored; memo and token check still run.
    form.ReplyReceived(ReplyFrame("Login", "<a>< b><login><code>0</code><token>X</token></login></a>"));
    QCOMPARE(form.SessionToken, std::string("X"));
    QCOMPARE(form.XMLTreeModel->rowCount(), 1);

    // An FS in the data cuts it; every ETX goes.
    form.ReplyReceived(std::string("\x02" "000001\x1C" "f\x1C" "a\x03" "b\x1C" "c\x03"));
    QCOMPARE(form.Responsexml->Text(), std::string("ab"));
    QCOMPARE(form.XMLTreeModel->rowCount(), 0);

    // The worker's error document does not change the token.
    form.ReplyReceived(ReplyFrame("Login",
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?><Login><code>1008</code><desc> No action performed.</desc></Login>"));
    QCOMPARE(form.SessionToken, std::string("X"));
    QCOMPARE(form.XMLTreeModel->data(form.XMLTreeModel->index(0, 0), Qt::DisplayRole).toString(), QString("Login"));
  }

  void testXml() {
    TForm1 form(AppDir());
    form.Button2Click();  // empty memo: nothing at all
    QCOMPARE(form.ThreadLabel->text(), QString("Threads: "));
    form.Responsexml->SetText("   ");
    form.Button2Click();
    QCOMPARE(form.ThreadLabel->text(), QString("Threads: 0"));
    QCOMPARE(form.SessionToken, std::string("Not Set"));
    QCOMPARE(form.XMLTreeModel->rowCount(), 0);

    // A pasted login reply, typed into the memo as an operator would.
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.Responsexml->SetText({});
    form.Responsexml->setFocus();
    QTest::keyClicks(form.Responsexml, "<login><code>0</code><token>PASTED</token></login>");
    QTest::mouseClick(form.Button2, Qt::LeftButton);
    QCOMPARE(form.SessionToken, std::string("PASTED"));
    QCOMPARE(form.TokenCaption->text(), QString("Token: PASTED"));
    QCOMPARE(form.XMLTreeModel->rowCount(), 1);
    QCOMPARE(form.ActiveThreads, 0);
  }

  void executeLoginFindLogoutAgainstTheService() {
    qortest::TestServer server;
    TForm1 form(AppDir());
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.URL->setText(QString::fromStdString("  " + server.Url("/Storews/StoreSrv.asmx") + " "));

    // Login: the credentials are escaped into the template.
    server.Enqueue(SoapAnswer("Login", "<login><code>0</code><token>TOK1</token></login>"));
    QTest::keyClicks(form.UserName, "demo");
    QTest::keyClicks(form.Password, "p&w");
    form.ShowXmlOutline("<old></old>");
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QCOMPARE(form.ThreadLabel->text(), QString("Threads: 1"));
    QVERIFY(QGuiApplication::overrideCursor() != nullptr);
    QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::BusyCursor);
    QTRY_COMPARE(form.ActiveThreads, 0);
    QCOMPARE(form.SessionToken, std::string("TOK1"));
    QCOMPARE(form.TokenCaption->text(), QString("Token: TOK1"));
    QCOMPARE(form.ThreadLabel->text(), QString("Threads: 0"));
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
    QCOMPARE(form.Responsexml->Text(), std::string("<login><code>0</code><token>TOK1</token></login>"));
    QCOMPARE(form.XMLTreeModel->data(form.XMLTreeModel->index(0, 0), Qt::DisplayRole).toString(), QString("login"));
    qortest::Request request = server.LastRequest();
    QCOMPARE(request.method, std::string("POST"));
    QCOMPARE(request.path, std::string("/Storews/StoreSrv.asmx"));
    QCOMPARE(request.Header("SOAPAction"), "\"" + qor::ServiceNamespace() + "/Login\"");
    QVERIFY2(request.body.find("<xmlLogin>&lt;login&gt;&lt;username&gt;demo&lt;/username&gt;&lt;password&gt;"
                               "p&amp;amp;w&lt;/password&gt;&lt;/login&gt;</xmlLogin>") != std::string::npos,
             request.body.c_str());

    // A grid function: the token row is pre-filled, a value still being
    // edited is committed when Execute is pressed.
    form.ComboBox1->setCurrentIndex(2);
    form.ComboBox1Change();
    QCOMPARE(form.ParamValueList->Value(1), std::string("TOK1"));
    form.ParamValueList->editItem(form.ParamValueList->item(1, 1));
    QWidget* editor = QApplication::focusWidget();
    QVERIFY(editor != nullptr && editor != form.ParamValueList);
    QTest::keyClicks(editor, "O'Neil <x>");
    server.Enqueue(SoapAnswer("FindPatient", "<findpatient><code>0</code></findpatient>"));
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QTRY_COMPARE(form.ActiveThreads, 0);
    request = server.LastRequest();
    QCOMPARE(request.Header("SOAPAction"), "\"" + qor::ServiceNamespace() + "/FindPatient\"");
    QVERIFY2(request.body.find("&lt;token&gt;TOK1&lt;/token&gt;&lt;surname&gt;O'Neil &lt;x&gt;&lt;/surname&gt;") !=
                 std::string::npos,
             request.body.c_str());
    QCOMPARE(form.SessionToken, std::string("TOK1"));

    // A template without placeholders goes out unchanged.
    form.ComboBox1->setCurrentIndex(12);
    form.ComboBox1Change();
    server.Enqueue(SoapAnswer("InterfaceStatus", "<interfacestatus><code>0</code></interfacestatus>"));
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QTRY_COMPARE(form.ActiveThreads, 0);
    QVERIFY2(server.LastRequest().body.find("<strInterfaceStatusXML>&lt;interfacestatus/&gt;</strInterfaceStatusXML>") !=
                 std::string::npos,
             server.LastRequest().body.c_str());

    // Logout hands the token back and clears it.
    form.ComboBox1->setCurrentIndex(1);
    form.ComboBox1Change();
    server.Enqueue(SoapAnswer("Logout", "<logout><code>0</code></logout>"));
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QTRY_COMPARE(form.ActiveThreads, 0);
    QVERIFY(server.LastRequest().body.find("<LogoutXML>&lt;logout&gt;&lt;token&gt;TOK1&lt;/token&gt;") !=
            std::string::npos);
    QCOMPARE(form.SessionToken, std::string("Not Set"));
    QCOMPARE(form.TokenCaption->text(), QString("Token: Not Set"));
  }

  void severalRequestsInFlight() {
    qortest::TestServer server;
    std::atomic<int> release{0};
    server.SetHandler([&](const qortest::Request&) {
      while (release.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return SoapAnswer("Logout", "<logout><code>5</code></logout>");
    });
    TForm1 form(AppDir());
    form.URL->setText(QString::fromStdString(server.Url("/svc")));
    form.ComboBox1->setCurrentIndex(1);
    form.ComboBox1Change();
    for (int i = 0; i < 3; ++i) form.Button1Click();
    QCOMPARE(form.ActiveThreads, 3);
    QCOMPARE(form.ThreadLabel->text(), QString("Threads: 3"));
    QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::BusyCursor);
    release = 1;
    QTRY_COMPARE(form.ActiveThreads, 0);
    QCOMPARE(server.RequestCount(), std::size_t(3));
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
    QCOMPARE(form.Responsexml->Text(), std::string("<logout><code>5</code></logout>"));
    QCOMPARE(form.SessionToken, std::string("Not Set"));
  }

  void errorReplyFromAnUnreachableService() {
    TForm1 form(AppDir());
    form.URL->setText("ftp://example.invalid/x");
    form.Button1Click();
    QTRY_COMPARE(form.ActiveThreads, 0);
    QCOMPARE(form.Responsexml->Text(),
             std::string("<?xml version=\"1.0\" encoding=\"utf-8\" ?><Login><code>1008</code><desc> Create Interface "
                         "Instance generated Invalid url 'ftp://example.invalid/x' - only supports 'http' and "
                         "'https' schemes</desc></Login>"));
    QCOMPARE(form.SessionToken, std::string("Not Set"));
    QCOMPARE(form.XMLTreeModel->data(form.XMLTreeModel->index(0, 0), Qt::DisplayRole).toString(), QString("Login"));
  }

  void credentialsPromptOn401() {
    qortest::TestServer server;
    server.Enqueue({401, {{"WWW-Authenticate", "Basic realm=\"qor\""}}, "", "text/html"});
    server.Enqueue(SoapAnswer("Login", "<login><code>0</code><token>T</token></login>"));
    TForm1 form(AppDir());
    form.URL->setText(QString::fromStdString(server.Url("/svc")));
    bool answered = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!dialog || answered) return;
      dialog->findChild<QLineEdit*>("user")->setText("alice");
      dialog->findChild<QLineEdit*>("password")->setText("secret");
      answered = true;
      dialog->accept();
    });
    poll.start(10);
    form.Button1Click();
    QTRY_COMPARE(form.ActiveThreads, 0);
    QVERIFY(answered);
    QCOMPARE(server.RequestCount(), std::size_t(2));
    QCOMPARE(server.LastRequest().Header("Authorization"), std::string("Basic YWxpY2U6c2VjcmV0"));
    QCOMPARE(form.SessionToken, std::string("T"));
  }

  // Replies handed over by workers are made ready on the worker thread and
  // shown in hand-over order; the result is exactly what ReplyReceived shows
  // for the same frames in the same order, also when a large reply is still
  // being prepared while a small one after it is ready.
  void preparedRepliesShowInHandOverOrder_data() {
    QTest::addColumn<std::vector<std::string>>("frames");
    QTest::newRow("large login, then small login") << std::vector<std::string>{
        ReplyFrame("Login", BigLogin("LARGE", 8 << 20)),
        ReplyFrame("Login", "<login><code>0</code><token>SMALL</token></login>")};
    QTest::newRow("small login, then large logout") << std::vector<std::string>{
        ReplyFrame("Login", "<login><code>0</code><token>T1</token></login>"),
        ReplyFrame("Logout", "<logout><code>0</code>" + std::string(2 << 20, ' ') + "</logout>")};
    QTest::newRow("outline error, then large, then failed login") << std::vector<std::string>{
        ReplyFrame("Login", "<a>< b><login><code>0</code><token>X</token></login></a>"),
        ReplyFrame("Login", BigLogin("Y", 2 << 20)),
        ReplyFrame("Login", "<login><code>3</code><token>Z</token></login>")};
    QTest::newRow("frame cut by FS, then nothing") << std::vector<std::string>{
        std::string("\x02" "000001\x1C" "f\x1C" "a\x03" "b\x1C" "c\x03"), ReplyFrame("Login", "")};
  }

  void preparedRepliesShowInHandOverOrder() {
    QFETCH(std::vector<std::string>, frames);
    Shown expected;
    {
      TForm1 form(AppDir());
      form.ActiveThreads = static_cast<int>(frames.size()) + 1;
      for (const auto& frame : frames) form.ReplyReceived(frame);
      expected = ShownBy(form);
    }
    TForm1 form(AppDir());
    form.ActiveThreads = static_cast<int>(frames.size()) + 1;
    // Handed over from threads of their own, one after the other: the later,
    // smaller replies are ready first.
    std::vector<std::thread> workers;
    for (const auto& frame : frames) {
      std::atomic<bool> handedOver{false};
      workers.emplace_back([&] {
        qor::WorkerReply reply{frame, {}};
        auto hand = qor::InstalledWorkerHost().handOverReply;
        // The number is taken at once; preparing follows.
        handedOver = true;
        hand(std::move(reply));
      });
      while (!handedOver) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& w : workers) w.join();
    QTRY_COMPARE(form.ActiveThreads, 1);
    QVERIFY(ShownBy(form) == expected);
    QCOMPARE(form.XMLTreeModel->rowCount() > 0, !expected.outline.empty());
  }

  // Test XML on a large memo runs on a helper thread: it outlines the text as
  // it was when pressed, and a reply arriving meanwhile is shown after it.
  void testXmlOnALargeMemo() {
    TForm1 form(AppDir());
    form.show();
    const std::string pressed = BigLogin("PRESSED", 3 << 20);
    form.Responsexml->SetText(pressed);
    form.Button2Click();
    QVERIFY(form.OutlineBusy());
    QVERIFY(form.OutlineBusyLabel->isVisible());
    // An edit right after the press does not change what is outlined.
    form.Responsexml->SetCursorPosition(0);
    form.Responsexml->Insert("<login><code>0</code><token>EDITED</token></login>");
    // A reply handed over meanwhile waits for the outline.
    form.ActiveThreads = 1;
    std::thread([] {
      qor::InstalledWorkerHost().handOverReply(
          {ReplyFrame("Login", "<login><code>0</code><token>REPLY</token></login>"), {}});
    }).join();
    QTRY_VERIFY(!form.OutlineBusy());
    QVERIFY(!form.OutlineBusyLabel->isVisible());
    QTRY_COMPARE(form.ActiveThreads, 0);
    QCOMPARE(form.SessionToken, std::string("REPLY"));

    // The outline of the press alone, without the reply after it.
    TForm1 alone(AppDir());
    alone.Responsexml->SetText(pressed);
    alone.Responsexml->SetCursorPosition(0);
    alone.Button2Click();
    QVERIFY(alone.OutlineBusy());
    alone.Responsexml->SetText("<x/>");
    QTRY_VERIFY(!alone.OutlineBusy());
    QCOMPARE(alone.SessionToken, std::string("PRESSED"));
    TForm1 sync(AppDir());
    sync.ShowXmlOutline(StringManip::Trim(pressed));
    QCOMPARE(alone.XMLTreeModel->Tree().Dump(), sync.XMLTreeModel->Tree().Dump());
    QVERIFY(alone.XMLTree->isExpanded(alone.XMLTreeModel->index(0, 0)));
  }

  // Test XML on a large memo is overtaken by the operator's next Test XML or
  // Execute: the older outline and its token never land after them.
  void largeTestXmlGivesWayToTheNextAction_data() {
    QTest::addColumn<QString>("next");
    QTest::newRow("small Test XML") << "small";
    QTest::newRow("large Test XML") << "large";
    QTest::newRow("Execute") << "execute";
  }
  void largeTestXmlGivesWayToTheNextAction() {
    QFETCH(QString, next);
    TForm1 form(AppDir());
    form.show();
    form.Responsexml->SetText(BigLogin("OLD", 3 << 20));
    form.Button2Click();
    QVERIFY(form.OutlineBusy());
    const std::string newer = next == "large" ? BigLogin("NEW", 2 << 20) : "<login><code>0</code><token>NEW</token></login>";
    if (next == "execute") {
      // A function without a template: Execute empties the memo and the outline, sends nothing.
      form.ComboBox1->setCurrentIndex(5);
      form.ComboBox1Change();
      form.Button1Click();
    } else {
      form.Responsexml->SetText(newer);
      form.Button2Click();
    }
    QTRY_COMPARE_WITH_TIMEOUT(form.OutlineJobsRunning(), std::uint64_t{0}, 20000);
    QCoreApplication::processEvents();
    QVERIFY(!form.OutlineBusy());
    QVERIFY(!form.OutlineBusyLabel->isVisible());
    TForm1 expected(AppDir());
    if (next == "execute") {
      QCOMPARE(form.Responsexml->Text(), std::string());
      QCOMPARE(form.XMLTreeModel->rowCount(), 0);
      QCOMPARE(form.SessionToken, std::string("Not Set"));
    } else {
      expected.ShowXmlOutline(StringManip::Trim(newer));
      QCOMPARE(form.Responsexml->Text(), newer);
      QCOMPARE(form.XMLTreeModel->Tree().Dump(), expected.XMLTreeModel->Tree().Dump());
      QCOMPARE(form.SessionToken, std::string("NEW"));
      QCOMPARE(form.TokenCaption->text(), QString("Token: NEW"));
    }
  }

  void closedFormDropsReplies() {
    {
      TForm1 form(AppDir());
    }
    QVERIFY(OnReply == nullptr);
    qor::DispatchReply(ReplyFrame("Login", "<login/>"));  // dropped, no crash
  }

  // What the program keeps at its end comes back at its next start; a URL on
  // the command line wins over the kept one; "Reset layout" restores the
  // specified geometry.
  void formStateRoundTrip() {
    const QList<int> specifiedSizes = [this] {
      TForm1 form(AppDir());
      form.show();
      return form.Splitter1->sizes();
    }();
    {
      TForm1 form(AppDir());
      form.show();
      QVERIFY(QTest::qWaitForWindowExposed(&form));
      form.URL->setText("http://127.0.0.1:9/kept");
      form.UserName->setText("nurse.kept");
      form.Password->setText("Never-Kept-77");
      form.ComboBox1->setCurrentIndex(2);
      form.ComboBox1Change();
      form.resize(900, 700);
      form.Splitter1->setSizes({200, 600});
      QCoreApplication::processEvents();
      console::SaveFormState(form);
    }
    QFile settings(QSettings().fileName());
    QVERIFY(settings.exists());
    QCOMPARE(settings.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions{});
    {
      QFile file(QSettings().fileName());
      QVERIFY(file.open(QIODevice::ReadOnly));
      QVERIFY(!file.readAll().contains("Never-Kept-77"));
    }

    TForm1 form(AppDir());
    QVERIFY(console::RestoreFormState(form, true));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.URL->text(), QString("http://127.0.0.1:9/kept"));
    QCOMPARE(form.UserName->text(), QString("nurse.kept"));
    QVERIFY(form.Password->text().isEmpty());
    QCOMPARE(form.ComboBox1->currentText(), QString("FindPatient"));
    QVERIFY(form.ParamValueList->isVisible());
    // The restored choice is no action of the operator's: the status line
    // still has its start-up captions.
    QCOMPARE(form.ThreadLabel->text(), QString("Threads: "));
    QCOMPARE(form.TokenCaption->text(), QString("Token: Not Set"));
    QCOMPARE(form.size(), QSize(900, 700));
    QCOMPARE(form.Splitter1->sizes().constFirst(), 200);

    TForm1 withUrl(AppDir());
    console::RestoreFormState(withUrl, false);
    QCOMPARE(withUrl.URL->text().toStdString(), qor::DefaultServiceUrl());
    QCOMPARE(withUrl.ComboBox1->currentText(), QString("FindPatient"));

    console::ResetFormLayout(form);
    QCoreApplication::processEvents();
    QCOMPARE(form.size(), QSize(688, 545));
    QCOMPARE(form.Splitter1->sizes(), specifiedSizes);
    QCOMPARE(form.Button2->geometry(), QRect(544, 312, 75, 25));
  }

  // Kept settings that are not the form's (another program's bytes, a
  // function that no longer exists) leave the defaults.
  // The windows of their own open on the form's screen, whole, and come back
  // with the size and place they were closed with.
  void ownWindowsOpenInSightAndKeepTheirPlace_data() {
    QTest::addColumn<QString>("window");
    QTest::newRow("history") << "HistoryWindow";
    QTest::newRow("exchanges") << "ExchangeWindow";
    QTest::newRow("scenarios") << "ScenarioWindow";
    QTest::newRow("compare") << "CompareWindow";
  }
  void ownWindowsOpenInSightAndKeepTheirPlace() {
    QFETCH(QString, window);
    QSettings().remove("windows");
    const auto open = [&](TForm1& form) -> QWidget* {
      if (window == "HistoryWindow") form.ShowHistory();
      else if (window == "ExchangeWindow") form.ShowExchanges();
      else if (window == "ScenarioWindow") form.ShowScenarios();
      else console::OpenComparison(&form);
      auto* w = form.findChild<QWidget*>(window);
      if (w && !QTest::qWaitForWindowExposed(w)) return static_cast<QWidget*>(nullptr);
      return w;
    };
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    {
      TForm1 form(AppDir());
      form.show();
      // The form far in the bottom right corner.
      form.move(area.right() - 200, area.bottom() - 150);
      QVERIFY(QTest::qWaitForWindowExposed(&form));
      QWidget* w = open(form);
      QVERIFY(w);
      QVERIFY2(area.contains(w->frameGeometry()), qPrintable(QString("%1,%2 %3x%4").arg(w->x()).arg(w->y()).arg(w->width()).arg(w->height())));
      w->resize(700, 420);
      w->move(area.left() + 17, area.top() + 23);
      QCoreApplication::processEvents();
      // Kept also when the program ends with the window open.
      console::SaveFormState(form);
    }
    TForm1 form(AppDir());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QWidget* w = open(form);
    QVERIFY(w);
    QCOMPARE(w->size(), QSize(700, 420));
    QCOMPARE(w->pos(), QPoint(area.left() + 17, area.top() + 23));
    w->hide();
  }

  void formStateIgnoresBadValues() {
    {
      QSettings settings;
      settings.setValue("form/geometry", QByteArray("not a geometry"));
      settings.setValue("form/splitter", QByteArray("\x01\x02"));
      settings.setValue("form/function", "NoSuchFunction");
    }
    TForm1 form(AppDir());
    QVERIFY(!console::RestoreFormState(form, true));
    QCOMPARE(form.size(), QSize(688, 545));
    QCOMPARE(form.ComboBox1->currentIndex(), 0);
  }

};

QTEST_MAIN(FormTest)
#include "FormTest.moc"
