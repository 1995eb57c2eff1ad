/*
 * Gives the outline tree two actions: one copies the current node's path, the other hands the
 * node's text to a request parameter. Matching parameters come first in the submenu, and a dialog
 * offers the rest. The choice leaves through the useValue callback, so the grid is never touched
 * here. The slots keep the model and templates pointers, so both must outlive the tree's use of
 * them.
 */
#include "app/form/OutlineValues.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QInputDialog>
#include <QMenu>
#include <QTreeView>

#include "core/ConsoleLogic.h"
#include "app/widgets/LocalText.h"
#include "app/reply/OutlineModel.h"
#include "common/StringManip.h"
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
      // The match is exact, case included; one name can give several targets, one for each
      // function that has it.
      if (name.empty() || key == name) targets.emplace_back(function, key);
    }
  }
  return targets;
}

void AddOutlineValueActions(QTreeView* tree, OutlineModel* model, const qor::NameValueList* templates, UseValue useValue) {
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
  QObject::connect(menu, &QMenu::aboutToShow, menu, [tree, model, menu, templates, useValue] {
    menu->clear();
    const int node = model->NodeAt(tree->currentIndex());
    // Without a current node the menu stays empty.
    if (node < 0) return;
    // Read now and carried by value, so a reply that replaces the outline while the menu or dialog
    // is open does not change what is used.
    const std::string value = model->NodeText(node);
    for (const auto& [function, key] : ValueTargets(*templates, model->NodeName(node)))
      menu->addAction(FromLocal8(function + ": " + key), tree,
                      [useValue, function = function, key = key, value] { useValue(function, key, value); });
    // With no match, "Any parameter…" stands alone without a line above it.
    if (!menu->isEmpty()) menu->addSeparator();
    menu->addAction("Any parameter…", tree, [tree, templates, useValue, value] {
      QStringList items;
      const auto all = ValueTargets(*templates, {});
      for (const auto& [function, key] : all) items << FromLocal8(function + ": " + key);
      bool ok = false;
      const QString chosen =
          QInputDialog::getItem(tree->window(), "Use as value of", "Parameter:", items, 0, false, &ok);
      // The dialog returns text; items was filled in the order of all, so a position in one picks
      // the pair in the other. An empty list gives -1.
      const auto at = items.indexOf(chosen);
      if (ok && at >= 0) useValue(all[static_cast<std::size_t>(at)].first, all[static_cast<std::size_t>(at)].second, value);
    });
  });
  tree->addAction(copyXPath);
  tree->addAction(use);
}

}  // namespace console
