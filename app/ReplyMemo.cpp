/*
 * Shows and edits text on a fixed grid of character cells, wrapping each paragraph into rows of
 * columns_ characters. Prepare converts the bytes and indexes the paragraphs without touching a
 * widget, and SetContent swaps the result in. Three pieces of state must agree: text_, paragraphs_
 * (start and length of each, without its line break) and rowStart_ (the first row of each
 * paragraph, with the total row count at the end). Typing, pasting and deleting all go through
 * Insert, which repairs the three together; painting, mouse and keys translate between offsets and
 * rows through them.
 */
#include "ReplyMemo.h"
#include "LocalText.h"
#include "ReleaseLater.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

namespace console {

TReplyMemo::TReplyMemo(QWidget* parent) : QAbstractScrollArea(parent) {
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPixelSize(12);
  setFont(fixed);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled, false);
  // A bar that came and went would change the viewport's width and with it columns_; kept on, it
  // lets Insert update rows without a full Relayout.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setCursor(Qt::IBeamCursor);
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
  // Gives the empty text its one empty paragraph, so the lookups have an entry to find before any
  // content is set. Relayout needs the paragraphs first.
  Reparse();
  Relayout();
}

TReplyMemo::Content TReplyMemo::Prepare(std::string bytes) {
  Content content;
  content.text = FromLocal8(bytes);
  // Room for typing: the first keystroke in a large reply then moves the text
  // behind the cursor instead of copying all of it into new memory.
  content.text.reserve(content.text.size() + 64 * 1024);
  // Moved only after the conversion above has read it.
  content.bytes = std::move(bytes);
  content.paragraphs = Paragraphs(content.text);
  return content;
}

void TReplyMemo::SetContent(Content content) {
  // The old values are handed off before the new ones are assigned; plain assignment would free
  // large buffers on this thread.
  ReleaseLater(std::move(text_));
  ReleaseLater(std::move(bytes_));
  ReleaseLater(std::move(paragraphs_));
  text_ = std::move(content.text);
  // Kept beside text_ so that Text can return the original bytes without converting back, until
  // the first edit drops them. Being shared and const, they can outlive that edit in a snapshot.
  bytes_ = std::make_shared<const std::string>(std::move(content.bytes));
  paragraphs_ = std::move(content.paragraphs);
  ++revision_;  // what find has counted no longer holds
  cursor_ = anchor_ = 0;
  // Has to come after paragraphs_ is replaced, as rowStart_ still describes the old ones.
  Relayout();
  verticalScrollBar()->setValue(0);
  viewport()->update();
}

void TReplyMemo::SetText(const std::string& text) { SetContent(Prepare(text)); }

std::string TReplyMemo::Text() const { return bytes_ ? *bytes_ : ToLocal8(text_); }

// Taking the snapshot copies only a shared handle; the full copy or conversion happens when the
// returned function is called, and later edits do not change what it returns.
std::function<std::string()> TReplyMemo::TextSnapshot() const {
  if (bytes_) return [bytes = bytes_] { return *bytes; };
  // QString shares its data; an edit here afterwards copies it first.
  return [text = text_] { return ToLocal8(text); };
}

// Scans the whole text and leaves rowStart_ as it was, so a Relayout must follow.
void TReplyMemo::Reparse() {
  ++revision_;
  paragraphs_ = Paragraphs(text_);
}

// CR, LF and CR LF each end a paragraph. "a\r\nb\n" gives {0,1}, {3,1} and {5,0}: the text after
// the last break counts as a paragraph even when empty, so the result always has at least one
// entry.
std::vector<TReplyMemo::Paragraph> TReplyMemo::Paragraphs(const QString& text) {
  std::vector<Paragraph> paragraphs;
  const int n = static_cast<int>(text.size());
  const QChar* data = text.constData();
  int start = 0;
  for (int i = 0; i < n; ++i) {
    const char16_t c = data[i].unicode();
    if (c != u'\r' && c != u'\n') continue;
    paragraphs.push_back({start, i - start});
    // Steps over the LF of a pair, which would otherwise add an empty paragraph.
    if (c == u'\r' && i + 1 < n && data[i + 1].unicode() == u'\n') ++i;
    start = i + 1;
  }
  paragraphs.push_back({start, n - start});
  return paragraphs;
}

