#pragma once

#include <QAbstractScrollArea>
#include <QString>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/HugeBuffer.h"
#include "app/reply/MemoText.h"
#include "app/widgets/TextArea.h"

namespace console {

// The reply memo: multi-line, editable, wrapping at the widget's width, with a
// vertical scroll bar. Qt's text edits lay out a whole paragraph at once, which
// takes seconds for a reply of many megabytes on one line. This memo uses a
// fixed-pitch font and wraps at a fixed column count, so the layout is
// arithmetic over paragraph lengths and only the visible rows are drawn.
class TReplyMemo final : public TextArea<int> {
  Q_OBJECT
 public:
  explicit TReplyMemo(QWidget* parent = nullptr);

  struct Paragraph {
    int start;   // offset of the first character
    int length;  // characters, line break excluded
  };
  // A text made ready for the memo: converted, with its paragraph index. Made
  // on any thread (the slow part for a large reply), shown with SetContent.
  struct Content {
    std::shared_ptr<const MemoText::Block> text;  // null: shown from the ASCII bytes
    std::shared_ptr<const std::string> bytes;
    qor::HugeVector<Paragraph> paragraphs;
  };
  static Content Prepare(std::shared_ptr<const std::string> bytes);
  static Content Prepare(std::string bytes);
  // Shows prepared text; the same as SetText of its bytes.
  void SetContent(Content content);

  void SetText(const std::string& text);
  // The memo's text as 8-bit text.
  std::string Text() const;
  // Characters in the memo.
  qsizetype TextLength() const { return text_.size(); }
  // The text as it is now, to be turned into 8-bit text later on any thread
  // (what Text() gives now); cheap to take, whatever the size.
  std::function<std::string()> TextSnapshot() const;
  // The text as given to SetText / SetContent while nothing has been edited
  // since (what Text() gives), shared; null once edited.
  std::shared_ptr<const std::string> UneditedText() const { return bytes_; }

  // Replaces the selection (if any) by `text` at the cursor; nothing happens
  // when the memo would then hold more than kMaxLength characters.
  void Insert(const QString& text);
  // Positions in the memo are int.
  static constexpr qsizetype kMaxLength = INT_MAX;
  // Whether a text of `size` characters stays within kMaxLength when
  // `removed` of them are replaced by `inserted` ones.
  static bool LengthFits(qsizetype size, qsizetype removed, qsizetype inserted) {
    return inserted <= kMaxLength && size - removed <= kMaxLength - inserted;
  }

  int SelectionStart() const { return std::min(anchor_, cursor_); }
  // Where `needle` occurs, in order, overlaps included.
  std::vector<int> FindAll(const QString& needle, Qt::CaseSensitivity cs) const;
  // Where the `ordinal`-th start tag of the element named `name` begins
  // ("<name" or "<prefix:name", then a blank, "/" or ">"), counting from 1
  // in the text's order; -1 when there are fewer.
  int StartTagOffset(const QString& name, std::size_t ordinal) const;
  // The offset of the first character in sight, and scrolling so that the
  // row holding `offset` comes first.
  int TopOffset() const;
  void ScrollToOffset(int offset);
  // The text as it is now, in parts.
  void VisitText(const std::function<void(QStringView)>& part) const;

  // Goes up with every change of the text.
  std::uint64_t Revision() const { return revision_; }

 signals:
  // The text changed (a new content or an edit).
  void Revised();

 public:

  // Keeps a strip of this height below the text free, for a button that
  // lies on top of the memo.
  void SetBottomMargin(int pixels) { setViewportMargins(0, 0, 0, pixels); }

  int Columns() const { return columns_; }
  std::int64_t VisualRowCount() const { return rowStart_.empty() ? 0 : rowStart_.back(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  template <class View>
  static qor::HugeVector<Paragraph> Paragraphs(View text);
  void Relayout() override;
  void UpdateScrollBar();
  void EnsureCursorVisible() override;
  // Paragraph index holding the text offset / the visual row.
  int ParagraphOfOffset(int offset) const;
  int ParagraphOfRow(std::int64_t row) const;
  std::int64_t RowOfOffset(int offset) const;
  int OffsetAt(const QPoint& point) const override;
  int TextSize() const override { return static_cast<int>(text_.size()); }
  QString TextMid(int from, int length) const override { return text_.mid(from, length); }
  int RowsOf(const Paragraph& p) const { return p.length == 0 ? 1 : (p.length + columns_ - 1) / columns_; }

  MemoText text_;
  // The bytes given to SetText while nothing has been edited: Text() gives
  // them back exactly and without converting a large reply again.
  std::shared_ptr<const std::string> bytes_;
  qor::HugeVector<Paragraph> paragraphs_;
  qor::HugeVector<std::int64_t> rowStart_;  // visual row of each paragraph, plus the total
  int columns_ = 80;
  int charWidth_ = 8;
  int lineHeight_ = 14;
  std::uint64_t revision_ = 0;
};

}  // namespace console
