#include "app/reply/OutlineModel.h"
#include "app/widgets/LocalText.h"
#include "app/widgets/ReleaseLater.h"

#include <QFontMetrics>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <mutex>
#include <vector>

namespace console {

namespace {

std::mutex g_metricsMutex;
std::shared_ptr<const OutlineModel::CaptionMetrics> g_metrics;

}  // namespace

std::shared_ptr<const OutlineModel::CaptionMetrics> OutlineModel::CurrentCaptionMetrics() {
  std::lock_guard lock(g_metricsMutex);
  return g_metrics;
}

OutlineModel::WidestHint OutlineModel::MeasureWidest(const core::OutlineTree& tree) {
  WidestHint hint;
  hint.metrics = CurrentCaptionMetrics();
  if (hint.metrics) hint.widest = tree.WidestCaption(hint.metrics->advance, hint.metrics->indentation);
  return hint;
}

std::optional<std::string> OutlineModel::Load(core::FlatOutline outline) {
  beginResetModel();
  auto error = tree_.Load(std::move(outline));
  removed_ = 0;
  ++revision_;
  columnWidth_ = MeasureColumnWidth();
  endResetModel();
  return error;
}

void OutlineModel::LoadTree(core::OutlineTree tree, const WidestHint& hint) {
  beginResetModel();
  ReleaseLater(std::move(tree_));
  tree_ = std::move(tree);
  removed_ = 0;
  ++revision_;
  columnWidth_ = hint.metrics && hint.metrics == metrics_ ? ColumnWidthFor(hint.widest) : MeasureColumnWidth();
  endResetModel();
}

void OutlineModel::SetCaptionMetrics(const QFont& font, int indentation) {
  font_ = font;
  indentation_ = indentation;
  const QFontMetrics metrics(font_);
  auto shared = std::make_shared<CaptionMetrics>();
  for (int b = 0; b < 128; ++b) shared->advance[static_cast<std::size_t>(b)] = metrics.horizontalAdvance(QChar(b));
  for (int b = 0xC0; b < 256; ++b) shared->advance[static_cast<std::size_t>(b)] = 2 * metrics.maxWidth();
  shared->indentation = indentation;
  metrics_ = shared;
  {
    std::lock_guard lock(g_metricsMutex);
    g_metrics = std::move(shared);
  }
  columnWidth_ = MeasureColumnWidth();
}

// Measuring every caption with the font would take seconds for a replication
// answer of a million nodes. Summing a per-byte advance costs one pass over
// the text instead; bytes of a multi-byte character count as one of the
// widest glyphs, so the sum never falls short. The widest candidate is then
// measured exactly, which covers kerning.
int OutlineModel::MeasureColumnWidth() const {
  if (tree_.NodeCount() == 0 || !metrics_) return 0;
  return ColumnWidthFor(tree_.WidestCaption(metrics_->advance, metrics_->indentation));
}

int OutlineModel::ColumnWidthFor(core::OutlineTree::Widest widest) const {
  if (widest.node < 0 || widest.node >= tree_.NodeCount()) return 0;
  const QFontMetrics metrics(font_);
  const int exact = tree_.Level(widest.node) * indentation_ +
                    metrics.horizontalAdvance(FromLocal8(tree_.Caption(widest.node)));
  // One more indentation for the branch decoration of top-level nodes, and
  // room for the item's margins.
  constexpr int kItemMargins = 12;
  return std::max(widest.width, exact) + indentation_ + kItemMargins;
}

void OutlineModel::RemoveFirstTopLevel() {
  if (tree_.TopLevelCount() == 0) return;
  beginRemoveRows({}, 0, 0);
  removed_ += static_cast<quintptr>(tree_.RemoveFirstTopLevel());
  ++revision_;
  endRemoveRows();
}

namespace {

std::string_view StepName(std::string_view caption) {
  caption = caption.substr(0, caption.find(' '));
  if (caption.size() > 1 && caption.back() == '/') caption.remove_suffix(1);
  return caption;
}

}  // namespace

QModelIndex OutlineModel::IndexOf(int node) const {
  if (node < 0 || node >= tree_.NodeCount()) return {};
  return createIndex(tree_.Row(node), 0, IdOf(node));
}

std::vector<int> OutlineModel::FindAllNodes(std::string_view needle, bool caseSensitive) const {
  return tree_.FindNodes(needle, caseSensitive);
}

std::string OutlineModel::NodePath(int node) const {
  if (node < 0 || node >= tree_.NodeCount()) return {};
  if (tree_.IsText(node)) node = tree_.Parent(node);
  std::vector<std::string> steps;
  for (int n = node; n >= 0; n = tree_.Parent(n)) {
    const std::string_view name = StepName(tree_.Caption(n));
    const int parent = tree_.Parent(n);
    const int siblings = parent < 0 ? tree_.TopLevelCount() : tree_.ChildCount(parent);
    int same = 0, position = 0;
    for (int row = 0; row < siblings; ++row) {
      const int sibling = parent < 0 ? tree_.TopLevel(row) : tree_.Child(parent, row);
      if (tree_.IsText(sibling) || StepName(tree_.Caption(sibling)) != name) continue;
      ++same;
      if (sibling == n) position = same;
    }
    std::string step(name);
    if (same > 1) step += "[" + std::to_string(position) + "]";
    steps.push_back(std::move(step));
  }
  std::string path;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) path += (path.empty() ? "" : "/") + *it;
  return path;
}

