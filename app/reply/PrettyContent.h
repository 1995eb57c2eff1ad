#pragma once

#include <QString>
#include <QStringView>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/HugeBuffer.h"
#include "core/PrettyXml.h"

namespace console {

// What the pretty view shows: the indented text as the console's 8-bit
// bytes, its colours and its line index, all compact (a reply of 50 MB keeps
// under twice its size here), with characters made only for the lines
// asked for. Positions outside are in characters (UTF-16 units) of the text
// as shown, as in every other text widget; inside, a line index of both
// kinds of offset joins them. Built on any thread by appending the
// formatter's pieces, read on one at a time once finished.
class PrettyContent final {
 public:
  struct Run {  // a stretch of one line, in characters from the line's start
    qsizetype from = 0;
    qsizetype to = 0;
    bool coloured = false;
    core::PrettyKind kind = core::PrettyKind::Text;
  };

  PrettyContent() = default;
  PrettyContent(PrettyContent&&) noexcept = default;
  PrettyContent& operator=(PrettyContent&&) noexcept = default;

  // A reply that is not well-formed: the note on a line of its own, then the
  // reply as received, uncoloured.
  static PrettyContent Received(std::string_view note, std::string_view reply);
  // A short message in place of the text.
  static PrettyContent Message(std::string_view message);

  // Room for `bytes` of text, touched only as written.
  void Reserve(std::size_t bytes);
  // The formatter's next piece (its spans relative to the piece).
  void Append(const core::PrettyText& piece);
  // No more pieces: the last line is closed.
  void Finish();

  bool WellFormed() const { return wellFormed_; }
  qsizetype LineCount() const { return static_cast<qsizetype>(lines_); }
  qsizetype Size() const { return chars_; }                  // characters
  qsizetype Widest() const { return widest_; }               // characters in the longest line
  qsizetype LineStart(qsizetype line) const;                  // offset of its first character
  qsizetype LineEnd(qsizetype line) const;                    // offset of its end (line break excluded)
  qsizetype LineOf(qsizetype offset) const;                   // the line holding an offset
  QString LineText(qsizetype line) const;
  // `length` characters from `from`, line breaks as they are.
  QString Mid(qsizetype from, qsizetype length) const;
  // The characters of a line that cover columns [fromColumn, toColumn), or
  // more, and their stretches; `first` is the column of the first.
  QString LineRuns(qsizetype line, qsizetype fromColumn, qsizetype toColumn, std::vector<Run>& runs,
                   qsizetype& first) const;
  // Where `needle` occurs, in order, overlaps included.
  std::vector<int> FindAll(const QString& needle, Qt::CaseSensitivity cs) const;
  // The reading position: start tags ("<" then neither "/", "?", "!" nor a
  // space) before a line, and the line holding the start tag with index `n`
  // (the last line when there are fewer).
  qsizetype StartTagsBeforeLine(qsizetype line) const;
  qsizetype LineOfStartTag(qsizetype n) const;

  std::size_t HeldBytes() const;

 private:
  struct Group {  // lines [firstLine, next group's) with offsets from these bases
    std::uint64_t byteBase;
    std::uint64_t charBase;
    std::size_t firstLine;
  };
  struct SpanMark {  // every kSpansPerMark-th span: the end of the span before, where it is coded
    std::uint64_t prevEnd;
    std::size_t at;
  };

  void ScanLines(bool final);
  void AddLine(std::uint64_t byteStart, std::uint64_t charStart);
  void AddSpan(std::uint64_t start, std::uint64_t length, core::PrettyKind kind);
  std::size_t GroupOf(std::size_t line) const;
  std::uint64_t ByteStart(std::size_t line) const;
  std::uint64_t ByteEnd(std::size_t line) const;
  std::uint64_t ByteOfLine(qsizetype line) const { return ByteStart(static_cast<std::size_t>(line)); }
  // Calls `f(start, end, kind)` for the spans meeting bytes [from, to), in order.
  void EachSpan(std::uint64_t from, std::uint64_t to,
                const std::function<void(std::uint64_t, std::uint64_t, core::PrettyKind)>& f) const;
  bool IsStartTagAt(std::size_t at) const;

  qor::HugeString bytes_;
  std::vector<Group> groups_;
  qor::HugeVector<std::uint32_t> byteRel_;
  qor::HugeVector<std::uint32_t> charRel_;  // empty while every line is ASCII
  std::size_t lines_ = 0;
  qor::HugeVector<std::uint8_t> spans_;     // per span: gap before it, then length << 3 | kind
  std::vector<SpanMark> marks_;
  std::size_t spanCount_ = 0;
  std::uint64_t lastSpanEnd_ = 0;
  // The line being scanned.
  std::uint64_t scan_ = 0;
  std::uint64_t lineByte_ = 0;
  std::uint64_t lineChar_ = 0;
  bool lineHigh_ = false;
  qsizetype chars_ = 0;
  qsizetype widest_ = 0;
  bool wellFormed_ = true;
  bool finished_ = false;
};

}  // namespace console
