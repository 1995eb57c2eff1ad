#include "app/form/OutlineValues.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QInputDialog>
#include <QMenu>
#include <QTreeView>

#include "core/ConsoleLogic.h"
#include "app/widgets/LocalText.h"
#include "app/reply/OutlineModel.h"
#include "common/StringManip.h"
#include "app/form/TestQORForm.h"
#include "app/widgets/ValueListEditor.h"
#include "common/qorCommon.h"

namespace console {

std::vector<std::pair<std::string, std::string>> ValueTargets(const qor::NameValueList& templates,
                                                              const std::string& name) {
  std::vector<std::pair<std::string, std::string>> targets;
  // Login and Logout take no grid.
  for (int f = 2; f < FunctionList.Count(); ++f) {
    const std::string function = FunctionList.Name(f);
    for (const std::string& key : core::ParameterNames(templates, function)) {
      if (key == "token" || StringManip::LowerAscii(key) == "token.value") continue;
      if (name.empty() || key == name) targets.emplace_back(function, key);
    }
  }
  return targets;
}

bool UseAsValueOf(TForm1& form, const std::string& function, const std::string& key, const std::string& value) {
  const int position = form.ComboBox1->findText(FromLocal8(function));
  if (position < 0) return false;
  if (form.ComboBox1->currentIndex() != position) {
    form.ComboBox1->setCurrentIndex(position);
    form.ComboBox1Change();
  }
  TValueListEditor* grid = form.ParamValueList;
  for (int row = 1; row < grid->RowCount(); ++row)
    if (grid->Key(row) == key) {
      grid->SetValue(row, value);
      return true;
    }
  return false;
}

void AddOutlineValueActions(TForm1& form) {
  QTreeView* tree = form.XMLTree;
  OutlineModel* model = form.XMLTreeModel;
  auto* copyXPath = new QAction("Copy XPath", tree);
  copyXPath->setObjectName("copyXPath");
  copyXPath->setToolTip("The node's path as scenarios read it: no namespaces, positions where names repeat");
  QObject::connect(copyXPath, &QAction::triggered, tree, [tree, model] {
    const int node = model->NodeAt(tree->currentIndex());
    if (node >= 0) QApplication::clipboard()->setText(FromLocal8(model->NodeXPath(node)));
  });
  auto* use = new QAction("Use as value of…", tree);
  use->setObjectName("useAsValueOf");
  auto* menu = new QMenu(tree);
  menu->setObjectName("useAsValueMenu");
  use->setMenu(menu);
  // Built for the node the menu is opened on.
  QObject::connect(menu, &QMenu::aboutToShow, menu, [&form, tree, model, menu] {
    menu->clear();
    const int node = model->NodeAt(tree->currentIndex());
    if (node < 0) return;
    const std::string value = model->NodeText(node);
    for (const auto& [function, key] : ValueTargets(form.Templates, model->NodeName(node)))
      menu->addAction(FromLocal8(function + ": " + key), &form,
                      [&form, function = function, key = key, value] { UseAsValueOf(form, function, key, value); });
    if (!menu->isEmpty()) menu->addSeparator();
    menu->addAction("Any parameter…", &form, [&form, value] {
      QStringList items;
      const auto all = ValueTargets(form.Templates, {});
      for (const auto& [function, key] : all) items << FromLocal8(function + ": " + key);
      bool ok = false;
      const QString chosen = QInputDialog::getItem(&form, "Use as value of", "Parameter:", items, 0, false, &ok);
      const auto at = items.indexOf(chosen);
      if (ok && at >= 0) UseAsValueOf(form, all[static_cast<std::size_t>(at)].first, all[static_cast<std::size_t>(at)].second, value);
    });
  });
  tree->addAction(copyXPath);
  tree->addAction(use);
}

}  // namespace console