namespace {

std::string WithoutPrefix(std::string_view step) {
  const std::size_t bracket = step.find('[');
  const std::size_t colon = step.substr(0, bracket).find(':');
  return std::string(colon == std::string_view::npos ? step : step.substr(colon + 1));
}

}  // namespace

std::string OutlineModel::NodeXPath(int node) const {
  const std::string path = NodePath(node);
  if (path.empty()) return {};
  std::string xpath;
  std::size_t from = 0;
  while (from <= path.size()) {
    const std::size_t slash = path.find('/', from);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    xpath += "/" + WithoutPrefix(std::string_view(path).substr(from, end - from));
    from = end + 1;
  }
  return xpath;
}

int OutlineModel::NodeAtXPath(std::string_view xpath) const {
  int node = -1;
  while (!xpath.empty()) {
    if (xpath.front() != '/') return -1;
    xpath.remove_prefix(1);
    const std::size_t end = std::min(xpath.find('/'), xpath.size());
    std::string_view step = xpath.substr(0, end);
    xpath.remove_prefix(end);
    if (step.starts_with("@") || step == "text()" || step == "comment()") break;
    int position = 1;
    if (const std::size_t open = step.find('['); open != std::string_view::npos) {
      position = std::atoi(std::string(step.substr(open + 1)).c_str());
      step = step.substr(0, open);
    }
    const int count = node < 0 ? tree_.TopLevelCount() : tree_.ChildCount(node);
    int found = -1;
    for (int row = 0, same = 0; row < count && found < 0; ++row) {
      const int candidate = node < 0 ? tree_.TopLevel(row) : tree_.Child(node, row);
      if (tree_.IsText(candidate) || WithoutPrefix(StepName(tree_.Caption(candidate))) != step) continue;
      if (++same == position) found = candidate;
    }
    if (found < 0) return -1;
    node = found;
  }
  return node;
}

std::string OutlineModel::NodeName(int node) const {
  if (node < 0 || node >= tree_.NodeCount()) return {};
  if (tree_.IsText(node)) node = tree_.Parent(node);
  if (node < 0) return {};
  const std::string step = WithoutPrefix(StepName(tree_.Caption(node)));
  return step;
}

std::string OutlineModel::NodeText(int node) const {
  if (node < 0 || node >= tree_.NodeCount()) return {};
  if (tree_.IsText(node)) return std::string(tree_.Caption(node));
  std::string text;
  for (int row = 0; row < tree_.ChildCount(node); ++row) {
    const int child = tree_.Child(node, row);
    if (tree_.IsText(child)) text += tree_.Caption(child);
  }
  return text;
}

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
  if (node < 0) return {};
  // The caption stays the tag's text; its place among repeated siblings
  // ("patient[2]", as Copy XPath gives it) shows on hover.
  if (role == Qt::ToolTipRole) return tree_.IsText(node) ? QVariant() : QVariant(FromLocal8(NodeXPath(node)));
  if (role != Qt::DisplayRole) return {};
  const auto caption = tree_.Caption(node);
  return FromLocal8(caption);
}

}  // namespace console
