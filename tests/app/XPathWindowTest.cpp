// The XPath window: an expression tried on the reply on screen, its nodes
// shown in the outline and the text, and the scenario line it makes.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>
#include <QTreeWidget>

#include <string>

#include "tests/app/ConsoleTestKit.h"
#include "app/reply/OutlineModel.h"
#include "app/reply/ReplyMemo.h"
#include "app/form/TestQORForm.h"
#include "app/reply/XPathWindow.h"

namespace {

const char* const kReply =
    "<findpatient><code>0</code><desc>ok</desc><token>9f86d0</token>"
    "<patient><patientid>P1</patientid><surname>Smith</surname></patient>"
    "<patient><patientid>P2</patientid><surname>van der Berg</surname></patient>"
    "<patient><patientid>P3</patientid><surname>O'Neil</surname></patient></findpatient>";

}  // namespace

class XPathWindowTest final : public consoletest::FormFixture {
  Q_OBJECT

 public:
  XPathWindowTest() : FormFixture("XPathWindowTest") {}

 private:
  // Shows `reply` as FindPatient's, opens the window and evaluates `xpath`.
  static console::XPathWindow* Evaluate(TForm1& form, const std::string& reply, const QString& xpath) {
    if (!reply.empty()) form.ReplyReceived(consoletest::ReplyFrame("FindPatient", reply));
    form.ShowXPath();
    console::XPathWindow* w = form.XPathView;
    QSignalSpy done(w, &console::XPathWindow::Evaluated);
    w->Expression->setText(xpath);
    QTest::keyClick(w->Expression, Qt::Key_Return);
    if (!done.wait(20000) && done.isEmpty()) return nullptr;
    return w;
  }

 private slots:
  void countValueAndLines_data() {
    QTest::addColumn<QString>("xpath");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("firstPlace");
    QTest::addColumn<QString>("expectValue");
    QTest::addColumn<QString>("expectCount");
    QTest::addColumn<QString>("capture");
    QTest::newRow("one node") << "//patient[2]/surname" << "1 node: van der Berg" << "/findpatient/patient[2]/surname"
                              << "expect //patient[2]/surname = 'van der Berg'"
                              << "expect count //patient[2]/surname = 1" << "capture surname = //patient[2]/surname";
    QTest::newRow("several") << "//patientid" << "3 nodes: P1" << "/findpatient/patient[1]/patientid"
                             << "expect //patientid = P1" << "expect count //patientid = 3"
                             << "capture patientid = //patientid";
    QTest::newRow("a quote in the value") << "//patient[3]/surname" << "1 node: O'Neil"
                                          << "/findpatient/patient[3]/surname"
                                          << "expect //patient[3]/surname = \"O'Neil\""
                                          << "expect count //patient[3]/surname = 1"
                                          << "capture surname = //patient[3]/surname";
    QTest::newRow("none") << "//nothing" << "0 nodes" << "" << "expect not exists //nothing"
                          << "expect count //nothing = 0" << "";
    QTest::newRow("a token is a secret") << "//token" << "1 node: 9f86d0" << "/findpatient/token"
                                         << "expect exists //token" << "expect count //token = 1"
                                         << "capture secret token = //token";
    QTest::newRow("a number") << "count(//patient)" << "Value: 3" << "" << "expect count(//patient) = 3" << ""
                              << "capture value = count(//patient)";
  }
  void countValueAndLines() {
    QFETCH(QString, xpath);
    QFETCH(QString, result);
    QFETCH(QString, firstPlace);
    QFETCH(QString, expectValue);
    QFETCH(QString, expectCount);
    QFETCH(QString, capture);
    TForm1 form(AppDir());
    console::XPathWindow* w = Evaluate(form, kReply, xpath);
    QVERIFY(w);
    QVERIFY2(w->Result->text().startsWith(result), qPrintable(w->Result->text()));
    if (!firstPlace.isEmpty()) QCOMPARE(w->Matches->topLevelItem(0)->text(0), firstPlace);
    QCOMPARE(w->Line->text(), expectValue);
    w->LineKind->setCurrentIndex(1);
    QCOMPARE(w->Line->text(), expectCount);
    w->LineKind->setCurrentIndex(2);
    QCOMPARE(w->Line->text(), capture);
  }

