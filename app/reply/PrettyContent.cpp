/*
 * Builds the displayed text from pieces and answers queries about its lines, columns, colours and
 * matches, decoding bytes as they are asked for. Append stores the bytes, codes the spans through
 * AddSpan and lets ScanLines index the lines that are complete; Finish closes the last line and
 * sets the character count, so queries belong after it. While no closed line holds a byte of 0x80
 * or more, charRel_ stays empty and byte offsets serve as character offsets too. Once one does,
 * LineStart, LineOf, Mid and LineRuns switch to the separate character offsets.
 */
#include "app/reply/PrettyContent.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "app/widgets/LocalText.h"

namespace console {

namespace {

// A line costs a 32-bit offset from its group's 64-bit bases. A group ends after 65536 lines, or
// sooner when an offset would pass kMaxRel.
constexpr std::size_t kLinesPerGroup = 1 << 16;
constexpr std::size_t kSpansPerMark = 64;
constexpr std::uint64_t kMaxRel = std::numeric_limits<std::uint32_t>::max();

bool IsAscii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Pretty text is mostly markup, so most stretches are plain ASCII and need no
// decoder; only the others go through the locale's character set.
void AppendDecoded(QString& out, std::string_view bytes) {
  if (bytes.empty()) return;
  if (IsAscii(bytes))
    out.append(QLatin1String(bytes.data(), static_cast<qsizetype>(bytes.size())));
  else
    out.append(FromLocal8(bytes));
}

QString Decoded(std::string_view bytes) {
  QString text;
  AppendDecoded(text, bytes);
  return text;
}

// Writes seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
// 0x02, and a value below 128 takes one byte.
void WriteVar(qor::HugeVector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Undoes WriteVar and leaves `at` on the next number. There is no end check, so `at` must be the
// first byte of a complete number.
std::uint64_t ReadVar(const std::uint8_t* data, std::size_t& at) {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t b = data[at++];
    value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return value;
  }
}

// The line holding `offset`, from per-group bases and per-line offsets.
template <class Base, class FirstLine>
std::size_t LineIn(std::size_t lines, std::uint64_t offset, std::size_t groups, Base base,
                   const qor::HugeVector<std::uint32_t>& rel, FirstLine firstLine) {
  // Needs at least one group. The first group's base is 0, so `lo` is a valid answer from the
  // start and the loop narrows until one group is left.
  std::size_t lo = 0, hi = groups;  // the last group whose base <= offset
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    (base(mid) <= offset ? lo : hi) = mid;
  }
  const std::size_t first = firstLine(lo);
  const std::size_t end = lo + 1 < groups ? firstLine(lo + 1) : lines;
  const std::uint64_t within = offset - std::min(offset, base(lo));
  const auto it = std::upper_bound(rel.begin() + static_cast<std::ptrdiff_t>(first),
                                   rel.begin() + static_cast<std::ptrdiff_t>(end), within);
  return std::max(first, static_cast<std::size_t>(it - rel.begin()) - 1);
}

}  // namespace

PrettyContent PrettyContent::Received(std::string_view note, std::string_view reply) {
  PrettyContent c;
  c.wellFormed_ = false;
  c.bytes_.reserve(note.size() + 1 + reply.size());
  c.bytes_.append(note);
  c.bytes_ += '\n';
  c.bytes_.append(reply);
  // The span covers the note without its line break, so the reply after it is left without colour.
  c.AddSpan(0, note.size(), core::PrettyKind::Comment);
  c.Finish();
  return c;
}

PrettyContent PrettyContent::Message(std::string_view message) {
  PrettyContent c;
  c.wellFormed_ = false;
  c.bytes_.append(message);
  c.AddSpan(0, message.size(), core::PrettyKind::Comment);
  c.Finish();
  return c;
}

void PrettyContent::Reserve(std::size_t bytes) { bytes_.reserve(bytes); }

