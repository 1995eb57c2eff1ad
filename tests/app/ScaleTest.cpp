// Texts the windows show are not cut at the display's scale: this program runs
// once at 100 % and once at 200 % (QT_SCALE_FACTOR).
#include <QFontMetrics>
#include <QHeaderView>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>

#include <fstream>

#include "app/compare/CompareWindow.h"
#include "tests/app/ConsoleTestKit.h"
#include "app/history/HistoryWindow.h"
#include "app/scenarios/ScenarioWindow.h"
#include "app/form/TestQORForm.h"

// Measures the text shown in three windows with their own fonts and checks that the columns and
// fields holding it are wide enough. Each test builds its window anew, so they share no state
// beyond the fixture. Where a width depends on the layout, the window is shown and exposed before
// it is measured.
class ScaleTest final : public consoletest::FormFixture {
  Q_OBJECT

 public:
  ScaleTest() : FormFixture("ScaleTest") {}

 private slots:
  void scenarioNamesAreWhole() {
    TForm1 form(AppDir());
    form.ShowScenarios();
    console::ScenarioWindow* w = form.ScenarioView;
    QTemporaryDir dir;
    const QString path = dir.filePath("names.qor");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Open reads it.
    std::ofstream(path.toStdString()) << "scenario a-rather-long-scenario-name-for-a-narrow-column\ncall InterfaceStatus\n";
    QVERIFY(w->Open(path));
    const QTreeWidgetItem* unit = w->Steps->topLevelItem(0);
    QVERIFY(unit);
    // The name starts one indentation step in from the column's edge, so that step counts as part
    // of the room needed.
    const int needed = w->Steps->fontMetrics().horizontalAdvance(unit->text(0)) + w->Steps->indentation();
    QVERIFY2(w->Steps->columnWidth(0) >= needed,
             qPrintable(QString("%1 < %2").arg(w->Steps->columnWidth(0)).arg(needed)));
  }

  void historyDatesAreWhole() {
    QTemporaryDir dir;
    console::HistoryWindow w((dir.filePath("h.sqlite")).toStdString(), nullptr, nullptr);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    for (QLineEdit* date : {w.FromFilter, w.ToFilter}) {
      const int text = date->fontMetrics().horizontalAdvance(date->placeholderText());
      QVERIFY2(date->width() > text, qPrintable(QString("%1 <= %2").arg(date->width()).arg(text)));
    }
  }

  void compareHeadersAndLineNumbersAreWhole() {
    console::CompareWindow w(nullptr);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QString left = "#123 FindPatient 2027-01-04T17:40:12.243Z (a reply with a long name)";
    QSignalSpy done(&w, &console::CompareWindow::Compared);
    // The two texts come from the function passed in; headers and line numbers are looked at only
    // once Compared has arrived.
    w.Compare(left, "#124 FindPatient", [] { return std::pair<std::string, std::string>("<a>1</a>", "<a>2</a>"); });
    QVERIFY(done.wait(10000));
    QCOMPARE(w.Model->headerData(console::SideBySideModel::kLeft, Qt::Horizontal, Qt::ToolTipRole).toString(), left);
    // Room for seven digits covers line numbers up to 9,999,999.
    const int digits = w.View->fontMetrics().horizontalAdvance("0000000");
    QVERIFY(w.View->columnWidth(console::SideBySideModel::kLeftLine) > digits);
    QCOMPARE(w.View->horizontalHeader()->textElideMode(), Qt::ElideMiddle);
  }
};

QTEST_MAIN(ScaleTest)
#include "ScaleTest.moc"
