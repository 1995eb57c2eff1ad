// File → Import WSDL: the templates, schemas and endpoint written to a
// folder, the outcome in a window of its own; bad input said there.
#include <QAction>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

#include "app/form/ImportWsdl.h"
#include "app/form/TestQORForm.h"
#include "tests/app/ConsoleTestKit.h"

class ImportWsdlTest final : public consoletest::FormFixture {
  Q_OBJECT

 public:
  ImportWsdlTest() : FormFixture("ImportWsdlTest") {}

 private slots:
  void inTheFileMenu() {
    TForm1 form(AppDir());
    bool found = false;
    for (QAction* a : form.actions()) found = found || a->text() == "Import WSDL...";
    QVERIFY(found);
  }

  void writesTheFilesAndSaysWhatWasNot_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("status");   // how the outcome starts
    QTest::addColumn<QString>("details");  // what the list holds
    QTest::addColumn<bool>("written");
    QTest::newRow("rpc literal") << "calculator-rpc.wsdl"
                                 << "2 operations imported, 1 not, 1 schemas; endpoint http://calculator.example/"
                                 << "Divide: not imported: the type Ratio is not declared" << true;
    QTest::newRow("soap 1.2") << "number-conversion-12.wsdl" << "2 operations imported, 0 not" << "" << true;
    QTest::newRow("wsdl 2.0") << "wsdl20.wsdl" << "Not imported: " << "" << false;
    QTest::newRow("import cycle") << "cycle-a.wsdl" << "Not imported: " << "" << false;
  }
  void writesTheFilesAndSaysWhatWasNot() {
    QFETCH(QString, file);
    QFETCH(QString, status);
    QFETCH(QString, details);
    QFETCH(bool, written);
    TForm1 form(AppDir());
    QTemporaryDir out;
    QWidget* w = console::ImportWsdlInto(form, QString(QOR_WSDL_DATA) + "/" + file, out.path());
    auto* label = w->findChild<QLabel*>("ImportStatus");
    QTRY_VERIFY_WITH_TIMEOUT(!label->text().startsWith("Importing"), 20000);
    QVERIFY2(label->text().startsWith(status), qPrintable(label->text()));
    QVERIFY(w->findChild<QPlainTextEdit*>("ImportDetails")->toPlainText().contains(details));
    QCOMPARE(std::filesystem::exists(out.path().toStdString() + "/xml.blank.schema.txt"), written);
  }
};

QTEST_MAIN(ImportWsdlTest)
#include "ImportWsdlTest.moc"