void PrettyContent::Append(const core::PrettyText& piece) {
  // Taken before the text is added, because the piece counts its spans from its own start.
  const std::uint64_t base = bytes_.size();
  bytes_.append(piece.text);
  for (const core::PrettySpan& s : piece.spans) AddSpan(base + s.start, s.length, s.kind);
  ScanLines(false);
}

// A second call does nothing, so a caller may finish what Received or Message has already
// finished. The total behind Size is set here; until then Mid clamps to an empty range.
void PrettyContent::Finish() {
  if (finished_) return;
  ScanLines(true);
  finished_ = true;
}

// Spans must come in text order without overlap, since the gap is unsigned and EachSpan searches
// by rising ends. The kind has to fit in three bits. After a span ending at 4, one at 10 of length
// 5 and kind 2 is stored as gap 6, then 5 << 3 | 2 = 42.
void PrettyContent::AddSpan(std::uint64_t start, std::uint64_t length, core::PrettyKind kind) {
  // The mark is made before the span is written, so it holds the state a reader needs to start
  // decoding at this span.
  if (spanCount_ % kSpansPerMark == 0) marks_.push_back({lastSpanEnd_, spans_.size()});
  WriteVar(spans_, start - lastSpanEnd_);
  WriteVar(spans_, length << 3 | static_cast<std::uint64_t>(kind));
  lastSpanEnd_ = start + length;
  ++spanCount_;
}

// Opens line number `lines_` at the given offsets and resets the state of the line being scanned.
// The first line of a group has offset 0 from its bases, which the searches rely on.
void PrettyContent::AddLine(std::uint64_t byteStart, std::uint64_t charStart) {
  if (groups_.empty() || lines_ - groups_.back().firstLine >= kLinesPerGroup ||
      byteStart - groups_.back().byteBase > kMaxRel || charStart - groups_.back().charBase > kMaxRel)
    groups_.push_back({byteStart, charStart, lines_});
  const Group& g = groups_.back();
  byteRel_.push_back(static_cast<std::uint32_t>(byteStart - g.byteBase));
  // Once charRel_ is in use it must grow with byteRel_, as both are indexed by line number.
  if (!charRel_.empty()) charRel_.push_back(static_cast<std::uint32_t>(charStart - g.charBase));
  ++lines_;
  lineByte_ = byteStart;
  lineChar_ = charStart;
  lineHigh_ = false;
}

// Lines end at CR LF, LF or CR, as in the memo. A CR at the end of what has
// come so far waits for the next piece.
void PrettyContent::ScanLines(bool final) {
  if (lines_ == 0) AddLine(0, 0);
  const char* d = bytes_.data();
  const std::uint64_t n = bytes_.size();
  // Measures the current line, which ends at `end` without its break, and returns its length in
  // UTF-16 units. It must run before AddLine moves on: the copy into charRel_ then covers the
  // lines up to this one, whose starts are still the same in bytes and characters.
  auto close = [&](std::uint64_t end) {
    const std::string_view line(d + lineByte_, end - lineByte_);
    const auto length = static_cast<qsizetype>(lineHigh_ ? FromLocal8(line).size() : line.size());
    widest_ = std::max(widest_, length);
    // The first line whose characters are not its bytes: from the next line
    // on the offsets part.
    if (lineHigh_ && charRel_.empty()) charRel_.assign(byteRel_.begin(), byteRel_.end());
    return static_cast<std::uint64_t>(length);
  };
  // Resumes where the last piece stopped, with lineHigh_ kept, so the part of an open line already
  // seen is not scanned again.
  std::uint64_t i = scan_;
  for (;;) {
    std::uint64_t j = i;
    bool high = lineHigh_;
    for (; j < n; ++j) {
      const auto c = static_cast<unsigned char>(d[j]);
      if (c == '\n' || c == '\r') break;
      high |= c >= 0x80;
    }
    lineHigh_ = high;
    // For a CR held back, scan_ stays on the CR itself, so the next call sees it together with a
    // following LF. Breaking there at once would count a CR LF split between pieces as two line
    // ends.
    if (j == n || (d[j] == '\r' && j + 1 == n && !final)) {
      scan_ = j;
      break;
    }
    const std::uint64_t brk = d[j] == '\r' && j + 1 < n && d[j + 1] == '\n' ? 2 : 1;
    const std::uint64_t length = close(j);
    // A break has as many characters as bytes, so `brk` serves both offsets. In "ab\r\nc" the
    // first line has length 2 and the break 2, which puts the next line at 4.
    AddLine(j + brk, lineChar_ + length + brk);
    i = j + brk;
  }
  // The last line has no break to end it. A text that ends in a break, or an empty text, has an
  // empty last line.
  if (final) chars_ = static_cast<qsizetype>(lineChar_ + close(n));
}

