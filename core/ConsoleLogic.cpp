#include "core/ConsoleLogic.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "common/StringManip.h"
#include "common/qorCommon.h"

using namespace StringManip;

namespace core {

bool IsTokenRow(std::string_view name) { return StringManip::LowerAscii(name) == "token.value"; }

std::string ExpandEnvironmentReferences(std::string_view value,
                                        const std::vector<std::pair<std::string, std::string>>& environment) {
  if (environment.empty() || value.find('$') == std::string_view::npos) return std::string(value);
  const auto find = [&](std::string_view name) -> const std::string* {
    for (const auto& [key, v] : environment)
      if (key == name) return &v;
    return nullptr;
  };
  const auto nameChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
  };
  // The length of the reference at `i` and its value, or nothing.
  const auto reference = [&](std::size_t i) -> std::optional<std::pair<std::size_t, const std::string*>> {
    if (value.substr(i, 5) == "$env{") {
      const std::size_t close = value.find('}', i + 5);
      if (close == std::string_view::npos) return std::nullopt;
      if (const std::string* v = find(value.substr(i + 5, close - i - 5))) return std::pair(close + 1 - i, v);
      return std::nullopt;
    }
    std::size_t end = i + 1;
    while (end < value.size() && nameChar(value[end])) ++end;
    // The longest name the environment has: "$surname." is "surname" then ".".
    for (std::size_t e = end; e > i + 1; --e)
      if (const std::string* v = find(value.substr(i + 1, e - i - 1))) return std::pair(e - i, v);
    return std::nullopt;
  };
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] == '$') {
      if (const auto found = reference(i)) {
        out += *found->second;
        i += found->first;
        continue;
      }
    }
    out += value[i++];
  }
  return out;
}

qor::NameValueList LoadTemplates(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return qor::NameValueList(bytes);
}

std::string ScanPlaceholders(std::string_view templ, std::string_view sessionToken) {
  std::string lines;
  // The search resumes right behind each "<#", not behind its ">".
  auto pos = templ.find("<#");
  while (pos != std::string_view::npos) {
    // Without a closing ">" the name is empty and the line is just "=". Since the search resumes
    // inside the name, "<#a<#b>" gives two lines, "a<#b=" and "b=".
    const std::string_view rest = templ.substr(pos + 2);
    const auto gt = rest.find('>');
    const std::string_view name = gt == std::string_view::npos ? std::string_view() : rest.substr(0, gt);
    lines += name;
    lines += '=';
    if (LowerAscii(name) == "token.value") lines += sessionToken;
    lines += "\r\n";
    pos = templ.find("<#", pos + 2);
  }
  return lines;
}

std::string EncodeLineBreaks(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\r') out += "&#13;";
    else if (c == '\n') out += "&#10;";
    else out += c;
  }
  return out;
}

std::string EncodeArgumentLineBreaks(std::string_view xml) {
  enum class In { Text, Tag, Comment, CData, Other };
  In in = In::Text;
  char quote = 0;  // the quote of an attribute value inside a tag
  std::string out;
  out.reserve(xml.size());
  for (std::size_t i = 0; i < xml.size(); ++i) {
    const char c = xml[i];
    const std::string_view rest = xml.substr(i);
    if (c == '\r' || c == '\n') {
      if (in == In::Text) {
        out += c == '\r' ? "&#13;" : "&#10;";
      } else if (in == In::CData) {
        // A reference inside CDATA would be read as plain characters, so the section is closed
        // before it and opened again after it.
        out += c == '\r' ? "]]>&#13;<![CDATA[" : "]]>&#10;<![CDATA[";
      } else if (!(c == '\r' && rest.starts_with("\r\n"))) {
        out += ' ';
      }
      continue;
    }
    // The current character is written here, so the branches below append only the rest of a
    // delimiter and move i past it. The dashes of "<!--" are thereby used up and cannot count
    // towards a closing "-->".
    out += c;
    switch (in) {
      case In::Text:
        // The longer openings are tested first, because "<!--" and "<![CDATA[" also begin with
        // "<!" and would otherwise end at the first ">".
        if (rest.starts_with("<!--")) in = In::Comment, out += "!--", i += 3;
        else if (rest.starts_with("<![CDATA[")) in = In::CData, out += "![CDATA[", i += 8;
        else if (rest.starts_with("<?") || rest.starts_with("<!")) in = In::Other;
        else if (c == '<') in = In::Tag;
        break;
      case In::Tag:
        // While a quote is open, a ">" does not end the tag, as in a="x>y"; only the same quote
        // character closes the value.
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          in = In::Text;
        }
        break;
      case In::Comment:
        if (rest.starts_with("-->")) in = In::Text, out += "->", i += 2;
        break;
      case In::CData:
        if (rest.starts_with("]]>")) in = In::Text, out += "]>", i += 2;
        break;
      case In::Other:
        if (c == '>') in = In::Text;
        break;
    }
  }
  return out;
}

