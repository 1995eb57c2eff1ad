#include "core/XmlOutline.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace core {

namespace {

// Deletes CR, LF and TAB everywhere and every run of blanks right after a ">".
qor::HugeString Normalise(std::string_view text) {
  qor::HugeString out(text.size(), '\0');
  char* o = out.data();
  bool afterGt = false;
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\t') continue;
    if (c == ' ' && afterGt) continue;
    afterGt = c == '>';
    *o++ = c;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

// 0x80 in each byte of `word` that equals `byte`, 0 elsewhere (exact, no
// false hits from neighbouring bytes).
std::uint64_t BytesEqual(std::uint64_t word, char byte) {
  const std::uint64_t x = word ^ (0x0101010101010101ull * static_cast<unsigned char>(byte));
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Whether Normalise would change the text: a CR, LF or TAB anywhere, or a
// blank right after a ">". Eight bytes at a time, as a reply of many
// megabytes usually needs nothing and is read through to its end.
bool NeedsNormalising(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Each word is read with the byte after it, for a ">" at its last byte.
  for (; i + 9 <= n; i += 8) {
    std::uint64_t word, next;
    std::memcpy(&word, p + i, 8);
    std::memcpy(&next, p + i + 1, 8);
    if ((BytesEqual(word, '\r') | BytesEqual(word, '\n') | BytesEqual(word, '\t') |
         (BytesEqual(word, '>') & BytesEqual(next, ' '))) != 0)
      return true;
  }
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '\r' || c == '\n' || c == '\t' || (c == ' ' && i > 0 && p[i - 1] == '>')) return true;
  }
  return false;
}

}  // namespace

std::string FlatOutline::ToText() const {
  std::string out;
  for (const auto& line : lines) {
    out.append(static_cast<std::size_t>(std::max(line.depth, 0)), '\t');
    out += LineText(line);
    out += "\r\n";
  }
  return out;
}

namespace {

// The scan over "<" and ">" of a normalised text: `addLine(depth, from, to)`
// for each line in order; it returns false to stop the scan.
template <class AddLine>
void Scan(std::string_view s, AddLine&& addLine) {
  const std::size_t n = s.size();
  int depth = -1;
  std::size_t front = 0;  // the working text is s[front, n)
  // Cached positions of the next "<" and ">" at or after front; the front only
  // moves forward, so each is searched for at most once per character.
  std::size_t lt = s.find('<', front);
  std::size_t gt = s.find('>', front);
  while (lt != std::string_view::npos) {
    if (gt == std::string_view::npos) {
      // No ">" anywhere: the scan could make no progress. Show the rest.
      addLine(depth + 1, front, n);
      break;
    }
    if (gt > lt && lt > front) {
      if (!addLine(depth + 1, front, lt)) return;
      front = lt;
      continue;
    }
    const char next = lt + 1 < n ? s[lt + 1] : '\0';
    if (next == '?') {
    } else if (next == '/') {
      --depth;
    } else {
      if (!(gt > lt ? addLine(depth + 1, lt + 1, gt) : addLine(depth + 1, lt, lt))) return;
      ++depth;
    }
    front = gt + 1;
    if (lt < front) lt = s.find('<', front);
    gt = s.find('>', front);
  }
}

// At most two lines per "<" (the text before it and the tag) and one more.
std::size_t MostLines(std::string_view s) { return 2 * static_cast<std::size_t>(std::count(s.begin(), s.end(), '<')) + 1; }

}  // namespace

FlatOutline FlattenXml(std::string_view input) {
  FlatOutline flat;
  flat.text = Normalise(input);
  // Sized once, never regrown. Pages of the reserve never written cost nothing.
  flat.lines.reserve(MostLines(flat.text));
  Scan(flat.text, [&](int depth, std::size_t from, std::size_t to) {
    flat.lines.push_back({depth, static_cast<std::uint32_t>(to - from), from});
    return true;
  });
  return flat;
}

void OutlineTree::Clear() {
  text_.clear();
  shared_.reset();
  sharedText_ = {};
  for (auto* v : {&parent_, &childStart_, &children_, &topLevel_}) v->clear();
  level_.clear();
  captionOffset_.clear();
  captionLength_.clear();
  deepNodes_ = deepestLevel_ = 0;
}

