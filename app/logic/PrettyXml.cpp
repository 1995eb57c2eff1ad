/*
 * Lays XML out again with one element per line, indented by depth, and records which stretches of
 * the result get which colour. Tokenize first cuts the whole input into tokens and checks that the
 * tags pair up; only then does FormatXml walk the tokens and write them through Writer, which
 * keeps text and spans in step. Input that fails the check comes back unchanged with a note, so
 * there is no half-formatted result. It checks nesting and closing, not the full XML grammar.
 */
#include "PrettyXml.h"

#include <stdexcept>

namespace console {

namespace {

enum class TokenKind { Start, End, Empty, Text, Comment, CData, Declaration };

// Both views point into the text given to Tokenize, which must outlive the tokens.
struct Token {
  TokenKind kind;
  std::string_view raw;   // as written
  std::string_view name;  // element name of Start/End/Empty
};

// Stays inside this file: FormatXml catches it and puts its message into the note.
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

// Returns the offset just past `what`, so the result serves directly as a token's end.
std::size_t Find(std::string_view xml, std::size_t from, std::string_view what, const char* error) {
  const std::size_t at = xml.find(what, from);
  if (at == std::string_view::npos) throw Malformed(error);
  return at + what.size();
}

// The end of a tag starting at `at`, past its '>', skipping quoted values.
std::size_t TagEnd(std::string_view xml, std::size_t at) {
  // Holds the quote character that opened the current value, or 0 outside one. In <a b="x>y"> the
  // ">" at offset 7 lies inside quotes and is passed over; the one at 10 ends the tag, giving 11.
  char quote = 0;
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

std::vector<Token> Tokenize(std::string_view xml) {
  std::vector<Token> tokens;
  // Names of the elements still open, innermost last; an end tag must match the last one.
  std::vector<std::string_view> open;
  std::size_t i = 0;
  while (i < xml.size()) {
    if (xml[i] != '<') {
      const std::size_t next = std::min(xml.find('<', i), xml.size());
      const std::string_view text = xml.substr(i, next - i);
      // White space between tags is dropped, so the indentation of the input does not add to the
      // new one.
      if (!Trim(text).empty()) {
        if (open.empty()) throw Malformed("text outside the root element");
        tokens.push_back({TokenKind::Text, text, {}});
      }
      i = next;
      continue;
    }
    std::size_t end = 0;
    TokenKind kind;
    // Comments and CDATA must be tested before the general "<!", where TagEnd would stop at the
    // first ">" in their content. The search starts behind the opener, so "<!-->" does not count
    // as closed.
    if (xml.substr(i, 4) == "<!--") {
      end = Find(xml, i + 4, "-->", "a comment is not closed");
      kind = TokenKind::Comment;
    } else if (xml.substr(i, 9) == "<![CDATA[") {
      end = Find(xml, i + 9, "]]>", "a CDATA section is not closed");
      kind = TokenKind::CData;
      if (open.empty()) throw Malformed("CDATA outside the root element");
    } else if (xml.substr(i, 2) == "<?") {
      end = Find(xml, i + 2, "?>", "a declaration is not closed");
      kind = TokenKind::Declaration;
    } else if (xml.substr(i, 2) == "<!") {
      end = TagEnd(xml, i);
      kind = TokenKind::Declaration;
    } else {
      end = TagEnd(xml, i);
      // Reading one past the "<" stays in range, because TagEnd has already found a ">" behind it.
      const bool closing = xml[i + 1] == '/';
      const std::size_t nameStart = i + (closing ? 2 : 1);
      std::size_t nameEnd = nameStart;
      while (nameEnd < end - 1 && !IsNameEnd(xml[nameEnd])) ++nameEnd;
      const std::string_view name = xml.substr(nameStart, nameEnd - nameStart);
      if (name.empty()) throw Malformed("a tag without a name");
      if (closing) {
        if (open.empty() || open.back() != name) throw Malformed("</" + std::string(name) + "> closes no open element");
        open.pop_back();
        kind = TokenKind::End;
      } else if (xml[end - 2] == '/') {
        // The character before the ">" tells an empty tag: for <a/> `end` is 4 and offset 2 holds
        // the slash. An empty element never enters `open`, as no end tag follows.
        kind = TokenKind::Empty;
      } else {
        open.push_back(name);
        kind = TokenKind::Start;
      }
      tokens.push_back({kind, xml.substr(i, end - i), name});
      i = end;
      continue;
    }
    tokens.push_back({kind, xml.substr(i, end - i), {}});
    i = end;
  }
  if (!open.empty()) throw Malformed("<" + std::string(open.back()) + "> is not closed");
  return tokens;
}

class Writer {
 public:
  explicit Writer(PrettyText& out) : out_(out) {}

  void Put(std::string_view s, PrettyKind kind) {
    if (s.empty()) return;
    // Text of the same kind that directly continues the last span extends it, so <a></a>, written
    // in four pieces, becomes one span of length 7. The span is recorded before the text is
    // appended, while the text's size is still its start.
    if (!out_.spans.empty() && out_.spans.back().kind == kind &&
        out_.spans.back().start + out_.spans.back().length == out_.text.size()) {
      out_.spans.back().length += s.size();
    } else {
      out_.spans.push_back({out_.text.size(), s.size(), kind});
    }
    out_.text += s;
  }
  void Plain(std::string_view s) { out_.text += s; }
  // Starts a new line except at the very beginning, then indents two blanks per level. `depth`
  // must not be negative, since it is cast to an unsigned size.
  void Line(int depth) {
    if (!out_.text.empty()) out_.text += '\n';
    out_.text.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  // A start, end or empty tag with its attributes coloured.
  void Tag(std::string_view raw) {
    // Starts behind the "<"; the slash of an end tag, at offset 1, belongs to the name, while a
    // later one ends it. <a b="1"/> is split into <a, a blank, b, =, "1" and />.
    std::size_t i = 1;
    while (i < raw.size() && !IsSpace(raw[i]) && raw[i] != '>' && !(raw[i] == '/' && i > 1)) ++i;
    Put(raw.substr(0, i), PrettyKind::Tag);
    while (i < raw.size()) {
      const char c = raw[i];
      if (IsSpace(c)) {
        // A run of white space, line breaks included, shrinks to one blank, so a tag spread over
        // lines comes out on one unless a quoted value holds a break.
        Plain(" ");
        while (i < raw.size() && IsSpace(raw[i])) ++i;
      } else if (c == '>' || c == '/') {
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
};

}  // namespace

PrettyText FormatXml(std::string_view xml) {
  PrettyText out;
  std::vector<Token> tokens;
  try {
    tokens = Tokenize(xml);
  } catch (const Malformed& e) {
    // The text is copied whole and no spans are set, so nothing is coloured.
    out.text = std::string(xml);
    out.note = std::string("Not well-formed XML (") + e.what() + "): shown as received.";
    return out;
  }
  // A quarter more than the input leaves room for line breaks and indentation; the string still
  // grows if that is too little.
  out.text.reserve(xml.size() + xml.size() / 4);
  Writer w(out);
  int depth = 0;
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    const Token& token = tokens[t];
    switch (token.kind) {
      case TokenKind::Start: {
        w.Line(depth);
        // For <a><b> x </b></a> the outer tag raises the depth to 1, then <b>x</b> goes on one
        // line behind two blanks, its text trimmed. The tokens written ahead are skipped, and the
        // depth stays as it was because their end tag never reaches the End case.
        w.Tag(token.raw);
        // Only text (or nothing) inside: one line.
        if (t + 2 < tokens.size() && tokens[t + 1].kind == TokenKind::Text && tokens[t + 2].kind == TokenKind::End) {
          w.Put(Trim(tokens[t + 1].raw), PrettyKind::Text);
          w.Tag(tokens[t + 2].raw);
          t += 2;
        } else if (t + 1 < tokens.size() && tokens[t + 1].kind == TokenKind::End) {
          w.Tag(tokens[t + 1].raw);
          t += 1;
        } else {
          ++depth;
        }
        break;
      }
      case TokenKind::End:
        // Lowered before the line starts, so the end tag lines up with its start tag. Tokenize has
        // matched the tags, so this cannot fall below 0.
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
        // Written untrimmed, since blanks inside CDATA are content; its own line breaks get no
        // indentation.
        w.Put(token.raw, PrettyKind::CData);
        break;
      case TokenKind::Declaration:
        w.Line(depth);
        w.Put(token.raw, PrettyKind::Declaration);
        break;
    }
  }
  return out;
}

}  // namespace console
