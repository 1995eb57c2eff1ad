// The Validate window: the reply on screen against the selected function's
// shipped schema or a file, each issue listed with its place; choosing one
// moves the reply text there.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <string>

#include "tests/app/ConsoleTestKit.h"
#include "app/reply/ReplyMemo.h"
#include "app/form/TestQORForm.h"
#include "app/reply/ValidateWindow.h"

namespace {

// Line 3 holds the third patient, whose date of birth is no date; line 4's sex is no sex.
const char* const kReply =
    "<findpatient><code>0</code><count>3</count><patients>\n"
    "<patient><patientid>P0000001</patientid><nhsnumber>9000000001</nhsnumber><surname>Walker</surname><forename>Leo</forename><dateofbirth>1948-04-11</dateofbirth><sex>M</sex></patient>\n"
    "<patient><patientid>P0000002</patientid><nhsnumber>9000000002</nhsnumber><surname>Shaw</surname><forename>Ann</forename><dateofbirth>1956-13-01</dateofbirth><sex>F</sex></patient>\n"
    "<patient><patientid>P0000003</patientid><nhsnumber>9000000003</nhsnumber><surname>Hughes</surname><forename>Bo</forename><dateofbirth>1960-01-01</dateofbirth><sex>X</sex></patient>\n"
    "</patients></findpatient>";

}  // namespace

class ValidateWindowTest final : public consoletest::FormFixture {
  Q_OBJECT

 public:
  ValidateWindowTest() : FormFixture("ValidateWindowTest") {}

 private:
  // Shows `reply` as `function`'s and validates it with F7.
  static console::ValidateWindow* Validate(TForm1& form, const char* function, const std::string& reply,
                                           const QString& schema = {}) {
    consoletest::Pick(form, function);
    form.ReplyReceived(consoletest::ReplyFrame(function, reply));
    form.show();
    form.activateWindow();
    if (!QTest::qWaitForWindowActive(&form)) return nullptr;
    if (!schema.isEmpty()) {
      form.ShowValidate();
      QSignalSpy first(form.ValidateView, &console::ValidateWindow::Validated);
      if (!first.wait(20000) && first.isEmpty()) return nullptr;
      form.ValidateView->SchemaFile->setText(schema);
      QSignalSpy done(form.ValidateView, &console::ValidateWindow::Validated);
      form.ValidateView->ValidateButton->click();
      if (!done.wait(20000) && done.isEmpty()) return nullptr;
      return form.ValidateView;
    }
    QTest::keyClick(&form, Qt::Key_F7);
    if (!form.ValidateView) return nullptr;
    QSignalSpy done(form.ValidateView, &console::ValidateWindow::Validated);
    if (!done.wait(20000) && done.isEmpty()) return nullptr;
    return form.ValidateView;
  }

 private slots:
  void listsEachIssueWithItsPlace() {
    TForm1 form(AppDir());
    console::ValidateWindow* w = Validate(form, "FindPatient", kReply);
    QVERIFY(w);
    QVERIFY2(w->Summary->text().startsWith("2 issues against "), qPrintable(w->Summary->text()));
    QVERIFY(w->Summary->text().endsWith("answers/findpatient.xsd"));
    QCOMPARE(w->Issues->topLevelItemCount(), 2);
    QTreeWidgetItem* date = w->Issues->topLevelItem(0);
    QCOMPARE(date->text(0), QString("3"));
    QCOMPARE(date->text(2), QString("/findpatient/patients/patient[2]/dateofbirth"));
    QCOMPARE(date->text(3), QString("'1956-13-01' is not a valid value of the atomic type 'xs:date'."));
    QCOMPARE(w->Issues->topLevelItem(1)->text(0), QString("4"));
    QCOMPARE(w->Issues->topLevelItem(1)->text(2), QString("/findpatient/patients/patient[3]/sex"));
  }

  // A click moves the text's cursor to the issue's line and column.
  void choosingAnIssueMovesTheText_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("before");  // the text just before the cursor
    QTest::newRow("date") << 0 << "<dateofbirth>1956-13-01</dateofbirth>";
    QTest::newRow("sex") << 1 << "<sex>X</sex>";
  }
  void choosingAnIssueMovesTheText() {
    QFETCH(int, row);
    QFETCH(QString, before);
    TForm1 form(AppDir());
    console::ValidateWindow* w = Validate(form, "FindPatient", kReply);
    QVERIFY(w);
    QTreeWidgetItem* item = w->Issues->topLevelItem(row);
    QVERIFY(item);
    QSignalSpy chosen(w, &console::ValidateWindow::IssueChosen);
    QTest::mouseClick(w->Issues->viewport(), Qt::LeftButton, {}, w->Issues->visualItemRect(item).center());
    QCOMPARE(chosen.count(), 1);
    const std::string text = form.Responsexml->Text();
    const int at = form.Responsexml->CursorPosition();
    QVERIFY(at > 0);
    const QString upTo = QString::fromStdString(text.substr(0, static_cast<std::size_t>(at)));
    QVERIFY2(upTo.endsWith(before), qPrintable(upTo.right(60)));
    // On the issue's line.
    QCOMPARE(upTo.count('\n') + 1, item->text(0).toInt());
  }

  void validRepliesAndFiles_data() {
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("schema");  // "" the shipped one
    QTest::addColumn<QString>("summary");  // how it starts
    QTest::newRow("valid") << "Login" << "<login><code>0</code><token>0123456789abcdef0123</token></login>" << ""
                           << "Valid against ";
    QTest::newRow("refusal") << "Login" << "<login><code>10</code><desc>wrong</desc></login>" << "" << "Valid against ";
    QTest::newRow("not XML") << "Login" << "Error: function Login not recognised." << "" << "1 issue against ";
    QTest::newRow("missing file") << "Login" << "<login/>" << "/nonexistent/x.xsd"
                                  << "Unusable schema: /nonexistent/x.xsd: no such schema file";
    QTest::newRow("a folder") << "Login" << "<login/>" << "/tmp" << "Unusable schema: /tmp: is a directory";
  }
  void validRepliesAndFiles() {
    QFETCH(QString, function);
    QFETCH(QString, reply);
    QFETCH(QString, schema);
    QFETCH(QString, summary);
    TForm1 form(AppDir());
    console::ValidateWindow* w =
        Validate(form, function.toLatin1().constData(), reply.toStdString(), schema);
    QVERIFY(w);
    QVERIFY2(w->Summary->text().startsWith(summary), qPrintable(w->Summary->text()));
  }
};

QTEST_MAIN(ValidateWindowTest)
#include "ValidateWindowTest.moc"
