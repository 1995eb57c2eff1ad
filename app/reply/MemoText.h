#pragma once

#include <QString>
#include <QStringView>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/HugeBuffer.h"

namespace console {

// The memo's text as pieces of blocks that never change once written: the
// text as it came (one block) and what was typed since (appended to blocks
// of their own). An edit anywhere replaces a few pieces, so a keystroke in a
// reply of many megabytes costs what it changes, and a snapshot for another
// thread is a copy of the piece list, whatever the size of the text.
//
// A reply of ASCII characters only, the usual case, is shown from its 8-bit
// bytes as they are (one byte, one character), without a converted copy.
class MemoText final {
 public:
  using Block = qor::HugeVector<char16_t>;

  MemoText() = default;
  explicit MemoText(std::shared_ptr<const Block> block);
  // Moved, never copied: copies would share the typing block and write over
  // each other's typed text.
  MemoText(const MemoText&) = delete;
  MemoText& operator=(const MemoText&) = delete;
  MemoText(MemoText&&) noexcept = default;
  MemoText& operator=(MemoText&&) noexcept = default;
  // `ascii` holds no byte above 127.
  static MemoText FromAscii(std::shared_ptr<const std::string> ascii);

  qsizetype size() const { return size_; }
  bool isEmpty() const { return size_ == 0; }
  QChar at(qsizetype i) const;
  QChar operator[](qsizetype i) const { return at(i); }
  QString mid(qsizetype from, qsizetype count) const;

  // Replaces `removed` characters from `from` by `text`.
  void replace(qsizetype from, qsizetype removed, QStringView text);

  // Where `needle` occurs, in order, overlaps included. Joins the pieces into
  // one block first when there are several.
  std::vector<int> FindAll(QStringView needle, Qt::CaseSensitivity cs) const;

  // The text as it is now, readable on any thread while this one changes.
  class Snapshot final {
   public:
    qsizetype size() const { return size_; }
    // The text in order, in parts of at most a few ten thousand characters
    // where it is held as ASCII (widened on the way).
    void Visit(const std::function<void(QStringView)>& part) const;

   private:
    friend class MemoText;
    struct Piece {
      const char16_t* wide;  // either this
      const char* narrow;    // or this, ASCII
      qsizetype length;
    };
    std::vector<Piece> pieces_;
    std::vector<std::shared_ptr<const void>> owners_;
    qsizetype size_ = 0;
  };
  Snapshot TakeSnapshot() const;

  // The memory that goes with this text when it is dropped.
  std::size_t HeldBytes() const;

 private:
  using Piece = Snapshot::Piece;
  static Piece Part(const Piece& piece, qsizetype from, qsizetype length);
  static void CopyOut(const Piece& piece, qsizetype from, qsizetype length, char16_t* out);
  std::size_t PieceAt(qsizetype i) const;  // the piece holding character i (i < size)
  void Restart();
  // Joins the pieces into one: narrow when every character is ASCII.
  void Join() const;

  // A block that pieces point into, with its extent, so that a block no piece
  // needs any more can be let go.
  struct Owner {
    std::shared_ptr<const void> holder;
    const char* begin = nullptr;
    std::size_t bytes = 0;
  };
  template <class T>
  static Owner OwnerOf(std::shared_ptr<T> block) {
    const char* begin = reinterpret_cast<const char*>(block->data());
    const std::size_t bytes = block->size() * sizeof(*block->data());
    return {std::move(block), begin, bytes};
  }
  // Lets go of the blocks no piece points into (but the typing block).
  void DropUnusedBlocks();

  mutable std::vector<Piece> pieces_;
  mutable std::vector<qsizetype> starts_{0};  // of each piece, and the size at the end
  mutable std::vector<Owner> owners_;
  qsizetype size_ = 0;
  // Where typed text goes: a block with room left, written only past `addUsed_`.
  std::shared_ptr<Block> add_;
  qsizetype addUsed_ = 0;
};

}  // namespace console