  // A listed node is shown in the outline and its start tag selected in the
  // text, namespaces or not.
  void aChosenNodeIsShownInOutlineAndText_data() {
    QTest::addColumn<QString>("reply");
    QTest::newRow("plain") << kReply;
    QTest::newRow("prefixed") << "<a:findpatient xmlns:a=\"urn:x\"><a:patient><a:surname>Smith</a:surname></a:patient>"
                                 "<a:patient><a:surname>Jones</a:surname></a:patient></a:findpatient>";
  }
  void aChosenNodeIsShownInOutlineAndText() {
    QFETCH(QString, reply);
    TForm1 form(AppDir());
    console::XPathWindow* w = Evaluate(form, reply.toStdString(), "//patient[2]/surname");
    QVERIFY(w);
    QCOMPARE(w->Matches->topLevelItemCount(), 1);
    w->Matches->setCurrentItem(w->Matches->topLevelItem(0));
    const int node = form.XMLTreeModel->NodeAt(form.XMLTree->currentIndex());
    QCOMPARE(QString::fromStdString(form.XMLTreeModel->NodeXPath(node)), QString("/findpatient/patient[2]/surname"));
    const std::string text = reply.toStdString();
    const std::size_t first = text.find("surname>");
    const std::size_t second = text.find("surname>", text.find("</", first) + 10);
    const std::size_t open = text.rfind('<', second);
    QCOMPARE(form.Responsexml->SelectionStart(), static_cast<int>(open));
  }

  // Each fault says what it is; nothing is listed, no line is offered.
  void faultsAreSaid_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("xpath");
    QTest::addColumn<QString>("says");
    QTest::newRow("bad expression") << kReply << "//patient[" << "Invalid";
    QTest::newRow("nested too deep") << kReply << QString(300, '(') + "1" + QString(300, ')') << "nested deeper than";
    QTest::newRow("not XML") << "plain text" << "//a" << "not XML";
  }
  void faultsAreSaid() {
    QFETCH(QString, reply);
    QFETCH(QString, xpath);
    QFETCH(QString, says);
    TForm1 form(AppDir());
    console::XPathWindow* w = Evaluate(form, reply.toStdString(), xpath);
    QVERIFY(w);
    QVERIFY2(w->Result->text().contains(says), qPrintable(w->Result->text()));
    QCOMPARE(w->Matches->topLevelItemCount(), 0);
    QVERIFY(w->Line->text().isEmpty());
  }

  // A large reply is read once, off the user-interface thread: the form goes
  // on meanwhile, and the second expression reuses the document. An evaluation
  // given up is never shown.
  void aLargeReplyIsReadOnceAndCanBeCancelled() {
    std::string reply = "<patientreplicate><code>0</code>";
    for (int i = 0; i < 200000; ++i)
      reply += "<patient><patientid>P" + std::to_string(i) + "</patientid><surname>S" + std::to_string(i % 97) +
               "</surname></patient>";
    reply += "</patientreplicate>";
    TForm1 form(AppDir());
    console::XPathWindow* w = Evaluate(form, reply, "//patient[last()]/patientid");
    QVERIFY(w);
    QVERIFY2(w->Result->text().startsWith("1 node: P199999"), qPrintable(w->Result->text()));
    QSignalSpy done(w, &console::XPathWindow::Evaluated);
    w->Expression->setText("count(//surname[. = 'S5'])");
    w->Evaluate();
    QVERIFY(w->Result->text().startsWith("Evaluating"));  // the document is kept: no reading again
    QVERIFY(done.wait(20000));
    QVERIFY2(w->Result->text().startsWith("Value: 2062"), qPrintable(w->Result->text()));
    // A slow one given up: Cancel at once, and its outcome never replaces the text.
    w->Expression->setText("count(//patient[patientid = //patient[500]/patientid])");
    w->Evaluate();
    QVERIFY(w->Busy());
    w->Cancel();
    QCOMPARE(w->Result->text(), QString("Cancelled."));
    QTRY_VERIFY_WITH_TIMEOUT(!w->Busy(), 60000);
    QCOMPARE(w->Result->text(), QString("Cancelled."));
  }

  void noReplySaysSo() {
    TForm1 form(AppDir());
    form.ShowXPath();
    form.XPathView->Expression->setText("//a");
    form.XPathView->Evaluate();
    QCOMPARE(form.XPathView->Result->text(), QString("No reply on screen to evaluate on."));
  }
};

QTEST_MAIN(XPathWindowTest)
#include "XPathWindowTest.moc"