// Recomputes the grid and every row start; needed whenever width, font or the whole text changes.
// Paragraphs of 1, 3 and 1 rows give rowStart_ 0, 1, 4, 5, the last being the total.
void TReplyMemo::Relayout() {
  const QFontMetrics fm(font());
  charWidth_ = std::max(1, fm.horizontalAdvance(QLatin1Char('M')));
  lineHeight_ = std::max(1, fm.lineSpacing());
  // The 4 is a margin of 2 pixels on either side, the same 2 that painting and OffsetAt use. A
  // width of 564 with 7-pixel characters gives 80 columns.
  columns_ = std::max(1, (viewport()->width() - 4) / charWidth_);
  rowStart_.resize(paragraphs_.size() + 1);
  std::int64_t row = 0;
  for (std::size_t i = 0; i < paragraphs_.size(); ++i) {
    rowStart_[i] = row;
    row += RowsOf(paragraphs_[i]);
  }
  rowStart_.back() = row;
  UpdateScrollBar();
}

// The bar counts visual rows, not pixels: 100 rows on a page of 30 give the range 0 to 70. Needs
// an up-to-date rowStart_.
void TReplyMemo::UpdateScrollBar() {
  const int page = std::max(1, viewport()->height() / lineHeight_);
  const std::int64_t max = std::max<std::int64_t>(0, VisualRowCount() - page);
  verticalScrollBar()->setRange(0, static_cast<int>(std::min<std::int64_t>(max, INT32_MAX)));
  verticalScrollBar()->setPageStep(page);
  verticalScrollBar()->setSingleStep(1);
}

// Finds the first paragraph starting beyond the offset and steps back one. With starts 0, 3 and 5,
// offset 4 gives paragraph 1; an offset inside a line break belongs to the paragraph before it.
int TReplyMemo::ParagraphOfOffset(int offset) const {
  const auto it = std::upper_bound(paragraphs_.begin(), paragraphs_.end(), offset,
                                   [](int o, const Paragraph& p) { return o < p.start; });
  return std::max(0, static_cast<int>(it - paragraphs_.begin()) - 1);
}

int TReplyMemo::ParagraphOfRow(std::int64_t row) const {
  // The closing total is left out of the search, so a row past the end still gives the last
  // paragraph, not an index beyond it.
  const auto it = std::upper_bound(rowStart_.begin(), rowStart_.end() - 1, row);
  return std::max(0, static_cast<int>(it - rowStart_.begin()) - 1);
}

std::int64_t TReplyMemo::RowOfOffset(int offset) const {
  const int p = ParagraphOfOffset(offset);
  const int column = std::min(offset - paragraphs_[static_cast<std::size_t>(p)].start,
                              paragraphs_[static_cast<std::size_t>(p)].length);
  // A cursor right after a full row stays at the end of that row.
  const int inner = std::min(column / columns_, RowsOf(paragraphs_[static_cast<std::size_t>(p)]) - 1);
  return rowStart_[static_cast<std::size_t>(p)] + inner;
}

// Turns a viewport point into a text offset, clamped on every side so that a drag outside the
// widget still gives a valid one. A point above the viewport counts as its top row.
int TReplyMemo::OffsetAt(const QPoint& point) const {
  const std::int64_t row = std::clamp<std::int64_t>(
      verticalScrollBar()->value() + std::max(0, point.y() - 2) / lineHeight_, 0,
      std::max<std::int64_t>(0, VisualRowCount() - 1));
  const int p = ParagraphOfRow(row);
  const Paragraph& para = paragraphs_[static_cast<std::size_t>(p)];
  const int inner = static_cast<int>(row - rowStart_[static_cast<std::size_t>(p)]);
  // Half a character width rounds to the nearest gap between characters: at 8 pixels each, x = 5
  // gives column 0 and x = 7 gives column 1.
  const int column = std::clamp((point.x() - 2 + charWidth_ / 2) / charWidth_, 0, columns_);
  return para.start + std::min(para.length, inner * columns_ + column);
}

