/*
 * Turns the text of a scenario file into scenarios made of steps, and refuses what cannot be run
 * before a call is made. Text enters through ParseScenarioFile or LoadScenarioFile, and Parser
 * cuts it into lines; LineReader splits a line into words with their references, and Statement
 * applies the line to the open scenario or, before there is one, to the defaults that later
 * scenarios copy. Order in the file therefore matters: settings come before the calls they apply
 * to, and a data column or capture comes before the references that name it. Faults are collected
 * with their positions and thrown together at the end, so a caller gets either a complete
 * ScenarioFile or an exception. CSV reading, argument checks for computed values and the listing
 * of input files sit beside the parser and use the same types.
 */
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/ConsoleLogic.h"
#include "core/SchemaValidator.h"
#include "common/InputFile.h"
#include "runner/format/Environment.h"
#include "runner/format/Pattern.h"
#include "runner/format/Scenario.h"
#include "common/StringManip.h"
#include "runner/format/XPathQuery.h"

namespace fs = std::filesystem;

namespace runner {

// Interns the file name and keeps only a pointer to it, so a position costs one pointer and two
// numbers however long the path is. The mutex covers the shared set, because positions may be
// built on several threads.
SourcePos::SourcePos(const std::string& file, int line, int column) : line(line), column(column) {
  // Names are few (the files of a run); they live as long as the process.
  static std::mutex mutex;
  static std::set<std::string, std::less<>> names;
  const std::lock_guard<std::mutex> lock(mutex);
  // Inserting a name that is already there returns the existing element. A std::set never moves
  // its elements, so pointers handed out earlier stay good while the set grows; a vector or
  // another container that relocates its strings would break them.
  file_ = &*names.insert(file).first;
}

// A position without a file name has a null pointer and yields a static empty string, so the
// returned reference is valid in both cases.
const std::string& SourcePos::File() const {
  static const std::string none;
  return file_ ? *file_ : none;
}

std::string SourcePos::Text() const {
  return File() + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// A value without pieces, as '' gives, counts as literal too: the loop finds nothing to object to.
bool Value::IsLiteral() const {
  for (const Piece& p : pieces)
    if (p.kind != Piece::Kind::Text) return false;
  return true;
}

// Hands out one shared empty object by reference, which stays valid after the return because it is
// static.
const Expect::Operands& Expect::None() {
  static const Operands none;
  return none;
}

const char* OpText(CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return "=";
    case CompareOp::Ne: return "!=";
    case CompareOp::Contains: return "contains";
    case CompareOp::Matches: return "matches";
    case CompareOp::Lt: return "<";
    case CompareOp::Gt: return ">";
    case CompareOp::Le: return "<=";
    case CompareOp::Ge: return ">=";
    case CompareOp::Between: return "between";
    case CompareOp::OneOf: return "one of";
  }
  return "?";
}

// The upper limit is read for Between alone, and both of its bounds are inclusive: 5 lies between
// 1 and 5. Contains, Matches and OneOf have no meaning for two plain numbers and give false. With
// a NaN as actual value only Ne holds.
bool CompareNumbers(CompareOp op, double actual, double limit, double upper) {
  switch (op) {
    case CompareOp::Eq: return actual == limit;
    case CompareOp::Ne: return actual != limit;
    case CompareOp::Lt: return actual < limit;
    case CompareOp::Gt: return actual > limit;
    case CompareOp::Le: return actual <= limit;
    case CompareOp::Ge: return actual >= limit;
    case CompareOp::Between: return actual >= limit && actual <= upper;
    default: return false;
  }
}

// These names can be written without a declaration. CheckRefs consults this list last, after data
// columns and captures, so a column called "user" hides the computed one. "random" is listed
// although it needs bounds, which lets CheckRefs answer a bare $random with a fitting message.
bool IsComputedName(const std::string& name) {
  return name == "now" || name == "today" || name == "uuid" || name == "random" || name == "row" ||
         name == "user" || name == "iteration";
}

namespace {

// Writes the seconds only when the unit is known, and the spelling must match exactly: "min" is a
// unit, "m" or "H" is not.
bool IsDurationUnit(const std::string& unit, std::int64_t& seconds) {
  if (unit == "s") seconds = 1;
  else if (unit == "min") seconds = 60;
  else if (unit == "h") seconds = 3600;
  else if (unit == "d") seconds = 86400;
  else return false;
  return true;
}

}  // namespace

// "+1d, %Y-%m-%d", "-2h", "%H:%M": an offset, a strftime format, or both.
std::string ParseNowArgument(const std::string& arg, std::int64_t& offsetSeconds, std::string& format) {
  // Both outputs get their defaults first, so an empty argument means now in the default format.
  // The return value is an error message, empty on success. "+1d, %Y-%m-%d" gives 86400 seconds
  // and the format %Y-%m-%d; "-2h" gives -7200 and keeps the default format; "%H:%M" has no sign
  // in front, so the offset stays 0.
  offsetSeconds = 0;
  format = "%Y-%m-%dT%H:%M:%SZ";
  std::string rest = StringManip::Trim(arg);
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    const std::size_t comma = rest.find(',');
    // Without a comma, find gives npos and substr takes the whole text as the offset.
    const std::string offset = StringManip::Trim(rest.substr(0, comma));
    char* end = nullptr;
    // Parsing starts behind the sign, which is applied separately below, and stops at the first
    // character that is no digit, so what is left must be exactly a unit: "+30min" gives 30 with
    // "min" left over, which makes 1800 seconds.
    const long long n = std::strtoll(offset.c_str() + 1, &end, 10);
    std::int64_t unit = 0;
    if (end == offset.c_str() + 1 || !IsDurationUnit(end, unit) || n > 36500LL * 86400)
      return "a time offset such as +1d, -2h, +30min or +10s, found \"" + offset + "\"";
    offsetSeconds = (offset[0] == '-' ? -1 : 1) * n * unit;
    rest = comma == std::string::npos ? std::string() : StringManip::Trim(rest.substr(comma + 1));
    if (comma != std::string::npos && rest.empty()) return "a date format must follow the comma";
  }
  if (!rest.empty()) {
    // Each % must be followed by one of the listed letters, so a format with another conversion is
    // refused while the file is read. The extra step over the letter matters for %%: without it
    // the second % would be taken as the start of a new conversion.
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != '%') continue;
      if (i + 1 >= rest.size() || std::string_view("YmdHMSjyFTzaAbBeIpuV%").find(rest[i + 1]) == std::string_view::npos)
        return "bad date format " + rest + ": use %Y %m %d %H %M %S %j %y %F %T %z %a %A %b %B %e %I %p %u %V %%";
      ++i;
    }
    format = rest;
  }
  return {};
}

// Splits at the first ".." and returns an error message, empty on success. "1..100" gives 1 and
// 100, "-5..5" gives -5 and 5, and equal bounds are accepted.
std::string ParseRandomArgument(const std::string& arg, std::int64_t& low, std::int64_t& high) {
  const std::string text = StringManip::Trim(arg);
  const std::size_t dots = text.find("..");
  char* end = nullptr;
  if (dots == std::string::npos) return "write $random{LOW..HIGH}, as $random{1..100}";
  const std::string a = text.substr(0, dots), b = text.substr(dots + 2);
  low = std::strtoll(a.c_str(), &end, 10);
  // The test for an empty text is needed because strtoll on "" leaves end at the terminator, which
  // would look like a number read to its end.
  if (a.empty() || *end) return "write $random{LOW..HIGH} with whole numbers, as $random{1..100}";
  high = std::strtoll(b.c_str(), &end, 10);
  if (b.empty() || *end) return "write $random{LOW..HIGH} with whole numbers, as $random{1..100}";
  if (low > high) return "$random{" + text + "}: its bounds are reversed (the lower one comes first)";
  return {};
}

