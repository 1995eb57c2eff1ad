#pragma once

#include <QAbstractItemModel>
#include <QFont>

#include <optional>
#include <string>

#include "XmlOutline.h"

// A read-only item model over the compact outline tree: a view asks only for
// the rows it shows, so a million-node outline costs no item objects.
class OutlineModel final : public QAbstractItemModel {
  Q_OBJECT
 public:
  using QAbstractItemModel::QAbstractItemModel;

  // Replaces the outline; returns the load error, if any (nodes added before
  // it stay).
  std::optional<std::string> Load(console::FlatOutline outline);
  // Replaces the outline with a tree loaded elsewhere (another thread).
  void LoadTree(console::OutlineTree tree);
  void RemoveFirstTopLevel();
  const console::OutlineTree& Tree() const { return tree_; }

  // The view's font and indentation per level, for ColumnWidth.
  void SetCaptionMetrics(const QFont& font, int indentation);
  // Wide enough for every caption of the last load at its depth, measured
  // once at the load so that painting a huge outline costs nothing extra.
  int ColumnWidth() const { return columnWidth_; }

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  // Index ids are node numbers plus the nodes removed from the front since
  // the last load, so the ids a view keeps stay valid when nodes move down.
  int NodeOf(const QModelIndex& index) const;
  quintptr IdOf(int node) const { return static_cast<quintptr>(node) + removed_; }

  int MeasureColumnWidth() const;

  console::OutlineTree tree_;
  quintptr removed_ = 0;
  QFont font_;
  int indentation_ = 0;
  int columnWidth_ = 0;
};
