/*
 * Keeps the exact reply text in an editable area that wraps long lines at a fixed column. Prepare
 * turns the received bytes into a text and an index of its paragraphs, and SetContent swaps both
 * in; Relayout then derives from that index the first visual row of each paragraph. Scrolling,
 * painting, mouse hits and cursor moves find their way through these two tables, so both have to
 * match the text. Edits from keys and menu go through Insert, which repairs the tables around the
 * change and gives up the received bytes, since these are no longer the text.
 */
#include "app/reply/ReplyMemo.h"
#include "app/widgets/LocalText.h"
#include "app/widgets/ReleaseLater.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace console {

TReplyMemo::TReplyMemo(QWidget* parent) : TextArea<int>(parent) {
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPixelSize(12);
  setFont(fixed);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled, false);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setCursor(Qt::IBeamCursor);
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
  // Even an empty text has one paragraph, {0, 0}, and the methods that look up an offset or a row
  // rely on finding one.
  paragraphs_ = Paragraphs(QStringView());
  Relayout();
}

TReplyMemo::Content TReplyMemo::Prepare(std::string bytes) {
  return Prepare(std::make_shared<const std::string>(std::move(bytes)));
}

namespace {

char16_t Unit(QChar c) { return c.unicode(); }
// Through unsigned char, or a byte from 0x80 up would be sign-extended where char is signed: 0xE9
// has to give 0x00E9, not 0xFFE9.
char16_t Unit(char c) { return static_cast<unsigned char>(c); }

bool IsAscii(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  // All bytes are ORed together and the top bits tested once at the end, eight bytes at a time:
  // 0x41 | 0xC3 is 0xC3, whose top bit shows. memcpy lets a word be read from any alignment. An
  // empty text counts as ASCII.
  std::uint64_t any = 0;
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    any |= word;
  }
  for (; p != end; ++p) any |= static_cast<unsigned char>(*p);
  return (any & 0x8080808080808080ull) == 0;
}

}  // namespace

TReplyMemo::Content TReplyMemo::Prepare(std::shared_ptr<const std::string> bytes) {
  Content content;
  if (Local8KeepsAscii() && IsAscii(*bytes)) {
    // Shown from the bytes themselves: one byte, one character.
    content.paragraphs = Paragraphs(QLatin1String(bytes->data(), static_cast<qsizetype>(bytes->size())));
    // Only after the index was made from *bytes. Paragraphs hold offsets, not pointers, so they do
    // not depend on where the text lies.
    content.bytes = std::move(bytes);
    return content;
  }
  auto text = std::make_shared<MemoText::Block>(Local8MaxUnits(bytes->size()));
  text->resize(FromLocal8Into(*bytes, text->data()));
  content.paragraphs = Paragraphs(QStringView(text->data(), static_cast<qsizetype>(text->size())));
  content.text = std::move(text);
  // Kept beside the converted text, so that Text gives back the received bytes exactly, even where
  // converting there and back would not.
  content.bytes = std::move(bytes);
  return content;
}

void TReplyMemo::SetContent(Content content) {
  ReleaseLater(std::move(bytes_));
  ReleaseLater(std::move(paragraphs_));
  // Content without a converted text is pure ASCII and is shown from its bytes. This reads
  // content.bytes, so it has to come before the next line moves them away.
  ReleaseLater(std::exchange(text_, content.text ? MemoText(std::move(content.text)) : MemoText::FromAscii(content.bytes)));
  bytes_ = std::move(content.bytes);
  paragraphs_ = std::move(content.paragraphs);
  ++revision_;  // what find has counted no longer holds
  cursor_ = anchor_ = 0;
  // After the new paragraphs_ are in place, since the rows are counted from them; Revised comes
  // last, as its receivers may read the memo at once.
  Relayout();
  verticalScrollBar()->setValue(0);
  viewport()->update();
  emit Revised();
}

void TReplyMemo::SetText(const std::string& text) { SetContent(Prepare(text)); }