std::size_t PrettyContent::GroupOf(std::size_t line) const {
  const auto it = std::upper_bound(groups_.begin(), groups_.end(), line,
                                   [](std::size_t l, const Group& g) { return l < g.firstLine; });
  return static_cast<std::size_t>(it - groups_.begin()) - 1;
}

std::uint64_t PrettyContent::ByteStart(std::size_t line) const {
  return groups_[GroupOf(line)].byteBase + byteRel_[line];
}

std::uint64_t PrettyContent::ByteEnd(std::size_t line) const {
  if (line + 1 >= lines_) return bytes_.size();
  const std::uint64_t start = ByteStart(line);
  std::uint64_t end = ByteStart(line + 1) - 1;
  if (bytes_[end] == '\n' && end > start && bytes_[end - 1] == '\r') --end;
  return end;
}

qsizetype PrettyContent::LineStart(qsizetype line) const {
  if (line <= 0 || lines_ == 0) return 0;
  if (line >= LineCount()) return chars_;
  const auto l = static_cast<std::size_t>(line);
  if (charRel_.empty()) return static_cast<qsizetype>(ByteStart(l));
  return static_cast<qsizetype>(groups_[GroupOf(l)].charBase + charRel_[l]);
}

qsizetype PrettyContent::LineEnd(qsizetype line) const {
  if (line < 0) return 0;
  const auto l = static_cast<std::size_t>(line);
  if (l + 1 >= lines_) return chars_;
  // The width of the break is taken in bytes and subtracted in characters, which agree for CR and
  // LF, so the line need not be decoded.
  const auto brk = static_cast<qsizetype>(ByteStart(l + 1) - ByteEnd(l));
  return LineStart(line + 1) - brk;
}

// An offset inside a line break belongs to the line it ends. Negative offsets give the first line,
// offsets past the end the last. The bases and the per-line offsets must be of the same kind,
// hence the one flag for both.
qsizetype PrettyContent::LineOf(qsizetype offset) const {
  if (lines_ == 0) return 0;
  const auto at = static_cast<std::uint64_t>(std::max<qsizetype>(0, offset));
  const bool chars = !charRel_.empty();
  const auto base = [&](std::size_t g) { return chars ? groups_[g].charBase : groups_[g].byteBase; };
  return static_cast<qsizetype>(LineIn(lines_, at, groups_.size(), base, chars ? charRel_ : byteRel_,
                                       [&](std::size_t g) { return groups_[g].firstLine; }));
}

QString PrettyContent::LineText(qsizetype line) const {
  if (line < 0 || line >= LineCount()) return {};
  const std::uint64_t start = ByteOfLine(line);
  return Decoded(std::string_view(bytes_).substr(start, ByteEnd(static_cast<std::size_t>(line)) - start));
}

