// The console on another SOAP service: `QorTest --templates FILE` with the
// files qor-import wrote from its WSDL lists that service's operations and
// calls them in its SOAP version, against a real HTTP server on 127.0.0.1.
#include <QComboBox>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <string>

#include "app/form/CommandLine.h"
#include "app/form/TestQORForm.h"
#include "service/ImportedService.h"
#include "service/qorThread.h"
#include "tests/app/ConsoleTestKit.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/TestServer.h"

using namespace std::chrono_literals;

class ImportedServiceConsoleTest final : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  qortest::TestServer server_;
  std::string templates_;

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    consoletest::StartConsoleTests("ImportedServiceConsoleTest");
    const std::string out = dir_.filePath("numbers").toStdString();
    const auto imported =
        qortest::RunProgram(QOR_IMPORT_PROGRAM, {std::string(QOR_WSDL_DATA) + "/number-conversion-12.wsdl", "-o", out});
    QVERIFY2(imported.exitStatus == 0, imported.err.c_str());
    templates_ = out + "/xml.blank.schema.txt";
    // As the console's main does for --templates, before any worker.
    std::string error;
    qor::InstallImportedServiceBeside(templates_, error);
    QVERIFY2(error.empty(), error.c_str());
    console::UseTemplatesFile(templates_);
    server_.SetHandler([](const qortest::Request&) {
      return qortest::Response{200, {},
                               "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
                               "<m:NumberToWordsResponse xmlns:m=\"urn:m\"><m:NumberToWordsResult>forty two"
                               "</m:NumberToWordsResult></m:NumberToWordsResponse></soap:Body></soap:Envelope>",
                               "application/soap+xml; charset=utf-8"};
    });
  }

  void theFunctionListIsTheServicesAndACallGoesInItsVersion() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    QVERIFY(form.ComboBox1->findText("NumberToWords") >= 0);
    QCOMPARE(form.ComboBox1->findText("Login"), -1);
    form.URL->setText(QString::fromStdString(server_.Url("/svc")));
    consoletest::Pick(form, "NumberToWords");
    consoletest::Set(form, "ubiNum", "42");
    consoletest::Execute(form);
    QVERIFY2(form.Responsexml->Text().find("forty two") != std::string::npos, form.Responsexml->Text().c_str());
    const qortest::Request sent = server_.LastRequest();
    QVERIFY2(sent.Header("Content-Type").starts_with("application/soap+xml"), sent.Header("Content-Type").c_str());
    QVERIFY2(sent.body.find("<ubiNum>42</ubiNum>") != std::string::npos, sent.body.c_str());
  }

  void cleanupTestCase() { QVERIFY(qor::WaitForWorkers(10s)); }
};

QTEST_MAIN(ImportedServiceConsoleTest)
#include "ImportedServiceConsoleTest.moc"
