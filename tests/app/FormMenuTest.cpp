// The console's menu: every action of the form in one of six menus, from a
// small button that keeps clear of the form's controls; the shortcuts list
// and the versions.
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QMenu>
#include <QMessageBox>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "tests/app/ConsoleTestKit.h"
#include "app/form/TestQORForm.h"
#include "app/reply/XPathWindow.h"
#include "app/reply/ValidateWindow.h"

namespace {

// The menu as it opens: title -> its entries' texts.
QMap<QString, QStringList> Entries(TForm1& form) {
  auto* button = form.findChild<QToolButton*>("MenuButton");
  QMenu* menu = button ? button->menu() : nullptr;
  QMap<QString, QStringList> entries;
  if (!menu) return entries;
  emit menu->aboutToShow();
  for (QAction* top : menu->actions())
    if (QMenu* sub = top->menu())
      for (QAction* a : sub->actions()) entries[QString(top->text()).remove('&')] << a->text();
  return entries;
}

// Triggers the menu entry named `text`; false when there is none.
bool Trigger(TForm1& form, const QString& text) {
  Entries(form);
  auto* menu = form.findChild<QToolButton*>("MenuButton")->menu();
  for (QAction* top : menu->actions())
    if (QMenu* sub = top->menu())
      for (QAction* a : sub->actions())
        if (a->text() == text) {
          a->trigger();
          return true;
        }
  return false;
}

// Runs `check` on the modal window that `open` shows, then closes it.
void WithModal(const std::function<void()>& open, const std::function<void(QWidget*)>& check) {
  QTimer::singleShot(0, [check] {
    QWidget* modal = QApplication::activeModalWidget();
    check(modal);
    if (modal) modal->close();
  });
  open();
}

}  // namespace

class FormMenuTest final : public consoletest::FormFixture {
  Q_OBJECT

 public:
  FormMenuTest() : FormFixture("FormMenuTest") {}

 private slots:
  void buttonKeepsClearOfTheControls_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("as laid out") << QSize(TForm1::kLayoutWidth, TForm1::kLayoutHeight);
    QTest::newRow("wider and taller") << QSize(1100, 800);
  }
  void buttonKeepsClearOfTheControls() {
    QFETCH(QSize, size);
    TForm1 form(AppDir());
    form.show();
    form.resize(size);
    QTRY_COMPARE(form.size(), size);
    auto* button = form.findChild<QToolButton*>("MenuButton");
    QVERIFY(button);
    QCOMPARE(button->geometry(), QRect(form.width() - 21, 9, 19, 19));
    for (QWidget* control : std::initializer_list<QWidget*>{form.GroupBox1, form.Panel2})
      QVERIFY2(!control->geometry().intersects(button->geometry()), qPrintable(control->objectName()));
  }

  void everyActionIsInOneMenu() {
    TForm1 form(AppDir());
    const QMap<QString, QStringList> entries = Entries(form);
    QCOMPARE(entries.keys(), (QStringList{"Edit", "File", "Help", "Run", "Tools", "View"}));
    QStringList all;
    for (const QStringList& e : entries) all += e;
    for (QAction* action : form.actions())
      if (!action->text().isEmpty()) QCOMPARE(all.count(action->text()), 1);
    QVERIFY(entries["View"].contains("XPath…\tCtrl+L"));
    QVERIFY(entries["View"].contains("Validate reply…\tF7"));
    QVERIFY(entries["Tools"].contains("History…\tCtrl+H"));
    QVERIFY(entries["File"].contains("Scenarios…\tCtrl+R"));
    QVERIFY(entries["Help"].contains("Keyboard shortcuts\tF1"));
  }

  void anEntryDoesWhatItsKeysDo() {
    TForm1 form(AppDir());
    QVERIFY(Trigger(form, "XPath…\tCtrl+L"));
    QVERIFY(form.XPathView);
    QVERIFY(form.XPathView->isVisible());
    QVERIFY(Trigger(form, "Validate reply…\tF7"));
    QVERIFY(form.ValidateView);
    QVERIFY(form.ValidateView->isVisible());
  }

  void shortcutsAndVersionsAreListed() {
    TForm1 form(AppDir());
    form.show();
    QStringList rows;
    WithModal([&] { Trigger(form, "Keyboard shortcuts\tF1"); },
              [&](QWidget* modal) {
                auto* table = modal ? modal->findChild<QTableWidget*>("Shortcuts") : nullptr;
                for (int r = 0; table && r < table->rowCount(); ++r)
                  rows << table->item(r, 1)->text() + " = " + table->item(r, 2)->text();
              });
    QVERIFY2(rows.contains("XPath… = Ctrl+L"), qPrintable(rows.join('\n')));
    QVERIFY2(rows.contains("Validate reply… = F7"), qPrintable(rows.join('\n')));
    QVERIFY2(rows.contains("Save reply as... = Ctrl+S"), qPrintable(rows.join('\n')));
    QString about;
    WithModal([&] { Trigger(form, "About QorTest"); },
              [&](QWidget* modal) {
                if (auto* box = qobject_cast<QMessageBox*>(modal)) about = box->text();
              });
    for (const char* part : {"Qt 6.", "libcurl 7.", "libxml2 2.", "SQLite 3."})
      QVERIFY2(about.contains(part), qPrintable(about));
  }
};

QTEST_MAIN(FormMenuTest)
#include "FormMenuTest.moc"
