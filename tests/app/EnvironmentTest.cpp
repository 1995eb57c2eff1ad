// Environments in the console: the small combo switches URL, user name and
// grid values; the dialog keeps them (never a password) and exports a file
// that qor-run --env runs green; a scenario run from the console uses them.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QCheckBox>
#include <QGroupBox>
#include <QInputDialog>
#include <QTabWidget>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <fstream>
#include <memory>
#include <string>

#include "app/settings/EnvironmentDialog.h"
#include "app/settings/Environments.h"
#include "app/scenarios/ScenarioWindow.h"
#include "core/ConsoleLogic.h"
#include "history/HistoryStore.h"
#include "history/HistoryWriter.h"
#include "service/ServiceAccess.h"
#include "common/StringManip.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestHost.h"
#include "app/form/TestQORForm.h"
#include "app/widgets/ValueListEditor.h"
#include "service/qorThread.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kPassword = "Env&Secret<4411>";

runner::Environment Env(const std::string& name, const std::string& url,
                        std::vector<std::pair<std::string, std::string>> values) {
  runner::Environment e;
  e.name = name;
  e.url = url;
  e.values = std::move(values);
  return e;
}

// The grid row's value of `key`, or "(none)".
QString GridValue(const TForm1& form, const std::string& key) {
  for (int r = 1; r < form.ParamValueList->RowCount(); ++r)
    if (form.ParamValueList->Key(r) == key) return QString::fromStdString(form.ParamValueList->Value(r));
  return "(none)";
}

void Choose(TForm1& form, const QString& name) {
  const int at = form.EnvironmentBox->findText(name);
  QVERIFY(at >= 0);
  form.EnvironmentBox->setCurrentIndex(at);
  emit form.EnvironmentBox->activated(at);
}

void SelectFunction(TForm1& form, const QString& function) {
  form.ComboBox1->setCurrentIndex(form.ComboBox1->findText(function));
  form.ComboBox1Change();
}

}  // namespace

