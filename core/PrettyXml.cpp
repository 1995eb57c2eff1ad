/*
 * Indents an XML reply in a single forward pass, without building a tree. Tokenizer cuts the input
 * into tokens and checks nesting, Lookahead buffers a few of them, and PrettyFormatter::Next
 * decides the line layout and has Writer append text and colour spans. Tokens are views into the
 * input, which must outlive the formatter. Depth, the pending line break and the buffered tokens
 * live in State, so the work can stop after a token and resume in a later call. A fault travels as
 * a Malformed exception up to Next, which turns it into the note.
 */
#include "core/PrettyXml.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace core {

namespace {

enum class TokenKind { Start, End, Empty, Text, Comment, CData, Declaration };

struct Token {
  TokenKind kind;
  std::string_view raw;   // as written
  std::string_view name;  // element name of Start/End/Empty
};

// Thrown by the scanning code and caught in PrettyFormatter::Next; its text becomes the part of
// the note in parentheses.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsNameEnd(char c) { return IsSpace(c) || c == '>' || c == '/' || c == '='; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Returns the position just past the match, so callers can use it directly as the token's end.
std::size_t Find(std::string_view xml, std::size_t from, std::string_view what, const char* error) {
  const std::size_t at = xml.find(what, from);
  if (at == std::string_view::npos) throw Malformed(error);
  return at + what.size();
}

// The end of a tag starting at `at`, past its '>', skipping quoted values.
std::size_t TagEnd(std::string_view xml, std::size_t at) {
  char quote = 0;
  // In <a b="x>y"> the '>' at index 7 lies inside quotes and is skipped; the one at 10 closes the
  // tag, so 11 is returned.
  for (std::size_t i = at + 1; i < xml.size(); ++i) {
    const char c = xml[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      throw Malformed("'<' inside a tag");
    } else if (c == '>') {
      return i + 1;
    }
  }
  throw Malformed("a tag is not closed");
}

// Reads the reply one token at a time, so that no list of millions of tokens
// is ever built; throws Malformed at the first fault, in document order.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view xml) : xml_(xml) {}

  // The next token; false at the end, once every element is closed.
  bool Next(Token& token) {
    std::string_view xml = xml_;
    while (i_ < xml.size()) {
      const std::size_t i = i_;
      if (xml[i] != '<') {
        // With no further '<', find gives npos and min turns that into the end of the input.
        const std::size_t next = std::min(xml.find('<', i), xml.size());
        const std::string_view text = xml.substr(i, next - i);
        i_ = next;
        // Blank text between tags yields no token, so the input's own indentation disappears and
        // <a>  </a> reads as an empty element.
        if (!Trim(text).empty()) {
          if (open_.empty()) throw Malformed("text outside the root element");
          token = {TokenKind::Text, text, {}};
          return true;
        }
        continue;
      }
      std::size_t end = 0;
      TokenKind kind;
      std::string_view name;
      if (xml.substr(i, 4) == "<!--") {
        end = Find(xml, i + 4, "-->", "a comment is not closed");
        kind = TokenKind::Comment;
      } else if (xml.substr(i, 9) == "<![CDATA[") {
        end = Find(xml, i + 9, "]]>", "a CDATA section is not closed");
        kind = TokenKind::CData;
        if (open_.empty()) throw Malformed("CDATA outside the root element");
      } else if (xml.substr(i, 2) == "<?") {
        end = Find(xml, i + 2, "?>", "a declaration is not closed");
        kind = TokenKind::Declaration;
      } else if (xml.substr(i, 2) == "<!") {
        end = TagEnd(xml, i);
        kind = TokenKind::Declaration;
      } else {
        end = TagEnd(xml, i);
        // TagEnd has found a '>' after position i, so i + 1 is within the input.
        const bool closing = xml[i + 1] == '/';
        const std::size_t nameStart = i + (closing ? 2 : 1);
        std::size_t nameEnd = nameStart;
        while (nameEnd < end - 1 && !IsNameEnd(xml[nameEnd])) ++nameEnd;
        name = xml.substr(nameStart, nameEnd - nameStart);
        if (name.empty()) throw Malformed("a tag without a name");
        if (closing) {
          // Only the innermost open element may close, which rejects overlaps such as <a><b></a>.
          // It also guarantees that every End token pairs with an earlier Start, which the
          // formatter's depth relies on.
          if (open_.empty() || open_.back() != name) throw Malformed("</" + std::string(name) + "> closes no open element");
          open_.pop_back();
          kind = TokenKind::End;
        } else if (xml[end - 2] == '/') {
          kind = TokenKind::Empty;
        } else {
          open_.push_back(name);
          kind = TokenKind::Start;
        }
      }
      token = {kind, xml.substr(i, end - i), name};
      i_ = end;
      return true;
    }
    // Names the innermost element left open: <a><b></b> reports <a>.
    if (!open_.empty()) throw Malformed("<" + std::string(open_.back()) + "> is not closed");
    return false;
  }

