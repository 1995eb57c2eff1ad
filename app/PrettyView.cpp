/*
 * Lays a read-only, coloured copy of the memo's text over the memo. Toggle hands the text to a
 * detached thread, which formats it and posts the result back to the application's thread, where
 * FillStep inserts the spans in timed batches. Toggle and TurnOff both raise generation_, and a
 * posted result or queued batch that carries an older number is dropped. filled_ and total_ count
 * spans; total_ stays at -1 until the result arrives, which is how Ready tells a pending build
 * from a finished one.
 */
#include "PrettyView.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTimer>

#include <memory>
#include <thread>

#include "LocalText.h"
#include "PrettyXml.h"
#include "ReplyMemo.h"
#include "TestQORForm.h"

namespace console {

struct PrettyView::Built {
  console::PrettyText pretty;
};

namespace {

QTextCharFormat Colour(console::PrettyKind kind) {
  QTextCharFormat f;
  switch (kind) {
    case console::PrettyKind::Tag: f.setForeground(QColor(0x1f, 0x4e, 0x96)); break;
    case console::PrettyKind::Attribute: f.setForeground(QColor(0x8a, 0x3f, 0x00)); break;
    case console::PrettyKind::Value: f.setForeground(QColor(0x1d, 0x7a, 0x33)); break;
    case console::PrettyKind::Text: f.setForeground(Qt::black); break;
    case console::PrettyKind::Comment: f.setForeground(Qt::gray); f.setFontItalic(true); break;
    case console::PrettyKind::CData: f.setForeground(QColor(0x6a, 0x2c, 0x91)); break;
    case console::PrettyKind::Declaration: f.setForeground(Qt::darkGray); break;
  }
  return f;
}

}  // namespace

PrettyView::PrettyView(TForm1& form) : QPlainTextEdit(form.Panel2), form_(form) {
  setObjectName("PrettyView");
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setFont(form.Responsexml->font());
  hide();
  toggle_ = new QAction("Indented view", &form);
  toggle_->setObjectName("prettyView");
  toggle_->setCheckable(true);
  toggle_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
  toggle_->setShortcutContext(Qt::WindowShortcut);
  // setChecked does not emit triggered, so the setChecked calls in Toggle and TurnOff do not lead
  // back here.
  connect(toggle_, &QAction::triggered, this, [this] { Toggle(); });
  form.addAction(toggle_);
  form.Responsexml->installEventFilter(this);
  connect(form.Button1, &QPushButton::clicked, this, [this] { TurnOff(); });
}

void PrettyView::Follow() {
  QWidget* memo = form_.Responsexml;
  // mapTo needs the memo to lie inside Panel2, which is also the view's parent, so the result is
  // in the coordinates setGeometry expects.
  setGeometry(QRect(memo->mapTo(form_.Panel2, QPoint(0, 0)), memo->size()));
  setViewportMargins(0, 0, 0, 0);
  form_.Button2->raise();
}

bool PrettyView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == form_.Responsexml && isVisible() && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
    Follow();
  return QPlainTextEdit::eventFilter(watched, event);
}

void PrettyView::contextMenuEvent(QContextMenuEvent* event) {
  std::unique_ptr<QMenu> menu(createStandardContextMenu());
  menu->addSeparator();
  // The form owns toggle_; the menu only shows it, so deleting the menu leaves the action alive.
  menu->addAction(toggle_);
  menu->exec(event->globalPos());
}

void PrettyView::TurnOff() {
  // Raising the number first makes a worker still formatting, or a batch still queued, find itself
  // out of date.
  ++generation_;
  built_.reset();
  toggle_->setChecked(false);
  hide();
  clear();
}

void PrettyView::Toggle() {
  if (isVisible()) {
    TurnOff();
    return;
  }
  // Three quick presses give 1 (on), 2 (off) and 3 (on); the worker started with 1 then finds 3
  // and its result is dropped.
  const int generation = ++generation_;
  toggle_->setChecked(true);
  clear();
  filled_ = 0;
  total_ = -1;
  setPlaceholderText("Indenting the reply...");
  Follow();
  show();
  raise();
  // Has to follow raise(), which puts the view in front of its siblings.
  form_.Button2->raise();
  setFocus();
  // The worker gets its own copy; the memo may change meanwhile.
  QPointer<PrettyView> self(this);
  std::thread([self, generation, text = form_.Responsexml->Text()] {
    auto built = std::make_shared<Built>();
    built->pretty = console::FormatXml(text);
    // Posted to qApp, not to the view, so the call does not depend on the view still existing;
    // self is null if it has gone.
    QMetaObject::invokeMethod(qApp, [self, generation, built] {
      if (!self || self->generation_ != generation) return;
      self->built_ = built;
      self->filled_ = 0;
      self->total_ = static_cast<std::ptrdiff_t>(built->pretty.spans.size());
      self->setPlaceholderText({});
      QTextCursor cursor(self->document());
      if (!built->pretty.note.empty()) {
        cursor.insertText(FromLocal8(built->pretty.note) + "\n", Colour(console::PrettyKind::Comment));
        cursor.insertText(FromLocal8(built->pretty.text));
        // With no spans to insert, 0 equals filled_ and Ready turns true without a FillStep.
        self->total_ = 0;
        return;
      }
      self->FillStep();
    });
  }).detach();
}

// Inserts spans for a few tens of milliseconds, then lets the window breathe.
void PrettyView::FillStep() {
  if (!built_) return;
  const console::PrettyText& p = built_->pretty;
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  QElapsedTimer clock;
  clock.start();
  // Resumes where the last inserted span ended: after a span at 8 of length 3, at is 11. Text
  // between spans is inserted uncoloured.
  std::size_t at = filled_ == 0 ? 0 : p.spans[filled_ - 1].start + p.spans[filled_ - 1].length;
  while (filled_ < total_ && clock.elapsed() < 40) {
    // The clock is read once per 2000 spans; 4500 spans go in as batches ending at 2000, 4000 and
    // 4500.
    const std::ptrdiff_t end = std::min<std::ptrdiff_t>(total_, filled_ + 2000);
    for (; filled_ < end; ++filled_) {
      const console::PrettySpan& s = p.spans[filled_];
      if (s.start > at) cursor.insertText(FromLocal8(p.text.substr(at, s.start - at)), QTextCharFormat());
      cursor.insertText(FromLocal8(p.text.substr(s.start, s.length)), Colour(s.kind));
      at = s.start + s.length;
    }
  }
  if (filled_ < total_) {
    const int generation = generation_;
    QTimer::singleShot(0, this, [this, generation] {
      if (generation_ == generation) FillStep();
    });
  } else if (at < p.text.size()) {
    // Text behind the last span belongs to no span and would be lost without this.
    cursor.insertText(FromLocal8(p.text.substr(at)), QTextCharFormat());
  }
  if (filled_ == total_) moveCursor(QTextCursor::Start);
}

PrettyView* AddPrettyView(TForm1& form) { return new PrettyView(form); }

}  // namespace console
