#pragma once

#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QMouseEvent>
#include <QString>

#include <algorithm>
#include <cstdlib>

namespace console {

// What the reply memo and the pretty view share: a text drawn by its owner in
// a scroll area, a caret shown while focused, a selection made with the mouse
// or set by calls, copying it, and a new layout when the font changes. Each
// keeps its own text, layout, painting and keys; `Position` is its offset
// type.
template <class Position>
class TextArea : public QAbstractScrollArea {
 public:
  using QAbstractScrollArea::QAbstractScrollArea;

  Position CursorPosition() const { return cursor_; }
  void SetCursorPosition(Position position, bool keepAnchor = false) {
    cursor_ = std::clamp<Position>(position, 0, TextSize());
    if (!keepAnchor) anchor_ = cursor_;
    EnsureCursorVisible();
    viewport()->update();
  }
  // Selects `length` characters from `start` and scrolls them into view.
  void Select(Position start, Position length) {
    SetCursorPosition(start + length);  // the end first, then the start comes into view
    SetCursorPosition(start);
    SetCursorPosition(start + length, true);
  }
  QString SelectedText() const { return TextMid(std::min(anchor_, cursor_), std::abs(cursor_ - anchor_)); }
  void SelectAll() {
    anchor_ = 0;
    cursor_ = TextSize();
    viewport()->update();
  }
  void CopySelection() const {
    if (HasSelection()) QApplication::clipboard()->setText(SelectedText());
  }

 protected:
  // Characters in the text, and some of them.
  virtual Position TextSize() const = 0;
  virtual QString TextMid(Position from, Position length) const = 0;
  // The offset of the character cell at a point of the viewport.
  virtual Position OffsetAt(const QPoint& point) const = 0;
  virtual void EnsureCursorVisible() = 0;
  virtual void Relayout() = 0;
  // Whether the mouse places the caret now.
  virtual bool TakesMouse() const { return true; }

  bool HasSelection() const { return anchor_ != cursor_; }

  void changeEvent(QEvent* event) override {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) Relayout();
  }
  void focusInEvent(QFocusEvent* event) override {
    cursorVisible_ = true;
    viewport()->update();
    QAbstractScrollArea::focusInEvent(event);
  }
  void focusOutEvent(QFocusEvent* event) override {
    cursorVisible_ = false;
    viewport()->update();
    QAbstractScrollArea::focusOutEvent(event);
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && TakesMouse())
      SetCursorPosition(OffsetAt(event->position().toPoint()), event->modifiers() & Qt::ShiftModifier);
    setFocus(Qt::MouseFocusReason);
    event->accept();
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if ((event->buttons() & Qt::LeftButton) && TakesMouse())
      SetCursorPosition(OffsetAt(event->position().toPoint()), true);
    event->accept();
  }
  void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }

  Position cursor_ = 0;
  Position anchor_ = 0;
  bool cursorVisible_ = false;
};

}  // namespace console