void TReplyMemo::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  painter.setFont(font());
  const QPalette& pal = palette();
  // One row more than fits, for the partly visible one at the bottom. The work depends on the
  // window's height, not on the length of the text.
  const int rows = viewport()->height() / lineHeight_ + 1;
  const std::int64_t first = verticalScrollBar()->value();
  const int selFrom = std::min(anchor_, cursor_), selTo = std::max(anchor_, cursor_);
  const int ascent = QFontMetrics(font()).ascent();
  for (int r = 0; r < rows && first + r < VisualRowCount(); ++r) {
    const std::int64_t row = first + r;
    const int p = ParagraphOfRow(row);
    const Paragraph& para = paragraphs_[static_cast<std::size_t>(p)];
    const int inner = static_cast<int>(row - rowStart_[static_cast<std::size_t>(p)]);
    const int from = para.start + inner * columns_;
    const int count = std::min(columns_, para.length - inner * columns_);
    const int y = 2 + r * lineHeight_;
    // Cuts the selection down to this row: a row from 80 to 160 and a selection from 100 to 200
    // give 100 to 160. Without overlap both ends meet and nothing is filled.
    const int a = std::clamp(selFrom, from, from + count), b = std::clamp(selTo, from, from + count);
    if (b > a)
      painter.fillRect(2 + (a - from) * charWidth_, y, (b - a) * charWidth_, lineHeight_,
                       pal.color(QPalette::Highlight));
    if (count > 0) {
      painter.setPen(pal.color(QPalette::Text));
      // Character by character keeps every glyph on the column grid.
      for (int i = 0; i < count; ++i) {
        const QChar ch = text_[from + i];
        if (ch.isSpace()) continue;
        const bool selected = from + i >= selFrom && from + i < selTo;
        painter.setPen(pal.color(selected ? QPalette::HighlightedText : QPalette::Text));
        painter.drawText(2 + i * charWidth_, y + ascent, QString(ch));
      }
    }
    if (cursorVisible_ && RowOfOffset(cursor_) == row) {
      const int column = cursor_ - from;
      painter.fillRect(2 + column * charWidth_, y, 1, lineHeight_, pal.color(QPalette::Text));
    }
  }
}

void TReplyMemo::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // A new width changes columns_, and with it the rows of each wrapped paragraph.
  Relayout();
}

void TReplyMemo::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange) Relayout();
}

void TReplyMemo::focusInEvent(QFocusEvent* event) {
  cursorVisible_ = true;
  viewport()->update();
  QAbstractScrollArea::focusInEvent(event);
}

void TReplyMemo::focusOutEvent(QFocusEvent* event) {
  cursorVisible_ = false;
  viewport()->update();
  QAbstractScrollArea::focusOutEvent(event);
}

// Scrolls by the least that brings the cursor's row into view. With a page of 30 at row 0, a
// cursor on row 45 moves the bar to 16, which shows rows 16 to 45.
void TReplyMemo::EnsureCursorVisible() {
  const std::int64_t row = RowOfOffset(cursor_);
  QScrollBar* bar = verticalScrollBar();
  const int page = std::max(1, viewport()->height() / lineHeight_);
  if (row < bar->value()) bar->setValue(static_cast<int>(row));
  else if (row >= bar->value() + page) bar->setValue(static_cast<int>(row - page + 1));
}

// Clamps the position, so callers may pass one step beyond either end. Keeping the anchor extends
// the selection; otherwise it collapses.
void TReplyMemo::SetCursorPosition(int position, bool keepAnchor) {
  cursor_ = std::clamp(position, 0, static_cast<int>(text_.size()));
  if (!keepAnchor) anchor_ = cursor_;
  EnsureCursorVisible();
  viewport()->update();
}

void TReplyMemo::Select(int start, int length) {
  SetCursorPosition(start + length);  // the end first, then the start comes into view
  SetCursorPosition(start);
  // Leaves the anchor at the start and the cursor at the end. If both do not fit on a page, the
  // end wins, being scrolled to last.
  SetCursorPosition(start + length, true);
}

std::vector<int> TReplyMemo::FindAll(const QString& needle, Qt::CaseSensitivity cs) const {
  std::vector<int> starts;
  if (needle.isEmpty()) return starts;
  const QStringView text(text_);
  // Continues one character after each hit, so overlapping hits count: "aa" is found in "aaa" at 0
  // and 1.
  for (qsizetype at = text.indexOf(needle, 0, cs); at >= 0; at = text.indexOf(needle, at + 1, cs))
    starts.push_back(static_cast<int>(at));
  return starts;
}

QString TReplyMemo::SelectedText() const {
  const int from = std::min(anchor_, cursor_);
  return text_.mid(from, std::abs(cursor_ - anchor_));
}

// Does not scroll, so the operator keeps the place being read.
void TReplyMemo::SelectAll() {
  anchor_ = 0;
  cursor_ = static_cast<int>(text_.size());
  viewport()->update();
}

// Changes text_ alone; paragraphs_ and rowStart_ are stale until the caller repairs them, as
// Insert does.
void TReplyMemo::DeleteSelection() {
  const int from = std::min(anchor_, cursor_);
  text_.remove(from, std::abs(cursor_ - anchor_));
  cursor_ = anchor_ = from;
}

