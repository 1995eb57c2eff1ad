#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/HugeBuffer.h"

// The indented outline of a reply: a plain scan over "<" and ">" (no XML
// parser), then a tree loaded from the indented lines. Both steps are linear
// in the size of the text, so replies of many megabytes outline quickly.
namespace core {

// One outline line: its depth (-1 and below possible) and its text, a slice of
// the normalised text.
struct OutlineLine {
  std::int32_t depth = 0;
  std::uint32_t length = 0;
  std::size_t offset = 0;
};

struct FlatOutline {
  qor::HugeString text;  // the normalised working text; lines point into it
  qor::HugeVector<OutlineLine> lines;

  std::string_view LineText(const OutlineLine& line) const {
    return std::string_view(text).substr(line.offset, line.length);
  }
  // The lines as the tree loads them: k TABs (k = depth when positive), the
  // text, CR LF.
  std::string ToText() const;
};

// Flattens `text` (already trimmed by the caller). A "<" without any ">" after
// it ends the scan; the remaining text then becomes one more line at depth + 1
// so that a reply cut off inside a tag stays visible.
FlatOutline FlattenXml(std::string_view text);

// The outline of `text` (trimmed by the caller) written to `out` line by
// line as the text is read, exactly as OutlineTree's Dump writes the tree
// Outline(text) makes: no tree and no list of lines, and no copy of the text
// unless it needs normalising. For a printer of a big reply's outline.
struct OutlineWritten {
  std::optional<std::string> error;  // as Load's; the lines before it are written
  int deepNodes = 0, deepestLevel = 0;
  std::string DepthNote() const;  // as OutlineTree::DepthNote
};
OutlineWritten WriteOutline(std::string_view text, std::ostream& out);

// The outline as a compact tree: flat arrays of caption slices and parent
// indices in load (pre-)order, plus the children of each node in one array.
class OutlineTree final {
 public:
  // The deepest level a node is put at (the root is level 0). Deeper nesting
  // than any real reply has (libxml2 refuses documents deeper than 256 levels)
  // would make the outline grow with the square of the depth on screen and in
  // text; nodes below this level are put at it, in order, and counted.
  static constexpr int kMaxLevel = 255;

  // Replaces the content with the lines of `outline` (below 4 GB). A line more than one
  // level deeper than the one before stops the load with the error
  // "Invalid level (%d) for item \"%s\""; the nodes added so far stay.
  std::optional<std::string> Load(FlatOutline outline);
  // The same as Load(FlattenXml(text)), without the list of lines between.
  std::optional<std::string> Outline(std::string_view text);
  // The same for a slice of a text held by `holder`, which the tree then
  // shares instead of copying when there is nothing to normalise.
  std::optional<std::string> Outline(std::shared_ptr<const std::string> holder, std::string_view text);

  void Clear();
  // Deletes the first top-level node with everything beneath it; the nodes
  // after it move down by the number returned.
  int RemoveFirstTopLevel();

  // The memory the tree owns by itself (a shared text it only reads is not counted).
  std::size_t HeldBytes() const;
  int NodeCount() const { return static_cast<int>(parent_.size()); }
  // Nodes that lay deeper than kMaxLevel, and the deepest level met.
  int DeepNodes() const { return deepNodes_; }
  int DeepestLevel() const { return deepestLevel_; }
  // "12 nodes nested deeper than 256 levels (down to 300) are shown at level 256";
  // empty when there are none.
  std::string DepthNote() const;
  int TopLevelCount() const { return static_cast<int>(topLevel_.size()); }
  int TopLevel(int row) const { return topLevel_[static_cast<std::size_t>(row)]; }
  int ChildCount(int node) const {
    const auto i = static_cast<std::size_t>(node);
    return childStart_[i + 1] - childStart_[i];
  }
  int Child(int node, int row) const {
    return children_[static_cast<std::size_t>(childStart_[static_cast<std::size_t>(node)] + row)];
  }
  int Parent(int node) const { return parent_[static_cast<std::size_t>(node)]; }
  // The node's place among its parent's children (or the top level): a
  // search in that list, which is in node order, instead of one more number
  // per node to write for every load.
  int Row(int node) const;
  int Level(int node) const { return level_[static_cast<std::size_t>(node)]; }
  std::string_view Caption(int node) const {
    const auto i = static_cast<std::size_t>(node);
    return Text().substr(captionOffset_[i], captionLength_[i]);
  }

  // Whether the node is text that stood before a tag rather than a tag: a
  // tag's caption is the text right after its "<".
  bool IsText(int node) const {
    const std::uint32_t offset = captionOffset_[static_cast<std::size_t>(node)];
    return offset == 0 || Text()[offset - 1] != '<';
  }

  // The nodes whose caption contains `needle`, in outline order. Without
  // case sensitivity ASCII letters match either case. One pass over the
  // captions' text, however many nodes there are.
  std::vector<int> FindNodes(std::string_view needle, bool caseSensitive) const;

  // The caption that is widest on screen by a per-byte advance (`advance`,
  // indexed by byte) plus `indentation` per level: its node and that width;
  // node -1 for an empty tree. One pass over the captions.
  struct Widest {
    int node = -1;
    int width = 0;
  };
  Widest WidestCaption(const std::array<int, 256>& advance, int indentation) const;

  // One node a line, two spaces per level: the tree as text.
  std::string Dump() const;
  void Dump(std::ostream& out) const;

 private:
  void AddNode(int parent, std::size_t offset, std::size_t length);
  void Reserve(std::size_t lines);
  // Adds the node of one outline line; false (and the error) on a level error.
  bool AddLine(int depth, std::size_t offset, std::size_t length, std::optional<std::string>& error);
  void BuildChildren();

  std::string_view Text() const { return shared_ ? sharedText_ : std::string_view(text_); }
  std::optional<std::string> OutlineText();
  // Caption offsets are 32-bit: a larger text throws std::length_error.
  static void CheckSize(std::size_t bytes);

  qor::HugeString text_;
  std::shared_ptr<const std::string> shared_;
  std::string_view sharedText_;  // inside *shared_
  qor::HugeVector<std::uint32_t> captionOffset_;  // texts stay below 4 GB (replies below 1 GB)
  qor::HugeVector<std::uint32_t> captionLength_;
  qor::HugeVector<int> parent_;
  qor::HugeVector<std::uint8_t> level_;  // at most kMaxLevel
  qor::HugeVector<int> childStart_;  // and the total at the end
  qor::HugeVector<int> children_;
  qor::HugeVector<int> topLevel_;
  int deepNodes_ = 0, deepestLevel_ = 0;
};

}  // namespace core