// Walks the text once, character by character. The first row that is not blank becomes the header,
// and each later one must have as many fields, a rule that code indexing a row by its column's
// position relies on. For example, the row 1,"x,""y""" under the header a,b gives the fields 1 and
// x,"y". What breaks the format is thrown as a ParseError at its place.
CsvTable ParseCsv(const std::string& path, const std::string& text) {
  CsvTable table;
  std::vector<std::string> row;
  std::string field;
  // quoted holds inside quotes, and closed right after the quote that ends them. fieldStarted
  // tells whether the current field has begun, so that a quote may open only at its start. any
  // tells whether the current row has content, for a last row without a line end.
  bool quoted = false, closed = false, fieldStarted = false, any = false;
  int line = 1, column = 1, quoteLine = 0, quoteColumn = 0;
  std::size_t i = 0;
  if (text.starts_with("\xEF\xBB\xBF")) i = 3;  // a spreadsheet's byte-order mark
  // Finishes the field and the row. A row of one empty field is a blank line and is dropped, while
  // a row holding just a comma has two empty fields and is kept. The line reported for a wrong
  // field count is the one on which the row ends, which differs from its first line when a quoted
  // field spans several.
  const auto endRow = [&] {
    row.push_back(std::move(field));
    // A string that was moved from has no specified content, so it is cleared before the next
    // field is collected in it.
    field.clear();
    const bool blank = row.size() == 1 && row[0].empty();
    if (!blank) {
      if (table.columns.empty()) {
        table.columns = std::move(row);
      } else {
        if (row.size() != table.columns.size())
          throw ParseError({path, line, 1}, "row has " + std::to_string(row.size()) + " fields, the header " +
                                                std::to_string(table.columns.size()));
        table.rows.push_back(std::move(row));
      }
    }
    row.clear();
    fieldStarted = any = false;
  };
  for (; i < text.size(); ++i, ++column) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        // Two quotes in a row inside a quoted field stand for one quote character; both are
        // consumed here, and the field stays open.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
          ++column;
        } else {
          quoted = false;
          closed = true;
        }
      } else {
        // A line break inside quotes belongs to the field but still counts for positions. The
        // column goes to 0 because the loop's own increment makes it 1 for the next character.
        if (c == '\n') {
          ++line;
          column = 0;
        }
        field += c;
      }
      continue;
    }
    // After a closing quote only the field's or the row's end may come.
    if (closed && c != ',' && c != '\r' && c != '\n')
      throw ParseError({path, line, column}, "text after the closing quote of a field (quote the whole field)");
    closed = false;
    if (c == '"') {
      if (fieldStarted) throw ParseError({path, line, column}, "a quote inside an unquoted field");
      quoted = fieldStarted = any = true;
      quoteLine = line;
      quoteColumn = column;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      fieldStarted = false;
      // A comma promises another field. Marking the row as used makes a text that ends in "a,"
      // still produce its last, empty field.
      any = true;
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // The CR of a CRLF pair is skipped and the LF that follows ends the row; ending it at both
      // would count the line twice.
      continue;
    } else if (c == '\n' || c == '\r') {  // CRLF, LF or a lone CR ends the row
      endRow();
      ++line;
      column = 0;
    } else {
      field += c;
      fieldStarted = any = true;
    }
  }
  if (quoted) throw ParseError({path, quoteLine, quoteColumn}, "a quoted field is not closed");
  // The last row may lack a line end, so it is closed here.
  if (any || !field.empty()) endRow();
  if (table.columns.empty()) throw ParseError({path, 1, 1}, "the data file has no header row");
  // References look up a column by its name and take the first match, so a second column of the
  // same name could not be reached.
  std::set<std::string> seen;
  for (const std::string& c : table.columns) {
    if (c.empty()) throw ParseError({path, 1, 1}, "a column without a name");
    if (!seen.insert(c).second) throw ParseError({path, 1, 1}, "the column " + c + " appears twice");
  }
  return table;
}

namespace {

// One word of a statement: its exact text (for XPath and regexes, which keep
// their own quotes) and its value with shell-like quoting undone.
struct Word {
  // The text exactly as written, with quotes and backslashes in place. Keywords are compared with
  // this form, so a quoted keyword is not recognised as one.
  std::string raw;
  // The same word as a row of pieces: text with its quoting undone, and references between the
  // texts.
  Value value;
  int column = 0;
};

// The cast is needed because isalpha is undefined for negative values, which a plain char holds
// for bytes above 127 where it is signed.
bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Splits one line, or a part cut out of one, into words. The line number is fixed at construction,
// and columns count from 1 in whatever text Split is given. A reader for a part of a line
// therefore reports columns relative to that part, and callers correct the position themselves.
class LineReader {
 public:
  LineReader(const SourcePos& file, int line) : at_(file) { at_.line = line; }

  // Splits at blanks outside quotes and brackets, so that an XPath such as
  // //patient[surname = 'x'] stays one word; '#' at a word's start begins a
  // comment.
  std::vector<Word> Split(const std::string& text) {
    // Builds each word's raw text and pieces in one pass. The word name=a$x'b c' becomes the text
    // "name=a", a reference to x and the text "b c", while raw keeps the word as it stands.
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i >= text.size() || text[i] == '#') break;
      Word word;
      word.column = static_cast<int>(i) + 1;
      word.value.pos = Pos(word.column);
      std::string literal;
      const auto flush = [&] {
        // Empty text makes no piece, so '' gives a word whose value has no pieces, and such a word
        // is still pushed.
        if (!literal.empty()) word.value.pieces.push_back({Piece::Kind::Text, std::move(literal), {}});
        literal.clear();
      };
      int depth = 0;
      char quote = 0;
      const std::size_t start = i;
      for (; i < text.size(); ++i) {
        const char c = text[i];
        // This test comes first because nothing is special inside single quotes: backslash, $ and
        // double quotes are plain characters until the closing quote.
        if (quote == '\'') {
          if (c == '\'') quote = 0;
          else literal += c;
          continue;
        }
        // A backslash escapes only these characters and is kept before others, so \d in a pattern
        // needs no doubling. It is handled ahead of $ and of the double quote, which makes \$ a
        // plain dollar sign and \" possible inside double quotes.
        if (c == '\\' && i + 1 < text.size() && std::string_view("$\"'\\ #").find(text[i + 1]) != std::string_view::npos) {
          literal += text[++i];
          continue;
        }
        if (c == '$') {
          // The text collected so far must become a piece before the reference is added, or the
          // pieces would end up in the wrong order.
          flush();
          ReadReference(text, i, word.value);
          continue;
        }
        if (quote == '"') {
          if (c == '"') quote = 0;
          else literal += c;
          continue;
        }
        // A blank ends the word only outside quotes and brackets. An opening bracket that is not
        // closed therefore draws the rest of the line into the same word, while a closing one too
        // many is ignored by the depth count.
        if ((c == ' ' || c == '\t') && depth == 0) break;
        if (c == '"' || c == '\'') {
          quote = c;
          continue;
        }
        if (c == '[' || c == '(') ++depth;
        if ((c == ']' || c == ')') && depth > 0) --depth;
        literal += c;
      }
      if (quote) throw ParseError(Pos(word.column), std::string("the quote ") + quote + " is not closed");
      flush();
      word.raw = text.substr(start, i - start);
      words.push_back(std::move(word));
    }
    return words;
  }

  SourcePos Pos(int column) const {
    SourcePos pos = at_;
    pos.column = column;
    return pos;
  }

 private:
  // $name, ${name}, $env{NAME}; "$$" is a dollar sign.
  void ReadReference(const std::string& text, std::size_t& i, Value& value) {
    // On entry i stands at the $, and on return at the last character consumed, because the loop
    // in Split advances it once more. Each way out of this method has to keep to that.
    const int column = static_cast<int>(i) + 1;
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '$') {
      value.pieces.push_back({Piece::Kind::Text, "$", {}});
      i = j;
      return;
    }
    Piece::Kind kind = Piece::Kind::Var;
    bool braced = false;
    // j is at most the text's length, a position that compare accepts, so a $ at the very end of
    // the text needs no test of its own here.
    if (text.compare(j, 4, "env{") == 0) {
      kind = Piece::Kind::Env;
      braced = true;
      j += 4;
    } else if (j < text.size() && text[j] == '{') {
      braced = true;
      ++j;
    }
    // $now{...} and $random{...} carry an argument. It is parsed here only to report a bad one at
    // its place; the results are dropped and the piece keeps the argument's text. $now{+1d}
    // becomes a Computed piece with the name "now" and the argument "+1d".
    if (kind == Piece::Kind::Var && !braced && (text.compare(j, 4, "now{") == 0 || text.compare(j, 7, "random{") == 0)) {
      const std::string name = text[j] == 'n' ? "now" : "random";
      const std::size_t open = j + name.size();
      const std::size_t close = text.find('}', open);
      if (close == std::string::npos) throw ParseError(Pos(column), "the reference is not closed with }");
      Piece piece{Piece::Kind::Computed, name, text.substr(open + 1, close - open - 1)};
      std::int64_t a = 0, b = 0;
      std::string format;
      const std::string problem = name == "now" ? ParseNowArgument(piece.arg, a, format) : ParseRandomArgument(piece.arg, a, b);
      if (!problem.empty()) throw ParseError(Pos(column), problem);
      value.pieces.push_back(std::move(piece));
      i = close;
      return;
    }
    const std::size_t nameStart = j;
    if (j >= text.size() || !IsNameStart(text[j])) {
      // With a brace the author clearly meant a reference, so a missing name is an error; without
      // one the $ stays text, i is left unchanged, and the next character is read as usual.
      if (braced) throw ParseError(Pos(column), "a name must follow ${ or $env{");
      // A $ that starts no name is itself, as a pattern's end anchor is.
      value.pieces.push_back({Piece::Kind::Text, "$", {}});
      return;
    }
    while (j < text.size() && IsNameChar(text[j])) ++j;
    const std::string name = text.substr(nameStart, j - nameStart);
    if (braced) {
      if (j >= text.size() || text[j] != '}') throw ParseError(Pos(column), "the reference is not closed with }");
      ++j;
    }
    value.pieces.push_back({kind, name, {}});
    value.pieces.back().text = name;
    // Where the reference starts, for "unknown variable" messages.
    if (kind == Piece::Kind::Var) varColumns_[name] = column;
    // j stands behind the name or its brace. One step back lets the loop in Split go on with
    // exactly that character.
    i = j - 1;
  }

 public:
  // The column of the last $name of each name in the text given to Split, which CheckRefs uses to
  // point a message at the reference itself instead of the start of its value.
  std::map<std::string, int> varColumns_;

 private:
  SourcePos at_;
};

// Joins the texts of the pieces. A reference contributes its bare name without the $, so a$x gives
// "ax"; the result equals the written value only for a word whose value is literal.
std::string LiteralOf(const Word& w) {
  std::string s;
  for (const Piece& p : w.value.pieces) s += p.text;
  return s;
}

// The whole text must be a number, and out is left alone on failure. errno is cleared first
// because strtoll sets it when a number is out of range but does not reset it on success.
bool ParseNumber(const std::string& text, std::int64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0) return false;
  out = n;
  return true;
}

