/*
 * Lays a read-only, indented and coloured rendering of the reply over the memo that holds the
 * exact text. Toggle places the view and calls Build, which gives the memo's text to a worker; the
 * worker runs Indent and posts first a screenful of lines, then the whole, back to the window's
 * thread, where Swap installs them for paintEvent. Each build has its own generation_ number and
 * cancel flag: the flag stops the worker, the number discards results already on their way. The
 * reading position crosses between memo and view as the index of a start tag, not as an offset.
 */
#include "app/reply/PrettyView.h"
#include "common/BackgroundJobs.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "app/form/FormExtras.h"
#include "app/reply/ReadingPosition.h"
#include "app/widgets/ReleaseLater.h"
#include "app/reply/ReplyMemo.h"
#include "app/form/TestQORForm.h"

namespace console {

namespace {

const char* const kBuilding = "Indenting the reply...";
constexpr int kMargin = 2;

// The first piece is small, so that the first screen comes at once; later
// ones are large enough that the handing over costs nothing.
constexpr std::size_t kFirstPiece = std::size_t{16} << 10;
constexpr std::size_t kPiece = std::size_t{1} << 20;

// Indents `reply`; `first` gets the first `lines` lines as soon as they are
// there, unless the whole is there as soon. Nothing when cancelled.
std::optional<PrettyView::Content> Indent(std::string_view reply, const std::atomic<bool>* cancel, qsizetype lines,
                                          const std::function<void(PrettyView::Content)>& first) {
  PrettyView::Content content;
  // Indenting adds line breaks and spaces; room for twice the reply is
  // rarely outgrown, and what is not used is never touched.
  content.Reserve(2 * reply.size() + 64);
  core::PrettyFormatter formatter(reply);
  core::PrettyText piece;
  PrettyView::Content head;
  // An empty `first` counts as already served: no head is gathered and every piece has the large
  // size from the start.
  bool headDone = !first;
  for (;;) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return std::nullopt;
    piece.text.clear();
    piece.spans.clear();
    const auto step = formatter.Next(piece, headDone ? kPiece : kFirstPiece);
    // The fault may turn up after a head was already handed over; the received text with its note
    // then replaces that head when the whole is swapped in.
    if (step == core::PrettyFormatter::Step::Malformed) {
      content = PrettyView::Content{};  // given back before the reply is copied
      return PrettyView::Content::Received(formatter.Note(), reply);
    }
    content.Append(piece);
    // The same pieces go into both texts until the head is long enough. On Done nothing is sent
    // ahead, as the whole follows at once; a reply that fits in the first piece therefore arrives
    // in a single step.
    if (!headDone && step == core::PrettyFormatter::Step::More) {
      head.Append(piece);
      if (head.LineCount() > lines) {
        head.Finish();
        headDone = true;
        first(std::move(head));
      }
    }
    if (step == core::PrettyFormatter::Step::Done) break;
  }
  content.Finish();
  return content;
}

}  // namespace

// Runs on the calling thread. Without a cancel flag Indent has no path that returns nothing, which
// is what lets the result be dereferenced unchecked.
PrettyView::Content PrettyView::Prepare(const std::string& reply) { return *Indent(reply, nullptr, 0, {}); }

std::function<void()>& PrettyView::AfterFirstScreen() {
  static std::function<void()> hook;
  return hook;
}

QColor PrettyView::ColourOf(core::PrettyKind kind) {
  switch (kind) {
    case core::PrettyKind::Tag: return QColor(0x1f, 0x4e, 0x96);
    case core::PrettyKind::Attribute: return QColor(0x8a, 0x3f, 0x00);
    case core::PrettyKind::Value: return QColor(0x1d, 0x7a, 0x33);
    case core::PrettyKind::Text: return QColor(Qt::black);
    case core::PrettyKind::Comment: return QColor(Qt::gray);
    case core::PrettyKind::CData: return QColor(0x6a, 0x2c, 0x91);
    case core::PrettyKind::Declaration: return QColor(Qt::darkGray);
  }
  return QColor(Qt::black);
}