class EnvironmentTest final : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  std::unique_ptr<storesim::StoreSimulator> sim_;
  std::unique_ptr<qortest::TestCertificates> certs_;
  std::unique_ptr<qortest::SoftHsmToken> hsm_;
  std::string url_;

  QString Write(const QString& name, const std::string& text) {
    const QString path = dir_.filePath(name);
    std::ofstream(path.toStdString(), std::ios::binary) << text;
    return path;
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    QCoreApplication::setOrganizationName("QorTestTests");
    QCoreApplication::setApplicationName("EnvironmentTest");
    qputenv("QOR_PASSWORD", kPassword);
    qortest::BypassProxyForLoopback();
    qor::InitServiceAccess();
    console::InstallQtWorkerHost();
    storesim::SimulatorOptions options;
    options.store.password = kPassword;
    sim_ = qortest::StartQuietSimulator(options);
    url_ = qortest::ServiceUrlOf(*sim_);
  }

  void init() {
    QSettings().clear();
    console::SaveEnvironments({Env("ward", url_, {{"username", "demo"}, {"surname", "Smith"}}),
                               Env("lab", "http://127.0.0.1:9/Storews/StoreSrv.asmx",
                                   {{"username", "tech"}, {"surname", "Jones"}})});
  }

  // The combo sits in free space: it covers no control of the form's layout.
  void comboTakesFreeSpaceOnly() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    const QRect box = form.EnvironmentBox->geometry();
    QCOMPARE(form.EnvironmentBox->parentWidget(), static_cast<QWidget*>(form.GroupBox1));
    QVERIFY(box.width() >= 80);
    for (QWidget* w : std::initializer_list<QWidget*>{form.Label1, form.ComboBox1, form.URLLabel, form.URL, form.ThreadLabel,
                                                      form.Button1, form.TokenCaption, form.Panel1, form.ParamValueList,
                                                      form.ExchangesButton, form.HistoryButton})
      QVERIFY2(!box.intersects(w->geometry()), qPrintable(w->objectName()));
    QCOMPARE(form.URL->geometry(), QRect(8, 72, 249, 21));
    QCOMPARE(form.EnvironmentBox->focusPolicy(), Qt::TabFocus);
    QCOMPARE(form.EnvironmentBox->itemText(0), QString("No environment"));
    QCOMPARE(form.EnvironmentBox->itemText(form.EnvironmentBox->count() - 1), QString("Edit environments…"));
  }

  void switchChangesUrlAndValues_data() {
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("surname");
    QTest::newRow("ward") << "ward" << QString::fromStdString(url_) << "demo" << "Smith";
    QTest::newRow("lab") << "lab" << "http://127.0.0.1:9/Storews/StoreSrv.asmx" << "tech" << "Jones";
  }
  void switchChangesUrlAndValues() {
    QFETCH(QString, environment);
    QFETCH(QString, url);
    QFETCH(QString, user);
    QFETCH(QString, surname);
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    SelectFunction(form, "FindPatient");
    Choose(form, environment);
    QCOMPARE(form.URL->text(), url);
    QCOMPARE(form.UserName->text(), user);
    // A grid value is the operator's: only one that names a value takes it.
    QCOMPARE(GridValue(form, "surname"), QString());
    QCOMPARE(console::LoadChosenEnvironment(), environment);
    SelectFunction(form, "InterfaceStatus");
    SelectFunction(form, "FindPatient");
    QCOMPARE(GridValue(form, "surname"), QString());
    for (int r = 1; r < form.ParamValueList->RowCount(); ++r) {
      if (form.ParamValueList->Key(r) == "surname") form.ParamValueList->SetValue(r, "$surname");
      if (form.ParamValueList->Key(r) == "forename") form.ParamValueList->SetValue(r, "$env{username} $nosuch");
    }
    form.Button1Click();
    const std::string sent = form.Exchanges.Entries().back().argument;
    QVERIFY2(sent.find("<surname>" + surname.toStdString() + "</surname>") != std::string::npos, sent.c_str());
    QVERIFY2(sent.find("<forename>" + user.toStdString() + " $nosuch</forename>") != std::string::npos, sent.c_str());
    // The grid keeps what was typed; the reply says which environment ran.
    QCOMPARE(GridValue(form, "surname"), QString("$surname"));
    QTRY_COMPARE_WITH_TIMEOUT(form.ActiveThreads, 0, 20000);
    QVERIFY2(form.ReplyLine->text().contains("environment " + environment), qPrintable(form.ReplyLine->text()));
    // Back to none: the values stay as they are, none is kept.
    Choose(form, "No environment");
    QCOMPARE(form.URL->text(), url);
    QVERIFY(form.CurrentEnvironment.name.empty());
    QCOMPARE(console::LoadChosenEnvironment(), QString());
  }

  void passwordIsNeverStored_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("password") << "password";
    QTest::newRow("any case and more") << "Admin_Passwd";
    QTest::newRow("pwd") << "pwd";
  }
  void passwordIsNeverStored() {
    QFETCH(QString, name);
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    console::EnvironmentDialog dialog(form, &form);
    dialog.List->setCurrentRow(0);
    dialog.AddValue(name, "hunter2");
    QVERIFY(!dialog.Save());
    QVERIFY2(dialog.Status->text().contains("reads like a password"), qPrintable(dialog.Status->text()));
    QVERIFY(!dialog.ExportTo(dir_.filePath("p.env")).isEmpty());
    // Written into the settings by hand, it is still never used.
    {
      QSettings settings;
      settings.beginWriteArray("environments", 1);
      settings.setArrayIndex(0);
      settings.setValue("name", "hand");
      settings.setValue("values", QStringList{name + "=hunter2", "surname=Smith"});
      settings.endArray();
    }
    const auto all = console::LoadEnvironments();
    QCOMPARE(all.size(), std::size_t{1});
    QCOMPARE(all[0].values.size(), std::size_t{1});
    console::SaveEnvironments(all);
    QSettings().sync();
    QFile file(QSettings().fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("hunter2"));
    QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
  }

  // The token row is the session's, in whatever case the template names it:
  // an environment never fills it, and "From the form" never copies it.
  void tokenRowIsNeverAnEnvironmentValue_data() {
    QTest::addColumn<QString>("key");
    QTest::newRow("lower") << "token.value";
    QTest::newRow("capitalised") << "Token.Value";
    QTest::newRow("upper") << "TOKEN.VALUE";
  }
  void tokenRowIsNeverAnEnvironmentValue() {
    QFETCH(QString, key);
    const QString folder = dir_.filePath("token-" + key);
    QVERIFY(QDir().mkpath(folder));
    std::ofstream(QDir(folder).filePath("xml.blank.schema.txt").toStdString(), std::ios::binary)
        << "FindPatient=<findpatient><token><#" << key.toStdString() << "></token><surname><#surname></surname></findpatient>\r\n";
    {
      QSettings settings;
      settings.beginWriteArray("environments", 1);
      settings.setArrayIndex(0);
      settings.setValue("name", "hand");
      settings.setValue("values", QStringList{key + "=stale-token", "surname=Smith"});
      settings.endArray();
    }
    TForm1 form((folder + "/").toStdString());
    form.SessionToken = "live-token";
    SelectFunction(form, "FindPatient");
    QCOMPARE(GridValue(form, key.toStdString()), QString("live-token"));
    Choose(form, "hand");
    QCOMPARE(GridValue(form, key.toStdString()), QString("live-token"));
    for (const runner::Environment& e : console::LoadEnvironments())
      QCOMPARE(e.Value(key.toStdString()), std::string());

    console::EnvironmentDialog dialog(form, &form);
    dialog.List->setCurrentRow(0);
    dialog.TakeFromForm();
    for (int v = 0; v < dialog.Values->rowCount(); ++v) {
      QVERIFY(dialog.Values->item(v, 0)->text().toLower() != "token.value");
      QVERIFY(dialog.Values->item(v, 1)->text() != "live-token");
    }
    QVERIFY(dialog.Save());
    QSettings().sync();
    QFile file(QSettings().fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("live-token"));
  }

  // The dialog opens on the environment in use.
  void dialogOpensOnTheActiveEnvironment() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    Choose(form, "lab");
    console::EnvironmentDialog dialog(form, &form);
    QCOMPARE(dialog.List->currentRow(), 1);
    QCOMPARE(dialog.Name->text(), QString("lab"));
  }

  void dialogAddsRenamesDeletes() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText("http://127.0.0.1:7/Storews/StoreSrv.asmx");
    console::EnvironmentDialog dialog(form, &form);
    QCOMPARE(dialog.List->count(), 2);
    dialog.AddEnvironment();
    QCOMPARE(dialog.List->count(), 3);
    QCOMPARE(dialog.Url->text(), form.URL->text());
    dialog.Name->setText("night");
    dialog.AddValue("forename", "Ann");
    dialog.List->setCurrentRow(1);  // lab
    dialog.DeleteEnvironment();
    QVERIFY(dialog.Save());
    const auto all = console::LoadEnvironments();
    QCOMPARE(all.size(), std::size_t{2});
    QCOMPARE(all[0].name, std::string("ward"));
    QCOMPARE(all[1].name, std::string("night"));
    QCOMPARE(all[1].Value("forename"), std::string("Ann"));
    // Two of one name are refused.
    console::EnvironmentDialog again(form, &form);
    again.List->setCurrentRow(1);
    again.Name->setText("ward");
    QVERIFY(!again.Save());
  }

  // Exported, the file runs green with qor-run --env (its URL, its user name
  // as the Login's, its surname as $surname).
  void exportRunsGreenWithQorRun() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    console::EnvironmentDialog dialog(form, &form);
    dialog.List->setCurrentRow(0);
    const QString env = dir_.filePath("ward.env");
    QCOMPARE(dialog.ExportTo(env), QString());
    const QString scenario = Write("ward.qor",
                                   "call Login password=$env{QOR_PASSWORD}\n  expect code = 0\n"
                                   "  capture secret token = //token\n"
                                   "call FindPatient surname=$surname\n  expect //patient[1]/surname = $surname\n"
                                   "call Logout\n  expect code = 0\n");
    QProcess run;
    run.start(QCoreApplication::applicationDirPath() + "/qor-run", {"--env", env, scenario});
    QVERIFY(run.waitForFinished(30000));
    QVERIFY2(run.exitCode() == 0, run.readAllStandardOutput() + run.readAllStandardError());
    QFile file(env);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(text.contains("url = " + QByteArray::fromStdString(url_)));
    QVERIFY(!text.contains(kPassword));
  }

  // The console's Scenarios window runs with the chosen environment's URL and values.
  void scenarioRunUsesTheEnvironment() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.URL->setText("http://127.0.0.1:9/Storews/StoreSrv.asmx");
    Choose(form, "ward");
    form.ShowScenarios();
    console::ScenarioWindow* w = form.ScenarioView;
    QVERIFY(w->Open(Write("console.qor",
                          "call Login password=$env{QOR_PASSWORD}\n  expect code = 0\n"
                          "  capture secret token = //token\n"
                          "call FindPatient surname=$surname\n  expect //patient[1]/surname = $surname\n"
                          "call Logout\n  expect code = 0\n")));
    QSignalSpy done(w, &console::ScenarioWindow::RunFinished);
    QTest::mouseClick(w->RunButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    QVERIFY2(w->LastExit() == 0, qPrintable(w->Detail->toPlainText()));
  }

  // The TLS page keeps paths and names in the settings and in an exported
  // environment file, never a passphrase.
  void tlsPageKeepsPathsAndNames() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    console::EnvironmentDialog dialog(form, &form);
    QCOMPARE(dialog.Pages->count(), 2);
    QCOMPARE(dialog.Pages->tabText(1), QString("TLS"));
    dialog.List->setCurrentRow(0);
    dialog.TlsCaFile->setText("/etc/ward/ca.pem");
    dialog.TlsNoSystemCa->setChecked(true);
    dialog.TlsCert->setText("/home/nurse/ward.p12");
    dialog.TlsPin->setText("sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    dialog.TlsMin->setCurrentIndex(dialog.TlsMin->findText("1.3"));
    dialog.TlsCiphers->setText("TLS_AES_256_GCM_SHA384");
    QVERIFY2(dialog.Save(), qPrintable(dialog.Status->text()));
    QVERIFY(dialog.ExportTo(dir_.filePath("tls.env")).isEmpty());
    const auto all = console::LoadEnvironments();
    QCOMPARE(all[0].tls.caFile, std::string("/etc/ward/ca.pem"));
    QVERIFY(all[0].tls.noSystemCa);
    QCOMPARE(all[0].tls.certFile, std::string("/home/nurse/ward.p12"));
    QCOMPARE(all[0].tls.minVersion, std::string("1.3"));
    QCOMPARE(all[0].tls.ciphers, std::string("TLS_AES_256_GCM_SHA384"));
    QVERIFY(all[1].tls.certFile.empty());
    QFile exported(dir_.filePath("tls.env"));
    QVERIFY(exported.open(QIODevice::ReadOnly));
    const QByteArray text = exported.readAll();
    QVERIFY2(text.contains("tls.cert = /home/nurse/ward.p12\n") && text.contains("tls.min = 1.3\n"), text.constData());
    // Shown again as kept; a pin that is no digest is refused on the page.
    console::EnvironmentDialog again(form, &form);
    again.List->setCurrentRow(0);
    QCOMPARE(again.TlsCert->text(), QString("/home/nurse/ward.p12"));
    QCOMPARE(again.TlsMin->currentText(), QString("1.3"));
    again.TlsPin->setText("sha256//short");
    QVERIFY(!again.Save());
    QVERIFY2(again.Status->text().contains("--pin needs sha256//"), qPrintable(again.Status->text()));
    QCOMPARE(again.Pages->currentIndex(), 1);
  }

  // The console's calls use the environment's TLS against the TLS simulator
  // asking for a client certificate: the encrypted key's passphrase is asked
  // for by a password prompt once per session, a wrong one again, and it is
  // in no file the console writes.
  void callUsesTheEnvironmentsTls_data() {
    QTest::addColumn<QStringList>("answers");  // the prompt's answers in turn; "" cancels
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("said");
    QTest::addColumn<bool>("token");  // the certificate is on a SoftHSM 2 token, the answers its PIN
    QTest::newRow("passphrase") << QStringList{qortest::TestCertificates::Passphrase()} << true << QString() << false;
    QTest::newRow("wrong, then right") << QStringList{"wrong-one", qortest::TestCertificates::Passphrase()} << true
                                       << QString() << false;
    QTest::newRow("wrong twice") << QStringList{"wrong-one", "wrong-two"} << false
                                 << "Not sent: cannot open the key {CERTS}/client-locked.key: wrong passphrase (as given)"
                                 << false;
    QTest::newRow("cancelled") << QStringList{""} << false
                               << "Not sent: cannot open the key {CERTS}/client-locked.key: it is encrypted; give its "
                                  "passphrase in $QOR_CERT_PASSWORD"
                               << false;
    // The wrong PIN first: a token once logged in stays so for the process.
    QTest::newRow("wrong token PIN")
        << QStringList{"wrong-pin-8Kd2", "wrong-pin-9Lm4"} << false
        << "Not sent: the PKCS#11 URI pkcs11:token=qortest;object=client finds no private key, or the PIN (as given) "
           "is wrong"
        << true;
    QTest::newRow("token PIN") << QStringList{qortest::SoftHsmToken::Pin()} << true << QString() << true;
  }
  void callUsesTheEnvironmentsTls() {
    QFETCH(QStringList, answers);
    QFETCH(bool, sent);
    QFETCH(QString, said);
    QFETCH(bool, token);
    // One PKI and one token for the program: OpenSSL's pkcs11 engine starts
    // the token's module once per process.
    if (!certs_) certs_ = std::make_unique<qortest::TestCertificates>();
    const qortest::TestCertificates& certs = *certs_;
    if (token) {
      if (const std::string missing = qortest::SoftHsmToken::Missing(); !missing.empty()) QSKIP(missing.c_str());
      if (!hsm_) hsm_ = std::make_unique<qortest::SoftHsmToken>(certs);
    }
    storesim::SimulatorOptions options;
    options.store.password = kPassword;
    options.tls.certFile = certs.File("server-chain.pem");
    options.tls.keyFile = certs.File("server.key");
    options.tls.clientCaFile = certs.File("ca.pem");
    options.tls.requireClientCert = true;
    auto sim = qortest::StartQuietSimulator(options);
    runner::Environment e = Env("secure", StringManip::ReplaceAll(qortest::ServiceUrlOf(*sim), "http://", "https://"),
                                {{"username", "demo"}});
    e.tls.caFile = certs.File("ca.pem");
    e.tls.certFile = token ? qortest::SoftHsmToken::Uri() : certs.File("client.pem");
    e.tls.keyFile = token ? std::string() : certs.File("client-locked.key");
    console::SaveEnvironments({e});
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    Choose(form, "secure");
    SelectFunction(form, "Login");
    form.Password->setText(kPassword);
    // The prompt, answered as it comes.
    int prompts = 0;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      QCOMPARE(dialog->textEchoMode(), QLineEdit::Password);
      const QString text = answers[prompts % answers.size()];
      ++prompts;
      if (text.isEmpty()) {
        dialog->reject();
      } else {
        dialog->setTextValue(text);
        dialog->accept();
      }
    });
    answer.start(20);
    for (int call = 0; call < 2; ++call) {
      form.Button1Click();
      QTRY_COMPARE_WITH_TIMEOUT(form.ActiveThreads, 0, 20000);
      if (form.HistoryOut) form.HistoryOut->Flush();
    }
    answer.stop();
    // Asked for in the first call only: the second takes it from memory (or, refused, asks again).
    QCOMPARE(prompts, sent ? static_cast<int>(answers.size()) : 2 * static_cast<int>(answers.size()));
    if (sent) {
      QVERIFY2(form.SessionToken != core::kTokenNotSet, qPrintable(form.ReplyLine->text()));
      QCOMPARE(form.Exchanges.Entries().size(), std::size_t{2});
      QCOMPARE(form.Exchanges.Entries().back().record->clientCertificate, std::string("O=QorTest tests,CN=qortest-client"));
    } else {
      QCOMPARE(form.ReplyLine->text(), QString(said).replace("{CERTS}", QString::fromStdString(certs.Folder())));
      QVERIFY(form.Exchanges.Entries().empty());
    }
    // No file the console wrote holds a passphrase it was given.
    QSettings().sync();
    QStringList files{QSettings().fileName()};
    const QString history = QString::fromStdString(history::DefaultHistoryPath());
    for (const char* suffix : {"", "-wal", "-shm"})
      if (QFile::exists(history + suffix)) files << history + suffix;
    for (const QString& path : files) {
      QFile file(path);
      QVERIFY(file.open(QIODevice::ReadOnly));
      const QByteArray bytes = file.readAll();
      for (const QString& a : answers)
        if (!a.isEmpty()) QVERIFY2(!bytes.contains(a.toUtf8()), qPrintable(path));
    }
  }

  // The Scenarios window's qor-run gets the environment's TLS paths and the
  // passphrase the prompt was given (in its environment, not a file).
  void scenarioRunUsesTheEnvironmentsTls() {
    if (!certs_) certs_ = std::make_unique<qortest::TestCertificates>();
    const qortest::TestCertificates& certs = *certs_;
    storesim::SimulatorOptions options;
    options.store.password = kPassword;
    options.tls.certFile = certs.File("server-chain.pem");
    options.tls.keyFile = certs.File("server.key");
    options.tls.clientCaFile = certs.File("ca.pem");
    options.tls.requireClientCert = true;
    auto sim = qortest::StartQuietSimulator(options);
    runner::Environment e = Env("secure", StringManip::ReplaceAll(qortest::ServiceUrlOf(*sim), "http://", "https://"),
                                {{"username", "demo"}});
    e.tls.caFile = certs.File("ca.pem");
    e.tls.certFile = certs.File("client.pem");
    e.tls.keyFile = certs.File("client-locked.key");
    console::SaveEnvironments({e});
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    Choose(form, "secure");
    form.ShowScenarios();
    console::ScenarioWindow* w = form.ScenarioView;
    QVERIFY(w->Open(Write("tls.qor", "call Login username=demo password=$env{QOR_PASSWORD}\n  expect code = 0\n"
                                     "  capture secret token = //token\ncall Logout\n  expect code = 0\n")));
    int prompts = 0;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      if (auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
        ++prompts;
        dialog->setTextValue(qortest::TestCertificates::Passphrase());
        dialog->accept();
      }
    });
    answer.start(20);
    QSignalSpy done(w, &console::ScenarioWindow::RunFinished);
    QTest::mouseClick(w->RunButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    answer.stop();
    QCOMPARE(prompts, 1);
    QVERIFY2(w->LastExit() == 0, qPrintable(w->Detail->toPlainText()));
  }

  void cleanupTestCase() {
    QVERIFY(qor::WaitForWorkers(10s));
    hsm_.reset();
    certs_.reset();
  }
};

QTEST_MAIN(EnvironmentTest)
#include "EnvironmentTest.moc"
