// The console in the hand: grid values that come back, Find and the reading
// position in the indented view, a query box that grows with the window, the
// looks of the small controls and the names the Save dialogs propose.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <string>

#include "tests/app/ConsoleTestKit.h"
#include "app/settings/ConsoleSettings.h"
#include "app/form/FindDialog.h"
#include "app/form/FormExtras.h"
#include "app/reply/PrettyView.h"
#include "app/form/QueryBox.h"
#include "app/reply/ReplyMemo.h"
#include "service/ServiceAccess.h"
#include "app/form/TestQORForm.h"
#include "app/form/TokenCaption.h"
#include "app/widgets/ValueListEditor.h"

namespace {

const char* const kTemplates =
    "Login=<login><username><#username></username><password><#password></password></login>\r\n"
    "Logout=<logout><token><#token.value></token></logout>\r\n"
    "FindPatient=<findpatient><token><#token.value></token><surname><#surname></surname>"
    "<forename><#forename></forename><surname><#surname></surname></findpatient>\r\n"
    "FindResult=<findresult><token><#Token.Value></token><dbpassword><#dbPassword></dbpassword>"
    "<testcode><#testcode></testcode></findresult>\r\n";

int RowOf(const console::TValueListEditor* grid, const std::string& key, int nth = 0) {
  for (int r = 1; r < grid->RowCount(); ++r)
    if (grid->Key(r) == key && nth-- == 0) return r;
  return -1;
}

// A reply of `rows` elements, all on one line as a service sends it.
std::string OneLineReply(int rows) {
  std::string reply = "<rows>";
  for (int i = 0; i < rows; ++i) reply += "<row><id>" + std::to_string(i) + "</id><name>n" + std::to_string(i) + "</name></row>";
  return reply + "</rows>";
}

}  // namespace

class ErgonomicsTest final : public QObject {
  Q_OBJECT

  QTemporaryDir dir_, config_;
  std::string AppDir() const { return dir_.path().toStdString() + "/"; }

