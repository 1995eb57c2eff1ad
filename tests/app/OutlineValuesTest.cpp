// A value of one reply into the next request, from the outline's menu.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QTableWidget>
#include <QTest>
#include <QTreeView>

#include <memory>
#include <string>

#include "tests/app/ConsoleTestKit.h"
#include "app/reply/OutlineModel.h"
#include "app/form/OutlineValues.h"
#include "app/reply/ReplyMemo.h"
#include "service/ServiceAccess.h"
#include "tests/support/TestHost.h"
#include "app/form/TestQORForm.h"
#include "app/widgets/ValueListEditor.h"
#include "service/qorThread.h"

using namespace std::chrono_literals;

// Runs the console's form against a store simulator that is started once in initTestCase and
// shared through url_. One test asks which functions take a parameter of a given name. The other
// goes the whole way: log in, find a patient, take the id from the outline, put it into the next
// request through the menu, and execute that. The static helpers press the form's controls and
// read back its grid and outline.
class OutlineValuesTest final : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<storesim::StoreSimulator> sim_;
  std::string url_;

  // Runs the event loop until no worker is counted, for at most 20 seconds. The QTRY macro returns
  // without a value when it fails, so this helper must stay void.
  static void Execute(TForm1& form) {
    form.Button1Click();
    QTRY_COMPARE_WITH_TIMEOUT(form.ActiveThreads, 0, 20000);
  }
  // Calls the change handler directly, so the parameter grid belongs to the chosen function when
  // this returns.
  static void Pick(TForm1& form, const char* function) {
    form.ComboBox1->setCurrentIndex(form.ComboBox1->findText(function));
    form.ComboBox1Change();
  }
  static std::string GridValue(TForm1& form, const std::string& key) {
    for (int r = 1; r < form.ParamValueList->RowCount(); ++r)
      if (form.ParamValueList->Key(r) == key) return form.ParamValueList->Value(r);
    // Tells a missing row from one whose value is empty, and shows up as such in a failed
    // comparison.
    return "(no row)";
  }
  // The outline node whose caption starts with `caption`.
  static int Node(TForm1& form, const std::string& caption) {
    const auto nodes = form.XMLTreeModel->FindAllNodes(caption, true);
    // Gives the first match, or -1 for none, so callers check the result before using it as a
    // node.
    return nodes.empty() ? -1 : nodes.front();
  }

 private slots:
  void initTestCase() {
    consoletest::StartConsoleTests("OutlineValuesTest");
    sim_ = qortest::StartQuietSimulator();
    url_ = qortest::ServiceUrlOf(*sim_);
  }

  // atLeast is a lower bound, so further templates with the same parameter do not break a row.
  // With 0 the list must be empty and first is not looked at.
  void targetsByName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("first");
    QTest::addColumn<int>("atLeast");
    QTest::newRow("patientid") << "patientid" << "FindPatient: patientid" << 5;
    QTest::newRow("afterid") << "afterid" << "PatientReplicate: afterid" << 3;
    QTest::newRow("no such parameter") << "dateofdeath" << "" << 0;
    QTest::newRow("the token is the session's") << "token.value" << "" << 0;
  }
  void targetsByName() {
    QFETCH(QString, name);
    QFETCH(QString, first);
    QFETCH(int, atLeast);
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    const auto targets = console::ValueTargets(form.Templates, name.toStdString());
    QVERIFY(static_cast<int>(targets.size()) >= atLeast);
    // Keeps front() away from an empty list.
    if (atLeast == 0) QVERIFY(targets.empty());
    else QCOMPARE(QString::fromStdString(targets.front().first + ": " + targets.front().second), first);
  }

  void replyValueFillsTheNextRequest() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.show();
    form.URL->setText(QString::fromStdString(url_));
    Pick(form, "Login");
    form.UserName->setText("demo");
    form.Password->setText("demo");
    Execute(form);
    Pick(form, "FindPatient");
    // Finds the rows by key, so the test does not depend on the order of the template's
    // parameters.
    for (int r = 1; r < form.ParamValueList->RowCount(); ++r) {
      if (form.ParamValueList->Key(r) == "surname") form.ParamValueList->SetValue(r, "Smith");
      if (form.ParamValueList->Key(r) == "forename") form.ParamValueList->SetValue(r, "Ed");
    }
    Execute(form);
    QTRY_VERIFY(Node(form, "patientid") >= 0);
    const int node = Node(form, "patientid");
    form.XMLTree->setCurrentIndex(form.XMLTreeModel->IndexOf(node));
    // The path has no place number, so the search must have found a single patient.
    QCOMPARE(QString::fromStdString(form.XMLTreeModel->NodeXPath(node)), QString("/findpatient/patients/patient/patientid"));
    // Goes from node to index and back, which also checks that IndexOf and NodeAt agree.
    const std::string id = form.XMLTreeModel->NodeText(form.XMLTreeModel->NodeAt(form.XMLTree->currentIndex()));
    QVERIFY(id.rfind("P", 0) == 0);

    auto* copy = form.XMLTree->findChild<QAction*>("copyXPath");
    QVERIFY(copy);
    copy->trigger();
    QCOMPARE(QApplication::clipboard()->text(), QString("/findpatient/patients/patient/patientid"));

    // Switch to another function first: the menu switches back and fills the row.
    Pick(form, "InterfaceStatus");
    auto* menu = form.XMLTree->findChild<QMenu*>("useAsValueMenu");
    QVERIFY(menu);
    // Announces the menu without opening it, so its entries are up to date when they are read
    // below.
    emit menu->aboutToShow();
    QAction* target = nullptr;
    for (QAction* a : menu->actions())
      if (a->text() == "FindPatient: patientid") target = a;
    QVERIFY(target);
    target->trigger();
    QCOMPARE(form.ComboBox1->currentText(), QString("FindPatient"));
    QCOMPARE(GridValue(form, "patientid"), id);
    Execute(form);
    QVERIFY(form.Responsexml->Text().find("<code>0</code>") != std::string::npos);
    QVERIFY(form.Responsexml->Text().find("<patientid>" + id + "</patientid>") != std::string::npos);
  }

  // Waits for the last workers while the simulator still runs, as sim_ is destroyed only with the
  // test object.
  void cleanupTestCase() { QVERIFY(qor::WaitForWorkers(10s)); }
};

QTEST_MAIN(OutlineValuesTest)
#include "OutlineValuesTest.moc"