PrettyView::PrettyView(TForm1& form) : TextArea<qsizetype>(form.Panel2), form_(form) {
  setObjectName("PrettyView");
  QFont fixed = form.Responsexml->font();
  // Kerning would shift glyphs in the runs that PaintRun draws with one call, and they would leave
  // the charWidth_ grid that the cursor and the selection are placed on.
  fixed.setKerning(false);
  setFont(fixed);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled, false);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The area's own horizontal bar would lie along the bottom edge, under the
  // Test XML button; a bar of the view's own sits above the button's strip and
  // mirrors it.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  sideBar_ = new QScrollBar(Qt::Horizontal, this);
  sideBar_->hide();
  // Value changes pass both ways between the two bars without going round for ever, since
  // QScrollBar sends valueChanged only when the value really changes. The page step has no part in
  // these signals, so PlaceSideBar copies it.
  connect(horizontalScrollBar(), &QScrollBar::rangeChanged, sideBar_, &QScrollBar::setRange);
  connect(horizontalScrollBar(), &QScrollBar::valueChanged, sideBar_, &QScrollBar::setValue);
  connect(sideBar_, &QScrollBar::valueChanged, horizontalScrollBar(), &QScrollBar::setValue);
  viewport()->setCursor(Qt::IBeamCursor);
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
  hide();

  toggle_ = new QAction("Pretty view", &form);
  toggle_->setObjectName("prettyView");
  toggle_->setCheckable(true);
  toggle_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
  toggle_->setShortcutContext(Qt::WindowShortcut);
  toggle_->setShortcutVisibleInContextMenu(true);
  // Bound to triggered, which setChecked does not send: Toggle and TurnOff can set the check mark
  // without calling themselves again.
  connect(toggle_, &QAction::triggered, this, [this] { Toggle(); });
  form.addAction(toggle_);
  // The memo lists the actions given to it at the end of its own menu.
  form.Responsexml->addAction(toggle_);

  // Another text in the memo while the view is on is indented in its turn.
  connect(form.Responsexml, &TReplyMemo::Revised, this, [this] {
    if (state_ != State::Off) Build();
  });

  form.Responsexml->installEventFilter(this);
  form.Button2->installEventFilter(this);
  connect(form.Button1, &QPushButton::clicked, this, [this] { TurnOff(); });
  Relayout();
}

PrettyView::~PrettyView() {
  // The worker is not waited for. Its closures hold shared data and a QPointer, looked at only on
  // the window's thread, so a result that comes after the view is gone is just released.
  if (cancel_) cancel_->store(true);
  ReleaseLater(std::move(content_));
}

void PrettyView::Follow() {
  QWidget* memo = form_.Responsexml;
  setGeometry(QRect(memo->mapTo(form_.Panel2, QPoint(0, 0)), memo->size()));
  // The same strip as the memo keeps free under the button that lies on it.
  strip_ = StripUnderTestXml(form_, *this);
  PlaceSideBar();
  form_.Button2->raise();
}

void PrettyView::PlaceSideBar() {
  if (!sideBar_) return;  // not made yet while the constructor sets the font
  const bool needed = horizontalScrollBar()->maximum() > 0;
  const int bar = needed ? sideBar_->sizeHint().height() : 0;
  const QMargins margins(0, 0, 0, strip_ + bar);
  // New margins resize the viewport, and its resizeEvent comes back here through UpdateScrollBars.
  // The comparison ends that round; the bar takes height only, so the width that decides `needed`
  // stays as it was.
  if (margins != viewportMargins()) setViewportMargins(margins);
  if (!needed) {
    sideBar_->hide();
    return;
  }
  const QRect port = viewport()->geometry();
  sideBar_->setGeometry(port.left(), port.bottom() + 1, port.width(), bar);
  sideBar_->setPageStep(horizontalScrollBar()->pageStep());
  sideBar_->show();
}

bool PrettyView::eventFilter(QObject* watched, QEvent* event) {
  const bool memo = watched == form_.Responsexml || watched == form_.Button2;
  if (memo && isVisible() && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) Follow();
  return QAbstractScrollArea::eventFilter(watched, event);
}

void PrettyView::Toggle() {
  if (state_ != State::Off) {
    // The memo shows the element that was in sight.
    KeepPositionInMemo();
    TurnOff();
    return;
  }
  toggle_->setChecked(true);
  // The element in sight in the memo stays in sight.
  TReplyMemo* memo = form_.Responsexml;
  const qsizetype top = memo->TopOffset();
  Follow();
  show();
  raise();
  form_.Button2->raise();
  // Tab to the memo lands here while the memo lies underneath.
  form_.Responsexml->setFocusProxy(this);
  setFocus();
  // Build clears startTag_, so the assignment has to follow it. The finished content cannot slip
  // in between, because it arrives through the event loop.
  Build();
  // Nothing lies before the top: the memo's text need not be read.
  startTag_ = top <= 0 ? 0 : StartTagsBefore([memo](const auto& part) { memo->VisitText(part); }, top);
}

