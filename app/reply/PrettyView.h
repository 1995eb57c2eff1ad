#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/reply/PrettyContent.h"
#include "core/PrettyXml.h"
#include "app/widgets/TextArea.h"

class QAction;
class QFont;
class QPainter;
class QScrollBar;
class TForm1;

namespace console {

// The indented, coloured view of the reply, at the memo's place and shown
// only while it is on (Ctrl+P, or its entry in the memo's or its own context
// menu). The memo keeps the exact text underneath: Test XML and the token
// check read that. Everything that grows with the reply (indenting, the
// line index) is made on a worker thread, which hands over the first screen
// of lines as soon as it has them and the whole when done; the window only
// swaps those in and paints the lines in sight, made into characters then, so
// a reply of any size neither holds the window up nor slows scrolling. The view is
// read-only; it selects and copies like the memo. A new Execute turns it off;
// another reply reaching the memo while it is on is indented in its turn.
class PrettyView final : public TextArea<qsizetype> {
  Q_OBJECT
 public:
  // What the view shows, ready to paint: made on any thread from the memo's
  // 8-bit text, swapped in whole.
  using Content = PrettyContent;
  static Content Prepare(const std::string& reply);
  static QColor ColourOf(core::PrettyKind kind);

  explicit PrettyView(TForm1& form);
  ~PrettyView() override;

  void Toggle();
  void TurnOff();
  // On, and the reply's view is swapped in whole (not still building; while
  // building, the first lines may already be shown).
  bool Ready() const { return state_ == State::Shown; }
  bool Building() const { return state_ == State::Building; }
  QAction* ToggleAction() const { return toggle_; }

  // Everything the view shows, as one text (lines joined by their breaks).
  QString Text() const { return content_.Mid(0, content_.Size()); }
  qsizetype LineCount() const { return content_.LineCount(); }
  QString LineText(qsizetype line) const;
  qsizetype FirstVisibleLine() const;
  int VisibleLineCount() const;
  bool WellFormed() const { return content_.WellFormed(); }

  // Where `needle` occurs, in order, overlaps included.
  std::vector<int> FindAll(const QString& needle, Qt::CaseSensitivity cs) const;
  // Goes up with every new content (or none).
  std::uint64_t Revision() const { return static_cast<std::uint64_t>(generation_); }

  // For tests: the worker calls this once it has handed over the first
  // screen, and goes on when it returns. Taken when a build starts.
  static std::function<void()>& AfterFirstScreen();

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  enum class State { Off, Building, Shown };

  void Build();
  void KeepPositionInMemo();
  void Follow();
  void PlaceSideBar();
  void Relayout() override;
  void UpdateScrollBars();
  void EnsureCursorVisible() override;
  qsizetype LineOf(qsizetype offset) const { return content_.LineOf(offset); }
  qsizetype LineStart(qsizetype line) const { return content_.LineStart(line); }
  qsizetype LineEnd(qsizetype line) const { return content_.LineEnd(line); }
  void Swap(Content content, bool whole);
  qsizetype OffsetAt(const QPoint& point) const override;
  qsizetype TextSize() const override { return content_.Size(); }
  QString TextMid(qsizetype from, qsizetype length) const override { return content_.Mid(from, length); }
  bool TakesMouse() const override { return state_ == State::Shown; }
  void PaintRun(QPainter& painter, const QChar* d, qsizetype n, qreal x, int baseline, const QColor& colour,
                const QFont& font) const;

  TForm1& form_;
  QAction* toggle_ = nullptr;
  QScrollBar* sideBar_ = nullptr;
  int strip_ = 0;  // kept free under the Test XML button
  State state_ = State::Off;
  int generation_ = 0;
  // The start tag to bring into sight once the content is built (the memo's
  // reading position when the view was turned on).
  std::optional<qsizetype> startTag_;
  Content content_;
  // Set when the build under way is no longer wanted.
  std::shared_ptr<std::atomic<bool>> cancel_;
  qreal charWidth_ = 8;
  int lineHeight_ = 14;
  int ascent_ = 11;
};

// Adds the view and its Ctrl+P action to the form.
PrettyView* AddPrettyView(TForm1& form);

}  // namespace console