void OutlineTree::AddNode(int parent, std::size_t offset, std::size_t length) {
  parent_.push_back(parent);
  level_.push_back(parent < 0 ? 0 : static_cast<std::uint8_t>(level_[static_cast<std::size_t>(parent)] + 1));
  captionOffset_.push_back(static_cast<std::uint32_t>(offset));
  captionLength_.push_back(static_cast<std::uint32_t>(length));
}

bool OutlineTree::AddLine(int depth, std::size_t offset, std::size_t length, std::optional<std::string>& error) {
  const std::string_view s = Text();
  // Leading TABs (the depth) and blanks each count one level.
  int level = std::max(depth, 0);
  while (length > 0 && s[offset] == ' ') {
    ++offset;
    --length;
    ++level;
  }
  const int given = level;
  if (level > kMaxLevel) {
    ++deepNodes_;
    deepestLevel_ = std::max(deepestLevel_, level);
    level = kMaxLevel;
  }
  if (parent_.empty()) {
    AddNode(-1, offset, length);
    return true;
  }
  int prev = static_cast<int>(parent_.size()) - 1;
  const int prevLevel = level_[static_cast<std::size_t>(prev)];
  if (level == prevLevel + 1) {
    AddNode(prev, offset, length);
  } else if (level <= prevLevel) {
    while (level_[static_cast<std::size_t>(prev)] > level) prev = parent_[static_cast<std::size_t>(prev)];
    AddNode(parent_[static_cast<std::size_t>(prev)], offset, length);
  } else {
    error = "Invalid level (" + std::to_string(given) + ") for item \"" + std::string(s.substr(offset, length)) + "\"";
    return false;
  }
  return true;
}

void OutlineTree::Reserve(std::size_t lines) {
  parent_.reserve(lines);
  level_.reserve(lines);
  captionOffset_.reserve(lines);
  captionLength_.reserve(lines);
}

std::optional<std::string> OutlineTree::Load(FlatOutline outline) {
  Clear();
  CheckSize(outline.text.size());
  text_ = std::move(outline.text);
  Reserve(outline.lines.size());
  std::optional<std::string> error;
  for (const auto& line : outline.lines)
    if (!AddLine(line.depth, line.offset, line.length, error)) break;
  BuildChildren();
  return error;
}

std::optional<std::string> OutlineTree::Outline(std::string_view text) {
  Clear();
  text_ = Normalise(text);
  return OutlineText();
}

std::optional<std::string> OutlineTree::Outline(std::shared_ptr<const std::string> holder, std::string_view text) {
  Clear();
  if (NeedsNormalising(text)) {
    text_ = Normalise(text);
  } else {
    // The captions are slices of the text as it is: no copy of it.
    shared_ = std::move(holder);
    sharedText_ = text;
  }
  return OutlineText();
}

void OutlineTree::CheckSize(std::size_t bytes) {
  if (bytes > UINT32_MAX) throw std::length_error("Text too large to outline");
}

std::optional<std::string> OutlineTree::OutlineText() {
  const std::string_view s = Text();
  CheckSize(s.size());
  Reserve(MostLines(s));
  std::optional<std::string> error;
  Scan(s, [&](int depth, std::size_t from, std::size_t to) { return AddLine(depth, from, to - from, error); });
  BuildChildren();
  return error;
}

void OutlineTree::BuildChildren() {
  const std::size_t n = parent_.size();
  // Each node's child count first goes into the slot after its own; summed
  // up, the slots then give where each node's children start.
  childStart_.assign(n + 1, 0);
  topLevel_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const int p = parent_[i];
    if (p < 0) topLevel_.push_back(static_cast<int>(i));
    else ++childStart_[static_cast<std::size_t>(p) + 1];
  }
  for (std::size_t i = 1; i <= n; ++i) childStart_[i] += childStart_[i - 1];
  // Filled in node order, each parent's start moving on to its end, which is
  // the next parent's start; then moved back one slot.
  children_.resize(static_cast<std::size_t>(childStart_[n]));
  for (std::size_t i = 0; i < n; ++i) {
    const int p = parent_[i];
    if (p >= 0) children_[static_cast<std::size_t>(childStart_[static_cast<std::size_t>(p)]++)] = static_cast<int>(i);
  }
  for (std::size_t i = n; i > 0; --i) childStart_[i] = childStart_[i - 1];
  childStart_[0] = 0;
}

