/*
 * Holds a text as a list of pieces pointing into shared blocks, with the start of each piece kept
 * beside it for lookup. An edit changes the list and appends new characters to a typing block;
 * characters already in use are not overwritten, so a snapshot needs only the piece list and a
 * share in the blocks. Each change of the pieces must bring the starts and the size along, and no
 * piece is ever empty.
 */
#include "MemoText.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr qsizetype kAddBlock = 64 * 1024;

}  // namespace

MemoText::MemoText(std::shared_ptr<const Block> block) {
  if (block && !block->empty()) {
    pieces_.push_back({block->data(), static_cast<qsizetype>(block->size())});
    owners_.push_back(std::move(block));
  }
  Restart();
}

MemoText::MemoText(const QString& text) {
  if (!text.isEmpty()) {
    auto block = std::make_shared<Block>(reinterpret_cast<const char16_t*>(text.constData()),
                                         reinterpret_cast<const char16_t*>(text.constData()) + text.size());
    pieces_.push_back({block->data(), static_cast<qsizetype>(block->size())});
    owners_.push_back(std::move(block));
  }
  Restart();
}

void MemoText::Restart() {
  // Pieces of 5 and 3 characters give the starts 0 and 5 and a final 8, the size.
  starts_.resize(pieces_.size() + 1);
  qsizetype at = 0;
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    starts_[i] = at;
    at += pieces_[i].length;
  }
  starts_.back() = at;
  size_ = at;
}

std::size_t MemoText::PieceAt(qsizetype i) const {
  // The search leaves out the final size. With starts 0, 5, 8, character 6 is past both 0 and 5,
  // which gives piece 1.
  const auto it = std::upper_bound(starts_.begin(), starts_.end() - 1, i);
  return static_cast<std::size_t>(it - starts_.begin()) - 1;
}

QChar MemoText::at(qsizetype i) const {
  if (i < 0 || i >= size_) return QChar();
  const std::size_t p = PieceAt(i);
  return QChar(pieces_[p].data[i - starts_[p]]);
}

QString MemoText::mid(qsizetype from, qsizetype count) const {
  from = std::clamp<qsizetype>(from, 0, size_);
  count = std::clamp<qsizetype>(count, 0, size_ - from);
  QString out;
  // Must return before PieceAt, which needs a character at `from`.
  if (count == 0) return out;
  out.resize(count);
  auto* o = reinterpret_cast<char16_t*>(out.data());
  for (std::size_t p = PieceAt(from); count > 0; ++p) {
    const qsizetype skip = from - starts_[p];
    const qsizetype take = std::min(count, pieces_[p].length - skip);
    std::memcpy(o, pieces_[p].data + skip, static_cast<std::size_t>(take) * sizeof(char16_t));
    o += take;
    from += take;
    count -= take;
  }
  return out;
}

// Out-of-range arguments are clamped to the text. Replacing 2 characters from 2 in the single
// piece "abcdef" by "XY" leaves three pieces, "ab", "XY" and "ef"; the outer two still point into
// the old block.
void MemoText::replace(qsizetype from, qsizetype removed, QStringView text) {
  from = std::clamp<qsizetype>(from, 0, size_);
  removed = std::clamp<qsizetype>(removed, 0, size_ - from);
  if (removed == 0 && text.isEmpty()) return;

  // The new characters go to the end of the typing block; typing on at the
  // end of the piece typed last just makes that piece longer.
  Piece added{nullptr, text.size()};
  bool extended = false;
  if (!text.isEmpty()) {
    // Without room for the whole text a new block is started. The old one stays alive through
    // `owners_`, as pieces may still point into it.
    if (!add_ || addUsed_ + text.size() > static_cast<qsizetype>(add_->size())) {
      add_ = std::make_shared<Block>(static_cast<std::size_t>(std::max(kAddBlock, text.size())));
      addUsed_ = 0;
      owners_.push_back(add_);
    }
    char16_t* to = add_->data() + addUsed_;
    std::memcpy(to, text.utf16(), static_cast<std::size_t>(text.size()) * sizeof(char16_t));
    added.data = to;
    addUsed_ += text.size();
    if (removed == 0 && from > 0) {
      const std::size_t p = PieceAt(from - 1);
      Piece& before = pieces_[p];
      // The piece can grow only if it ends at the edit both in the text and in memory.
      if (starts_[p] + before.length == from && before.data + before.length == to) {
        before.length += text.size();
        extended = true;
      }
    }
  }
  if (!extended) {
    std::vector<Piece> next;
    next.reserve(pieces_.size() + 3);
    const qsizetype end = from + removed;
    // A pure removal has nothing to place.
    bool placed = added.data == nullptr;
    for (std::size_t p = 0; p < pieces_.size(); ++p) {
      const qsizetype s = starts_[p], e = s + pieces_[p].length;
      if (e <= from) {
        next.push_back(pieces_[p]);
        continue;
      }
      if (s >= end) {
        if (!placed) next.push_back(added), placed = true;
        next.push_back(pieces_[p]);
        continue;
      }
      if (s < from) next.push_back({pieces_[p].data, from - s});
      if (!placed) next.push_back(added), placed = true;
      if (e > end) next.push_back({pieces_[p].data + (end - s), e - end});
    }
    // Reached when the edit is at the end of the text, with no piece after it, or when the text
    // was empty.
    if (!placed) next.push_back(added);
    pieces_ = std::move(next);
  }
  Restart();
}

// Const to callers, but joining rewrites the mutable members, so it must not run while another
// thread uses this object. The old blocks are let go unless a snapshot still shares them.
QStringView MemoText::Flat() const {
  if (pieces_.size() > 1) {
    auto block = std::make_shared<Block>(static_cast<std::size_t>(size_));
    char16_t* o = block->data();
    for (const Piece& p : pieces_) {
      std::memcpy(o, p.data, static_cast<std::size_t>(p.length) * sizeof(char16_t));
      o += p.length;
    }
    pieces_.assign(1, Piece{block->data(), size_});
    starts_.assign({0, size_});
    owners_.assign(1, std::move(block));
    // Typing goes on into the current typing block.
    if (add_) owners_.push_back(add_);
  }
  if (pieces_.empty()) return {};
  return QStringView(pieces_.front().data, pieces_.front().length);
}

QString MemoText::ToQString() const { return mid(0, size_); }

MemoText::Snapshot MemoText::TakeSnapshot() const {
  Snapshot snapshot;
  snapshot.pieces_ = pieces_;
  // Sharing the owners keeps the blocks alive even after the memo drops them.
  snapshot.owners_ = owners_;
  snapshot.size_ = size_;
  return snapshot;
}

QString MemoText::Snapshot::ToQString() const {
  QString out;
  out.resize(size_);
  auto* o = reinterpret_cast<char16_t*>(out.data());
  for (const Piece& p : pieces_) {
    std::memcpy(o, p.data, static_cast<std::size_t>(p.length) * sizeof(char16_t));
    o += p.length;
  }
  return out;
}
