/*
 * Builds the form's pop-up menu behind a small button, and a dialog that lists the same commands
 * with their keys. Both draw on two sources: the actions attached to the form, sorted into menus
 * by their text, and a fixed table of windows that have shortcuts elsewhere. Each gathers its
 * entries at the moment it opens, so an action added to the form later turns up in both without
 * being registered here. The Help entries are not in either source and are written out in both
 * places, so a change to one needs the same change in the other.
 */
#include "app/widgets/LocalText.h"
#include "app/widgets/FileDialogs.h"
#include "app/settings/PrivacySetting.h"
#include "app/form/FormMenu.h"

#include <QFileDialog>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QShortcut>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <curl/curl.h>
#include <libxml/xmlversion.h>
#include <sqlite3.h>

#include <functional>
#include <vector>

#include "app/settings/Environments.h"
#include "app/form/TestQORForm.h"

namespace console {

namespace {

// The order counts: a value indexes kMenuNames and Fill's array of submenus, and sorts the rows of
// the shortcuts dialog. kMenus must stay last, as it is the size of those arrays.
enum Menu { kFile, kEdit, kView, kRun, kTools, kHelp, kMenus };
constexpr const char* kMenuNames[kMenus] = {"&File", "&Edit", "&View", "&Run", "&Tools", "&Help"};

// The form's windows, opened by shortcuts of their own (QShortcut, not
// actions): the menu names the keys without taking them a second time.
struct WindowCommand {
  Menu menu;
  const char* text;
  // Display text only, empty for a command without a key. Nothing ties it to the QShortcut that
  // does the work, so a changed key must be changed here too.
  const char* keys;
  std::function<void(TForm1&)> open;
};

// Built on the first call and then shared, which is why each entry is handed the form when it runs
// instead of capturing one.
const std::vector<WindowCommand>& WindowCommands() {
  static const std::vector<WindowCommand> commands = {
      {kFile, "Scenarios…", "Ctrl+R", [](TForm1& f) { f.ShowScenarios(); }},
      {kView, "XPath…", "Ctrl+L", [](TForm1& f) { f.ShowXPath(); }},
      {kView, "Validate reply…", "F7", [](TForm1& f) { f.ShowValidate(); }},
      {kRun, "Request as XML…", "Ctrl+Shift+X", [](TForm1& f) { f.ShowRequest(); }},
      {kTools, "Exchanges of this run…", "Ctrl+E", [](TForm1& f) { f.ShowExchanges(); }},
      {kTools, "History…", "Ctrl+H", [](TForm1& f) { f.ShowHistory(); }},
      {kTools, "Environments…", "", [](TForm1& f) { EditEnvironments(f); }},
      {kTools, "Privacy rules…", "", [](TForm1& f) {
         const QString start = LoadPrivacyRulesPath();
         const QString path = console::AskOpenFileName(&f, "Privacy rules", start, "Privacy rules (*.rules);;All files (*)");
         // An empty path given to ChoosePrivacyRules means no rules at all, so an empty answer
         // from the dialog must stop here.
         if (!path.isEmpty()) f.ChoosePrivacyRules(ToLocal8(path));
       }},
      {kTools, "No privacy rules", "", [](TForm1& f) { f.ChoosePrivacyRules({}); }},
      {kFile, "Close", "", [](TForm1& f) { f.close(); }},
  };
  return commands;
}

// Which menu one of the form's own actions belongs in, by what it does.
Menu MenuOf(const QString& text) {
  // The mnemonic's & goes first, since it may stand inside a word. The first match then wins, so
  // the order of the tests matters: "Find in outline" would go to Edit by "find" before "outline"
  // could send it to View, and "Compare: run on two environments..." reaches Run. Text that
  // matches nothing lands in Tools.
  const QString t = QString(text).remove('&').toLower();
  if (t.contains("save") || t.contains("open") || t.contains("import")) return kFile;
  if (t.contains("find") || t.contains("copy") || t.contains("paste") || t.contains("escape")) return kEdit;
  if (t.contains("view") || t.contains("layout") || t.contains("outline")) return kView;
  if (t.contains("execute") || t.contains("send") || t.contains("cancel") || t.contains("run")) return kRun;
  return kTools;
}

struct Shown {
  Menu menu;
  QString text, keys;
};

// Every command, in menu order, with the keys that run it.
std::vector<Shown> Commands(TForm1& form) {
  std::vector<Shown> all;
  // The same test as in Fill: an action without text, or a separator, is neither listed nor put in
  // a menu.
  for (QAction* action : form.actions()) {
    if (action->text().isEmpty() || action->isSeparator()) continue;
    QStringList keys;
    for (const QKeySequence& k : action->shortcuts()) keys << k.toString(QKeySequence::NativeText);
    all.push_back({MenuOf(action->text()), QString(action->text()).remove('&'), keys.join(", ")});
  }
  for (const WindowCommand& c : WindowCommands()) all.push_back({c.menu, c.text, c.keys});
  all.push_back({kHelp, "Keyboard shortcuts", "F1"});
  all.push_back({kHelp, "About QorTest", ""});
  // Sorting by menu alone and stably keeps the form's actions ahead of the window commands within
  // a menu, each in the order they were added, which is also the order Fill produces.
  std::stable_sort(all.begin(), all.end(), [](const Shown& a, const Shown& b) { return a.menu < b.menu; });
  return all;
}

QString Versions() {
  // ssl_version is null when libcurl was built without TLS, hence the substitute text.
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  return QString("QorTest %1\n\nQt %2\nlibcurl %3 (%4)\nlibxml2 %5\nSQLite %6")
      .arg(QOR_VERSION, qVersion(), curl->version, curl->ssl_version ? curl->ssl_version : "no TLS",
           LIBXML_DOTTED_VERSION, sqlite3_libversion());
}

// Modal, and a snapshot: the rows are gathered once before exec, and the dialog with its children
// goes when the function returns.
void ShowShortcuts(TForm1& form) {
  QDialog dialog(&form);
  dialog.setObjectName("ShortcutsDialog");
  dialog.setWindowTitle("Keyboard shortcuts");
  auto* layout = new QVBoxLayout(&dialog);
  const std::vector<Shown> all = Commands(form);
  auto* table = new QTableWidget(static_cast<int>(all.size()), 3, &dialog);
  table->setObjectName("Shortcuts");
  table->setHorizontalHeaderLabels({"Menu", "Command", "Keys"});
  table->verticalHeader()->hide();
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  for (int row = 0; row < static_cast<int>(all.size()); ++row) {
    const Shown& s = all[static_cast<std::size_t>(row)];
    table->setItem(row, 0, new QTableWidgetItem(QString(kMenuNames[s.menu]).remove('&')));
    table->setItem(row, 1, new QTableWidgetItem(s.text));
    table->setItem(row, 2, new QTableWidgetItem(s.keys));
  }
  table->resizeColumnsToContents();
  table->horizontalHeader()->setStretchLastSection(true);
  layout->addWidget(table);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
  // The Close button has the reject role, so its click arrives as rejected.
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  dialog.resize(520, 480);
  dialog.exec();
}

// Fills `top` with the six menus, from the form's actions as they are now.
void Fill(QMenu& top, TForm1& form) {
  top.clear();
  QMenu* menus[kMenus];
  for (int m = 0; m < kMenus; ++m) menus[m] = top.addMenu(kMenuNames[m]);
  // The form's own actions go in as they are: their shortcuts show and stay theirs.
  for (QAction* action : form.actions())
    if (!action->text().isEmpty() && !action->isSeparator()) menus[MenuOf(action->text())]->addAction(action);
  for (const WindowCommand& c : WindowCommands()) {
    // Qt shows what follows a tab in the shortcut column without binding it, so "XPath…" with
    // "Ctrl+L" displays its key yet leaves it to the form's QShortcut. Giving the action a real
    // shortcut would make the key ambiguous, and then neither would run.
    QAction* a = menus[c.menu]->addAction(QString(c.text) + (*c.keys ? QString("\t") + c.keys : QString()));
    QObject::connect(a, &QAction::triggered, &form, [&form, open = c.open] { open(form); });
  }
  QObject::connect(menus[kHelp]->addAction("Keyboard shortcuts\tF1"), &QAction::triggered, &form,
                   [&form] { ShowShortcuts(form); });
  QObject::connect(menus[kHelp]->addAction("About QorTest"), &QAction::triggered, &form, [&form] {
    QMessageBox::about(&form, "About QorTest", Versions());
  });
}

// Keeps the button in the strip right of the query box as the form is resized.
class KeepsItsPlace final : public QObject {
 public:
  // Owned by the button, so the filter ends with it; Place runs once here because no resize may
  // come before the form is first shown.
  KeepsItsPlace(TForm1& form, QToolButton* button) : QObject(button), form_(form), button_(button) {
    form.installEventFilter(this);
    Place();
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize) Place();
    // Only watches: the form must still get the event for its own layout.
    return false;
  }