int OutlineTree::Row(int node) const {
  const int p = Parent(node);
  const int* begin = p < 0 ? topLevel_.data() : children_.data() + childStart_[static_cast<std::size_t>(p)];
  const int* end = p < 0 ? begin + topLevel_.size() : children_.data() + childStart_[static_cast<std::size_t>(p) + 1];
  return static_cast<int>(std::lower_bound(begin, end, node) - begin);
}

OutlineTree::Widest OutlineTree::WidestCaption(const std::array<int, 256>& advance, int indentation) const {
  Widest widest;
  const std::size_t n = parent_.size();
  const int widestByte = *std::max_element(advance.begin(), advance.end());
  for (std::size_t i = 0; i < n; ++i) {
    int width = level_[i] * indentation;
    // A caption that could not be wider than the widest so far, were every
    // byte the widest, is not summed.
    if (widest.node >= 0 && width + static_cast<std::int64_t>(captionLength_[i]) * widestByte <= widest.width) continue;
    const char* c = Text().data() + captionOffset_[i];
    for (const char* end = c + captionLength_[i]; c != end; ++c) width += advance[static_cast<unsigned char>(*c)];
    if (widest.node < 0 || width > widest.width) widest = {static_cast<int>(i), width};
  }
  return widest;
}

int OutlineTree::RemoveFirstTopLevel() {
  if (topLevel_.empty()) return 0;
  // Nodes are in pre-order, so the first top-level node's subtree is a prefix.
  const std::size_t cut = topLevel_.size() > 1 ? static_cast<std::size_t>(topLevel_[1]) : parent_.size();
  const auto shift = static_cast<int>(cut);
  parent_.erase(parent_.begin(), parent_.begin() + shift);
  level_.erase(level_.begin(), level_.begin() + shift);
  captionOffset_.erase(captionOffset_.begin(), captionOffset_.begin() + shift);
  captionLength_.erase(captionLength_.begin(), captionLength_.begin() + shift);
  for (int& p : parent_)
    if (p >= 0) p -= shift;
  BuildChildren();
  return shift;
}

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Finds a needle in a text, in either letter case or exactly. Without case
// the first letter is looked for in both cases with memchr-speed finds, whose
// results are kept until passed, so that no stretch of text is read twice.
class TextSearch final {
 public:
  TextSearch(std::string_view text, std::string_view needle, bool caseSensitive)
      : text_(text), needle_(needle), exact_(caseSensitive) {
    if (!exact_)
      for (char& c : needle_) c = LowerAscii(c);
    lower_ = needle_.empty() ? '\0' : needle_.front();
    upper_ = UpperAscii(lower_);
  }

  std::size_t Size() const { return needle_.size(); }

  // The first match at or after `from`, or npos.
  std::size_t Next(std::size_t from) {
    if (exact_) return text_.find(needle_, from);
    while (true) {
      if (nextLower_ < from || nextLower_ == kUnset) nextLower_ = text_.find(lower_, from);
      if (nextUpper_ < from || nextUpper_ == kUnset) nextUpper_ = lower_ == upper_ ? nextLower_ : text_.find(upper_, from);
      const std::size_t at = std::min(nextLower_, nextUpper_);
      if (at == std::string_view::npos || at + needle_.size() > text_.size()) return std::string_view::npos;
      std::size_t k = 1;
      while (k < needle_.size() && LowerAscii(text_[at + k]) == needle_[k]) ++k;
      if (k == needle_.size()) return at;
      from = at + 1;
    }
  }

 private:
  static constexpr std::size_t kUnset = std::string_view::npos - 1;
  std::string_view text_;
  std::string needle_;
  bool exact_;
  char lower_, upper_;
  std::size_t nextLower_ = kUnset, nextUpper_ = kUnset;
};

}  // namespace