void PrettyView::KeepPositionInMemo() {
  // Only finished, well-formed content has the memo's start tags in the same order; in other cases
  // the memo stays where it was.
  if (state_ != State::Shown || LineCount() == 0 || !content_.WellFormed()) return;
  const qsizetype line = std::min(FirstVisibleLine(), LineCount() - 1);
  const qsizetype n = content_.StartTagsBeforeLine(line);
  TReplyMemo* memo = form_.Responsexml;
  // If n tags begin before the top line, the tag with index n, counted from 0, is the first at or
  // below it: with 4 tags above, the memo scrolls to the fifth.
  memo->ScrollToOffset(static_cast<int>(StartTagOffset([memo](const auto& part) { memo->VisitText(part); }, n)));
}

void PrettyView::TurnOff() {
  startTag_.reset();
  // Makes results already waiting in the event queue out of date; the cancel flag alone could not
  // call those back.
  ++generation_;
  if (cancel_) cancel_->store(true);
  // The window's focus widget, also while another window is active.
  const bool hadFocus = window()->focusWidget() == this;
  state_ = State::Off;
  toggle_->setChecked(false);
  // Has to go before the memo is given the focus below, or the focus would be passed to the view
  // again. hadFocus is read earlier because hide() takes the focus away.
  form_.Responsexml->setFocusProxy(nullptr);
  hide();
  ReleaseLater(std::move(content_));
  content_ = Content{};
  cursor_ = anchor_ = 0;
  if (hadFocus) form_.Responsexml->setFocus();
}

void PrettyView::Build() {
  startTag_.reset();
  const int generation = ++generation_;
  if (cancel_) cancel_->store(true);
  // A new flag for each build, not the old one reset: the previous worker still reads its own,
  // which has to stay true.
  cancel_ = std::make_shared<std::atomic<bool>>(false);
  state_ = State::Building;
  ReleaseLater(std::move(content_));
  content_ = Content{};
  cursor_ = anchor_ = 0;
  verticalScrollBar()->setValue(0);
  horizontalScrollBar()->setValue(0);
  UpdateScrollBars();
  viewport()->update();

  // The worker reads its own snapshot; the memo may change meanwhile, and
  // then a newer build replaces this one.
  QPointer<PrettyView> self(this);
  // May run on any thread. The queued call makes the view be touched only on the application's
  // thread; qApp is its target because the view may be gone by then. The shared_ptr keeps copies
  // of the closure from copying the content.
  auto hand = [self, generation](std::shared_ptr<Content> content, bool whole) {
    QMetaObject::invokeMethod(
        qApp,
        [self, generation, content, whole] {
          // Three ways to be late: the view is destroyed, a newer build or TurnOff has raised the
          // number, or the whole is already shown.
          if (!self || self->generation_ != generation || self->state_ != State::Building) {
            ReleaseLater(std::move(*content));
            return;
          }
          self->Swap(std::move(*content), whole);
        },
        Qt::QueuedConnection);
  };
  auto failed = [](const char* why) {
    return std::make_shared<Content>(
        Content::Message(std::string("The reply could not be indented (") + why + ")."));
  };
  // The reply as given to the memo is shared, not copied; an edited one is
  // made into 8-bit text on the worker.
  std::shared_ptr<const std::string> shared = form_.Responsexml->UneditedText();
  // Taken here, on the window's thread, but called only on the worker, so the window does not wait
  // for the conversion.
  std::function<std::string()> snapshot = shared ? nullptr : form_.Responsexml->TextSnapshot();
  // Twice the lines in sight and a few more, which leaves room to scroll before the whole arrives:
  // 40 visible lines give 2 * 40 + 16 = 96.
  const qsizetype lines = 2 * static_cast<qsizetype>(VisibleLineCount()) + 16;
  try {
    qor::Jobs().Start([hand, failed, cancel = cancel_, shared, snapshot, lines, pause = AfterFirstScreen()] {
      // Nothing may leave the thread: an escaping exception would end the program.
      try {
        std::shared_ptr<Content> content;
        try {
          const std::shared_ptr<const std::string> text =
              shared ? shared : std::make_shared<const std::string>(snapshot());
          std::optional<Content> whole = Indent(*text, cancel.get(), lines, [&](Content head) {
            hand(std::make_shared<Content>(std::move(head)), false);
            if (pause) pause();
          });
          if (!whole) return;
          content = std::make_shared<Content>(std::move(*whole));
        } catch (const std::exception& e) {
          content = failed(e.what());
        } catch (...) {
          content = failed("unknown error");
        }
        // Failures of reading or indenting arrive here as a message and are shown like a reply;
        // the outer handler catches what goes wrong while a result or message is handed over.
        hand(std::move(content), true);
      } catch (...) {
      }
    });
  } catch (const std::exception& e) {
    hand(failed(e.what()), true);
  }
}

