/*
 * Presents an outline tree to Qt views, with its changes wrapped in the begin and end calls that
 * views rely on. An index carries a node number plus `removed_`, the count of nodes dropped from
 * the front, and NodeOf turns it back into a node.
 */
#include "OutlineModel.h"
#include "LocalText.h"

std::optional<std::string> OutlineModel::Load(console::FlatOutline outline) {
  beginResetModel();
  auto error = tree_.Load(std::move(outline));
  // A reset voids all old indexes, so the ids can start from 0 again.
  removed_ = 0;
  endResetModel();
  return error;
}

void OutlineModel::RemoveFirstTopLevel() {
  if (tree_.TopLevelCount() == 0) return;
  beginRemoveRows({}, 0, 0);
  // The remaining nodes get lower numbers by this amount; adding it keeps their ids the same.
  removed_ += static_cast<quintptr>(tree_.RemoveFirstTopLevel());
  endRemoveRows();
}

void OutlineModel::Clear() {
  beginResetModel();
  tree_.Clear();
  removed_ = 0;
  endResetModel();
}

// With 3 nodes removed, id 5 is node 2, while id 2 belonged to a removed node and gives -1.
int OutlineModel::NodeOf(const QModelIndex& index) const {
  const quintptr id = index.internalId();
  if (!index.isValid() || id < removed_ || id - removed_ >= static_cast<quintptr>(tree_.NodeCount())) return -1;
  return static_cast<int>(id - removed_);
}

QModelIndex OutlineModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  if (!parent.isValid()) {
    if (row >= tree_.TopLevelCount()) return {};
    return createIndex(row, 0, IdOf(tree_.TopLevel(row)));
  }
  const int node = NodeOf(parent);
  if (node < 0 || row >= tree_.ChildCount(node)) return {};
  return createIndex(row, 0, IdOf(tree_.Child(node, row)));
}

QModelIndex OutlineModel::parent(const QModelIndex& child) const {
  const int node = NodeOf(child);
  if (node < 0) return {};
  const int p = tree_.Parent(node);
  if (p < 0) return {};
  return createIndex(tree_.Row(p), 0, IdOf(p));
}

int OutlineModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return tree_.TopLevelCount();
  const int node = NodeOf(parent);
  if (parent.column() != 0 || node < 0) return 0;
  return tree_.ChildCount(node);
}

int OutlineModel::columnCount(const QModelIndex&) const { return 1; }

QVariant OutlineModel::data(const QModelIndex& index, int role) const {
  const int node = NodeOf(index);
  if (node < 0 || role != Qt::DisplayRole) return {};
  const auto caption = tree_.Caption(node);
  return FromLocal8(caption);
}
