#pragma once

#include <QAbstractItemModel>
#include <QFont>

#include <cstdint>
#include <optional>
#include <vector>
#include <string>

#include "XmlOutline.h"

namespace console {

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

  // The node shown at `index`, or -1.
  int NodeAt(const QModelIndex& index) const { return NodeOf(index); }
  // The node's place in the outline as "a/b[2]/c": each step is the first
  // word of a caption (a trailing "/" dropped), with its position among the
  // siblings of the same name when there are several.
  std::string NodePath(int node) const;

  QModelIndex IndexOf(int node) const;
  // The nodes whose caption contains `needle`, in outline order. Without
  // case sensitivity ASCII letters match either case.
  std::vector<int> FindAllNodes(std::string_view needle, bool caseSensitive) const;
  // Goes up with every change of the nodes or their numbers.
  std::uint64_t Revision() const { return revision_; }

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
  std::uint64_t revision_ = 0;
};

}  // namespace console