// Replaces the selection, if there is one, with the text; an empty text therefore just deletes it.
void TReplyMemo::Insert(const QString& text) {
  ++revision_;
  // The original bytes no longer match the text once it is edited, so Text must convert from text_
  // from here on.
  if (bytes_) ReleaseLater(std::move(bytes_));
  bytes_.reset();
  const int from = std::min(anchor_, cursor_);
  const int removed = std::abs(cursor_ - anchor_);
  // Only the paragraphs the edit touches are scanned again, with one more on
  // each side: a line break typed or deleted next to a CR or LF can join or
  // split a CR LF pair there. Outside that region the text is unchanged.
  int first = ParagraphOfOffset(from);
  int last = ParagraphOfOffset(from + removed);
  // Take "a\rb\n" with the b deleted: the edit lies in the second paragraph, but the CR before it
  // now pairs with the LF after it, so the first paragraph's break changes too.
  if (first > 0) --first;
  if (last + 1 < static_cast<int>(paragraphs_.size())) ++last;
  const int regionStart = paragraphs_[static_cast<std::size_t>(first)].start;
  const bool toEnd = last + 1 == static_cast<int>(paragraphs_.size());
  const int oldRegionEnd = toEnd ? static_cast<int>(text_.size()) : paragraphs_[static_cast<std::size_t>(last) + 1].start;

  DeleteSelection();
  text_.insert(cursor_, text);
  cursor_ += static_cast<int>(text.size());
  anchor_ = cursor_;
  // Everything behind the edit moves by this much: 5 characters typed over 2 selected give 3.
  const int delta = static_cast<int>(text.size()) - removed;
  const int regionEnd = oldRegionEnd + delta;

  std::vector<Paragraph> region;
  const QChar* data = text_.constData();
  int start = regionStart;
  for (int i = regionStart; i < regionEnd; ++i) {
    const char16_t c = data[i].unicode();
    if (c != u'\r' && c != u'\n') continue;
    region.push_back({start, i - start});
    if (c == u'\r' && i + 1 < static_cast<int>(text_.size()) && data[i + 1].unicode() == u'\n') ++i;
    start = i + 1;
  }
  // The region ends after a line break unless it runs to the end of the text.
  if (toEnd) region.push_back({start, regionEnd - start});

  const auto firstAt = paragraphs_.begin() + first;
  const std::size_t tail = static_cast<std::size_t>(last) + 1;
  // Paragraphs behind the region keep their lengths and only shift.
  for (std::size_t i = tail; i < paragraphs_.size(); ++i) paragraphs_[i].start += delta;
  paragraphs_.erase(firstAt, paragraphs_.begin() + static_cast<std::ptrdiff_t>(tail));
  // The position is computed afresh because erase has invalidated firstAt.
  paragraphs_.insert(paragraphs_.begin() + first, region.begin(), region.end());

  // Rows from the first changed paragraph on; those before it keep theirs.
  rowStart_.resize(paragraphs_.size() + 1);
  std::int64_t row = rowStart_[static_cast<std::size_t>(first)];
  for (std::size_t i = static_cast<std::size_t>(first); i < paragraphs_.size(); ++i) {
    rowStart_[i] = row;
    row += RowsOf(paragraphs_[i]);
  }
  rowStart_.back() = row;
  // The range must grow before the cursor is scrolled to, since the bar clamps its value to the
  // range: a new last row could not be reached otherwise.
  UpdateScrollBar();
  EnsureCursorVisible();
  viewport()->update();
}