// "500ms", "2s", "1.5s", "2min" in milliseconds. A bare number has no unit
// to read it by ("500" is as likely meant as ms as s): not a duration.
std::optional<double> ParseDuration(const std::string& text) {
  // strtod stops at the first character that is not part of the number, and the rest must be
  // exactly a unit: "1.5s" leaves "s" and gives 1500. The test is written as !(n >= 0) so that it
  // refuses NaN along with negative numbers.
  char* end = nullptr;
  const double n = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !(n >= 0)) return std::nullopt;
  const std::string unit(end);
  if (unit == "ms") return n;
  if (unit == "s") return n * 1000;
  if (unit == "min") return n * 60000;
  return std::nullopt;
}

// A number with nothing after it: the unit was left out.
bool BareNumber(const std::string& text) {
  char* end = nullptr;
  (void)std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0';
}

// The message for a duration that is not one.
std::string DurationProblem(const std::string& text) {
  if (BareNumber(text)) return text + " has no unit: write " + text + "ms or " + text + "s";
  return "a duration such as 500ms or 2s";
}

// "2MB", "500KB", "100B", "1GB" in bytes (1 KB = 1024 B); the unit is
// required, as a duration's is.
std::optional<double> ParseSize(const std::string& text) {
  char* end = nullptr;
  const double n = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !(n >= 0)) return std::nullopt;
  std::string unit(end);
  // Units are compared in upper case, so "2mb" and "2MB" both give 2097152. Durations, in
  // contrast, are matched exactly as written.
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (unit == "B") return n;
  if (unit == "KB") return n * 1024;
  if (unit == "MB") return n * 1024 * 1024;
  if (unit == "GB") return n * 1024 * 1024 * 1024;
  return std::nullopt;
}

// Holds the state of reading one file. Feed collects lines, Line splits them, and Statement
// changes current_ or defaults_; Close checks the open scenario and moves it to done_, and Finish
// hands the result out. Finish moves the collected data away, so a Parser serves for one file. The
// templates are held by reference and must outlive it.
class Parser {
 public:
  Parser(std::string path, const qor::NameValueList& templates, const std::set<std::string>& known, bool urlGiven)
      : path_(std::move(path)), filePos_(path_, 0, 0), templates_(templates), urlGiven_(urlGiven), known_(known),
        defined_(known) {
    // Relative names of data, certificate and schema files are resolved against the scenario
    // file's own directory, not the working directory. The defaults take the file's stem as their
    // name, so a file without a scenario line still yields a named scenario.
    dir_ = fs::path(path_).parent_path();
    defaults_.file = path_;
    defaults_.name = fs::path(path_).stem().string();
  }

  ScenarioFile Parse(std::string_view text) {
    Feed(text);
    return Finish();
  }

  // The file's text in parts of any size, as it is read.
  void Feed(std::string_view part) {
    // A line may be spread over several parts. Complete lines are handled at once and the
    // remainder waits in line_: the parts "call Lo" and "gin" with a line end are read as the
    // single line "call Login".
    for (;;) {
      const std::size_t end = part.find('\n');
      if (end == std::string_view::npos) break;
      line_.append(part.substr(0, end));
      Line();
      part.remove_prefix(end + 1);
    }
    line_.append(part);
  }

  ScenarioFile Finish() {
    // A last line without a line end is still waiting in line_. Close then completes the open
    // scenario, and a fault it throws is added to the list so that it is reported with the earlier
    // ones.
    if (!line_.empty()) Line();
    try {
      Close();
    } catch (const ParseError& e) {
      Fault(e);
    }
    if (!errors_.empty()) throw ParseErrors(std::move(errors_));
    ScenarioFile file;
    file.path = path_;
    file.scenarios = std::move(done_);
    if (file.scenarios.empty()) throw ParseError({path_, std::max(number_, 1), 1}, "the file holds no call");
    return file;
  }

 private:
  void Line() {
    ++number_;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (number_ == 1 && line_.starts_with("\xEF\xBB\xBF")) line_.erase(0, 3);
    LineReader reader(filePos_, number_);
    {
      // The first word is taken before splitting because Split itself can throw, for instance on
      // an open quote, and the handler below has to know whether the line was a call.
      const std::size_t start = line_.find_first_not_of(" \t");
      lastKeyword_ = start == std::string::npos ? std::string() : line_.substr(start, line_.find_first_of(" \t", start) - start);
    }
    try {
      std::vector<Word> words = reader.Split(line_);
      // Cleared before the statement runs, so that Feed starts the next line with an empty buffer.
      // The handler clears it as well, for the case that Split threw before this point.
      line_.clear();
      if (words.empty()) return;
      // Lines under a call that could not be read would only repeat its fault.
      if (brokenCall_ && IsStepLine(words[0].raw)) return;
      // The first line that does not belong to a call ends the skipping, be it a new call or a new
      // scenario.
      brokenCall_ = false;
      Statement(reader, words);
    } catch (const ParseError& e) {
      line_.clear();
      Fault(e);
      if (lastKeyword_ == "call") brokenCall_ = true;
      if (lastKeyword_ == "call") ++brokenCalls_;
    }
  }

  // Lines that attach to the call above them. After a call that failed to parse they must be
  // skipped, because LastStep would otherwise give them to the call before it.
  static bool IsStepLine(const std::string& keyword) {
    return keyword == "expect" || keyword == "capture" || keyword == "retry" || keyword == "timeout" ||
           keyword == "continue" || keyword == "header" || keyword == "auth";
  }

  // Every fault is kept; reading goes on to find the others.
  void Fault(const ParseError& e) {
    if (errors_.size() < kMostFaults) errors_.push_back(e);
  }
  // Faults beyond this number are dropped, which bounds the memory and the length of the report
  // for a file that is wrong throughout.
  static constexpr std::size_t kMostFaults = 100;

 private:
  // Opens a scenario on first use, so calls may appear without a scenario line. It starts as a
  // copy of the defaults, and the known names are put back to the ones given from outside:
  // captures of one scenario are not visible in the next.
  Scenario& Current() {
    if (!current_) {
      current_ = defaults_;
      defined_ = known_;
    }
    return *current_;
  }

  // Completes the open scenario, or does nothing if there is none. It throws on a fault, and its
  // callers turn that into an entry in the list.
  void Close() {
    if (think_) {
      const SourcePos at = thinkPos_;
      // Forgotten before throwing, so the same think is neither reported a second time nor
      // attached to a call of the next scenario.
      think_.reset();
      throw ParseError(at, "think goes between two calls: no call follows it");
    }
    if (!current_) return;
    // A scenario whose calls could not be read has said so already.
    if (current_->steps.empty() && brokenCalls_) {
      current_.reset();
      return;
    }
    if (current_->steps.empty())
      throw ParseError(scenarioPos_, "the scenario " + current_->name + " holds no call");
    Scenario& s = *current_;
    try {
      CheckClientCertificate(s);
    } catch (const ParseError&) {
      // The scenario is dropped before the fault goes on, so a later Close does not meet it again.
      current_.reset();
      throw;
    }
    done_.push_back(std::move(s));
    // Moving the scenario out leaves the optional engaged with a hollow value, so it has to be
    // reset explicitly.
    current_.reset();
  }

  // Gives the call that an indented or following line refers to, and refuses the line if the open
  // scenario has none yet. The reference points into the vector of steps and is good until the
  // next call is added.
  Step& LastStep(const SourcePos& pos, const std::string& what) {
    if (!current_ || current_->steps.empty()) throw ParseError(pos, what + " belongs to a call: write it under one");
    return current_->steps.back();
  }

