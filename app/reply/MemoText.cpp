#include "app/reply/MemoText.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace console {

namespace {

constexpr qsizetype kAddBlock = 64 * 1024;

bool AllAscii(const char16_t* text, qsizetype length) {
  char16_t any = 0;
  for (qsizetype i = 0; i < length; ++i) any |= text[i];
  return any < 0x80;
}

}  // namespace

MemoText::MemoText(std::shared_ptr<const Block> block) {
  if (block && !block->empty()) {
    pieces_.push_back({block->data(), nullptr, static_cast<qsizetype>(block->size())});
    owners_.push_back(OwnerOf(std::move(block)));
  }
  Restart();
}

MemoText MemoText::FromAscii(std::shared_ptr<const std::string> ascii) {
  MemoText text;
  if (ascii && !ascii->empty()) {
    text.pieces_.push_back({nullptr, ascii->data(), static_cast<qsizetype>(ascii->size())});
    text.owners_.push_back(OwnerOf(std::move(ascii)));
  }
  text.Restart();
  return text;
}

void MemoText::Restart() {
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
  const auto it = std::upper_bound(starts_.begin(), starts_.end() - 1, i);
  return static_cast<std::size_t>(it - starts_.begin()) - 1;
}

MemoText::Piece MemoText::Part(const Piece& piece, qsizetype from, qsizetype length) {
  return {piece.wide ? piece.wide + from : nullptr, piece.narrow ? piece.narrow + from : nullptr, length};
}

void MemoText::CopyOut(const Piece& piece, qsizetype from, qsizetype length, char16_t* out) {
  if (piece.wide) {
    std::memcpy(out, piece.wide + from, static_cast<std::size_t>(length) * sizeof(char16_t));
  } else {
    const auto* in = reinterpret_cast<const unsigned char*>(piece.narrow + from);
    for (qsizetype i = 0; i < length; ++i) out[i] = in[i];
  }
}

QChar MemoText::at(qsizetype i) const {
  if (i < 0 || i >= size_) return QChar();
  const Piece& p = pieces_[PieceAt(i)];
  const qsizetype k = i - starts_[PieceAt(i)];
  return p.wide ? QChar(p.wide[k]) : QChar(static_cast<unsigned char>(p.narrow[k]));
}

QString MemoText::mid(qsizetype from, qsizetype count) const {
  from = std::clamp<qsizetype>(from, 0, size_);
  count = std::clamp<qsizetype>(count, 0, size_ - from);
  QString out;
  if (count == 0) return out;
  out.resize(count);
  auto* o = reinterpret_cast<char16_t*>(out.data());
  for (std::size_t p = PieceAt(from); count > 0; ++p) {
    const qsizetype skip = from - starts_[p];
    const qsizetype take = std::min(count, pieces_[p].length - skip);
    CopyOut(pieces_[p], skip, take, o);
    o += take;
    from += take;
    count -= take;
  }
  return out;
}

void MemoText::replace(qsizetype from, qsizetype removed, QStringView text) {
  from = std::clamp<qsizetype>(from, 0, size_);
  removed = std::clamp<qsizetype>(removed, 0, size_ - from);
  if (removed == 0 && text.isEmpty()) return;

  // The new characters go to the end of the typing block; typing on at the
  // end of the piece typed last just makes that piece longer.
  Piece added{nullptr, nullptr, text.size()};
  bool extended = false;
  if (!text.isEmpty()) {
    bool freshBlock = false;
    if (!add_ || addUsed_ + text.size() > static_cast<qsizetype>(add_->size())) {
      add_ = std::make_shared<Block>(static_cast<std::size_t>(std::max(kAddBlock, text.size())));
      addUsed_ = 0;
      owners_.push_back(OwnerOf(add_));
      freshBlock = true;
    }
    char16_t* to = add_->data() + addUsed_;
    std::memcpy(to, text.utf16(), static_cast<std::size_t>(text.size()) * sizeof(char16_t));
    added.wide = to;
    addUsed_ += text.size();
    // A piece never spans two blocks, even when one happens to follow the other.
    if (removed == 0 && from > 0 && !freshBlock) {
      const std::size_t p = PieceAt(from - 1);
      Piece& before = pieces_[p];
      if (before.wide && starts_[p] + before.length == from && before.wide + before.length == to) {
        before.length += text.size();
        extended = true;
      }
    }
  }
  if (!extended) {
    std::vector<Piece> next;
    next.reserve(pieces_.size() + 3);
    const qsizetype end = from + removed;
    bool placed = added.wide == nullptr;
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
      if (s < from) next.push_back(Part(pieces_[p], 0, from - s));
      if (!placed) next.push_back(added), placed = true;
      if (e > end) next.push_back(Part(pieces_[p], end - s, e - end));
    }
    if (!placed) next.push_back(added);
    pieces_ = std::move(next);
    if (removed > 0) DropUnusedBlocks();
  }
  Restart();
}