namespace {

// Straight to 8-bit text, without the whole text converted in between.
std::string Local8Of(const MemoText::Snapshot& text) {
  Local8Writer writer;
  // One byte a character, the usual case, and room for the last part's worst case.
  writer.Reserve(static_cast<std::size_t>(text.size()) + 3 * 32 * 1024 + 64);
  text.Visit([&](QStringView part) { writer.Append(part); });
  return writer.Take();
}

}  // namespace

std::string TReplyMemo::Text() const { return bytes_ ? *bytes_ : Local8Of(text_.TakeSnapshot()); }

std::function<std::string()> TReplyMemo::TextSnapshot() const {
  if (bytes_) return [bytes = bytes_] { return *bytes; };
  // The pieces of the text as they are now; edits afterwards add new ones.
  return [text = text_.TakeSnapshot()] { return Local8Of(text); };
}

namespace {

// The next CR or LF at or after `from`, or `n`.
int NextBreak(const QChar* data, int from, int n) {
  for (int i = from; i < n; ++i)
    if (data[i] == u'\r' || data[i] == u'\n') return i;
  return n;
}

// The same in 8-bit text by memchr, whose found places are kept until
// passed: a reply of megabytes on a line or a few is crossed at memory speed.
class NarrowBreaks final {
 public:
  explicit NarrowBreaks(const char* data) : data_(data) {}
  int Next(int from, int n) {
    // Calls must come with a `from` that never falls and the same `n`. In "aaa\nbbb\n" the first
    // call looks for CR through all 8 characters and keeps 8 for "none", so later calls search
    // only for LF: 3, then 7.
    if (cr_ < from) cr_ = Find('\r', from, n);
    if (lf_ < from) lf_ = Find('\n', from, n);
    return std::min(cr_, lf_);
  }

 private:
  int Find(char c, int from, int n) const {
    const void* at = std::memchr(data_ + from, c, static_cast<std::size_t>(n - from));
    return at ? static_cast<int>(static_cast<const char*>(at) - data_) : n;
  }
  const char* data_;
  int cr_ = -1, lf_ = -1;
};

}  // namespace

template <class View>
qor::HugeVector<TReplyMemo::Paragraph> TReplyMemo::Paragraphs(View text) {
  qor::HugeVector<Paragraph> paragraphs;
  const int n = static_cast<int>(text.size());
  const auto* data = text.data();
  int start = 0;
  [[maybe_unused]] NarrowBreaks narrow(reinterpret_cast<const char*>(data));
  for (int i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<View, QLatin1String>) i = narrow.Next(i, n);
    else i = NextBreak(data, i, n);
    if (i == n) break;
    const char16_t c = Unit(data[i]);
    // The length leaves the break out, and CR LF counts as one break: "ab\r\nc" gives {0, 2} and
    // {4, 1}.
    paragraphs.push_back({start, i - start});
    if (c == u'\r' && i + 1 < n && Unit(data[i + 1]) == u'\n') ++i;
    start = i + 1;
  }
  // What follows the last break, even if empty: "a\n" gives {0, 1} and {2, 0}. The result is
  // therefore never empty.
  paragraphs.push_back({start, n - start});
  return paragraphs;
}

void TReplyMemo::Relayout() {
  const QFontMetrics fm(font());
  charWidth_ = std::max(1, fm.horizontalAdvance(QLatin1Char('M')));
  lineHeight_ = std::max(1, fm.lineSpacing());
  // Set before the rows are counted, as a paragraph's rows depend on it. The 4 pixels are the
  // margin of 2 on both sides.
  columns_ = std::max(1, (viewport()->width() - 4) / charWidth_);
  // One entry more than there are paragraphs, the last holding the total: paragraphs of 1, 3 and 1
  // rows give 0, 1, 4, 5.
  rowStart_.resize(paragraphs_.size() + 1);
  std::int64_t row = 0;
  for (std::size_t i = 0; i < paragraphs_.size(); ++i) {
    rowStart_[i] = row;
    row += RowsOf(paragraphs_[i]);
  }
  rowStart_.back() = row;
  UpdateScrollBar();
}