  // Picks the statement by its first word as written. Settings go to the open scenario if there is
  // one and to the defaults otherwise, which is why a setting above the first scenario applies to
  // those after it and one inside a scenario stays there. Faults are thrown and caught in Line.
  void Statement(LineReader& reader, std::vector<Word>& w) {
    const std::string keyword = w[0].raw;
    const SourcePos pos = reader.Pos(w[0].column);
    if (keyword == "scenario") {
      // A fault in the scenario that ends here must not prevent the new one from starting, so it
      // is recorded at once instead of being left to Line, which would abandon this whole line.
      try {
        Close();
      } catch (const ParseError& e) {
        Fault(e);
        current_.reset();
      }
      scenarioPos_ = pos;
      Current();
      current_->pos = pos;
      if (w.size() > 1) current_->name = LiteralOf(w[1]);
      Expect(w, 2);
    } else if (keyword == "url") {
      Need(w, 2, "url needs a URL");
      // References in the URL are checked against the columns known at this moment, so a URL that
      // uses a data column has to stand below its data line.
      Expect(w, 2);
      // --url replaces it: nothing of it is read, an unset variable neither.
      if (!urlGiven_) CheckRefs(reader, w[1].value);
      (current_ ? current_->url : defaults_.url) = w[1].value;
    } else if (keyword == "data") {
      Need(w, 2, "data needs a CSV file");
      Expect(w, 2);
      LoadData(current_ ? *current_ : defaults_, LiteralOf(w[1]), reader.Pos(w[1].column));
    } else if (keyword == "ns") {
      Need(w, 2, "ns needs PREFIX=URI");
      Expect(w, 2);
      // Cut at the first '=', so the URI may contain more of them: p=urn:a=b binds p to urn:a=b. A
      // prefix that is declared again replaces the earlier URI, including one taken from the
      // defaults.
      const std::string decl = LiteralOf(w[1]);
      const auto eq = decl.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == decl.size())
        throw ParseError(reader.Pos(w[1].column), "ns needs PREFIX=URI");
      (current_ ? current_->namespaces : defaults_.namespaces)[decl.substr(0, eq)] = decl.substr(eq + 1);
    } else if (keyword == "call") {
      Call(reader, w);
    } else if (keyword == "expect") {
      ExpectStatement(reader, w, LastStep(pos, "expect"));
    } else if (keyword == "capture") {
      CaptureStatement(reader, w, LastStep(pos, "capture"));
    } else if (keyword == "retry") {
      Step& step = LastStep(pos, "retry");
      Need(w, 2, "retry needs a number of times");
      std::int64_t n = 0;
      if (!ParseNumber(LiteralOf(w[1]), n) || n < 0 || n > 1000)
        throw ParseError(reader.Pos(w[1].column), "retry needs a number of times from 0 to 1000");
      step.retries = static_cast<int>(n);
      // The interval is optional, and without it retryEvery is left as it was. It is cut to whole
      // milliseconds.
      if (w.size() > 2) {
        if (w[2].raw != "every" || w.size() < 4) throw ParseError(reader.Pos(w[2].column), "write retry N every DURATION");
        const auto every = ParseDuration(LiteralOf(w[3]));
        if (!every) throw ParseError(reader.Pos(w[3].column), DurationProblem(LiteralOf(w[3])));
        step.retryEvery = std::chrono::milliseconds(static_cast<std::int64_t>(*every));
        Expect(w, 4);
      }
    } else if (keyword == "timeout") {
      Step& step = LastStep(pos, "timeout");
      Need(w, 2, "timeout needs connect=D, idle=D or whole=D (5s, 500ms)");
      // Starts from limits set by an earlier timeout line of the same call, so two lines add up
      // and a repeated name takes the later value.
      qor::ExchangeLimits limits = step.limits.value_or(qor::ExchangeLimits{});
      for (std::size_t i = 1; i < w.size(); ++i) {
        const std::string item = LiteralOf(w[i]);
        const auto eq = item.find('=');
        // Without an '=' substr takes the whole item; ms is then empty and the line is refused
        // further down before the name is looked at.
        const std::string name = item.substr(0, eq);
        const auto ms = eq == std::string::npos ? std::nullopt : ParseDuration(item.substr(eq + 1));
        if (!ms && eq != std::string::npos && BareNumber(item.substr(eq + 1)))
          throw ParseError(reader.Pos(w[i].column + static_cast<int>(eq) + 1), DurationProblem(item.substr(eq + 1)));
        if (!ms) throw ParseError(reader.Pos(w[i].column), "timeout takes connect=D, idle=D or whole=D (5s, 500ms)");
        // A limit that is given never rounds down to "no limit".
        const auto value = std::chrono::milliseconds(
            *ms > 0 ? std::max<std::int64_t>(1, static_cast<std::int64_t>(*ms + 0.5)) : 0);
        if (name == "connect") limits.connect = value;
        else if (name == "idle") limits.idle = value;
        else if (name == "whole") limits.total = value;
        else throw ParseError(reader.Pos(w[i].column), "timeout takes connect=D, idle=D or whole=D (5s, 500ms)");
      }
      step.limits = limits;
    } else if (keyword == "secret") {
      Need(w, 2, "secret needs the names of environment variables");
      for (std::size_t i = 1; i < w.size(); ++i) {
        const std::string name = w[i].raw;
        // name[0] exists because Split begins a word only at a character that is not a blank.
        if (!IsNameStart(name[0]) || !std::all_of(name.begin(), name.end(), IsNameChar))
          throw ParseError(reader.Pos(w[i].column), "\"" + name + "\" is not an environment variable's name");
        (current_ ? current_->secretEnv : defaults_.secretEnv).insert(name);
      }
    } else if (keyword == "tag") {
      Need(w, 2, "tag needs one or more names");
      Scenario& scenario = current_ ? *current_ : defaults_;
      for (std::size_t i = 1; i < w.size(); ++i) {
        const std::string tag = w[i].raw;
        if (!std::all_of(tag.begin(), tag.end(), [](char c) { return IsNameChar(c) || c == '-' || c == '.'; }))
          throw ParseError(reader.Pos(w[i].column), "a tag is letters, digits, _, - and .");
        // Tags add up: a scenario keeps those copied from the defaults and appends its own.
        scenario.tags.push_back(tag);
      }
    } else if (keyword == "continue") {
      if (w.size() != 3 || w[1].raw != "on" || w[2].raw != "failure")
        throw ParseError(pos, "write continue on failure");
      // Before the scenario's first call it is the scenario's; under a call, the call's.
      if (current_ && !current_->steps.empty()) current_->steps.back().continueOnFailure = true;
      else (current_ ? *current_ : defaults_).continueOnFailure = true;
    } else if (keyword == "header") {
      // NAME: VALUE; before the scenario's first call the scenario's, under a call the call's.
      Need(w, 2, "write header NAME: VALUE");
      // The first word must hold the colon, so "X-Id : a" is refused and "X-Id: a" and "X-Id:a"
      // are both accepted.
      const std::string& first = w[1].raw;
      const std::size_t colon = first.find(':');
      if (colon == std::string::npos)
        throw ParseError(reader.Pos(w[1].column), "write header NAME: VALUE (the colon is missing)");
      Header h;
      h.name = first.substr(0, colon);
      if (h.name.empty() || h.name.find_first_of("()<>@,;\\\"/[]?={} \t") != std::string::npos)
        throw ParseError(reader.Pos(w[1].column), "\"" + h.name + "\" is not a header's name");
      // Names refused here, since the call sets them itself; for Authorization the message points
      // to the auth statement, which exists for that purpose.
      static const char* const own[] = {"SOAPAction", "Content-Type", "Content-Length", "Host", "Transfer-Encoding",
                                        "Authorization", "Expect", "Connection"};
      for (const char* o : own)
        if (StringManip::SameTextAscii(h.name, o))
          throw ParseError(reader.Pos(w[1].column), "the header " + h.name + " is the call's own" +
                                                        (std::string(o) == "Authorization" ? ": write auth basic USER PASSWORD or auth bearer TOKEN" : ""));
      // The value: what follows the colon, then the other words, one blank apart.
      LineReader valueReader(filePos_, w[1].value.pos.line);
      // The value is put together from the raw words and split again, so quotes and references are
      // interpreted apart from the name. X-Id: a "b  c" gives the parts a and b  c, which are
      // joined with one blank, while the two blanks inside the quotes survive.
      std::string raw = first.substr(colon + 1);
      for (std::size_t i = 2; i < w.size(); ++i) raw += (raw.empty() ? "" : " ") + w[i].raw;
      std::vector<Word> parts = valueReader.Split(raw);
      h.value.pos = reader.Pos(w[1].column + static_cast<int>(colon) + 1);
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) h.value.pieces.push_back({Piece::Kind::Text, " ", {}});
        for (Piece& p : parts[i].value.pieces) h.value.pieces.push_back(std::move(p));
      }
      // A line break ends a header in HTTP, so one inside the written text would cut the value
      // short.
      for (const Piece& p : h.value.pieces)
        if (p.kind == Piece::Kind::Text && p.text.find_first_of("\r\n") != std::string::npos)
          throw ParseError(h.value.pos, "a header's value is one line");
      // The outer reader is passed, not valueReader, because its recorded columns count from the
      // start of the line in the file.
      CheckRefs(reader, h.value);
      if (current_ && !current_->steps.empty()) current_->steps.back().headers.push_back(std::move(h));
      else (current_ ? *current_ : defaults_).headers.push_back(std::move(h));
    } else if (keyword == "auth") {
      Auth a;
      a.pos = pos;
      const std::string scheme = w.size() > 1 ? w[1].raw : "";
      if (scheme == "bearer") {
        if (w.size() != 3) throw ParseError(pos, "write auth bearer TOKEN");
        // A bearer token has no user, so it is kept in the password field and user stays empty.
        a.password = w[2].value;
      } else if (scheme == "basic" || scheme == "digest" || scheme == "ntlm" || scheme == "any") {
        if (w.size() != 4) throw ParseError(pos, "write auth " + scheme + " USER PASSWORD");
        a.user = w[2].value;
        a.password = w[3].value;
        CheckRefs(reader, a.user);
      } else {
        throw ParseError(w.size() > 1 ? reader.Pos(w[1].column) : pos,
                         "write auth basic|digest|ntlm|any USER PASSWORD or auth bearer TOKEN");
      }
      a.scheme = scheme;
      CheckRefs(reader, a.password);
      // An auth line replaces the one in force, whereas header lines add up. Under a call it
      // overrides the copy the call took from the scenario.
      if (current_ && !current_->steps.empty()) current_->steps.back().auth = std::move(a);
      else (current_ ? *current_ : defaults_).auth = std::move(a);
    } else if (keyword == "think") {
      // The pause is only stored here. The next call takes it over, and Close reports it if no
      // call comes.
      if (!current_ || current_->steps.empty())
        throw ParseError(pos, "think goes between two calls: write it after a call, before the next");
      if (think_) throw ParseError(pos, "one think between two calls");
      Need(w, 2, "think needs a duration such as 500ms, or a range such as 200ms..2s");
      Expect(w, 2);
      const std::string text = LiteralOf(w[1]);
      const std::size_t dots = text.find("..");
      // Without ".." both bounds are the same text, which gives a fixed pause: 500ms means 500 to
      // 500, and 200ms..2s means 200 to 2000.
      const std::string low = text.substr(0, dots), high = dots == std::string::npos ? low : text.substr(dots + 2);
      const auto a = ParseDuration(low), b = ParseDuration(high);
      if (!a) throw ParseError(reader.Pos(w[1].column), DurationProblem(low));
      // Reached only for a range: for a single duration both texts are equal and the check above
      // has already thrown, so dots is a real position here.
      if (!b) throw ParseError(reader.Pos(w[1].column + static_cast<int>(dots) + 2), DurationProblem(high));
      if (*a > *b) throw ParseError(reader.Pos(w[1].column), "think " + text + ": its bounds are reversed");
      // The bound is in milliseconds, 3600 seconds of 1000 each. Testing the upper one is enough
      // because the lower one is not greater.
      if (*b > 3600e3) throw ParseError(reader.Pos(w[1].column), "think at most 1h at a time");
      think_ = std::make_pair(*a, *b);
      thinkPos_ = pos;
    } else if (keyword == "threshold") {
      (current_ ? current_->thresholds : defaults_.thresholds).push_back(ThresholdStatement(reader, w));
    } else if (keyword == "tls") {
      TlsStatement(reader, w);
    } else {
      throw ParseError(pos, "unknown word " + keyword +
                                " (a line starts with scenario, url, data, ns, secret, tag, header, auth, call,"
                                " expect, capture, retry, timeout, continue, think, threshold or tls)");
    }
  }

  // tls cacert|capath|cert|key FILE, tls pin|min|ciphers VALUE, tls no-system-ca:
  // the scenario's (before its first call) or the file's (before any scenario).
  void TlsStatement(LineReader& reader, std::vector<Word>& w) {
    const std::string form = "write tls cacert|capath|cert|key FILE, tls pin|min|ciphers VALUE or tls no-system-ca";
    Need(w, 2, form);
    const std::string key = w[1].raw;
    const SourcePos keyPos = reader.Pos(w[1].column);
    if (key == "insecure")
      throw ParseError(keyPos, "tls insecure is not taken from a scenario file: give --insecure to the run itself");
    if (LooksLikePassword(key) || key == "passphrase" || key == "pin-code")
      throw ParseError(keyPos, "a passphrase or PIN is never written in a file: give it in $" +
                                   std::string(qor::kCertPasswordVariable));
    // TLS settings belong to the scenario as a whole and have no counterpart in a call, so a line
    // under a call would wrongly look as if it applied from there on.
    if (current_ && !current_->steps.empty())
      throw ParseError(reader.Pos(w[0].column), "tls lines go before the scenario's first call");
    Scenario& into = current_ ? *current_ : defaults_;
    qor::TlsSettings& tls = into.tls;
    if (key == "no-system-ca") {
      Expect(w, 2);
      tls.noSystemCa = true;
      into.tlsPos[qor::TlsField::kNoSystemCa] = keyPos;
      return;
    }
    // Maps the word in the file to the field it sets. The field is also the key under which the
    // position is remembered, so a later check can point back at the line.
    static const std::pair<const char*, qor::TlsField> kKeys[] = {
        {"cacert", qor::TlsField::kCaFile}, {"capath", qor::TlsField::kCaPath},   {"cert", qor::TlsField::kCert},
        {"key", qor::TlsField::kKey},       {"pin", qor::TlsField::kPin},         {"min", qor::TlsField::kMinVersion},
        {"ciphers", qor::TlsField::kCiphers}};
    const auto known = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const auto& k) { return key == k.first; });
    if (known == std::end(kKeys))
      throw ParseError(keyPos, "unknown TLS setting " + key + " (cacert, capath, no-system-ca, cert, key, pin, min, ciphers)");
    Need(w, 3, "tls " + key + " needs a value");
    Expect(w, 3);
    // The value is used while the file is read, when no data row or capture has a value yet, so a
    // reference could not be resolved.
    if (!w[2].value.IsLiteral())
      throw ParseError(reader.Pos(w[2].column), "tls " + key + " is written out, without $");
    std::string value = LiteralOf(w[2]);
    const qor::TlsField field = known->second;
    const bool path = field == qor::TlsField::kCaFile || field == qor::TlsField::kCaPath ||
                      field == qor::TlsField::kCert || field == qor::TlsField::kKey;
    // A token's URI is no path; a file is found beside the scenario file.
    if (path && !value.starts_with("pkcs11:") && !fs::path(value).is_absolute())
      value = (dir_ / value).lexically_normal().string();
    std::string error;
    qor::SetTlsKey(key == "min" ? "tls-min" : key, value, tls, error);
    if (!error.empty()) throw ParseError(reader.Pos(w[2].column), "tls " + key + " needs a value");
    const SourcePos valuePos = reader.Pos(w[2].column);
    // Recorded before the checks below, because CheckClientCertificate looks for it when the
    // scenario is closed.
    into.tlsPos[field] = valuePos;
    // What can be told from the line alone is told at it; a certificate
    // with its key when the scenario is complete.
    qor::TlsSettings alone;
    qor::SetTlsKey(key == "min" ? "tls-min" : key, value, alone, error);
    // A certificate and its key may stand on two lines in either order, so neither can be judged
    // alone; Close has the pair checked.
    if (field == qor::TlsField::kCert || field == qor::TlsField::kKey) return;
    if (auto why = qor::CheckTlsSettings(alone)) throw ParseError(valuePos, *why);
  }

  // A scenario's certificate and key, checked together once it is read.
  void CheckClientCertificate(const Scenario& s) {
    const qor::TlsSettings& t = s.tls;
    if (t.certFile.empty() && t.keyFile.empty()) return;
    // Scenarios that inherit the same pair from the defaults would each repeat the same message,
    // so a pair is checked once per file. A line break separates the two names in the key because
    // a name read from one line cannot contain it.
    if (!checkedPairs_.insert(t.certFile + '\n' + t.keyFile).second) return;
    qor::TlsSettings pair;
    pair.certFile = t.certFile;
    pair.keyFile = t.keyFile;
    qor::TlsField blamed = qor::TlsField::kNone;
    // The message is placed at the line of the field to blame. That field may not have been
    // written, as when a key is missing, so the certificate's line, the key's line and finally the
    // scenario itself are tried in turn.
    if (auto why = qor::CheckTlsSettings(pair, &blamed)) {
      auto at = s.tlsPos.find(blamed);
      if (at == s.tlsPos.end()) at = s.tlsPos.find(qor::TlsField::kCert);
      if (at == s.tlsPos.end()) at = s.tlsPos.find(qor::TlsField::kKey);
      throw ParseError(at != s.tlsPos.end() ? at->second : s.pos, *why);
    }
  }

  // threshold METRIC [FUNCTION] (<|>) LIMIT
  Threshold ThresholdStatement(LineReader& reader, std::vector<Word>& w) {
    // Reads the figure, an optional function, the direction and the limit. "threshold p95 Login <
    // 300ms" gives the quantile 0.95, the function Login, below as true and the limit 300.
    const std::string form = "write threshold p95 [FUNCTION] < 300ms, threshold errors [FUNCTION] < 1% or "
                             "threshold rate [FUNCTION] > 500/s";
    Need(w, 4, form);
    Threshold t;
    t.pos = reader.Pos(w[0].column);
    const std::string metric = w[1].raw;
    std::size_t at = 2;
    if (metric == "errors") {
      t.metric = Threshold::Metric::Errors;
    } else if (metric == "rate") {
      t.metric = Threshold::Metric::Rate;
    } else if (metric == "min" || metric == "max" || metric == "mean") {
      // The quantile doubles as a selector: 0 is the minimum, 1 the maximum, and -1 marks the
      // mean, which is no quantile.
      t.quantile = metric == "min" ? 0 : metric == "max" ? 1 : -1;
    } else if (metric.size() >= 2 && metric[0] == 'p' && metric.find_first_not_of("0123456789.", 1) == std::string::npos) {
      char* end = nullptr;
      const double q = std::strtod(metric.c_str() + 1, &end);
      // Both ends are excluded, so a percentile cannot collide with the values 0 and 1 used for
      // min and max. p99.9 becomes 0.999. The test of end catches a text such as p9.9.9, which the
      // character check lets through.
      if (*end != '\0' || !(q > 0 && q < 100)) throw ParseError(reader.Pos(w[1].column), "a percentile from p1 to p99.9");
      t.quantile = q / 100;
    } else {
      throw ParseError(reader.Pos(w[1].column), "unknown figure " + metric + " (p50, p90, p95, p99, min, max, mean, "
                                                "errors or rate)");
    }
    // A word that is not a comparison sign must be a function, and the index moves from 2 to 3.
    // Four words are guaranteed above, so both places exist.
    if (w[at].raw != "<" && w[at].raw != ">") {
      t.function = w[at].raw;
      if (templates_.Value(t.function).empty())
        throw ParseError(reader.Pos(w[at].column), "unknown function " + t.function + " (not in the templates file)");
      ++at;
    }
    if (at + 2 != w.size() || (w[at].raw != "<" && w[at].raw != ">"))
      throw ParseError(reader.Pos(w[std::min(at, w.size() - 1)].column), form);
    t.below = w[at].raw == "<";
    const std::string limit = LiteralOf(w[at + 1]);
    const SourcePos limitPos = reader.Pos(w[at + 1].column);
    std::optional<double> value;
    if (t.metric == Threshold::Metric::Latency) {
      value = ParseDuration(limit);
      if (!value || limit.find_first_not_of("0123456789.") == std::string::npos)
        throw ParseError(limitPos, "a duration such as 300ms or 2s");
    } else if (t.metric == Threshold::Metric::Errors) {
      char* end = nullptr;
      const double n = std::strtod(limit.c_str(), &end);
      if (end == limit.c_str() || std::string(end) != "%" || !(n >= 0 && n <= 100))
        throw ParseError(limitPos, "a share such as 1% or 0.5%");
      value = n;
    } else {
      char* end = nullptr;
      const double n = std::strtod(limit.c_str(), &end);
      if (end == limit.c_str() || std::string(end) != "/s" || !(n >= 0))
        throw ParseError(limitPos, "a rate such as 500/s");
      value = n;
    }
    // The unit depends on the metric: milliseconds for latency, percent for errors (1% is stored
    // as 1, not 0.01) and calls per second for rate.
    t.limit = *value;
    for (std::size_t i = 1; i < w.size(); ++i) t.text += (i > 1 ? " " : "") + w[i].raw;
    return t;
  }

  // w holds at least the keyword, because Line returns early for a line without words.
  void Need(const std::vector<Word>& w, std::size_t n, const std::string& message) {
    if (w.size() < n) throw ParseError({path_, w[0].value.pos.line, w[0].column}, message);
  }
  // Nothing may follow the words a statement takes.
  void Expect(const std::vector<Word>& w, std::size_t n) {
    // Inside this class the name Expect means this method, which hides the type of the same name;
    // that is why the code here writes runner::Expect for the type.
    if (w.size() > n) throw ParseError(w[n].value.pos, "unexpected " + w[n].raw);
  }

  void LoadData(Scenario& into, const std::string& name, const SourcePos& pos) {
    const fs::path file = fs::path(name).is_absolute() ? fs::path(name) : dir_ / name;
    std::string text, error;
    if (!qor::ReadInputFile(file.string(), kMaxDataFileBytes, text, error))
      throw ParseError(pos, "cannot read the data file " + file.string() + ": " + error);
    CsvTable table = ParseCsv(file.string(), text);
    // A data-driven scenario that runs no row would pass without a call.
    if (table.rows.empty()) throw ParseError(pos, "the data file " + file.string() + " has no rows");
    // A reference ends at the first character that is no letter, digit or underscore, so a column
    // first-name could not be written: $first-name would be read as $first followed by text.
    for (const std::string& column : table.columns)
      if (column.empty() || !IsNameStart(column[0]) ||
          !std::all_of(column.begin(), column.end(), IsNameChar))
        throw ParseError(pos, "the data column \"" + column + "\" is not a name ($" + column + " could not be written)");
    // Assigned only after each check has passed, so a bad file leaves the scenario as it was. A
    // second data line replaces the first one's columns and rows.
    into.dataFile = file.string();
    into.columns = std::move(table.columns);
    into.rows = std::move(table.rows);
  }

  // Every reference must resolve when the call is made.
  void CheckRefs(const LineReader& reader, Value& value) {
    // Resolves names, not values. An environment variable must be set now; another name must be a
    // data column, something captured or given from outside, or a computed name, and in the last
    // case the piece is rewritten in place as Computed. Since captures are added to defined_ as
    // they are read, a reference can name only a capture written above it in the same scenario.
    for (Piece& p : value.pieces) {
      if (p.kind == Piece::Kind::Env) {
        if (!std::getenv(p.text.c_str()))
          throw ParseError(value.pos, "the environment variable " + p.text + " is not set");
      } else if (p.kind == Piece::Kind::Var) {
        const Scenario& s = current_ ? *current_ : defaults_;
        const bool column = std::find(s.columns.begin(), s.columns.end(), p.text) != s.columns.end();
        const auto at = reader.varColumns_.find(p.text);
        SourcePos pos = value.pos;
        // Falls back to the start of the value when the reader has not recorded the name.
        if (at != reader.varColumns_.end()) pos.column = at->second;
        // A data column or capture of the name wins over a computed value.
        if (!column && !defined_.count(p.text) && IsComputedName(p.text)) {
          if (p.text == "random") throw ParseError(pos, "write $random{LOW..HIGH}, as $random{1..100}");
          p.kind = Piece::Kind::Computed;
          continue;
        }
        if (!column && !defined_.count(p.text)) {
          throw ParseError(pos, "$" + p.text + " is neither a data column nor captured by an earlier call" +
                                    (s.dataFile.empty() ? std::string(" (no data file)") : ""));
        }
      }
    }
  }

  void Call(LineReader& reader, std::vector<Word>& w) {
    Scenario& scenario = Current();
    if (scenario.steps.empty() && scenarioPos_.line == 0) scenarioPos_ = reader.Pos(w[0].column);
    Need(w, 2, "call needs a function");
    Step step;
    step.pos = reader.Pos(w[0].column);
    step.function = w[1].raw;
    if (templates_.Value(step.function).empty())
      throw ParseError(reader.Pos(w[1].column), "unknown function " + step.function + " (not in the templates file)");
    const std::vector<std::string> names = core::ParameterNames(templates_, step.function);
    // The remaining words may come in any order: always, as NAME, NAME=VALUE for text and
    // NAME:=VALUE for markup.
    for (std::size_t i = 2; i < w.size(); ++i) {
      if (w[i].raw == "always") {
        step.always = true;
        continue;
      }
      if (w[i].raw == "as") {
        if (i + 1 >= w.size()) throw ParseError(reader.Pos(w[i].column), "write call FUNCTION ... as NAME");
        const std::string name = LiteralOf(w[i + 1]);
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
              return IsNameChar(c) || c == '-' || c == '.';
            }))
          throw ParseError(reader.Pos(w[i + 1].column), "a step's name is letters, digits, _, - and .");
        // Names are unique within a scenario only. An empty name was refused above, so steps
        // without a name do not collide with it.
        for (const Step& other : scenario.steps)
          if (other.name == name)
            throw ParseError(reader.Pos(w[i + 1].column), "the name " + name + " is given to the step at " + other.Id() +
                                                              " already");
        step.name = name;
        ++i;
        continue;
      }
      const std::size_t eq = w[i].raw.find('=');
      if (eq == std::string::npos || eq == 0)
        throw ParseError(reader.Pos(w[i].column), "expected NAME=VALUE, found " + w[i].raw);
      Param param;
      // eq is at least 1 here, so the character before it exists. For note:=<x/> eq is 5, the
      // character at 4 is the colon, and the name is the first four characters, note.
      param.markup = w[i].raw[eq - 1] == ':';
      param.name = w[i].raw.substr(0, param.markup ? eq - 1 : eq);
      if (std::find(names.begin(), names.end(), param.name) == names.end()) {
        std::string list;
        for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
        throw ParseError(reader.Pos(w[i].column),
                         "unknown parameter " + param.name + " of " + step.function + " (it takes " + list + ")");
      }
      if (param.markup && step.function == "Login")
        throw ParseError(reader.Pos(w[i].column), "Login's user name and password are always sent as text");
      // The value is what follows '=' in the same word.
      LineReader valueReader(filePos_, w[i].value.pos.line);
      const std::string rawValue = w[i].raw.substr(eq + 1);
      // The value is split again on its own, so that its quotes and references are undone apart
      // from the name. Splitting an empty text gives no word at all, hence the '' in its place,
      // which gives one word with an empty value. A value that starts with '#' would be read as a
      // comment, give no word and be refused below.
      std::vector<Word> split = valueReader.Split(rawValue.empty() ? "''" : rawValue);
      if (split.size() != 1) throw ParseError(reader.Pos(w[i].column), "one value per parameter: quote it");
      param.value = std::move(split[0].value);
      param.value.pos = reader.Pos(w[i].column + static_cast<int>(eq) + 1);
      valueReader.varColumns_.clear();
      CheckRefs(reader, param.value);
      step.params.push_back(std::move(param));
    }
    if (think_) {
      // The waiting pause moves to this call and is then forgotten, so it is applied once and
      // Close has nothing to report.
      step.thinkMin = think_->first;
      step.thinkMax = think_->second;
      think_.reset();
    }
    // The call takes copies of the scenario's settings as they stand now. Lines below it change
    // only the copies: header adds to them, auth replaces its own, continue switches its flag on.
    step.continueOnFailure = scenario.continueOnFailure;
    step.headers = scenario.headers;
    step.auth = scenario.auth;
    scenario.steps.push_back(std::move(step));
  }

  std::string XPath(const LineReader& reader, const Word& w) {
    // Works on the raw word, because quotes are part of the XPath syntax. Compiling it here
    // reports a bad expression before a call is made.
    std::string error;
    if (!XPathCompiles(w.raw, error)) {
      // A hostile expression can be megabytes long: the message shows its start.
      const std::string shown = w.raw.size() > 80 ? w.raw.substr(0, 80) + "..." : w.raw;
      throw ParseError(reader.Pos(w.column), "bad XPath " + shown + ": " + error);
    }
    return w.raw;
  }

  // The comparison that starts at w[at]: OP VALUE, between A and B, or one
  // of A|B|C. `kind` says what the values are: "number" (whole numbers),
  // "time", "size" or "text" (a node's value: any value for = != contains
  // matches, numbers for < <= > >= and between).
  void Comparison(LineReader& reader, std::vector<Word>& w, std::size_t at, runner::Expect& e, const std::string& kind,
                  const std::string& form) {
    if (at >= w.size()) throw ParseError(e.pos, form);
    const std::string op = w[at].raw;
    const SourcePos opPos = reader.Pos(w[at].column);
    // Converts the word at an index by the kind of comparison: milliseconds for a time, bytes for
    // a size, a whole or a decimal number otherwise. It throws at the word if that fails, so some
    // callers use it purely as a check and drop the result.
    const auto value = [&](std::size_t i) -> double {
      if (i >= w.size()) throw ParseError(opPos, form);
      const std::string text = LiteralOf(w[i]);
      const SourcePos pos = reader.Pos(w[i].column);
      if (kind == "time") {
        const auto ms = ParseDuration(text);
        if (!ms) throw ParseError(pos, DurationProblem(text));
        return *ms;
      }
      if (kind == "size") {
        const auto bytes = ParseSize(text);
        if (!bytes)
          throw ParseError(pos, BareNumber(text) ? text + " has no unit: write " + text + "B, " + text + "KB or " + text + "MB"
                                                 : "a size such as 100B, 64KB or 2MB");
        return *bytes;
      }
      if (kind == "number") {
        std::int64_t n = 0;
        if (!ParseNumber(text, n))
          throw ParseError(pos, std::string(e.kind == ExpectKind::Length ? "length" : LiteralOf(w[1])) + " needs a whole number");
        return static_cast<double>(n);
      }
      char* end = nullptr;
      const double n = std::strtod(text.c_str(), &end);
      if (text.empty() || *end) throw ParseError(pos, "a number, found " + text);
      return n;
    };
    // Times and sizes go to the decimal limit, whole numbers to the integer field. The upper bound
    // of between goes to upperLimit for both.
    const auto setLimit = [&](double v) {
      if (kind == "time" || kind == "size") e.limit = v;
      else e.number = static_cast<std::int64_t>(v);
    };
    if (op == "between") {
      if (at + 4 != w.size() || w[at + 2].raw != "and")
        throw ParseError(opPos, "write between LOW and HIGH");
      e.op = CompareOp::Between;
      if (kind == "text") {
        // A node's value between two numbers; the bounds may be references.
        e.SetOperands().value = w[at + 1].value;
        e.SetOperands().upper = w[at + 3].value;
        CheckRefs(reader, e.SetOperands().value);
        CheckRefs(reader, e.SetOperands().upper);
        // The order of the bounds can be checked now only if both are written out; a reference
        // gets its value when the call runs.
        if (e.Operand().IsLiteral() && e.More().upper.IsLiteral()) {
          const double a = value(at + 1), b = value(at + 3);
          if (a > b) throw ParseError(opPos, "between " + LiteralOf(w[at + 1]) + " and " + LiteralOf(w[at + 3]) +
                                                 ": its bounds are reversed (the lower one comes first)");
        }
        return;
      }
      const double a = value(at + 1), b = value(at + 3);
      if (a > b) throw ParseError(opPos, "between " + LiteralOf(w[at + 1]) + " and " + LiteralOf(w[at + 3]) +
                                             ": its bounds are reversed (the lower one comes first)");
      setLimit(a);
      e.SetOperands().upperLimit = b;
      return;
    }
    if (op == "one") {
      if (at + 3 != w.size() || w[at + 1].raw != "of") throw ParseError(opPos, "write one of A|B|C");
      e.op = CompareOp::OneOf;
      LineReader choiceReader(filePos_, w[at + 2].value.pos.line);
      const std::string raw = w[at + 2].raw;
      std::size_t from = 0;
      int column = w[at + 2].column;
      for (;;) {
        // The raw word is cut at each bar before its quotes are undone, and each part is then
        // split like a word of its own. A|'B C' is one word thanks to the quotes and gives the
        // choices A and B C.
        const std::size_t bar = raw.find('|', from);
        const std::string part = raw.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
        const SourcePos pos = reader.Pos(column + static_cast<int>(from));
        if (part.empty()) throw ParseError(pos, "an empty choice in one of: write A|B|C");
        std::vector<Word> split = choiceReader.Split(part);
        if (split.size() != 1) throw ParseError(pos, "one value per choice: quote it");
        Value v = std::move(split[0].value);
        v.pos = pos;
        CheckRefs(reader, v);
        // The converter reads its word by index, so the choice is appended to w for a moment and
        // taken off again. Only its validity matters here, since choices are stored as values for
        // numbers too.
        if (kind != "text") {
          Word word;
          word.value = v;
          word.column = pos.column;
          w.push_back(word);
          (void)value(w.size() - 1);
          w.pop_back();
        }
        e.SetOperands().choices.push_back(std::move(v));
        if (bar == std::string::npos) break;
        from = bar + 1;
      }
      return;
    }
    static const std::map<std::string, CompareOp> ops = {
        {"=", CompareOp::Eq}, {"!=", CompareOp::Ne}, {"<", CompareOp::Lt}, {"<=", CompareOp::Le},
        {">", CompareOp::Gt}, {">=", CompareOp::Ge}, {"contains", CompareOp::Contains}, {"matches", CompareOp::Matches}};
    const auto found = ops.find(op);
    // contains and matches work on text, so they are refused for numbers, times and sizes as if
    // they were unknown.
    const bool textOnly = found != ops.end() && (found->second == CompareOp::Contains || found->second == CompareOp::Matches);
    if (found == ops.end() || (textOnly && kind != "text"))
      throw ParseError(opPos, "unknown comparison " + op +
                                  (kind == "text" ? " (=, !=, <, <=, >, >=, contains, matches, between, one of)"
                                                  : " (=, !=, <, <=, >, >=, between, one of)"));
    e.op = found->second;
    if (at + 1 >= w.size()) throw ParseError(opPos, form);
    if (kind != "text") Expect(w, at + 2);
    // For text the likely cause of an extra word is a value with blanks, so this message asks for
    // quotes, whereas the other kinds get the plain "unexpected" of the line above.
    if (at + 2 < w.size()) throw ParseError(reader.Pos(w[at + 2].column), "one value to compare with: quote it");
    if (kind != "text") {
      setLimit(value(at + 1));
      return;
    }
    e.SetOperands().value = w[at + 1].value;
    CheckRefs(reader, e.SetOperands().value);
    if (e.op == CompareOp::Matches) {
      // The pattern is compiled now, so a bad one stops the run before its first call; with a
      // reference in it there would be nothing fixed to compile.
      if (!e.Operand().IsLiteral()) throw ParseError(reader.Pos(w[at + 1].column), "a pattern is written out, without $");
      std::string error;
      if (!Pattern::Compile(LiteralOf(w[at + 1]), error))
        throw ParseError(reader.Pos(w[at + 1].column), "bad regular expression " + LiteralOf(w[at + 1]) + ": " + error);
    }
    // An ordering needs a number. A value that is written out is tried at once and the result
    // dropped; one with a reference cannot be tried yet.
    if ((e.op == CompareOp::Lt || e.op == CompareOp::Le || e.op == CompareOp::Gt || e.op == CompareOp::Ge) &&
        e.Operand().IsLiteral())
      (void)value(at + 1);
  }

  void ExpectStatement(LineReader& reader, std::vector<Word>& w, Step& step) {
    Need(w, 2, "expect needs what to expect");
    runner::Expect e;
    e.pos = reader.Pos(w[1].column);
    // The raw words after the keyword, joined by single blanks, so lines that differ only in their
    // spacing get the same text. That text also serves as the key for sharing operands.
    const std::string line_text = [&] {
      std::string s;
      for (std::size_t i = 1; i < w.size(); ++i) s += (i > 1 ? " " : "") + w[i].raw;
      return s;
    }();
    e.text = line_text;
    // The first word selects the form, and one that is none of the listed words is taken as an
    // XPath. An XPath consisting of just such a word, like time, is therefore read as the keyword;
    // ./time is not.
    const std::string first = w[1].raw;
    if (first == "code" || first == "status") {
      e.kind = first == "code" ? ExpectKind::Code : ExpectKind::Status;
      Comparison(reader, w, 2, e, "number", "write expect " + first + " = N (or != < <= > >= N, between A and B, one of A|B)");
    } else if (first == "fault") {
      e.kind = ExpectKind::Fault;
      Expect(w, 2);
    } else if (first == "faultcode" || first == "faultstring") {
      e.kind = first == "faultcode" ? ExpectKind::FaultCode : ExpectKind::FaultString;
      Comparison(reader, w, 2, e, "text", "write expect " + first + " = VALUE (or != contains matches one of)");
    } else if (first == "header") {
      if (w.size() < 3) throw ParseError(e.pos, "write expect header NAME contains VALUE");
      const std::string name = w[2].raw;
      if (name.empty() || name.find_first_of(":()<>@,;\\\"/[]?={}") != std::string::npos)
        throw ParseError(reader.Pos(w[2].column), "\"" + name + "\" is not a header's name");
      e.kind = ExpectKind::Header;
      e.SetOperands().name = name;
      Comparison(reader, w, 3, e, "text", "write expect header NAME = VALUE (or != contains matches one of)");
    } else if (first == "count") {
      Need(w, 3, "expect count needs an XPath");
      e.kind = ExpectKind::Count;
      e.SetOperands().xpath = XPath(reader, w[2]);
      Comparison(reader, w, 3, e, "number", "write expect count XPATH = N (or != < <= > >= N, between A and B)");
    } else if (first == "exists" || (first == "not" && w.size() > 2 && w[2].raw == "exists")) {
      // The XPath stands one word later after "not exists" than after "exists".
      const std::size_t at = first == "exists" ? 2 : 3;
      if (w.size() <= at) throw ParseError(e.pos, "exists needs an XPath");
      e.kind = first == "exists" ? ExpectKind::Exists : ExpectKind::NotExists;
      e.SetOperands().xpath = XPath(reader, w[at]);
      Expect(w, at + 1);
    } else if (first == "time" || first == "size") {
      e.kind = first == "time" ? ExpectKind::Time : ExpectKind::Size;
      Comparison(reader, w, 2, e, first, "write expect " + first + " < LIMIT");
    } else if (first == "schema") {
      // Compiled now: a schema that cannot be used stops the run before any call.
      if (w.size() > 3) throw ParseError(reader.Pos(w[3].column), "write expect schema, or expect schema FILE.xsd");
      e.kind = ExpectKind::Schema;
      std::string file;
      SourcePos at = e.pos;
      if (w.size() == 3) {
        if (!w[2].value.IsLiteral()) throw ParseError(reader.Pos(w[2].column), "a schema file is written out, without $");
        const fs::path named(LiteralOf(w[2]));
        file = (named.is_absolute() ? named : dir_ / named).lexically_normal().string();
        at = reader.Pos(w[2].column);
      } else {
        // Without a file name the schema follows from the function of the call above, so the same
        // words mean different schemas under different calls.
        file = core::ShippedSchema(core::DefaultSchemasFolder(), step.function);
        if (file.empty())
          throw ParseError(e.pos, "no schema is shipped for " + step.function + "'s answer (looked in " +
                                      core::DefaultSchemasFolder() + "); name one: expect schema FILE.xsd");
      }
      // Each file is compiled once and shared by the lines that use it. If loading fails the entry
      // stays null, so a later line naming the same file tries again and reports its own fault.
      auto& known = schemas_[file];
      if (!known) {
        std::string error;
        known = core::CompiledSchema::Load(file, error);
        if (!known) throw ParseError(at, "unusable schema: " + error);
      }
      e.SetOperands().schema = known;
    } else if (first == "baseline") {
      Need(w, 3, "expect baseline needs a file");
      e.kind = ExpectKind::Baseline;
      // The file may name data columns: one baseline per row.
      e.SetOperands().value = w[2].value;
      CheckRefs(reader, e.SetOperands().value);
      if (w.size() > 3) {
        if (w[3].raw != "ignore" || w.size() < 5) throw ParseError(reader.Pos(w[3].column), "write ignore XPATH ...");
        for (std::size_t i = 4; i < w.size(); ++i) e.SetOperands().ignore.push_back(XPath(reader, w[i]));
      }
    } else {
      // The XPath comes first, and the word behind it decides between a type test, a length test
      // and an ordinary comparison.
      e.SetOperands().xpath = XPath(reader, w[1]);
      if (w.size() >= 3 && w[2].raw == "is") {
        e.kind = ExpectKind::IsType;
        if (w.size() != 4 || (w[3].raw != "number" && w[3].raw != "date" && w[3].raw != "empty"))
          throw ParseError(w.size() > 3 ? reader.Pos(w[3].column) : reader.Pos(w[2].column),
                           "write expect XPATH is number, is date or is empty");
        e.SetOperands().name = w[3].raw;
      } else if (w.size() >= 3 && w[2].raw == "length") {
        e.kind = ExpectKind::Length;
        Comparison(reader, w, 3, e, "number", "write expect XPATH length < N (or = != <= > >= N, between A and B)");
      } else {
        e.kind = ExpectKind::Compare;
        if (w.size() < 4) throw ParseError(e.pos, "write expect XPATH = | != | contains | matches | < | <= | > | >= VALUE");
        Comparison(reader, w, 2, e, "text", "write expect XPATH = VALUE");
      }
    }
    // The same words make the same operands: kept once for all such lines
    // (a bounded memory of them, so unique lines cost nothing more).
    // (Not a schema's: "expect schema" names the step's function's.)
    if (e.HasOperands() && e.kind != ExpectKind::Schema) {
      if (const auto same = sameExpects_.find(e.text); same != sameExpects_.end()) {
        e.ShareOperandsOf(same->second);
      } else {
        if (sameExpects_.size() >= 4096) sameExpects_.clear();
        sameExpects_.emplace(e.text, e);
      }
    }
    step.expects.push_back(std::move(e));
  }

  void CaptureStatement(LineReader& reader, std::vector<Word>& w, Step& step) {
    Capture c;
    std::size_t i = 1;
    // The optional word shifts the rest by one. Since it is tested first, "capture secret = //x"
    // is read as lacking a name and is refused.
    if (i < w.size() && w[i].raw == "secret") {
      c.secret = true;
      ++i;
    }
    if (w.size() != i + 3 || w[i + 1].raw != "=") throw ParseError(reader.Pos(w[0].column), "write capture [secret] NAME = XPATH");
    c.name = w[i].raw;
    c.pos = reader.Pos(w[i].column);
    if (!IsNameStart(c.name[0]) || !std::all_of(c.name.begin(), c.name.end(), IsNameChar))
      throw ParseError(c.pos, "a capture's name is letters, digits and _");
    c.xpath = XPath(reader, w[i + 2]);
    // From this line on the name may be referenced, by further lines of the same call as well as
    // by later calls.
    defined_.insert(c.name);
    step.captures.push_back(std::move(c));
  }

  std::string path_;
  // Built from path_ and not from the constructor's parameter, which has been moved from by then;
  // path_ must therefore stay declared before it.
  SourcePos filePos_;
  std::unordered_map<std::string, runner::Expect> sameExpects_;  // by text, for their operands
  std::map<std::string, std::shared_ptr<const core::CompiledSchema>> schemas_;  // by file, compiled once
  std::string line_;  // the line being read
  int number_ = 0;    // its number
  fs::path dir_;
  std::set<std::string> checkedPairs_;  // certificate and key, each pair told once
  const qor::NameValueList& templates_;
  // Set when a URL was given from outside; url lines are then stored without checking their
  // references.
  bool urlGiven_ = false;
  // Settings read before the first scenario or call; Current copies them into each scenario it
  // opens.
  Scenario defaults_;
  // The scenario being read, empty until a scenario line or the first call opens one.
  std::optional<Scenario> current_;
  SourcePos scenarioPos_;
  std::set<std::string> known_;  // values given before any call
  // Names a reference may use right now: those in known_ plus the captures read so far in the open
  // scenario.
  std::set<std::string> defined_;
  std::vector<Scenario> done_;
  std::vector<ParseError> errors_;
  // The first word of the line in hand, kept for the error handler in Line.
  std::string lastKeyword_;
  // Set by a call line that failed, and cleared by the next line that does not belong to a call.
  bool brokenCall_ = false;
  int brokenCalls_ = 0;  // call lines that could not be read
  std::optional<std::pair<double, double>> think_;  // waiting for the next call
  SourcePos thinkPos_;
};

}  // namespace