 private:
  // On a form 688 wide the button starts at x 667 and is 19 wide, which leaves 2 pixels at the
  // right edge and clears the query box, whose last column is 664.
  void Place() { button_->setGeometry(form_.width() - 21, 9, 19, 19); }
  TForm1& form_;
  QToolButton* button_;
};

}  // namespace

QToolButton* AddFormMenu(TForm1& form) {
  auto* button = new QToolButton(&form);
  button->setObjectName("MenuButton");
  button->setText(QString::fromUtf8("\u2261"));
  button->setToolTip("Menu: every command and its keys (F10)");
  // A click leaves the focus in the control being worked in.
  button->setFocusPolicy(Qt::NoFocus);
  button->setAutoRaise(true);
  auto* menu = new QMenu(button);
  menu->setObjectName("FormMenu");
  button->setMenu(menu);
  button->setPopupMode(QToolButton::InstantPopup);
  // The menu stays empty until this signal, which comes just before it is displayed.
  QObject::connect(menu, &QMenu::aboutToShow, &form, [menu, &form] { Fill(*menu, form); });
  new KeepsItsPlace(form, button);
  QObject::connect(new QShortcut(QKeySequence(Qt::Key_F10), &form), &QShortcut::activated, button,
                   &QToolButton::showMenu);
  // This is the one binding of F1; the "F1" in the menu and in the dialog is text.
  QObject::connect(new QShortcut(QKeySequence(Qt::Key_F1), &form), &QShortcut::activated, &form,
                   [&form] { ShowShortcuts(form); });
  return button;
}

}  // namespace console
