// The console window against the local simulator, as an operator uses it.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>

#include "app/reply/OutlineModel.h"
#include "app/reply/ReplyMemo.h"
#include "service/ServiceAccess.h"
#include "tests/support/TestHost.h"
#include "app/form/TestQORForm.h"
#include "app/widgets/ValueListEditor.h"

// Drives the real form with key strokes and mouse clicks through login, a patient search and
// logout against a simulator in the same process. Each click on Button1 starts a worker, and the
// test waits until ActiveThreads is back at 0 before it reads the reply, the tree or the token.
// The token from the login reply stays in the form and fills the grid for the next function, so
// the three calls must run in this order.
class ConsoleSimulatorTest final : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs this slot once before the test slots, so service access and the worker host are
  // ready before the form sends anything.
  void initTestCase() {
    qor::InitServiceAccess();
    console::InstallQtWorkerHost();
  }

  void loginFindLogout() {
    const auto sim = qortest::StartQuietSimulator();
    const int port = sim->Port();

    // The templates file beside the programs, as the console reads it.
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    QCOMPARE(form.Templates.Count(), 25);
    form.show();
    form.activateWindow();
    // The cell editor is found further down through the focus widget, which needs an active
    // window.
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.URL->setText(QString("http://127.0.0.1:%1/Storews/StoreSrv.asmx").arg(port));

    QTest::keyClicks(form.UserName, "demo");
    QTest::keyClicks(form.Password, "demo");
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    // The reply comes in while the event loop runs. QTRY_COMPARE keeps processing events until the
    // count matches or its time is up.
    QTRY_COMPARE(form.ActiveThreads, 0);
    QVERIFY2(form.SessionToken != "Not Set" && !form.SessionToken.empty(), form.Responsexml->Text().c_str());
    // Copied, because logout resets the form's own token and the checks below compare with the one
    // from login.
    const std::string token = form.SessionToken;
    QCOMPARE(form.TokenCaption->text(), QString::fromStdString("Token: " + token));
    QCOMPARE(form.XMLTreeModel->data(form.XMLTreeModel->index(0, 0), Qt::DisplayRole).toString(), QString("login"));

    // FindPatient: the grid's token row is pre-filled; the operator types the id.
    form.ComboBox1->setCurrentIndex(2);
    form.ComboBox1Change();
    QVERIFY(form.ParamValueList->isVisible());
    // Key and Value count the rows from 1, but item counts from 0. So patientid is Key(2) here and
    // item(1, 1) below, where the second 1 is the value column.
    QCOMPARE(form.ParamValueList->Key(1), std::string("token.value"));
    QCOMPARE(form.ParamValueList->Value(1), token);
    QCOMPARE(form.ParamValueList->Key(2), std::string("patientid"));
    form.ParamValueList->editItem(form.ParamValueList->item(1, 1));
    QWidget* editor = QApplication::focusWidget();
    // The open editor must have taken the focus. If the grid still had it, the keys would not go
    // to the cell's editor.
    QVERIFY(editor != nullptr && editor != form.ParamValueList);
    QTest::keyClicks(editor, "P0000001");
    // Return closes the editor and commits the text, which must happen before the click sends the
    // request.
    QTest::keyClick(editor, Qt::Key_Return);
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QTRY_COMPARE(form.ActiveThreads, 0);
    const std::string found = form.Responsexml->Text();
    QVERIFY2(found.starts_with("<findpatient><code>0</code>") && found.find("P0000001") != std::string::npos,
             found.c_str());
    QCOMPARE(form.XMLTreeModel->data(form.XMLTreeModel->index(0, 0), Qt::DisplayRole).toString(),
             QString("findpatient"));
    // A reply that carries no new token must leave the session's token as it was.
    QCOMPARE(form.SessionToken, token);

    form.ComboBox1->setCurrentIndex(1);
    form.ComboBox1Change();
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QTRY_COMPARE(form.ActiveThreads, 0);
    QCOMPARE(form.Responsexml->Text(), std::string("<logout><code>0</code></logout>"));
    // A logout that succeeds puts the token back to the text of a fresh console.
    QCOMPARE(form.SessionToken, std::string("Not Set"));
    QCOMPARE(form.TokenCaption->text(), QString("Token: Not Set"));
    // No override cursor may be left on Qt's stack once the calls are done.
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
  }
};

QTEST_MAIN(ConsoleSimulatorTest)
#include "ConsoleSimulatorTest.moc"
