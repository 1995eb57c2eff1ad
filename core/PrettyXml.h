#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// What a stretch of the indented view shows, for its colour.
enum class PrettyKind { Tag, Attribute, Value, Text, Comment, CData, Declaration };

struct PrettySpan {
  std::size_t start = 0;
  std::size_t length = 0;
  PrettyKind kind = PrettyKind::Text;
};

struct PrettyText {
  std::string text;
  std::vector<PrettySpan> spans;
  // Empty when the reply was indented; else why it is shown as it came (the
  // text is then the exact reply, with no spans).
  std::string note;
};

// An indented view of an XML reply: one element per line, two spaces per
// level; an element holding only text stays on one line; text beside
// elements (mixed content) goes on lines of its own, trimmed; comments, CDATA
// and declarations are kept as written. Input that is not well-formed comes
// back unchanged with a note.
PrettyText FormatXml(std::string_view xml);

// The same a piece at a time, so that the first lines can be shown while the
// rest is still being indented.
class PrettyFormatter final {
 public:
  explicit PrettyFormatter(std::string_view xml);  // `xml` outlives the formatter
  ~PrettyFormatter();
  PrettyFormatter(const PrettyFormatter&) = delete;
  PrettyFormatter& operator=(const PrettyFormatter&) = delete;

  enum class Step { More, Done, Malformed };
  // Appends the next lines to `out` (spans as offsets into out.text) until
  // its text has grown by at least `bytes` or the reply ends. A piece ends
  // where a line ends; the next begins with that line's break, so the pieces
  // joined are FormatXml's text and spans. Malformed: nothing more comes, and
  // Note() says why.
  Step Next(PrettyText& out, std::size_t bytes);
  // FormatXml's note for a reply that is not well-formed.
  const std::string& Note() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The indented text alone; `xml` as it came when it is not well-formed.
std::string PrettyXmlText(std::string_view xml);
// A request for reading: its header block as sent, its body indented, and
// below it the argument (escaped inside the body) indented too.
std::string PrettyRequest(std::string_view headers, std::string_view body, std::string_view argument);

}  // namespace core