 private:
  std::string_view xml_;
  std::size_t i_ = 0;
  // Names of the open elements, innermost last.
  std::vector<std::string_view> open_;
};

// The next few tokens: an element holding only text is seen whole before it
// is written.
class Lookahead {
 public:
  explicit Lookahead(std::string_view xml) : tokens_(xml) {}

  // The token `k` places ahead (0: the current one); null past the end.
  const Token* Peek(std::size_t k) {
    // Reads only as far as asked, so a fault further on surfaces late, after earlier lines were
    // written. `k` must stay below kSize, or unread tokens in the ring would be overwritten; the
    // formatter asks for 2 at most.
    while (count_ <= k && !done_) {
      if (tokens_.Next(buffer_[(head_ + count_) % kSize]))
        ++count_;
      else
        done_ = true;
    }
    return k < count_ ? &buffer_[(head_ + k) % kSize] : nullptr;
  }
  // `n` may not exceed the tokens already peeked, since count_ is unsigned and would wrap.
  void Drop(std::size_t n) {
    head_ = (head_ + n) % kSize;
    count_ -= n;
  }

 private:
  static constexpr std::size_t kSize = 4;
  Tokenizer tokens_;
  Token buffer_[kSize] = {};
  std::size_t head_ = 0, count_ = 0;
  bool done_ = false;
};

// Appends to the caller's text and keeps its spans in step. One is made for each piece, so the
// flag for the first line is held by reference in the formatter's State.
class Writer {
 public:
  Writer(PrettyText& out, bool& started) : out_(out), started_(started) {}

  void Put(std::string_view s, PrettyKind kind) {
    if (s.empty()) return;
    // A stretch that directly continues a span of the same kind extends it: <a></a> ends up as one
    // Tag span of 7 bytes. The test and the offset below need the text's size before `s` is
    // appended.
    if (!out_.spans.empty() && out_.spans.back().kind == kind &&
        out_.spans.back().start + out_.spans.back().length == out_.text.size()) {
      out_.spans.back().length += s.size();
    } else {
      out_.spans.push_back({out_.text.size(), s.size(), kind});
    }
    out_.text += s;
  }
  void Plain(std::string_view s) { out_.text += s; }
  void Line(int depth) {
    // The break comes before a line rather than after it, so the result has no trailing newline
    // and a later piece starts with its own break.
    if (started_) out_.text += '\n';
    started_ = true;
    out_.text.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  // A start, end or empty tag with its attributes coloured.
  void Tag(std::string_view raw) {
    // Starts past the '<'. A '/' ends the name only after index 1, so the "</" of an end tag stays
    // with its name.
    std::size_t i = 1;
    while (i < raw.size() && !IsSpace(raw[i]) && raw[i] != '>' && !(raw[i] == '/' && i > 1)) ++i;
    Put(raw.substr(0, i), PrettyKind::Tag);
    while (i < raw.size()) {
      const char c = raw[i];
      if (IsSpace(c)) {
        // Any run of blanks between attributes, line breaks included, shrinks to one space; blanks
        // inside a quoted value are kept.
        Plain(" ");
        while (i < raw.size() && IsSpace(raw[i])) ++i;
      } else if (c == '>' || c == '/') {
        // For <a b="1"/> the pieces are "<a", a space, b, =, "1" with its quotes, and here "/>".
        Put(raw.substr(i), PrettyKind::Tag);
        return;
      } else if (c == '"' || c == '\'') {
        const std::size_t close = raw.find(c, i + 1);
        const std::size_t end = close == std::string_view::npos ? raw.size() : close + 1;
        Put(raw.substr(i, end - i), PrettyKind::Value);
        i = end;
      } else if (c == '=') {
        Plain("=");
        ++i;
      } else {
        std::size_t end = i;
        while (end < raw.size() && !IsNameEnd(raw[end])) ++end;
        if (end == i) ++end;
        Put(raw.substr(i, end - i), PrettyKind::Attribute);
        i = end;
      }
    }
  }

 private:
  PrettyText& out_;
  bool& started_;
};

}  // namespace

struct PrettyFormatter::State {
  explicit State(std::string_view xml) : tokens(xml) {}
  Lookahead tokens;
  int depth = 0;
  bool started = false;  // a first line written: the next ones begin with a break
  bool ended = false;
  std::string note;
};

