#pragma once

#include <QString>
#include <QStringView>

#include <memory>
#include <vector>

#include "HugeBuffer.h"

// The memo's text as pieces of blocks that never change once written: the
// text as it came (one block) and what was typed since (appended to blocks
// of their own). An edit anywhere replaces a few pieces, so a keystroke in a
// reply of many megabytes costs what it changes, and a snapshot for another
// thread is a copy of the piece list, whatever the size of the text.
class MemoText final {
 public:
  using Block = qor::HugeVector<char16_t>;

  MemoText() = default;
  explicit MemoText(std::shared_ptr<const Block> block);
  explicit MemoText(const QString& text);

  qsizetype size() const { return size_; }
  bool isEmpty() const { return size_ == 0; }
  QChar at(qsizetype i) const;
  QChar operator[](qsizetype i) const { return at(i); }
  QString mid(qsizetype from, qsizetype count) const;

  // Replaces `removed` characters from `from` by `text`.
  void replace(qsizetype from, qsizetype removed, QStringView text);

  // The whole text in one run of characters, valid until the next change.
  // Joins the pieces into one block first when there are several.
  QStringView Flat() const;
  QString ToQString() const;

  // The text as it is now, readable on any thread while this one changes.
  class Snapshot final {
   public:
    QString ToQString() const;

   private:
    friend class MemoText;
    struct Piece {
      const char16_t* data;
      qsizetype length;
    };
    std::vector<Piece> pieces_;
    std::vector<std::shared_ptr<const void>> owners_;
    qsizetype size_ = 0;
  };
  Snapshot TakeSnapshot() const;

 private:
  using Piece = Snapshot::Piece;
  std::size_t PieceAt(qsizetype i) const;  // the piece holding character i (i < size)
  void Restart();

  mutable std::vector<Piece> pieces_;
  mutable std::vector<qsizetype> starts_;  // of each piece, and the size at the end
  mutable std::vector<std::shared_ptr<const void>> owners_;
  qsizetype size_ = 0;
  // Where typed text goes: a block with room left, written only past `addUsed_`.
  std::shared_ptr<Block> add_;
  qsizetype addUsed_ = 0;
};
