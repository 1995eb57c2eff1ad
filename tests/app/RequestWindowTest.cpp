// The request as XML: what Execute sends, followed as the form changes or
// edited by hand and then sent as it stands; a text that is not a SOAP
// request is refused before anything is sent.
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <string>

#include "tests/app/ConsoleTestKit.h"
#include "core/ExchangeLog.h"
#include "core/RequestEnvelope.h"
#include "app/reply/RequestWindow.h"
#include "app/form/TestQORForm.h"
#include "tests/support/TestServer.h"

namespace {

// Replaces `from` by `to` in the window's text, as typing would.
void Replace(console::RequestWindow& w, const QString& from, const QString& to) {
  QString text = w.Text->toPlainText();
  QVERIFY2(text.contains(from), qPrintable(text));
  text.replace(from, to);
  w.Text->setPlainText(text);
}

}  // namespace

class RequestWindowTest final : public consoletest::FormFixture {
  Q_OBJECT

 public:
  RequestWindowTest() : FormFixture("RequestWindowTest") {}

 private:
  qortest::TestServer server_;

  void Answer() {
    server_.ClearRequests();
    server_.Respond("/svc", consoletest::SoapAnswer("FindPatient", "<findpatient><code>0</code></findpatient>"));
    server_.Respond("/login", consoletest::SoapAnswer("Login", "<login><code>10</code><desc>no</desc></login>"));
  }

 private slots:
  // Unedited, the text is the request the form builds, and follows it.
  void followsTheForm() {
    TForm1 form(AppDir());
    consoletest::Pick(form, "FindPatient");
    consoletest::Set(form, "surname", "Smith");
    form.ShowRequest();
    console::RequestWindow* w = form.RequestView;
    QCOMPARE(w->Text->toPlainText().toStdString(), core::RequestEnvelope("FindPatient", form.GridArgument(false)));
    QVERIFY(w->Text->toPlainText().contains("&lt;surname&gt;Smith&lt;/surname&gt;"));
    QVERIFY(!w->Edited());
    consoletest::Set(form, "surname", "Jones");
    w->Refresh();
    QVERIFY(w->Text->toPlainText().contains("&lt;surname&gt;Jones&lt;/surname&gt;"));
    QVERIFY(!w->Edited());
    QCOMPARE(w->Mark->text(), QString("What Execute sends now, built from the form"));
  }

  // Edited, it goes as it stands: the service gets those bytes, and the
  // exchange keeps the argument really sent.
  void anEditedRequestIsSentAsItStands() {
    Answer();
    TForm1 form(AppDir());
    form.URL->setText(QString::fromStdString(server_.Url("/svc")));
    consoletest::Pick(form, "FindPatient");
    consoletest::Set(form, "surname", "Smith");
    form.ShowRequest();
    console::RequestWindow* w = form.RequestView;
    Replace(*w, "&lt;surname&gt;Smith&lt;/surname&gt;", "&lt;surname&gt;O'Brien &amp;amp; Co&lt;/surname&gt;");
    QVERIFY(w->Edited());
    QVERIFY(w->Mark->text().startsWith("Edited:"));
    const std::string edited = w->Text->toPlainText().toStdString();
    consoletest::Execute(form);
    QCOMPARE(server_.RequestCount(), std::size_t{1});
    QCOMPARE(server_.LastRequest().body, edited);
    QCOMPARE(server_.LastRequest().Header("SOAPAction"), server_.Requests().front().Header("SOAPAction"));
    QVERIFY(server_.LastRequest().Header("SOAPAction").find("FindPatient") != std::string::npos);
    const auto& entries = form.Exchanges.Entries();
    QVERIFY(!entries.empty());
    QVERIFY2(entries.back().argument.find("<surname>O'Brien &amp; Co</surname>") != std::string::npos,
             entries.back().argument.c_str());
    // Back to the form's.
    w->UseForm();
    QVERIFY(!w->Edited());
    QVERIFY(w->Text->toPlainText().contains("Smith"));
  }