// For text already in memory. The same Parser is used as for a file read in parts, so both ways
// give the same result and the same faults.
ScenarioFile ParseScenarioFile(const std::string& path, const std::string& text,
                               const qor::NameValueList& templates, const std::set<std::string>& known,
                               bool urlGiven) {
  return Parser(path, templates, known, urlGiven).Parse(text);
}

// Lists the files a run reads: the scenario file, its data files and its baselines. The set
// removes duplicates and leaves the list sorted. A baseline name with data columns is expanded per
// row: base_$id.xml with the ids 1 and 2 gives base_1.xml and base_2.xml.
std::vector<std::string> InputFiles(const ScenarioFile& file) {
  std::set<std::string> files{file.path};
  for (const Scenario& scenario : file.scenarios) {
    if (!scenario.dataFile.empty()) files.insert(scenario.dataFile);
    const fs::path dir = fs::path(scenario.file).parent_path();
    // At least one round is made, so a baseline with a fixed name is listed for a scenario without
    // data too.
    const std::size_t rows = std::max<std::size_t>(1, scenario.rows.size());
    for (const Step& step : scenario.steps)
      for (const Expect& e : step.expects) {
        if (e.kind != ExpectKind::Baseline) continue;
        for (std::size_t row = 0; row < rows; ++row) {
          std::string name;
          bool known = true;
          for (const Piece& p : e.Operand().pieces) {
            if (p.kind == Piece::Kind::Text) {
              name += p.text;
              continue;
            }
            const auto column = std::find(scenario.columns.begin(), scenario.columns.end(), p.text);
            // Only data columns have values before the run. A name that depends on a capture, the
            // environment or a computed value cannot be worked out here, so that baseline is left
            // out.
            if (p.kind != Piece::Kind::Var || column == scenario.columns.end() || scenario.rows.empty()) {
              known = false;
              break;
            }
            // The index is within the row because ParseCsv accepts only rows as long as the
            // header.
            name += scenario.rows[row][static_cast<std::size_t>(column - scenario.columns.begin())];
          }
          // Which pieces can be resolved does not depend on the row, so the other rows would fail
          // in the same way.
          if (!known) break;
          const fs::path path(name);
          files.insert((path.is_absolute() ? path : dir / path).lexically_normal().string());
          // A name without references is the same for each row, so one round is enough.
          if (e.Operand().IsLiteral()) break;
        }
      }
  }
  return {files.begin(), files.end()};
}

ScenarioFile LoadScenarioFile(const std::string& path, const qor::NameValueList& templates,
                              const std::set<std::string>& known, bool urlGiven) {
  // Parsed as it is read: a file of millions of lines is never held whole
  // beside its parsed form.
  Parser parser(path, templates, known, urlGiven);
  std::string error;
  if (!qor::ReadInputFileInParts(path, kMaxScenarioFileBytes, [&](std::string_view part) { parser.Feed(part); }, error))
    throw ParseError({path, 0, 0}, "cannot read the file: " + error);
  // Must follow the last part: it reads a final line without a line end, closes the last scenario
  // and throws the collected faults.
  return parser.Finish();
}

}  // namespace runner