  static void Pick(TForm1& form, const char* function) {
    form.ComboBox1->setCurrentIndex(form.ComboBox1->findText(function));
    form.ComboBox1Change();
  }
  static bool ShowActive(TForm1& form) {
    form.show();
    form.activateWindow();
    return QTest::qWaitForWindowActive(&form);
  }
  static QByteArray SettingsBytes() {
    QSettings().sync();
    QFile file(QSettings().fileName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid() && config_.isValid());
    qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
    qputenv("QORTEST_HISTORY", config_.filePath("history.sqlite").toUtf8());
    consoletest::StartConsoleTests("ErgonomicsTest");
    QFile file(dir_.filePath("xml.blank.schema.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(kTemplates);
  }

  void init() { QSettings().remove("grid"); }

  // Values typed for a function come back when it is picked again, in this
  // form or the next one; a token row has the token of the moment; neither a
  // password nor a token reaches the settings file.
  void gridValuesComeBack_data() {
    QTest::addColumn<bool>("restart");
    QTest::newRow("switching back") << false;
    QTest::newRow("after a restart") << true;
  }
  void gridValuesComeBack() {
    QFETCH(bool, restart);
    auto form = std::make_unique<TForm1>(AppDir());
    form->SessionToken = "TOKEN-BEFORE";
    Pick(*form, "FindPatient");
    console::TValueListEditor* grid = form->ParamValueList;
    QCOMPARE(grid->Value(RowOf(grid, "token.value")), std::string("TOKEN-BEFORE"));
    grid->SetValue(RowOf(grid, "surname"), "Walker");
    grid->SetValue(RowOf(grid, "forename"), "O'Brien & Sons");
    grid->SetValue(RowOf(grid, "surname", 1), "Second");
    Pick(*form, "FindResult");
    grid->SetValue(RowOf(grid, "dbPassword"), "Db-Secret");
    grid->SetValue(RowOf(grid, "testcode"), "TOKEN-BEFORE");  // the token typed by hand
    Pick(*form, "Logout");
    if (restart) {
      console::SaveFormState(*form);
      form = std::make_unique<TForm1>(AppDir());
      grid = form->ParamValueList;
    }
    form->SessionToken = "TOKEN-NOW";
    Pick(*form, "FindPatient");
    QCOMPARE(grid->Value(RowOf(grid, "surname")), std::string("Walker"));
    QCOMPARE(grid->Value(RowOf(grid, "forename")), std::string("O'Brien & Sons"));
    QCOMPARE(grid->Value(RowOf(grid, "surname", 1)), std::string("Second"));
    QCOMPARE(grid->Value(RowOf(grid, "token.value")), std::string("TOKEN-NOW"));
    QVERIFY(grid->IsFlagged(RowOf(grid, "forename")));  // still flagged as markup
    Pick(*form, "FindResult");
    QCOMPARE(grid->Value(RowOf(grid, "Token.Value")), std::string("TOKEN-NOW"));
    QCOMPARE(grid->Value(RowOf(grid, "dbPassword")), std::string());
    QCOMPARE(grid->Value(RowOf(grid, "testcode")), std::string());
    const QByteArray bytes = SettingsBytes();
    QVERIFY(bytes.contains("Walker"));
    QVERIFY(!bytes.contains("Db-Secret"));
    QVERIFY(!bytes.contains("TOKEN-"));
  }

  // Execute keeps what was sent; Login and Logout keep nothing of theirs.
  void executeKeepsTheGridValues() {
    {
      TForm1 form(AppDir());
      form.URL->setText("http://127.0.0.1:1/none");
      Pick(form, "FindPatient");
      form.ParamValueList->SetValue(RowOf(form.ParamValueList, "surname"), "Sent");
      form.Button1Click();
      QTRY_COMPARE(form.ActiveThreads, 0);
    }
    TForm1 form(AppDir());
    Pick(form, "FindPatient");
    QCOMPARE(form.ParamValueList->Value(RowOf(form.ParamValueList, "surname")), std::string("Sent"));
    QVERIFY(!QSettings().childGroups().contains("grid") || QSettings().allKeys().filter("grid/").size() == 1);
  }

  // With the indented view on, Find selects the match there and scrolls it
  // into sight; a new find text starts the count afresh.
  void findWorksInThePrettyView() {
    TForm1 form(AppDir());
    QVERIFY(ShowActive(form));
    form.Responsexml->SetText(OneLineReply(300));
    auto* view = form.findChild<console::PrettyView*>("PrettyView");
    QTest::keyClick(&form, Qt::Key_P, Qt::ControlModifier);
    QTRY_VERIFY(view->Ready());
    auto* find = form.findChild<console::TFindDialog*>();
    find->FindText->setText("<id>25");  // 25 and 250 to 259
    find->Step(true);
    QCOMPARE(find->Matches->text(), QString("1 of 11"));
    QCOMPARE(view->SelectedText(), QString("<id>25"));
    const auto lineOf = [view](qsizetype offset) { return view->Text().left(offset).count('\n'); };
    const qsizetype second = view->Text().indexOf("<id>250");
    find->Step(true);
    QCOMPARE(find->Matches->text(), QString("2 of 11"));
    QCOMPARE(view->CursorPosition() - 6, second);
    const qsizetype line = lineOf(second);
    QVERIFY2(line >= view->FirstVisibleLine() && line < view->FirstVisibleLine() + view->VisibleLineCount(),
             qPrintable(QString("%1 not in %2+%3").arg(line).arg(view->FirstVisibleLine()).arg(view->VisibleLineCount())));
    find->Step(false);
    QCOMPARE(find->Matches->text(), QString("1 of 11"));
    find->FindText->setText("<name>");
    QVERIFY(find->Matches->text().isEmpty());
    find->Step(true);  // from the match selected before
    QCOMPARE(find->Matches->text(), QString("26 of 300"));
    find->FindText->setText("nowhere");
    find->Step(true);
    QCOMPARE(find->Matches->text(), QString("No match"));
  }

  // Turning the indented view on and off keeps the same element in sight.
  void prettyViewKeepsTheReadingPosition() {
    TForm1 form(AppDir());
    QVERIFY(ShowActive(form));
    const std::string reply = OneLineReply(400);
    form.Responsexml->SetText(reply);
    auto* view = form.findChild<console::PrettyView*>("PrettyView");
    console::TReplyMemo* memo = form.Responsexml;
    const int at150 = static_cast<int>(reply.find("<row><id>150<"));
    memo->ScrollToOffset(at150);
    QVERIFY(memo->TopOffset() > 0);
    QTest::keyClick(&form, Qt::Key_P, Qt::ControlModifier);
    QTRY_VERIFY(view->Ready());
    bool seen = false;
    for (int i = 0; i < view->VisibleLineCount(); ++i) seen = seen || view->LineText(view->FirstVisibleLine() + i).contains("<id>150<");
    QVERIFY2(seen, qPrintable(view->LineText(view->FirstVisibleLine())));
    // Further on in the indented view, then back to the exact text.
    const qsizetype at300 = view->Text().indexOf("<id>300<");
    view->SetCursorPosition(at300);
    QTest::keyClick(&form, Qt::Key_P, Qt::ControlModifier);
    QVERIFY(!view->isVisible());
    const int exact300 = static_cast<int>(reply.find("<row><id>300<"));
    const int rows = std::max(1, memo->viewport()->height() / memo->fontMetrics().lineSpacing());
    QVERIFY2(memo->TopOffset() <= exact300 + 5 && exact300 < memo->TopOffset() + memo->Columns() * rows,
             qPrintable(QString("%1 not from %2").arg(exact300).arg(memo->TopOffset())));
  }

  // At the laid-out width every control keeps its place; beyond it the query
  // box grows, the selector and URL box taking half of what it gained.
  void queryBoxGrowsWithTheWindow_data() {
    QTest::addColumn<int>("width");
    QTest::newRow("laid-out") << 688;
    QTest::newRow("1000") << 1000;
    QTest::newRow("1400") << 1400;
  }
  void queryBoxGrowsWithTheWindow() {
    QFETCH(int, width);
    TForm1 form(AppDir());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.resize(width, 600);
    QTRY_COMPARE(form.width(), width);
    const int gained = width - 688, left = gained / 2, right = gained - left;
    QCOMPARE(form.GroupBox1->geometry(), QRect(16, 8, 649 + gained, 169));
    QCOMPARE(form.ComboBox1->geometry(), QRect(8, 32, 249 + left, 21));
    QCOMPARE(form.URL->geometry(), QRect(8, 72, 249 + left, 21));
    QCOMPARE(form.ParamValueList->geometry(), QRect(264 + left, 16, 377 + right, 145));
    QCOMPARE(form.Panel1->geometry(), QRect(344 + left + right / 2, 32, 249, 73));
    QCOMPARE(form.ParamValueList->columnWidth(1), 221 + right);
    QCOMPARE(form.Button1->geometry(), QRect(16, 128, 75, 25));
    QCOMPARE(form.TokenCaption->geometry(), QRect(100, 129, 157, 24));
    // Back to the laid-out width, back to the laid-out places.
    form.resize(688, 545);
    QTRY_COMPARE(form.URL->geometry(), QRect(8, 72, 249, 21));
    QCOMPARE(form.GroupBox1->geometry(), QRect(16, 8, 649, 169));
  }

  // The small buttons' texts keep clear of their edges and of the thread
  // count; the credentials' labels read like the form's other labels; the
  // token caption starts where it did when a long token arrives.
  void smallControlsLookRight_data() {
    QTest::addColumn<QByteArray>("scale");
    QTest::newRow("100 %") << QByteArray("1");
  }
  void smallControlsLookRight() {
    TForm1 form(AppDir());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    for (QPushButton* button : {form.ExchangesButton, form.HistoryButton}) {
      const int text = button->fontMetrics().horizontalAdvance(button->text());
      QVERIFY2(button->width() >= text + 8, qPrintable(button->text()));
      QVERIFY2(button->geometry().right() < form.ThreadLabel->geometry().left(),
               qPrintable(QString("%1 %2 %3").arg(button->geometry().left()).arg(button->width()).arg(text)));
    }
    QVERIFY(form.ExchangesButton->geometry().right() < form.HistoryButton->geometry().left());
    // The query box's frame keeps clear of the "Function" label.
    QVERIFY(static_cast<console::TQueryBox*>(form.GroupBox1)->FrameTop() < form.Label1->geometry().top());
    QCOMPARE(form.UserNameLabel->font().pixelSize(), form.Label1->font().pixelSize());
    QCOMPARE(form.PasswordLabel->font().pixelSize(), form.Label1->font().pixelSize());
    QCOMPARE(form.UserName->font().pixelSize(), 16);
    auto* caption = static_cast<console::TTokenCaption*>(form.TokenCaption);
    const auto startOfText = [caption] {
      const QRect room = caption->TextRect();
      const int width = caption->fontMetrics().horizontalAdvance(caption->DisplayedText());
      return room.left() + (room.width() - width) / 2;
    };
    QCOMPARE(caption->DisplayedText(), QString("Token: Not Set"));  // whole, not elided
    const int before = startOfText();
    form.SessionToken = std::string(64, 'a');
    form.UpdateStatus();
    QVERIFY(caption->DisplayedText().endsWith(QChar(0x2026)));
    QVERIFY2(std::abs(startOfText() - before) <= 2, qPrintable(QString("%1 -> %2").arg(before).arg(startOfText())));
  }

  // Both Save dialogs propose the function and the time its request started.
  void proposedNameIsFunctionAndTime_data() {
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("expected");
    QTest::newRow("function") << "FindPatient" << "FindPatient-";
    QTest::newRow("odd characters") << "a/b c" << "a_b_c-";
    QTest::newRow("none") << "" << "reply-";
  }
  void proposedNameIsFunctionAndTime() {
    QFETCH(QString, function);
    QFETCH(QString, expected);
    const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    const QString stamp = QDateTime::fromMSecsSinceEpoch(1700000000123).toString("yyyy-MM-dd_HH-mm-ss");
    QCOMPARE(console::ProposedReplyName(function.toStdString(), time), expected + stamp + ".xml");
  }

  void formSaveDialogProposesTheShownReplysName() {
    TForm1 form(AppDir());
    QVERIFY(ShowActive(form));
    form.ShownFunction = "FindPatient";
    form.ShownStarted = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    QString proposed;
    QTimer::singleShot(0, [&] {
      if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
        if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) proposed = name->text();
        dialog->reject();
      }
    });
    form.findChild<QAction*>("saveReplyAs")->trigger();
    QCOMPARE(proposed, console::ProposedReplyName("FindPatient", form.ShownStarted));
  }
};

QTEST_MAIN(ErgonomicsTest)
#include "ErgonomicsTest.moc"