void MemoText::DropUnusedBlocks() {
  if (owners_.size() <= 1) return;
  std::vector<std::size_t> order(owners_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return owners_[a].begin < owners_[b].begin; });
  std::vector<bool> used(owners_.size(), false);
  for (const Piece& p : pieces_) {
    const char* at = p.wide ? reinterpret_cast<const char*>(p.wide) : p.narrow;
    const auto it = std::upper_bound(order.begin(), order.end(), at,
                                     [&](const char* a, std::size_t o) { return a < owners_[o].begin; });
    if (it != order.begin()) used[*std::prev(it)] = true;
  }
  std::vector<Owner> kept;
  kept.reserve(owners_.size());
  for (std::size_t i = 0; i < owners_.size(); ++i)
    if (used[i] || owners_[i].holder == add_) kept.push_back(std::move(owners_[i]));
  owners_ = std::move(kept);
}

void MemoText::Join() const {
  if (pieces_.size() <= 1) return;
  bool narrow = true;
  for (const Piece& p : pieces_) narrow = narrow && (p.narrow || AllAscii(p.wide, p.length));
  Owner owner;
  Piece joined{nullptr, nullptr, size_};
  if (narrow) {
    auto block = std::make_shared<qor::HugeVector<char>>(static_cast<std::size_t>(size_));
    char* o = block->data();
    for (const Piece& p : pieces_) {
      if (p.narrow) std::memcpy(o, p.narrow, static_cast<std::size_t>(p.length));
      else for (qsizetype i = 0; i < p.length; ++i) o[i] = static_cast<char>(p.wide[i]);
      o += p.length;
    }
    joined.narrow = block->data();
    owner = OwnerOf(std::move(block));
  } else {
    auto block = std::make_shared<Block>(static_cast<std::size_t>(size_));
    char16_t* o = block->data();
    for (const Piece& p : pieces_) {
      CopyOut(p, 0, p.length, o);
      o += p.length;
    }
    joined.wide = block->data();
    owner = OwnerOf(std::move(block));
  }
  pieces_.assign(1, joined);
  starts_.assign({0, size_});
  owners_.assign(1, std::move(owner));
  // Typing goes on into the current typing block.
  if (add_) owners_.push_back(OwnerOf(add_));
}

std::vector<int> MemoText::FindAll(QStringView needle, Qt::CaseSensitivity cs) const {
  std::vector<int> starts;
  if (needle.isEmpty() || size_ == 0) return starts;
  Join();
  const Piece& p = pieces_.front();
  // Letter case beyond ASCII is compared on the converted text, as it is shown.
  if (p.narrow && cs == Qt::CaseInsensitive && !AllAscii(needle.utf16(), needle.size())) {
    auto block = std::make_shared<Block>(static_cast<std::size_t>(size_));
    CopyOut(p, 0, size_, block->data());
    pieces_.assign(1, Piece{block->data(), nullptr, size_});
    owners_.assign(1, OwnerOf(std::move(block)));
    if (add_) owners_.push_back(OwnerOf(add_));
  }
  const Piece& q = pieces_.front();
  if (q.narrow) {
    const QLatin1String text(q.narrow, q.length);
    for (qsizetype at = text.indexOf(needle, 0, cs); at >= 0; at = text.indexOf(needle, at + 1, cs))
      starts.push_back(static_cast<int>(at));
  } else {
    const QStringView text(q.wide, q.length);
    for (qsizetype at = text.indexOf(needle, 0, cs); at >= 0; at = text.indexOf(needle, at + 1, cs))
      starts.push_back(static_cast<int>(at));
  }
  return starts;
}

std::size_t MemoText::HeldBytes() const {
  std::size_t bytes = pieces_.capacity() * sizeof(Piece) + starts_.capacity() * sizeof(qsizetype);
  for (const Owner& o : owners_)
    if (o.holder.use_count() == 1) bytes += o.bytes;
  return bytes;
}

MemoText::Snapshot MemoText::TakeSnapshot() const {
  Snapshot snapshot;
  snapshot.pieces_ = pieces_;
  snapshot.owners_.reserve(owners_.size());
  for (const Owner& o : owners_) snapshot.owners_.push_back(o.holder);
  snapshot.size_ = size_;
  return snapshot;
}

void MemoText::Snapshot::Visit(const std::function<void(QStringView)>& part) const {
  constexpr qsizetype kChunk = 32 * 1024;
  std::vector<char16_t> wide;
  for (const Piece& p : pieces_) {
    if (p.wide) {
      part(QStringView(p.wide, p.length));
      continue;
    }
    wide.resize(static_cast<std::size_t>(std::min(kChunk, p.length)));
    for (qsizetype at = 0; at < p.length; at += kChunk) {
      const qsizetype n = std::min(kChunk, p.length - at);
      CopyOut(p, at, n, wide.data());
      part(QStringView(wide.data(), n));
    }
  }
}

}  // namespace console