// The first screen (`whole` false, still building) or everything.
void PrettyView::Swap(Content content, bool whole) {
  ReleaseLater(std::exchange(content_, std::move(content)));
  if (whole) {
    state_ = State::Shown;
    cursor_ = anchor_ = 0;
  }
  // First the range, then the position below: setValue is limited to the range, and with that of
  // the first screen a tag far down could not be reached.
  UpdateScrollBars();
  if (whole) {
    // The exchange uses the tag up. A text that is not well-formed has no tags to match the
    // memo's, and the scroll position is left alone.
    if (const auto n = std::exchange(startTag_, std::nullopt); n && content_.WellFormed())
      verticalScrollBar()->setValue(static_cast<int>(content_.LineOfStartTag(*n)));
  }
  viewport()->update();
}

void PrettyView::Relayout() {
  const QFontMetricsF fm(font());
  charWidth_ = std::max<qreal>(1, fm.horizontalAdvance(QLatin1Char('M')));
  lineHeight_ = std::max(1, static_cast<int>(std::ceil(fm.lineSpacing())));
  ascent_ = static_cast<int>(std::ceil(fm.ascent()));
  UpdateScrollBars();
}

int PrettyView::VisibleLineCount() const { return std::max(1, (viewport()->height() - kMargin) / lineHeight_); }

qsizetype PrettyView::FirstVisibleLine() const { return verticalScrollBar()->value(); }

void PrettyView::UpdateScrollBars() {
  const int page = VisibleLineCount();
  const qsizetype lines = LineCount();
  QScrollBar* v = verticalScrollBar();
  v->setRange(0, static_cast<int>(std::clamp<qsizetype>(lines - page, 0, INT32_MAX)));
  v->setPageStep(page);
  v->setSingleStep(1);
  const int columns = std::max(1, static_cast<int>((viewport()->width() - 2 * kMargin) / charWidth_));
  QScrollBar* h = horizontalScrollBar();
  // One column more than the widest line, for the cursor at its end.
  h->setRange(0, static_cast<int>(std::clamp<qsizetype>(content_.Widest() + 1 - columns, 0, INT32_MAX)));
  h->setPageStep(columns);
  h->setSingleStep(1);
  PlaceSideBar();
}

QString PrettyView::LineText(qsizetype line) const { return content_.LineText(line); }

qsizetype PrettyView::OffsetAt(const QPoint& point) const {
  if (LineCount() == 0) return 0;
  const qsizetype line = std::clamp<qsizetype>(
      verticalScrollBar()->value() + std::max(0, point.y() - kMargin) / lineHeight_, 0, LineCount() - 1);
  // Half a cell is added so that the nearest gap between two characters is taken. With cells of 8,
  // x = 13 gives 11 / 8 + 0.5 = 1.875, column 1; x = 15 gives 2.125, column 2.
  const qsizetype column = std::max<qsizetype>(
      0, horizontalScrollBar()->value() + static_cast<qsizetype>(std::floor((point.x() - kMargin) / charWidth_ + 0.5)));
  const qsizetype start = LineStart(line);
  return start + std::min(column, LineEnd(line) - start);
}

