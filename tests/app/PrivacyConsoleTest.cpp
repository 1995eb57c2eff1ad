// Patient data in the console: the screen shows the real answer, and every
// file the console writes (the history, a saved reply) holds what the
// privacy rules make of it; rules that do not load stop the writing rather
// than let it go out in clear; a copied command says what its values are.
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/form/TestQORForm.h"
#include "app/history/HistoryWindow.h"
#include "app/settings/ConsoleSettings.h"
#include "app/settings/Environments.h"
#include "core/PrivacyScan.h"
#include "service/qorThread.h"
#include "tests/app/ConsoleTestKit.h"
#include "tests/support/TestHost.h"

using namespace std::chrono_literals;
using consoletest::Execute;
using consoletest::Pick;
using consoletest::Set;

namespace {

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every byte of every file under `folder`.
std::string AllBytes(const std::filesystem::path& folder) {
  std::string bytes;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
    if (entry.is_regular_file()) bytes += Slurp(entry.path());
  return bytes;
}

}  // namespace

class PrivacyConsoleTest final : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir data_, config_;
  std::unique_ptr<storesim::StoreSimulator> sim_;
  std::string url_;
  std::string rules_, badRules_;

  std::filesystem::path HistoryFolder() const { return data_.filePath("h").toStdString(); }

  // Login, then FindPatient P0000001 with the form, its history written out.
  std::string FindPatient(TForm1& form) {
    form.URL->setText(QString::fromStdString(url_));
    Pick(form, "Login");
    form.UserName->setText("demo");
    form.Password->setText("demo");
    Execute(form);
    Pick(form, "FindPatient");
    Set(form, "patientid", "P0000001");
    Execute(form);
    form.FinishHistory(10s);
    return form.Responsexml->Text();
  }

 private slots:
  void initTestCase() {
    QVERIFY(data_.isValid() && config_.isValid());
    qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
    qputenv("QORTEST_HISTORY", QByteArray::fromStdString((HistoryFolder() / "history.sqlite").string()));
    qputenv("QOR_PRIVACY_KEY", "console privacy test key");
    consoletest::StartConsoleTests("PrivacyConsoleTest");
    sim_ = qortest::StartQuietSimulator();
    url_ = qortest::ServiceUrlOf(*sim_);
    rules_ = data_.filePath("ward.rules").toStdString();
    std::ofstream(rules_) << "pseudonym //surname //forename //patientid\ndate-shift //dateofbirth 1..30d\n";
    badRules_ = data_.filePath("bad.rules").toStdString();
    std::ofstream(badRules_) << "pseudonym //surname\nscramble //forename\n";
  }

  void init() {
    QSettings().clear();
    std::error_code error;
    std::filesystem::remove_all(HistoryFolder(), error);
  }

  void historyHoldsPseudonymsWhileTheScreenShowsTheRealAnswer() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.ChoosePrivacyRules(rules_);
    QVERIFY(form.Privacy.Mask());
    QCOMPARE(console::LoadPrivacyRulesPath().toStdString(), rules_);
    const std::string shown = FindPatient(form);
    QVERIFY2(shown.find("<surname>Walker</surname>") != std::string::npos, shown.c_str());
    const std::string kept = AllBytes(HistoryFolder());
    QVERIFY(kept.find("findpatient") != std::string::npos);
    QVERIFY(kept.find("Walker") == std::string::npos);
    QVERIFY(kept.find("P0000001") == std::string::npos);
    // The scan of the run's real values finds none in the history, -wal too.
    std::vector<std::string> errors;
    const auto hits = core::ScanForLeaks({HistoryFolder().string()}, form.Privacy.Mask()->LearnedValues(), errors);
    QVERIFY2(errors.empty(), errors.empty() ? "" : errors.front().c_str());
    QCOMPARE(hits.size(), std::size_t{0});
    // The settings hold the rules' path, never the key.
    QSettings().sync();
    const std::string settings = AllBytes(config_.path().toStdString());
    QVERIFY(settings.find("ward.rules") != std::string::npos);
    QVERIFY(settings.find("console privacy test key") == std::string::npos);
  }

  void withoutRulesTheHistoryHoldsTheRealValues() {
    // The other side of the test above: without rules the same run leaks,
    // so the check above cannot pass by finding nothing.
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    FindPatient(form);
    QVERIFY(AllBytes(HistoryFolder()).find("Walker") != std::string::npos);
  }

  void aSavedReplyGoesThroughTheRules() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.ChoosePrivacyRules(rules_);
    const std::string shown = FindPatient(form);
    const std::optional<std::string> saved = form.Privacy.ForFile(shown);
    QVERIFY(saved);
    QVERIFY(saved->find("<surname>") != std::string::npos);
    QVERIFY(saved->find("Walker") == std::string::npos);
    // The same value gets the same pseudonym in the history and the file.
    const std::string surname = saved->substr(saved->find("<surname>") + 9, 6);
    QVERIFY(AllBytes(HistoryFolder()).find(surname) != std::string::npos);
  }

  void rulesThatDoNotLoadAreRefusedAndKeepWhatWasInForce() {
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    form.ChoosePrivacyRules(rules_);
    // The warning is modal: answered as soon as it shows.
    QString said;
    QTimer::singleShot(0, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        said = box->text();
        box->accept();
      }
    });
    form.ChoosePrivacyRules(badRules_);
    QVERIFY2(said.contains("bad.rules:2:1:"), qPrintable(said));
    QCOMPARE(form.Privacy.File(), rules_);
    QCOMPARE(console::LoadPrivacyRulesPath().toStdString(), rules_);
  }

  void anEnvironmentsRulesThatDoNotLoadStopTheHistory() {
    runner::Environment ward;
    ward.name = "ward";
    ward.url = url_;
    ward.values = {{"privacy", badRules_}};
    console::SaveEnvironments({ward});
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    console::ChooseEnvironment(form, "ward");
    QVERIFY(!form.Privacy.Failure().empty());
    QTRY_VERIFY(form.findChild<QMessageBox*>("PrivacyErrorMessage"));
    QVERIFY(!form.HistoryOut);
    QVERIFY(!form.Privacy.ForFile("<findpatient/>"));
    FindPatient(form);
    QVERIFY(!std::filesystem::exists(HistoryFolder() / "history.sqlite"));
    // Choosing no environment brings the console's own (none) back.
    console::ChooseEnvironment(form, "");
    QVERIFY(form.Privacy.Failure().empty());
    QVERIFY(form.HistoryOut);
  }

  void copiedCommandsSayWhetherTheirValuesAreReal_data() {
    QTest::addColumn<bool>("rules");
    QTest::addColumn<QString>("says");
    QTest::newRow("rules") << true << "patient details are pseudonyms";
    QTest::newRow("none") << false << "may carry real patient details";
  }
  void copiedCommandsSayWhetherTheirValuesAreReal() {
    QFETCH(bool, rules);
    QFETCH(QString, says);
    TForm1 form(QCoreApplication::applicationDirPath().toStdString());
    if (rules) form.ChoosePrivacyRules(rules_);
    FindPatient(form);
    form.ShowHistory();
    console::HistoryWindow* view = form.HistoryView;
    view->Table->selectRow(0);
    QTRY_VERIFY(!view->Loading() && view->Selected());
    for (QPushButton* button : {view->CopyCurlButton, view->CopyQorCallButton}) {
      QTest::mouseClick(button, Qt::LeftButton);
      const QString command = QApplication::clipboard()->text();
      QVERIFY2(command.contains("  # values as the history keeps them") && command.contains(says), qPrintable(command));
      // A comment at the end: still one command for the shell.
      QVERIFY(command.startsWith("curl -sS ") || command.startsWith("qor-call --url "));
    }
  }

  void cleanupTestCase() { QVERIFY(qor::WaitForWorkers(10s)); }
};

QTEST_MAIN(PrivacyConsoleTest)
#include "PrivacyConsoleTest.moc"