// User name and password are plain text, so their markup characters are escaped.
std::string FillLogin(std::string_view templ, std::string_view userName,
                      std::string_view password) {
  // Markup is escaped before line breaks are encoded; the other way round, the "&" of "&#13;"
  // would itself be escaped. Escaping also keeps a user name that contains "<#password>" from
  // being filled by the next step.
  const std::string user = ReplaceAll(templ, "<#username>", EncodeLineBreaks(EscapeMarkup(userName)));
  return ReplaceAll(user, "<#password>", EncodeLineBreaks(EscapeMarkup(password)));
}

std::string FillLogout(std::string_view templ, std::string_view sessionToken) {
  // TokenSetBy returns the token as it stood in the reply, without unescaping it, so no markup is
  // escaped here either.
  return ReplaceAll(templ, "<#token.value>", EncodeLineBreaks(sessionToken));
}

std::string FillGrid(std::string_view templ,
                     const std::vector<std::pair<std::string, std::string>>& rows) {
  // Unlike the login values, grid values keep their markup, so a row can insert XML elements; only
  // line breaks are encoded.
  std::string text(templ);
  for (const auto& [key, value] : rows)
    text = ReplaceAll(text, "<#" + key + ">", EncodeLineBreaks(value));
  return text;
}

std::string CheckSessionToken(std::string_view memo, const std::string& currentToken) {
  return TokenSetBy(memo).value_or(currentToken);
}

std::optional<std::string> TokenSetBy(std::string_view memo) {
  const std::string login = TextBetween(memo, "<login>", "</login>");
  // A non-empty login text decides alone: code 0 gives its token, any other code keeps the current
  // one, and the logout text is not looked at.
  if (!login.empty()) {
    if (Trim(TextBetween(login, "<code>", "</code>")) == "0")
      return TextBetween(login, "<token>", "</token>");
    return std::nullopt;
  }
  const std::string logout = TextBetween(memo, "<logout>", "</logout>");
  if (Trim(TextBetween(logout, "<code>", "</code>")) == "0") return std::string(kTokenNotSet);
  return std::nullopt;
}