void PrettyView::PaintRun(QPainter& painter, const QChar* d, qsizetype n, qreal x, int baseline,
                          const QColor& colour, const QFont& font) const {
  painter.setPen(colour);
  painter.setFont(font);
  const bool plain = std::all_of(d, d + n, [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
  if (plain) {
    painter.drawText(QPointF(x, baseline), QString::fromRawData(d, n));
    return;
  }
  // Anything else glyph by glyph, so that it keeps to the column grid.
  for (qsizetype i = 0; i < n; ++i) {
    if (d[i].isSpace()) continue;
    // A surrogate pair is one character in two units: drawn once at the first cell, it still takes
    // two, as offsets and columns count units.
    const qsizetype units = d[i].isHighSurrogate() && i + 1 < n ? 2 : 1;
    painter.drawText(QPointF(x + static_cast<qreal>(i) * charWidth_, baseline), QString(d + i, units));
    i += units - 1;
  }
}

void PrettyView::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  const QPalette& pal = palette();
  if (LineCount() == 0) {
    if (state_ == State::Building) {
      painter.setPen(pal.color(QPalette::PlaceholderText));
      painter.drawText(viewport()->rect().adjusted(kMargin + 2, kMargin, -kMargin, -kMargin),
                       Qt::AlignLeft | Qt::AlignTop, kBuilding);
    }
    return;
  }
  const QFont plain = font();
  QFont italic = plain;
  italic.setItalic(true);
  const qsizetype first = verticalScrollBar()->value();
  const qsizetype firstColumn = horizontalScrollBar()->value();
  const int rows = viewport()->height() / lineHeight_ + 1;
  const qsizetype columns = static_cast<qsizetype>(viewport()->width() / charWidth_) + 2;
  const qsizetype selFrom = std::min(anchor_, cursor_), selTo = std::max(anchor_, cursor_);
  const qsizetype cursorLine = cursorVisible_ ? LineOf(cursor_) : -1;
  const QColor text = pal.color(QPalette::Text);
  const QColor highlighted = pal.color(QPalette::HighlightedText);
  auto columnX = [&](qsizetype column) { return kMargin + static_cast<qreal>(column - firstColumn) * charWidth_; };
  std::vector<Content::Run> runs;

  for (int r = 0; r < rows && first + r < LineCount(); ++r) {
    const qsizetype line = first + r;
    const qsizetype ls = LineStart(line);
    const qsizetype le = LineEnd(line);
    const int y = kMargin + r * lineHeight_;
    const int baseline = y + ascent_;
    // The selection, with one cell more where it takes the line break too.
    if (selTo > selFrom && selFrom <= le && selTo >= ls) {
      const qsizetype a = std::max(selFrom, ls) - ls;
      // For a line from 100 to 110 and a selection from 105 to 130, a is 5 and b is 10 + 1 = 11:
      // the extra cell stands for the line break.
      const qsizetype b = std::min(selTo, le) - ls + (selTo > le ? 1 : 0);
      const qsizetype from = std::clamp(a, firstColumn - 1, firstColumn + columns);
      const qsizetype to = std::clamp(b, firstColumn - 1, firstColumn + columns);
      if (to > from)
        painter.fillRect(QRectF(columnX(from), y, static_cast<qreal>(to - from) * charWidth_, lineHeight_),
                         pal.color(QPalette::Highlight));
    }
    qsizetype textFirst = 0;
    // Only the columns in sight are made into characters. textFirst is the column of the first of
    // them, so a column c lies at chars[c - textFirst].
    const QString chars = content_.LineRuns(line, firstColumn, firstColumn + columns, runs, textFirst);
    const qsizetype textEnd = textFirst + chars.size();
    for (const Content::Run& run : runs) {
      const qsizetype a = std::max(run.from, firstColumn);
      const qsizetype b = std::min({run.to, firstColumn + columns, textEnd});
      if (b <= a) continue;
      const QColor colour = run.coloured ? ColourOf(run.kind) : text;
      const QFont& face = run.coloured && run.kind == core::PrettyKind::Comment ? italic : plain;
      // Splits the run into before, inside and after the selection. A run from 10 to 30 with 15 to
      // 20 selected gives 10, 15, 20, 30, and only the middle part (k == 1) is highlighted; where
      // the two do not meet, the clamps make it empty.
      const qsizetype cuts[4] = {a, std::clamp(selFrom - ls, a, b), std::clamp(selTo - ls, a, b), b};
      for (int k = 0; k < 3; ++k)
        if (cuts[k + 1] > cuts[k])
          PaintRun(painter, chars.constData() + (cuts[k] - textFirst), cuts[k + 1] - cuts[k], columnX(cuts[k]),
                   baseline, k == 1 ? highlighted : colour, face);
    }
    if (line == cursorLine)
      painter.fillRect(QRectF(columnX(cursor_ - ls), y, 1, lineHeight_), text);
  }
}

void PrettyView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollBars();
}

