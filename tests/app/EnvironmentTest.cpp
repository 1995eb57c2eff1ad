// Environments in the console: the small combo switches URL, user name and
// grid values; the dialog keeps them (never a password) and exports a file
// that qor-run --env runs green; a scenario run from the console uses them.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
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
#include "service/ServiceAccess.h"
#include "tests/support/TestHost.h"
#include "app/form/TestQORForm.h"
#include "app/widgets/ValueListEditor.h"
#include "service/qorThread.h"

using namespace std::chrono_literals;

namespace {

// Contains characters that XML must escape, so a login with it succeeds only if it is escaped on
// the way out and read back correctly.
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
  // Starts at 1 because row 0 is the header. The "(none)" result keeps a missing row apart from a
  // row whose value is empty.
  for (int r = 1; r < form.ParamValueList->RowCount(); ++r)
    if (form.ParamValueList->Key(r) == key) return QString::fromStdString(form.ParamValueList->Value(r));
  return "(none)";
}

// Changing the index from code does not emit activated, which Qt keeps for a user's choice, so it
// is emitted by hand. An unknown name fails the check and returns from this helper only; the test
// itself continues.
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

// All tests share one simulator, while the settings are rewritten before each test and each data
// row. Two environments are then stored: ward at row 0, which points at the simulator, and lab at
// row 1, which points at another loopback port. Several tests rely on that order.
class EnvironmentTest final : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  std::unique_ptr<storesim::StoreSimulator> sim_;
  std::string url_;

  // Binary mode keeps the line ends as given, and the temporary stream closes before the path is
  // returned, so the file is complete for whoever opens it next.
  QString Write(const QString& name, const std::string& text) {
    const QString path = dir_.filePath(name);
    std::ofstream(path.toStdString(), std::ios::binary) << text;
    return path;
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    // Both names decide where QSettings stores its values, so they are set before the first use,
    // and init() clears only this program's settings.
    QCoreApplication::setOrganizationName("QorTestTests");
    QCoreApplication::setApplicationName("EnvironmentTest");
    // Scenarios read the password as $env{QOR_PASSWORD}. Setting it in the process environment
    // also hands it to the qor-run child process, which inherits it.
    qputenv("QOR_PASSWORD", kPassword);
    qortest::BypassProxyForLoopback();
    qor::InitServiceAccess();
    console::InstallQtWorkerHost();
    storesim::SimulatorOptions options;
    options.store.password = kPassword;
    sim_ = qortest::StartQuietSimulator(options);
    url_ = qortest::ServiceUrlOf(*sim_);
  }

  // Clearing first also drops the chosen environment and anything a test wrote into the settings
  // by hand.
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
    // Geometry is relative to the parent widget, so the combo's parent is checked before its
    // rectangle is compared with the others.
    QCOMPARE(form.EnvironmentBox->parentWidget(), static_cast<QWidget*>(form.GroupBox1));
    QVERIFY(box.width() >= 80);
    for (QWidget* w : std::initializer_list<QWidget*>{form.Label1, form.ComboBox1, form.URLLabel, form.URL, form.ThreadLabel,
                                                      form.Button1, form.TokenCaption, form.Panel1, form.ParamValueList,
                                                      form.ExchangesButton, form.HistoryButton})
      QVERIFY2(!box.intersects(w->geometry()), qPrintable(w->objectName()));
    // The URL field must keep exactly this place and size; the combo may not push it aside.
    QCOMPARE(form.URL->geometry(), QRect(8, 72, 249, 21));
    // Reached with the Tab key, but a mouse click does not move the focus to it.
    QCOMPARE(form.EnvironmentBox->focusPolicy(), Qt::TabFocus);
    // The first and last entries are fixed, and the stored environments stand between them.
    QCOMPARE(form.EnvironmentBox->itemText(0), QString("No environment"));
    QCOMPARE(form.EnvironmentBox->itemText(form.EnvironmentBox->count() - 1), QString("Edit environments…"));
  }

  // Expected results for each environment. url_ can be used here because initTestCase runs before
  // the data functions.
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
    // Picked before the environment, so that the grid already has a surname row that could wrongly
    // be filled.
    SelectFunction(form, "FindPatient");
    Choose(form, environment);
    QCOMPARE(form.URL->text(), url);
    QCOMPARE(form.UserName->text(), user);
    // A grid value is the operator's: only one that names a value takes it.
    QCOMPARE(GridValue(form, "surname"), QString());
    // The choice is stored as soon as it is made, without closing the form.
    QCOMPARE(console::LoadChosenEnvironment(), environment);
    // Leaving the function and coming back fills the grid anew, and the environment's surname must
    // not slip in then either.
    SelectFunction(form, "InterfaceStatus");
    SelectFunction(form, "FindPatient");
    QCOMPARE(GridValue(form, "surname"), QString());
    // For ward, $surname is sent as Smith and "$env{username} $nosuch" as "demo $nosuch": a name
    // that the environment does not hold is sent as typed.
    for (int r = 1; r < form.ParamValueList->RowCount(); ++r) {
      if (form.ParamValueList->Key(r) == "surname") form.ParamValueList->SetValue(r, "$surname");
      if (form.ParamValueList->Key(r) == "forename") form.ParamValueList->SetValue(r, "$env{username} $nosuch");
    }
    form.Button1Click();
    // Read straight after the click, before any reply, so the check on the sent text does not
    // depend on whether the environment's address answers.
    const std::string sent = form.Exchanges.Entries().back().argument;
    QVERIFY2(sent.find("<surname>" + surname.toStdString() + "</surname>") != std::string::npos, sent.c_str());
    QVERIFY2(sent.find("<forename>" + user.toStdString() + " $nosuch</forename>") != std::string::npos, sent.c_str());
    // The grid keeps what was typed; the reply says which environment ran.
    QCOMPARE(GridValue(form, "surname"), QString("$surname"));
    // Waits for the worker to end, whether the call succeeded or failed, because the reply line
    // must name the environment in both cases.
    QTRY_COMPARE_WITH_TIMEOUT(form.ActiveThreads, 0, 20000);
    QVERIFY2(form.ReplyLine->text().contains("environment " + environment), qPrintable(form.ReplyLine->text()));
    // Back to none: the values stay as they are, none is kept.
    Choose(form, "No environment");
    // Going back to no environment does not restore an earlier URL; only the name and the stored
    // choice are emptied.
    QCOMPARE(form.URL->text(), url);
    QVERIFY(form.CurrentEnvironment.name.empty());
    QCOMPARE(console::LoadChosenEnvironment(), QString());
  }

  // The names cover a plain word, mixed case with more text around the word, and a short form.
  // Each must be refused by its name, whatever the value is.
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
    // ExportTo returns an error text, empty on success, so a text here means that the export was
    // refused as well.
    QVERIFY(!dialog.ExportTo(dir_.filePath("p.env")).isEmpty());
    // Written into the settings by hand, it is still never used.
    {
      QSettings settings;
      // An array size of 1 replaces the two environments from init(), so exactly one is loaded
      // below.
      settings.beginWriteArray("environments", 1);
      settings.setArrayIndex(0);
      settings.setValue("name", "hand");
      settings.setValue("values", QStringList{name + "=hunter2", "surname=Smith"});
      settings.endArray();
    }
    const auto all = console::LoadEnvironments();
    QCOMPARE(all.size(), std::size_t{1});
    // Two values were written by hand and one is left: loading drops the password and keeps the
    // surname.
    QCOMPARE(all[0].values.size(), std::size_t{1});
    // Saving what was loaded must also remove the hand-written password from the settings file,
    // not just hide it from the program.
    console::SaveEnvironments(all);
    // QSettings may hold writes back, so they are forced out before the file is read directly.
    QSettings().sync();
    QFile file(QSettings().fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("hunter2"));
    // Masks the group and other read bits and expects none of them, so that only the owner can
    // read the settings.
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
    // One folder per data row, because the templates file itself must spell the token key in the
    // letter case under test.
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
    // Set directly, so the token row can be tested without a login or a server.
    form.SessionToken = "live-token";
    SelectFunction(form, "FindPatient");
    // Shows that the token row is filled from the session before an environment is chosen, so the
    // same check after Choose proves that stale-token did not replace it.
    QCOMPARE(GridValue(form, key.toStdString()), QString("live-token"));
    Choose(form, "hand");
    QCOMPARE(GridValue(form, key.toStdString()), QString("live-token"));
    // Value gives an empty string for a name that the environment does not hold, so loading must
    // have dropped the token key in each spelling.
    for (const runner::Environment& e : console::LoadEnvironments())
      QCOMPARE(e.Value(key.toStdString()), std::string());

    console::EnvironmentDialog dialog(form, &form);
    dialog.List->setCurrentRow(0);
    // The grid holds live-token at this moment, so copying the whole form would bring it along.
    dialog.TakeFromForm();
    for (int v = 0; v < dialog.Values->rowCount(); ++v) {
      // Compared in lower case so that one check covers all three spellings.
      QVERIFY(dialog.Values->item(v, 0)->text().toLower() != "token.value");
      QVERIFY(dialog.Values->item(v, 1)->text() != "live-token");
    }
    // The save must succeed: the token row is left out quietly, not refused as a password is.
    QVERIFY(dialog.Save());
    QSettings().sync();
    QFile file(QSettings().fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("live-token"));
  }

  // The dialog opens on the environment in use.
  void dialogOpensOnTheActiveEnvironment() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    // lab is the second stored environment, so an open dialog that merely started at the top would
    // show row 0 and fail.
    Choose(form, "lab");
    console::EnvironmentDialog dialog(form, &form);
    QCOMPARE(dialog.List->currentRow(), 1);
    QCOMPARE(dialog.Name->text(), QString("lab"));
  }

  void dialogAddsRenamesDeletes() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    // Differs from both stored URLs, so the check on dialog.Url shows that a new environment
    // starts with the form's URL.
    form.URL->setText("http://127.0.0.1:7/Storews/StoreSrv.asmx");
    console::EnvironmentDialog dialog(form, &form);
    QCOMPARE(dialog.List->count(), 2);
    dialog.AddEnvironment();
    QCOMPARE(dialog.List->count(), 3);
    QCOMPARE(dialog.Url->text(), form.URL->text());
    // Works on the environment just added, because AddEnvironment leaves it selected.
    dialog.Name->setText("night");
    dialog.AddValue("forename", "Ann");
    // Moving to another row before saving also checks that the name and value typed for night are
    // kept when its row is left.
    dialog.List->setCurrentRow(1);  // lab
    dialog.DeleteEnvironment();
    QVERIFY(dialog.Save());
    const auto all = console::LoadEnvironments();
    // From ward, lab and night, deleting row 1 leaves ward and night in their order.
    QCOMPARE(all.size(), std::size_t{2});
    QCOMPARE(all[0].name, std::string("ward"));
    QCOMPARE(all[1].name, std::string("night"));
    QCOMPARE(all[1].Value("forename"), std::string("Ann"));
    // Two of one name are refused.
    console::EnvironmentDialog again(form, &form);
    // Row 1 is night by now; naming it ward makes a duplicate of row 0.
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
    // The Login line gives no username, so it passes only if the exported environment supplies it.
    // The password comes from the process environment, not from the file.
    const QString scenario = Write("ward.qor",
                                   "call Login password=$env{QOR_PASSWORD}\n  expect code = 0\n"
                                   "  capture secret token = //token\n"
                                   "call FindPatient surname=$surname\n  expect //patient[1]/surname = $surname\n"
                                   "call Logout\n  expect code = 0\n");
    QProcess run;
    // Expects the qor-run program in the same folder as this test program.
    run.start(QCoreApplication::applicationDirPath() + "/qor-run", {"--env", env, scenario});
    // Also false when the program cannot be started, so a missing qor-run fails here and not at
    // the exit code.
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
    // Set to another address first, so the scenario can pass only if choosing ward really switches
    // the URL.
    form.URL->setText("http://127.0.0.1:9/Storews/StoreSrv.asmx");
    Choose(form, "ward");
    form.ShowScenarios();
    console::ScenarioWindow* w = form.ScenarioView;
    QVERIFY(w->Open(Write("console.qor",
                          "call Login password=$env{QOR_PASSWORD}\n  expect code = 0\n"
                          "  capture secret token = //token\n"
                          "call FindPatient surname=$surname\n  expect //patient[1]/surname = $surname\n"
                          "call Logout\n  expect code = 0\n")));
    // Created before the click, so a run that ends quickly is still counted.
    QSignalSpy done(w, &console::ScenarioWindow::RunFinished);
    QTest::mouseClick(w->RunButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    // On failure the window's detail text is printed, which shows what the run reported.
    QVERIFY2(w->LastExit() == 0, qPrintable(w->Detail->toPlainText()));
  }

  // Lets workers finish while sim_ is still alive, since it is destroyed with the test object
  // after the last slot.
  void cleanupTestCase() { QVERIFY(qor::WaitForWorkers(10s)); }
};

QTEST_MAIN(EnvironmentTest)
#include "EnvironmentTest.moc"