std::vector<int> OutlineTree::FindNodes(std::string_view needle, bool caseSensitive) const {
  std::vector<int> nodes;
  if (needle.empty() || captionOffset_.empty()) return nodes;
  // Captions are slices of text_ in node order, so a match found in the text
  // belongs to the last caption starting at or before it, if it ends inside.
  TextSearch search(Text(), needle, caseSensitive);
  for (std::size_t at = search.Next(captionOffset_.front()); at != std::string_view::npos;) {
    const auto next = std::upper_bound(captionOffset_.begin(), captionOffset_.end(), at);
    const auto node = static_cast<std::size_t>(next - captionOffset_.begin()) - 1;
    if (at + search.Size() <= std::size_t{captionOffset_[node]} + captionLength_[node]) {
      nodes.push_back(static_cast<int>(node));
      // The rest of this caption need not be searched.
      if (next == captionOffset_.end()) break;
      at = search.Next(*next);
    } else {
      at = search.Next(at + 1);
    }
  }
  return nodes;
}

std::string OutlineTree::Dump() const {
  std::ostringstream out;
  Dump(out);
  return std::move(out).str();
}

void OutlineTree::Dump(std::ostream& out) const {
  const std::string indent(static_cast<std::size_t>(kMaxLevel) * 2, ' ');
  for (std::size_t i = 0; i < parent_.size(); ++i) {
    out.write(indent.data(), level_[i] * 2);
    const std::string_view caption = Caption(static_cast<int>(i));
    out.write(caption.data(), static_cast<std::streamsize>(caption.size()));
    out.put('\n');
  }
}

namespace {
std::string DepthNoteOf(int deepNodes, int deepestLevel) {
  if (deepNodes == 0) return {};
  return std::to_string(deepNodes) + (deepNodes == 1 ? " node" : " nodes") + " nested deeper than " +
         std::to_string(OutlineTree::kMaxLevel + 1) + " levels (down to " + std::to_string(deepestLevel + 1) +
         ") shown at level " + std::to_string(OutlineTree::kMaxLevel + 1);
}
}  // namespace

std::string OutlineTree::DepthNote() const { return DepthNoteOf(deepNodes_, deepestLevel_); }
std::string OutlineWritten::DepthNote() const { return DepthNoteOf(deepNodes, deepestLevel); }

OutlineWritten WriteOutline(std::string_view text, std::ostream& out) {
  OutlineWritten written;
  qor::HugeString normalised;
  if (NeedsNormalising(text)) {
    normalised = Normalise(text);
    text = normalised;
  }
  const std::string indent(static_cast<std::size_t>(OutlineTree::kMaxLevel) * 2, ' ');
  // The tree's levels: a node is the child of the one before it (one level
  // deeper), or a sibling of it or of one around it (its own level or less);
  // the first is a top-level node whatever its depth.
  int last = -1;
  Scan(text, [&](int depth, std::size_t from, std::size_t to) {
    std::size_t offset = from, length = to - from;
    int level = std::max(depth, 0);
    while (length > 0 && text[offset] == ' ') {
      ++offset;
      --length;
      ++level;
    }
    const int given = level;
    if (level > OutlineTree::kMaxLevel) {
      ++written.deepNodes;
      written.deepestLevel = std::max(written.deepestLevel, level);
      level = OutlineTree::kMaxLevel;
    }
    if (last < 0) {
      level = 0;
    } else if (level > last + 1) {
      written.error = "Invalid level (" + std::to_string(given) + ") for item \"" +
                      std::string(text.substr(offset, length)) + "\"";
      return false;
    }
    last = level;
    out.write(indent.data(), level * 2);
    out.write(text.data() + offset, static_cast<std::streamsize>(length));
    out.put('\n');
    return true;
  });
  return written;
}

std::size_t OutlineTree::HeldBytes() const {
  std::size_t bytes = text_.capacity() + (captionOffset_.capacity() + captionLength_.capacity()) * sizeof(std::uint32_t);
  for (const auto* v : {&parent_, &childStart_, &children_, &topLevel_}) bytes += v->capacity() * sizeof(int);
  bytes += level_.capacity();
  if (shared_ && shared_.use_count() == 1) bytes += shared_->capacity();
  return bytes;
}

}  // namespace core
