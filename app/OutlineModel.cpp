#include "OutlineModel.h"

std::optional<std::string> OutlineModel::Load(console::FlatOutline outline) {
  beginResetModel();
  auto error = tree_.Load(std::move(outline));
  endResetModel();
  return error;
}

void OutlineModel::RemoveFirstTopLevel() {
  if (tree_.TopLevelCount() == 0) return;
  beginRemoveRows({}, 0, 0);
  tree_.RemoveFirstTopLevel();
  endRemoveRows();
}

void OutlineModel::Clear() {
  beginResetModel();
  tree_.Clear();
  endResetModel();
}

QModelIndex OutlineModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  if (!parent.isValid()) {
    if (row >= tree_.TopLevelCount()) return {};
    return createIndex(row, 0, static_cast<quintptr>(tree_.TopLevel(row)));
  }
  const int node = static_cast<int>(parent.internalId());
  if (row >= tree_.ChildCount(node)) return {};
  return createIndex(row, 0, static_cast<quintptr>(tree_.Child(node, row)));
}

QModelIndex OutlineModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  const int p = tree_.Parent(static_cast<int>(child.internalId()));
  if (p < 0) return {};
  return createIndex(tree_.Row(p), 0, static_cast<quintptr>(p));
}

int OutlineModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return tree_.TopLevelCount();
  if (parent.column() != 0) return 0;
  return tree_.ChildCount(static_cast<int>(parent.internalId()));
}

int OutlineModel::columnCount(const QModelIndex&) const { return 1; }

QVariant OutlineModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || role != Qt::DisplayRole) return {};
  const auto caption = tree_.Caption(static_cast<int>(index.internalId()));
  return QString::fromLocal8Bit(caption.data(), static_cast<qsizetype>(caption.size()));
}