PrettyFormatter::PrettyFormatter(std::string_view xml) : state_(std::make_unique<State>(xml)) {}
// Defined here because the unique_ptr needs the complete State to delete it, and the header only
// declares that type.
PrettyFormatter::~PrettyFormatter() = default;

const std::string& PrettyFormatter::Note() const { return state_->note; }

PrettyFormatter::Step PrettyFormatter::Next(PrettyText& out, std::size_t bytes) {
  State& s = *state_;
  // A non-empty note marks the failed state, so further calls give the same answer and append
  // nothing.
  if (!s.note.empty()) return Step::Malformed;
  if (s.ended) return Step::Done;
  const std::size_t from = out.text.size();
  try {
    Writer w(out, s.started);
    Lookahead& tokens = s.tokens;
    int& depth = s.depth;
    // Peeking before the size check means input that ends exactly at the limit gives Done, not
    // More.
    while (const Token* current = tokens.Peek(0)) {
      // Checked only between tokens, so a piece can overshoot by a long token. `bytes` must be
      // above 0, or a call returns More without any progress.
      if (out.text.size() - from >= bytes) return Step::More;
      const Token token = *current;
      std::size_t used = 1;
      switch (token.kind) {
        case TokenKind::Start: {
          w.Line(depth);
          w.Tag(token.raw);
          // Only text (or nothing) inside: one line.
          const Token* next = tokens.Peek(1);
          // The third token is read only when the second is text. Both pointers stay valid, as the
          // ring of four holds all three at once.
          const Token* after = next && next->kind == TokenKind::Text ? tokens.Peek(2) : nullptr;
          if (after && after->kind == TokenKind::End) {
            w.Put(Trim(next->raw), PrettyKind::Text);
            w.Tag(after->raw);
            // The text and end tag were written on this line too; dropping all three leaves depth
            // untouched.
            used = 3;
          } else if (next && next->kind == TokenKind::End) {
            w.Tag(next->raw);
            used = 2;
          } else {
            // The matching End will come through the loop by itself and undo this, so depth never
            // falls below 0.
            ++depth;
          }
          break;
        }
        case TokenKind::End:
          --depth;
          w.Line(depth);
          w.Tag(token.raw);
          break;
        case TokenKind::Empty:
          w.Line(depth);
          w.Tag(token.raw);
          break;
        case TokenKind::Text:
          w.Line(depth);
          w.Put(Trim(token.raw), PrettyKind::Text);
          break;
        case TokenKind::Comment:
          w.Line(depth);
          w.Put(token.raw, PrettyKind::Comment);
          break;
        case TokenKind::CData:
          w.Line(depth);
          w.Put(token.raw, PrettyKind::CData);
          break;
        case TokenKind::Declaration:
          w.Line(depth);
          w.Put(token.raw, PrettyKind::Declaration);
          break;
      }
      tokens.Drop(used);
    }
  } catch (const Malformed& e) {
    // Text already appended to `out` stays there; a caller that wants the reply as received must
    // discard it, as FormatXml does.
    s.note = std::string("Not well-formed XML (") + e.what() + "): shown as received.";
    return Step::Malformed;
  }
  s.ended = true;
  return Step::Done;
}

PrettyText FormatXml(std::string_view xml) {
  PrettyText out;
  // Indenting adds line breaks and spaces; room for twice the reply is
  // rarely outgrown, and what is not used is never touched.
  out.text.reserve(2 * xml.size() + 64);
  out.spans.reserve(2 * static_cast<std::size_t>(std::count(xml.begin(), xml.end(), '<')) + 1);
  PrettyFormatter formatter(xml);
  // The largest size_t is a limit the text cannot reach, so one call runs to the end or to a
  // fault.
  if (formatter.Next(out, static_cast<std::size_t>(-1)) == PrettyFormatter::Step::Malformed) {
    // What was written so far is dropped: the reply is shown as it came.
    out = PrettyText{};
    out.text = std::string(xml);
    out.note = formatter.Note();
  }
  return out;
}

std::string PrettyXmlText(std::string_view xml) { return FormatXml(xml).text; }

std::string PrettyRequest(std::string_view headers, std::string_view body, std::string_view argument) {
  // Nothing is put between headers and body, so the header block must bring its own closing blank
  // line.
  std::string text(headers);
  text += PrettyXmlText(body);
  if (!argument.empty()) {
    // Ends an unfinished last line first; together with the break that opens the next literal this
    // leaves one blank line above the argument.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "\n<!-- the argument, as the service reads it -->\n";
    text += PrettyXmlText(argument);
  }
  return text;
}

}  // namespace core