void TReplyMemo::keyPressEvent(QKeyEvent* event) {
  const bool shift = event->modifiers() & Qt::ShiftModifier;
  const int page = std::max(1, viewport()->height() / lineHeight_);
  // Moves by visual rows and keeps the column within the row. With 80 columns, position 100 of a
  // paragraph is column 20; moving onto a row with only 10 characters stops at its end.
  auto moveRows = [&](std::int64_t delta) {
    const std::int64_t row = std::clamp<std::int64_t>(RowOfOffset(cursor_) + delta, 0,
                                                      std::max<std::int64_t>(0, VisualRowCount() - 1));
    const int p = ParagraphOfOffset(cursor_);
    const int column = (cursor_ - paragraphs_[static_cast<std::size_t>(p)].start) % columns_;
    const int q = ParagraphOfRow(row);
    const Paragraph& para = paragraphs_[static_cast<std::size_t>(q)];
    const int inner = static_cast<int>(row - rowStart_[static_cast<std::size_t>(q)]);
    SetCursorPosition(para.start + std::min(para.length, inner * columns_ + column), shift);
  };
  if (event->matches(QKeySequence::SelectAll)) {
    SelectAll();
  } else if (event->matches(QKeySequence::Copy)) {
    if (HasSelection()) QApplication::clipboard()->setText(SelectedText());
  } else if (event->matches(QKeySequence::Cut)) {
    if (HasSelection()) {
      QApplication::clipboard()->setText(SelectedText());
      Insert({});
    }
  } else if (event->matches(QKeySequence::Paste)) {
    Insert(QApplication::clipboard()->text());
  } else {
    switch (event->key()) {
      case Qt::Key_Left: SetCursorPosition(cursor_ - 1, shift); break;
      case Qt::Key_Right: SetCursorPosition(cursor_ + 1, shift); break;
      case Qt::Key_Up: moveRows(-1); break;
      case Qt::Key_Down: moveRows(1); break;
      case Qt::Key_PageUp: moveRows(-page); break;
      case Qt::Key_PageDown: moveRows(page); break;
      case Qt::Key_Home: {
        const int p = ParagraphOfOffset(cursor_);
        const int start = paragraphs_[static_cast<std::size_t>(p)].start;
        // Home goes to the start of the visual row, not of the paragraph: with 80 columns,
        // position 100 goes to 80.
        SetCursorPosition(event->modifiers() & Qt::ControlModifier ? 0 : start + (cursor_ - start) / columns_ * columns_, shift);
        break;
      }
      case Qt::Key_End: {
        const int p = ParagraphOfOffset(cursor_);
        const Paragraph& para = paragraphs_[static_cast<std::size_t>(p)];
        // The end of the same visual row: position 100 goes to 160, or to the paragraph's end if
        // that comes sooner.
        const int rowEnd = para.start + std::min(para.length, ((cursor_ - para.start) / columns_ + 1) * columns_);
        SetCursorPosition(event->modifiers() & Qt::ControlModifier ? static_cast<int>(text_.size()) : rowEnd, shift);
        break;
      }
      case Qt::Key_Backspace:
        if (!HasSelection() && cursor_ > 0) {
          // A CR LF pair is removed as one. Moving the anchor makes it the selection, which Insert
          // then deletes.
          const bool crlf = cursor_ >= 2 && text_[cursor_ - 2] == u'\r' && text_[cursor_ - 1] == u'\n';
          anchor_ = cursor_ - (crlf ? 2 : 1);
        }
        Insert({});
        break;
      case Qt::Key_Delete:
        if (!HasSelection() && cursor_ < text_.size()) {
          const bool crlf = cursor_ + 1 < text_.size() && text_[cursor_] == u'\r' && text_[cursor_ + 1] == u'\n';
          anchor_ = cursor_ + (crlf ? 2 : 1);
        }
        Insert({});
        break;
      case Qt::Key_Return:
      case Qt::Key_Enter: Insert(QStringLiteral("\r\n")); break;
      default:
        if (!event->text().isEmpty() && event->text().at(0).isPrint() &&
            !(event->modifiers() & Qt::ControlModifier)) {
          Insert(event->text());
        } else {
          QAbstractScrollArea::keyPressEvent(event);
          // Returns before accept() below, leaving it to the base class whether the key counts as
          // handled.
          return;
        }
    }
  }
  event->accept();
}

void TReplyMemo::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton)
    SetCursorPosition(OffsetAt(event->position().toPoint()), event->modifiers() & Qt::ShiftModifier);
  // Other buttons take the focus but leave the selection alone, so the context menu can act on it.
  setFocus(Qt::MouseFocusReason);
}

void TReplyMemo::mouseMoveEvent(QMouseEvent* event) {
  if (event->buttons() & Qt::LeftButton) SetCursorPosition(OffsetAt(event->position().toPoint()), true);
}

void TReplyMemo::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

void TReplyMemo::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  QAction* cut = menu.addAction("Cut", [this] {
    QApplication::clipboard()->setText(SelectedText());
    Insert({});
  });
  QAction* copy = menu.addAction("Copy", [this] { QApplication::clipboard()->setText(SelectedText()); });
  menu.addAction("Paste", [this] { Insert(QApplication::clipboard()->text()); });
  menu.addSeparator();
  menu.addAction("Select All", [this] { SelectAll(); });
  // Cut and Copy without a selection would replace the clipboard with empty text.
  cut->setEnabled(HasSelection());
  copy->setEnabled(HasSelection());
  // Actions the window gives the memo (the pretty view's toggle) come last.
  if (!actions().isEmpty()) {
    menu.addSeparator();
    menu.addActions(actions());
  }
  menu.exec(event->globalPos());
}

}  // namespace console