  // Nothing is sent for a text that is not a SOAP request; both the window
  // and the reply line say why, with the place.
  void aBrokenRequestIsNotSent_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("says");
    QTest::newRow("not well-formed") << "</SOAP-ENV:Body>" << "</SOAP-ENV:Bod>" << "line ";
    QTest::newRow("no Body") << "SOAP-ENV:Body" << "SOAP-ENV:Bodie" << "no SOAP Envelope with a Body";
  }
  void aBrokenRequestIsNotSent() {
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, says);
    Answer();
    TForm1 form(AppDir());
    form.URL->setText(QString::fromStdString(server_.Url("/svc")));
    consoletest::Pick(form, "FindPatient");
    form.ShowRequest();
    console::RequestWindow* w = form.RequestView;
    Replace(*w, from, to);
    form.Button1Click();
    QCOMPARE(form.ActiveThreads, 0);
    QTest::qWait(100);
    QCOMPARE(server_.RequestCount(), std::size_t{0});
    QVERIFY2(form.ReplyLine->text().startsWith("Not sent: the edited request is not a SOAP request"),
             qPrintable(form.ReplyLine->text()));
    QVERIFY2(w->Mark->text().contains(says), qPrintable(w->Mark->text()));
  }

  // A Login's password never shows; it is put back when the request goes,
  // and the exchange keeps it masked.
  void aPasswordIsShownMaskedAndSent() {
    Answer();
    TForm1 form(AppDir());
    form.URL->setText(QString::fromStdString(server_.Url("/login")));
    consoletest::Pick(form, "Login");
    form.UserName->setText("demo");
    form.Password->setText("p<&>w");
    form.ShowRequest();
    console::RequestWindow* w = form.RequestView;
    QVERIFY(!w->Text->toPlainText().contains("p<&>w"));
    QVERIFY(!w->Text->toPlainText().contains("p&amp;lt;"));
    QVERIFY(w->Text->toPlainText().contains("********"));
    Replace(*w, "&lt;username&gt;demo&lt;/username&gt;", "&lt;username&gt;other&lt;/username&gt;");
    const std::string expected = w->Text->toPlainText().toStdString();
    consoletest::Execute(form);
    QCOMPARE(server_.RequestCount(), std::size_t{1});
    const std::string sent = server_.LastRequest().body;
    QVERIFY(sent.find("&lt;username&gt;other&lt;/username&gt;") != std::string::npos);
    QVERIFY2(sent.find("********") == std::string::npos, sent.c_str());
    // The password as the form's own request carries it.
    const std::string real = core::RequestEnvelope("Login", form.GridArgument(false));
    const std::size_t at = real.find("&lt;password&gt;");
    QVERIFY(sent.find(real.substr(at, real.find("&lt;/password&gt;") - at)) != std::string::npos);
    QVERIFY(expected != sent);
    QVERIFY(form.Exchanges.Entries().back().argument.find("p<&>w") == std::string::npos);
  }

  // A text edited for one function does not go out as another's.
  void anEditForAnotherFunctionIsRefused() {
    Answer();
    TForm1 form(AppDir());
    form.URL->setText(QString::fromStdString(server_.Url("/svc")));
    consoletest::Pick(form, "FindPatient");
    form.ShowRequest();
    Replace(*form.RequestView, "FindPatient>", "FindPatient >");
    consoletest::Pick(form, "InterfaceStatus");
    form.Button1Click();
    QCOMPARE(server_.RequestCount(), std::size_t{0});
    QVERIFY2(form.ReplyLine->text().contains("was written for FindPatient, and the form now calls InterfaceStatus"),
             qPrintable(form.ReplyLine->text()));
  }
};

QTEST_MAIN(RequestWindowTest)
#include "RequestWindowTest.moc"