void PrettyView::EnsureCursorVisible() {
  if (LineCount() == 0) return;
  const qsizetype line = LineOf(cursor_);
  QScrollBar* v = verticalScrollBar();
  const int page = VisibleLineCount();
  if (line < v->value()) v->setValue(static_cast<int>(line));
  else if (line >= v->value() + page) v->setValue(static_cast<int>(line - page + 1));
  const qsizetype column = cursor_ - LineStart(line);
  QScrollBar* h = horizontalScrollBar();
  const int columns = std::max(1, h->pageStep());
  if (column < h->value()) h->setValue(static_cast<int>(column));
  else if (column >= h->value() + columns) h->setValue(static_cast<int>(column - columns + 1));
}

std::vector<int> PrettyView::FindAll(const QString& needle, Qt::CaseSensitivity cs) const {
  return content_.FindAll(needle, cs);
}

bool PrettyView::event(QEvent* event) {
  // Copy and Select All are this view's own while it has the focus.
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::SelectAll)) {
      // Accepting the override makes Qt deliver the key as a key press to this widget, instead of
      // firing a shortcut of the window.
      event->accept();
      return true;
    }
  }
  return QAbstractScrollArea::event(event);
}

void PrettyView::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) {
    CopySelection();
    event->accept();
    return;
  }
  if (event->matches(QKeySequence::SelectAll)) {
    SelectAll();
    event->accept();
    return;
  }
  if (state_ != State::Shown || LineCount() == 0) {
    QAbstractScrollArea::keyPressEvent(event);
    return;
  }
  const bool shift = event->modifiers() & Qt::ShiftModifier;
  const bool control = event->modifiers() & Qt::ControlModifier;
  const qsizetype line = LineOf(cursor_);
  const qsizetype lineStart = LineStart(line);
  const qsizetype column = cursor_ - lineStart;
  const int page = VisibleLineCount();
  // The column comes from the cursor at each key press and is not remembered, so passing a shorter
  // line shortens it for the moves after it.
  auto toLine = [&](qsizetype target) {
    target = std::clamp<qsizetype>(target, 0, LineCount() - 1);
    const qsizetype start = LineStart(target);
    SetCursorPosition(start + std::min(column, LineEnd(target) - start), shift);
  };
  QScrollBar* v = verticalScrollBar();
  switch (event->key()) {
    case Qt::Key_Up: toLine(line - 1); break;
    case Qt::Key_Down: toLine(line + 1); break;
    case Qt::Key_PageUp:
      v->setValue(v->value() - page);
      toLine(line - page);
      break;
    case Qt::Key_PageDown:
      v->setValue(v->value() + page);
      toLine(line + page);
      break;
    case Qt::Key_Left:
      // At the start of a line the cursor goes to the end of the line before, stepping over the
      // break as a whole; Key_Right does the reverse.
      SetCursorPosition(column > 0 ? cursor_ - 1 : line > 0 ? LineEnd(line - 1) : cursor_, shift);
      break;
    case Qt::Key_Right:
      SetCursorPosition(cursor_ < LineEnd(line)     ? cursor_ + 1
                        : line + 1 < LineCount() ? LineStart(line + 1)
                                                 : cursor_,
                        shift);
      break;
    case Qt::Key_Home: SetCursorPosition(control ? 0 : lineStart, shift); break;
    case Qt::Key_End: SetCursorPosition(control ? content_.Size() : LineEnd(line), shift); break;
    default: QAbstractScrollArea::keyPressEvent(event); return;
  }
  event->accept();
}

void PrettyView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  QAction* copy = menu.addAction("Copy", [this] { CopySelection(); });
  copy->setShortcut(QKeySequence::Copy);
  copy->setEnabled(HasSelection());
  QAction* all = menu.addAction("Select All", [this] { SelectAll(); });
  all->setShortcut(QKeySequence::SelectAll);
  all->setEnabled(content_.Size() > 0);
  menu.addSeparator();
  menu.addAction(toggle_);
  menu.exec(event->globalPos());
}

// The view gets Panel2 as its parent and is deleted with it, so the caller only borrows the
// pointer.
PrettyView* AddPrettyView(TForm1& form) { return new PrettyView(form); }

}  // namespace console