void TReplyMemo::UpdateScrollBar() {
  const int page = std::max(1, viewport()->height() / lineHeight_);
  const std::int64_t max = std::max<std::int64_t>(0, VisualRowCount() - page);
  verticalScrollBar()->setRange(0, static_cast<int>(std::min<std::int64_t>(max, INT32_MAX)));
  verticalScrollBar()->setPageStep(page);
  verticalScrollBar()->setSingleStep(1);
}

int TReplyMemo::ParagraphOfOffset(int offset) const {
  // Finds the first paragraph that starts after the offset; the one before it is the answer. An
  // offset inside a line break thus belongs to the paragraph the break ends.
  const auto it = std::upper_bound(paragraphs_.begin(), paragraphs_.end(), offset,
                                   [](int o, const Paragraph& p) { return o < p.start; });
  return std::max(0, static_cast<int>(it - paragraphs_.begin()) - 1);
}

int TReplyMemo::ParagraphOfRow(std::int64_t row) const {
  // The closing total is left out of the search, so a row past the end gives the last paragraph.
  // With 0, 1, 4, 5, row 3 stops at the 4 and gives paragraph 1.
  const auto it = std::upper_bound(rowStart_.begin(), rowStart_.end() - 1, row);
  return std::max(0, static_cast<int>(it - rowStart_.begin()) - 1);
}

std::int64_t TReplyMemo::RowOfOffset(int offset) const {
  const int p = ParagraphOfOffset(offset);
  // An offset within the line break is taken as the end of the paragraph's text. With 80 columns,
  // column 100 falls into the second row, 100 / 80 = 1.
  const int column = std::min(offset - paragraphs_[static_cast<std::size_t>(p)].start,
                              paragraphs_[static_cast<std::size_t>(p)].length);
  // A cursor right after a full row stays at the end of that row.
  const int inner = std::min(column / columns_, RowsOf(paragraphs_[static_cast<std::size_t>(p)]) - 1);
  return rowStart_[static_cast<std::size_t>(p)] + inner;
}

int TReplyMemo::OffsetAt(const QPoint& point) const {
  const std::int64_t row = std::clamp<std::int64_t>(
      verticalScrollBar()->value() + std::max(0, point.y() - 2) / lineHeight_, 0,
      std::max<std::int64_t>(0, VisualRowCount() - 1));
  const int p = ParagraphOfRow(row);
  const Paragraph& para = paragraphs_[static_cast<std::size_t>(p)];
  const int inner = static_cast<int>(row - rowStart_[static_cast<std::size_t>(p)]);
  // Adding half a cell picks the nearest gap between characters: with cells of 7, 3 pixels into
  // the text give (3 + 3) / 7 = 0 and 5 pixels give (5 + 3) / 7 = 1.
  const int column = std::clamp((point.x() - 2 + charWidth_ / 2) / charWidth_, 0, columns_);
  return para.start + std::min(para.length, inner * columns_ + column);
}