QString PrettyContent::Mid(qsizetype from, qsizetype length) const {
  from = std::clamp<qsizetype>(from, 0, chars_);
  const qsizetype to = std::clamp<qsizetype>(from + std::max<qsizetype>(0, length), from, chars_);
  if (charRel_.empty())
    return QString::fromLatin1(bytes_.data() + from, to - from);
  QString out;
  // Decodes just the lines that meet the range. LineText leaves the break out, so it is put back
  // before the piece is cut to the range.
  for (qsizetype line = LineOf(from); line < LineCount(); ++line) {
    const qsizetype start = LineStart(line);
    if (start >= to) break;
    QString piece = LineText(line);
    if (line + 1 < LineCount()) {
      const std::uint64_t end = ByteEnd(static_cast<std::size_t>(line));
      piece += QLatin1String(bytes_.data() + end, static_cast<qsizetype>(ByteOfLine(line + 1) - end));
    }
    const qsizetype a = std::max(from, start) - start;
    const qsizetype b = std::min(to, start + piece.size()) - start;
    if (b > a) out += QStringView(piece).mid(a, b - a);
  }
  return out;
}

void PrettyContent::EachSpan(std::uint64_t from, std::uint64_t to,
                             const std::function<void(std::uint64_t, std::uint64_t, core::PrettyKind)>& f) const {
  if (spanCount_ == 0) return;
  // Starts at the last mark whose preceding span ends at or before `from`; the spans ahead of that
  // mark end no later, so none that meets the range is skipped. Decoding has to begin at a mark
  // because a coded span gives its start relative to the one before.
  const auto it = std::upper_bound(marks_.begin(), marks_.end(), from,
                                   [](std::uint64_t v, const SpanMark& m) { return v < m.prevEnd; });
  const std::size_t mark = it == marks_.begin() ? 0 : static_cast<std::size_t>(it - marks_.begin()) - 1;
  std::size_t at = marks_[mark].at;
  std::uint64_t prev = marks_[mark].prevEnd;
  for (std::size_t k = mark * kSpansPerMark; k < spanCount_; ++k) {
    const std::uint64_t start = prev + ReadVar(spans_.data(), at);
    const std::uint64_t coded = ReadVar(spans_.data(), at);
    const std::uint64_t end = start + (coded >> 3);
    prev = end;
    if (start >= to) break;
    if (end > from) f(start, end, static_cast<core::PrettyKind>(coded & 7));
  }
}

QString PrettyContent::LineRuns(qsizetype line, qsizetype fromColumn, qsizetype toColumn, std::vector<Run>& runs,
                                qsizetype& first) const {
  runs.clear();
  first = 0;
  QString text;
  if (line < 0 || line >= LineCount()) return text;
  std::uint64_t from = ByteOfLine(line);
  std::uint64_t to = ByteEnd(static_cast<std::size_t>(line));
  if (charRel_.empty()) {
    // One byte, one character: only the columns in sight.
    const std::uint64_t length = to - from;
    // Columns are clamped to the line: for a line of 10 and columns 4 to 20, `first` is 4 and
    // characters 4 to 10 are returned. With separate character offsets the whole line is decoded
    // instead and `first` stays 0.
    first = static_cast<qsizetype>(std::min<std::uint64_t>(length, static_cast<std::uint64_t>(std::max<qsizetype>(0, fromColumn))));
    to = from + std::min<std::uint64_t>(length, static_cast<std::uint64_t>(std::max<qsizetype>(first, toColumn)));
    from += static_cast<std::uint64_t>(first);
  }
  const std::string_view bytes(bytes_);
  // Run positions come from the size of the decoded text, not from the byte offsets, since the two
  // can differ. Empty stretches add no run.
  auto add = [&](std::uint64_t a, std::uint64_t b, bool coloured, core::PrettyKind kind) {
    if (b <= a) return;
    const qsizetype start = text.size();
    AppendDecoded(text, bytes.substr(a, b - a));
    runs.push_back({first + start, first + text.size(), coloured, kind});
  };
  std::uint64_t at = from;
  // Spans are cut to the range, and the bytes between them become uncoloured runs, so the runs
  // cover the returned text without holes. A gap is given the kind of the span after it, so `kind`
  // has a meaning only where `coloured` is set.
  EachSpan(from, to, [&](std::uint64_t s, std::uint64_t e, core::PrettyKind kind) {
    s = std::max(s, from);
    e = std::min(e, to);
    add(at, s, false, kind);
    add(s, e, true, kind);
    at = std::max(at, e);
  });
  add(at, to, false, core::PrettyKind::Text);
  return text;
}