namespace {

std::string DecodeLineBreaks(std::string_view value) {
  return ReplaceAll(ReplaceAll(value, "&#13;", "\r"), "&#10;", "\n");
}

std::string UnescapeMarkup(std::string_view value) {
  // "&amp;" comes last, so that "&amp;lt;" gives the text "&lt;" and not "<".
  return ReplaceAll(ReplaceAll(ReplaceAll(value, "&lt;", "<"), "&gt;", ">"), "&amp;", "&");
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> ExtractValues(std::string_view templ,
                                                                              std::string_view argument,
                                                                              bool unescape) {
  std::vector<std::pair<std::string, std::string>> values;
  // t and a stand just behind the matched part of the template and of the argument. For
  // "<u><#x></u>" and "<u>7</u>", the literal "<u>" moves a to 3, the next literal is found at 4,
  // and x gets "7".
  std::size_t t = 0, a = 0;
  // Literal text of the template must match; each placeholder takes the text
  // up to the next literal.
  while (true) {
    const std::size_t open = templ.find("<#", t);
    const std::string_view literal = templ.substr(t, open == std::string_view::npos ? std::string_view::npos : open - t);
    if (argument.substr(a, literal.size()) != literal) return std::nullopt;
    a += literal.size();
    if (open == std::string_view::npos) break;
    const std::size_t close = templ.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string name(templ.substr(open + 2, close - open - 2));
    t = close + 1;
    const std::size_t next = templ.find("<#", t);
    const std::string_view following = templ.substr(t, next == std::string_view::npos ? std::string_view::npos : next - t);
    // With no literal behind it, a last placeholder takes the rest of the argument, while one
    // directly followed by another takes nothing: in "<#x><#y>" x is empty and y gets it all.
    const std::size_t end = following.empty() ? (next == std::string_view::npos ? argument.size() : a)
                                              : argument.find(following, a);
    if (end == std::string_view::npos) return std::nullopt;
    // Line breaks are decoded before markup. A typed "&#13;" went out as "&amp;#13;", which this
    // step leaves alone; unescaping first would turn it into a real CR.
    std::string value = DecodeLineBreaks(argument.substr(a, end - a));
    values.emplace_back(name, unescape ? UnescapeMarkup(value) : value);
    a = end;
  }
  // Left-over text means no fit. A value holding the literal that follows it ends up here:
  // "<u>1</u>2</u>" gives "1" and leaves "2</u>".
  if (a != argument.size()) return std::nullopt;
  return values;
}

std::string FillArgument(std::string_view templ, int position, const ArgumentInputs& inputs) {
  switch (position) {
    case 0: return FillLogin(templ, inputs.userName, inputs.password);
    case 1: return FillLogout(templ, inputs.sessionToken);
    default: return FillGrid(templ, inputs.gridRows);
  }
}

std::string ArgumentToSendAgain(std::string_view templ, int position, std::string_view argument,
                                const std::string& sessionToken, const std::string& password) {
  // Only Login's values are unescaped, because FillLogin escapes them again; otherwise "&amp;"
  // would grow to "&amp;amp;" with each resend.
  const auto values = ExtractValues(templ, argument, position == 0);
  if (templ.empty() || !values) return std::string(argument);
  ArgumentInputs inputs;
  inputs.sessionToken = sessionToken;
  inputs.password = password;
  for (const auto& [name, value] : *values) {
    if (position == 0 && name == "username") inputs.userName = value;
    const bool token = StringManip::LowerAscii(name) == "token.value";
    inputs.gridRows.emplace_back(name, token ? sessionToken : value);
  }
  return FillArgument(templ, position, inputs);
}

std::string ComposeArgument(const qor::NameValueList& templates, std::string_view function,
                            const std::vector<std::pair<std::string, std::string>>& assignments) {
  const std::string templ = templates.Value(function);
  if (templ.empty()) return {};
  // Names match exactly, including case, and the last assignment of a name wins.
  auto given = [&](std::string_view name, std::string fallback) {
    for (const auto& [key, value] : assignments)
      if (key == name) fallback = value;
    return fallback;
  };
  ArgumentInputs inputs;
  inputs.userName = given("username", {});
  inputs.password = given("password", {});
  inputs.sessionToken = given("token", kTokenNotSet);
  const qor::NameValueList lines(ScanPlaceholders(templ, inputs.sessionToken));
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string key = lines.Name(i);
    // A "token.value" row already holds the "token" assignment from the scan; an assignment to the
    // row's own key overrides it.
    inputs.gridRows.emplace_back(key, given(key, lines.ValueAt(i)));
  }
  return FillArgument(templ, FunctionList.IndexOfName(function), inputs);
}

namespace {

bool IsNameStart(char c) {
  // Bytes from 0x80 up count as name characters, so UTF-8 names pass without being decoded. The
  // cast is needed because char may be signed.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of the reference at the start of `text` ("&...;"), or 0.
std::size_t ReferenceLength(std::string_view text) {
  // The caller has checked that text starts with "&", so reading begins at 1. "&#38;" stops at the
  // ";" at index 4 and gives 5; "&#;", "&#x;" and "&amp" without its ";" give 0.
  std::size_t i = 1;
  if (text.size() > 1 && text[1] == '#') {
    const bool hex = text.size() > 2 && text[2] == 'x';
    i = hex ? 3 : 2;
    const std::size_t digits = i;
    while (i < text.size() && (hex ? IsHexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9'))) ++i;
    if (i == digits) return 0;
  } else {
    if (i >= text.size() || !IsNameStart(text[i])) return 0;
    while (i < text.size() && IsNameChar(text[i])) ++i;
  }
  return i < text.size() && text[i] == ';' ? i + 1 : 0;
}

}  // namespace

bool SentAsMarkup(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '<') return true;
    if (value[i] == '&') {
      const std::size_t length = ReferenceLength(value.substr(i));
      if (length == 0) return true;
      // The loop's own ++i adds the last step, so scanning goes on right behind the ";".
      i += length - 1;
    }
  }
  return false;
}

std::vector<std::string> ParameterNames(const qor::NameValueList& templates, const std::string& function) {
  if (function == "Login") return {"username", "password"};
  if (function == "Logout") return {"token"};
  const std::string templ = templates.Value(function);
  // Only the names are used here, so the scan gets an empty token. A placeholder that occurs
  // several times gives several lines, which the loop reduces to the first.
  const qor::NameValueList lines(ScanPlaceholders(templ, ""));
  std::vector<std::string> names;
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string key = lines.Name(i);
    if (std::find(names.begin(), names.end(), key) == names.end()) names.push_back(key);
  }
  // "token" fills the token.value rows.
  names.push_back("token");
  return names;
}

}  // namespace core