void TReplyMemo::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  painter.setFont(font());
  const QPalette& pal = palette();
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
    const int a = std::clamp(selFrom, from, from + count), b = std::clamp(selTo, from, from + count);
    if (b > a)
      painter.fillRect(2 + (a - from) * charWidth_, y, (b - a) * charWidth_, lineHeight_,
                       pal.color(QPalette::Highlight));
    if (count > 0) {
      painter.setPen(pal.color(QPalette::Text));
      const QString chars = text_.mid(from, count);
      // Character by character keeps every glyph on the column grid.
      for (int i = 0; i < count; ++i) {
        const QChar ch = chars[i];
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
  Relayout();
}

void TReplyMemo::EnsureCursorVisible() {
  const std::int64_t row = RowOfOffset(cursor_);
  QScrollBar* bar = verticalScrollBar();
  const int page = std::max(1, viewport()->height() / lineHeight_);
  if (row < bar->value()) bar->setValue(static_cast<int>(row));
  else if (row >= bar->value() + page) bar->setValue(static_cast<int>(row - page + 1));
}

int TReplyMemo::TopOffset() const {
  if (paragraphs_.empty()) return 0;
  const std::int64_t row = verticalScrollBar()->value();
  const int p = ParagraphOfRow(row);
  const Paragraph& para = paragraphs_[static_cast<std::size_t>(p)];
  const std::int64_t inner = row - rowStart_[static_cast<std::size_t>(p)];
  return para.start + static_cast<int>(std::min<std::int64_t>(inner * columns_, para.length));
}

void TReplyMemo::ScrollToOffset(int offset) {
  if (paragraphs_.empty()) return;
  const std::int64_t row = RowOfOffset(std::clamp(offset, 0, static_cast<int>(text_.size())));
  verticalScrollBar()->setValue(static_cast<int>(std::min<std::int64_t>(row, INT32_MAX)));
  viewport()->update();
}

void TReplyMemo::VisitText(const std::function<void(QStringView)>& part) const { text_.TakeSnapshot().Visit(part); }

int TReplyMemo::StartTagOffset(const QString& name, std::size_t ordinal) const {
  if (name.isEmpty() || ordinal == 0) return -1;
  // The character after the name has to end it, or "item" would also be found in "<items>".
  const auto closes = [&](int at) {
    const QString next = text_.mid(at, 1);
    return next.isEmpty() || next == ">" || next == "/" || next[0].isSpace();
  };
  std::vector<int> tags;
  const int length = static_cast<int>(name.size());
  for (const int at : FindAll("<" + name, Qt::CaseSensitive))
    if (closes(at + 1 + length)) tags.push_back(at);
  // Tags with a prefix: from the colon back to the "<". In "<ns:item>" the colon is at 3 and the
  // walk ends at 0. A "/", ">" or space on the way means an end tag, text or an attribute, which
  // do not count.
  for (const int at : FindAll(":" + name, Qt::CaseSensitive)) {
    if (!closes(at + 1 + length)) continue;
    int open = at - 1;
    while (open >= 0) {
      const QString c = text_.mid(open, 1);
      if (c == "<" || c == ">" || c == "/" || c[0].isSpace()) break;
      --open;
    }
    if (open >= 0 && text_.mid(open, 1) == "<") tags.push_back(open);
  }
  if (ordinal > tags.size()) return -1;
  // The two searches give separate ordered lists, so the joined list is sorted before counting.
  // `ordinal` counts from 1.
  std::sort(tags.begin(), tags.end());
  return tags[ordinal - 1];
}

std::vector<int> TReplyMemo::FindAll(const QString& needle, Qt::CaseSensitivity cs) const {
  return text_.FindAll(needle, cs);
}


void TReplyMemo::Insert(const QString& text) {
  const int from = std::min(anchor_, cursor_);
  const int removed = std::abs(cursor_ - anchor_);
  // Checked before anything changes: a refused edit leaves text, selection and received bytes as
  // they were.
  if (!LengthFits(text_.size(), removed, text.size())) {
    QApplication::beep();
    return;
  }
  // A key that changes nothing (Backspace at the start, Delete at the end, a
  // selection replaced by itself) keeps the reply's exact bytes.
  if (removed == static_cast<int>(text.size()) && (removed == 0 || text_.mid(from, removed) == text)) {
    if (removed > 0) {
      cursor_ = anchor_ = from + removed;
      EnsureCursorVisible();
      viewport()->update();
    }
    return;
  }
  ++revision_;
  if (bytes_) ReleaseLater(std::move(bytes_));
  // From now on Text and TextSnapshot convert the edited text instead of handing out the received
  // bytes.
  bytes_.reset();
  const int oldSize = static_cast<int>(text_.size());
  const int delta = static_cast<int>(text.size()) - removed;

  // The paragraphs from the one holding the character before the edit to the
  // one holding the character after it (or its line break) are indexed anew:
  // a line break typed or deleted next to a CR or LF can join or split a
  // CR LF pair there. Only the characters around the edit are read; the rest
  // of those paragraphs is known to hold no line break.
  const int a = ParagraphOfOffset(std::max(0, from - 1));
  const int after = std::min(from + removed + 1, oldSize);
  const int b = ParagraphOfOffset(after);
  const Paragraph pa = paragraphs_[static_cast<std::size_t>(a)];
  const Paragraph pb = paragraphs_[static_cast<std::size_t>(b)];
  // False when `after` falls between the CR and LF that end paragraph b; the scan then has to run
  // to the start of the next paragraph, which exists because b ends in a break.
  const bool endsInText = after <= pb.start + pb.length;
  // The character before the edit, which may be a CR that now pairs with a new LF. If it is the LF
  // of a CR LF, the clamp goes back to the CR, so the pair is seen whole.
  const int scanFrom = pa.start + std::clamp(from - 1 - pa.start, 0, pa.length);
  // In the coordinates of the new text. Deleting the b of "ab\r\ncd": `after` is 3, between CR and
  // LF, so the scan ends at 4 - 1 = 3, and "a\r\n" gives the one paragraph {0, 1}; the next moves
  // from 4 to 3.
  const int scanTo = (endsInText ? after : paragraphs_[static_cast<std::size_t>(b) + 1].start) + delta;

  text_.replace(from, removed, text);
  cursor_ = anchor_ = from + static_cast<int>(text.size());
  const int newSize = static_cast<int>(text_.size());

  std::vector<Paragraph> region;
  int start = pa.start;
  for (int i = scanFrom; i < scanTo; ++i) {
    const QChar c = text_.at(i);
    if (c != u'\r' && c != u'\n') continue;
    region.push_back({start, i - start});
    if (c == u'\r' && i + 1 < newSize && text_.at(i + 1) == u'\n') ++i;
    start = i + 1;
  }
  // Ending inside paragraph b's text, the last paragraph runs to its end.
  if (endsInText) region.push_back({start, pb.start + pb.length + delta - start});

  const std::size_t tail = static_cast<std::size_t>(b) + 1;
  // Behind the edit the paragraphs keep their lengths and only move by delta; this is done before
  // the erase and insert, while their indices still hold.
  for (std::size_t i = tail; i < paragraphs_.size(); ++i) paragraphs_[i].start += delta;
  paragraphs_.erase(paragraphs_.begin() + a, paragraphs_.begin() + static_cast<std::ptrdiff_t>(tail));
  paragraphs_.insert(paragraphs_.begin() + a, region.begin(), region.end());

  // Rows from the first changed paragraph on; those before it keep theirs.
  rowStart_.resize(paragraphs_.size() + 1);
  std::int64_t row = rowStart_[static_cast<std::size_t>(a)];
  for (std::size_t i = static_cast<std::size_t>(a); i < paragraphs_.size(); ++i) {
    rowStart_[i] = row;
    row += RowsOf(paragraphs_[i]);
  }
  rowStart_.back() = row;
  // The new range first, since EnsureCursorVisible can scroll only within it.
  UpdateScrollBar();
  EnsureCursorVisible();
  viewport()->update();
  emit Revised();
}

void TReplyMemo::keyPressEvent(QKeyEvent* event) {
  const bool shift = event->modifiers() & Qt::ShiftModifier;
  const int page = std::max(1, viewport()->height() / lineHeight_);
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
        // Start of the visual row, not of the paragraph: with 80 columns, a paragraph from 10 and
        // the cursor at 110, 100 / 80 * 80 = 80 gives 90.
        SetCursorPosition(event->modifiers() & Qt::ControlModifier ? 0 : start + (cursor_ - start) / columns_ * columns_, shift);
        break;
      }
      case Qt::Key_End: {
        const int p = ParagraphOfOffset(cursor_);
        const Paragraph& para = paragraphs_[static_cast<std::size_t>(p)];
        const int rowEnd = para.start + std::min(para.length, ((cursor_ - para.start) / columns_ + 1) * columns_);
        SetCursorPosition(event->modifiers() & Qt::ControlModifier ? static_cast<int>(text_.size()) : rowEnd, shift);
        break;
      }
      case Qt::Key_Backspace:
        if (!HasSelection() && cursor_ > 0) {
          // A CR LF is taken as one character, so that no half of a break is left behind. Setting
          // anchor_ makes a selection for Insert to remove; at the start of the text there is
          // none, and Insert then changes nothing.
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
          return;
        }
    }
  }
  event->accept();
}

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
  // Cut and Copy do not test for a selection themselves; disabling them is what keeps the
  // clipboard from being emptied.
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