std::vector<int> PrettyContent::FindAll(const QString& needle, Qt::CaseSensitivity cs) const {
  std::vector<int> starts;
  if (needle.isEmpty()) return starts;
  // A part at a time, each reaching far enough into the next for a match
  // that begins in it.
  constexpr qsizetype kPart = qsizetype{1} << 20;
  // For a needle of 3 a part reaches 2 characters into the next, so a match starting on the part's
  // last character is still complete. Matches starting beyond the part are left to the next one
  // and not reported twice.
  const qsizetype overlap = needle.size() - 1;
  for (qsizetype base = 0; base < chars_; base += kPart) {
    const QString part = Mid(base, kPart + overlap);
    for (qsizetype at = part.indexOf(needle, 0, cs); at >= 0 && at < kPart; at = part.indexOf(needle, at + 1, cs))
      starts.push_back(static_cast<int>(base + at));
  }
  return starts;
}

// Expects `at` to be the position of a "<". One at the very end of the text is no start tag.
bool PrettyContent::IsStartTagAt(std::size_t at) const {
  if (at + 1 >= bytes_.size()) return false;
  const auto c = static_cast<unsigned char>(bytes_[at + 1]);
  if (c >= 0x80) {
    // A byte of 0x80 or more may be just part of a character, so a few bytes are decoded to test
    // the real character for being a space.
    const QString next = FromLocal8(std::string_view(bytes_).substr(at + 1, 4));
    return !next.isEmpty() && !next.front().isSpace();
  }
  return c != '/' && c != '?' && c != '!' && !QChar(c).isSpace();
}

// The result, given to LineOfStartTag, leads to the first start tag at or after this line, so a
// position can be carried over to another layout of the same tags. A line past the end counts as
// the last line.
qsizetype PrettyContent::StartTagsBeforeLine(qsizetype line) const {
  if (lines_ == 0) return 0;
  const std::size_t limit = ByteOfLine(std::clamp<qsizetype>(line, 0, LineCount() - 1));
  qsizetype count = 0;
  for (const char* p = static_cast<const char*>(std::memchr(bytes_.data(), '<', limit)); p;) {
    const auto at = static_cast<std::size_t>(p - bytes_.data());
    count += IsStartTagAt(at) ? 1 : 0;
    p = at + 1 < limit ? static_cast<const char*>(std::memchr(p + 1, '<', limit - at - 1)) : nullptr;
  }
  return count;
}

qsizetype PrettyContent::LineOfStartTag(qsizetype n) const {
  if (lines_ == 0) return 0;
  const std::size_t size = bytes_.size();
  qsizetype seen = 0;
  for (const char* p = static_cast<const char*>(std::memchr(bytes_.data(), '<', size)); p;) {
    const auto at = static_cast<std::size_t>(p - bytes_.data());
    // `seen` goes up only for real start tags, as the second test is skipped for other "<"
    // characters.
    if (IsStartTagAt(at) && seen++ == n) {
      // `at` is a byte offset, so the byte bases and byteRel_ are used even when the text has
      // separate character offsets, unlike in LineOf.
      const auto base = [&](std::size_t g) { return groups_[g].byteBase; };
      return static_cast<qsizetype>(LineIn(lines_, at, groups_.size(), base, byteRel_,
                                           [&](std::size_t g) { return groups_[g].firstLine; }));
    }
    p = at + 1 < size ? static_cast<const char*>(std::memchr(p + 1, '<', size - at - 1)) : nullptr;
  }
  return LineCount() - 1;
}

// Counts reserved capacity rather than used size, so room set aside by Reserve is included.
std::size_t PrettyContent::HeldBytes() const {
  return bytes_.capacity() + (byteRel_.capacity() + charRel_.capacity()) * sizeof(std::uint32_t) +
         spans_.capacity() + marks_.capacity() * sizeof(SpanMark) + groups_.capacity() * sizeof(Group);
}

}  // namespace console
