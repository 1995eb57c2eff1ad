#pragma once

#include <QAbstractItemModel>
#include <QFont>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "core/XmlOutline.h"

namespace console {

// A read-only item model over the compact outline tree: a view asks only for
// the rows it shows, so a million-node outline costs no item objects.
class OutlineModel final : public QAbstractItemModel {
  Q_OBJECT
 public:
  using QAbstractItemModel::QAbstractItemModel;

  // Replaces the outline; returns the load error, if any (nodes added before
  // it stay).
  std::optional<std::string> Load(core::FlatOutline outline);
  // The per-byte advances and indentation that the column width is summed
  // from; made on the user-interface thread, read on any.
  struct CaptionMetrics {
    std::array<int, 256> advance{};
    int indentation = 0;
  };
  // The metrics of the model whose metrics were set last, for workers that
  // find the widest caption of a tree before it is shown.
  static std::shared_ptr<const CaptionMetrics> CurrentCaptionMetrics();
  // The widest caption of a tree as measured with `metrics` on another thread.
  struct WidestHint {
    std::shared_ptr<const CaptionMetrics> metrics;
    core::OutlineTree::Widest widest;
  };
  static WidestHint MeasureWidest(const core::OutlineTree& tree);

  // Replaces the outline with a tree loaded elsewhere (another thread). With
  // a hint made with this model's metrics only the widest caption is measured
  // here.
  void LoadTree(core::OutlineTree tree, const WidestHint& hint = {});
  void RemoveFirstTopLevel();
  const core::OutlineTree& Tree() const { return tree_; }

  // The node shown at `index`, or -1.
  int NodeAt(const QModelIndex& index) const { return NodeOf(index); }
  // The node's place in the outline as "a/b[2]/c": each step is the first
  // word of a tag's caption (a trailing "/" dropped), with its position among
  // the sibling tags of the same name when there are several. A text node's
  // place is its tag's.
  std::string NodePath(int node) const;
  // The same as an XPath that scenarios read: "/a/b[2]/c", prefixes left out
  // since scenarios match as if there were no namespaces.
  std::string NodeXPath(int node) const;
  // The tag at an XPath written as NodeXPath writes it ("/a/b[2]/c"; a
  // trailing "/@name" or "/text()" stands for its element), or -1.
  int NodeAtXPath(std::string_view xpath) const;
  // The tag's name without its prefix ("patientid"); a text node's tag's.
  std::string NodeName(int node) const;
  // A text node's text; a tag's text nodes joined (empty when it has none).
  std::string NodeText(int node) const;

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
  int ColumnWidthFor(core::OutlineTree::Widest widest) const;

  core::OutlineTree tree_;
  quintptr removed_ = 0;
  QFont font_;
  int indentation_ = 0;
  std::shared_ptr<const CaptionMetrics> metrics_;
  int columnWidth_ = 0;
  std::uint64_t revision_ = 0;
};

}  // namespace console
