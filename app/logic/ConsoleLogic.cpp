/*
 * Builds the requests the console sends and reads what comes back, in functions that keep no state
 * between calls. A template is text with placeholders such as <#username>; ComposeArgument looks
 * it up by function name and has it filled by FillLogin, FillLogout or, once ScanPlaceholders has
 * listed its names, FillGrid. BuildRequestFrame wraps an argument in a frame, ReplyDataOf takes
 * the data out of one, and CheckSessionToken works out from reply text which session token holds
 * next.
 */
#include "ConsoleLogic.h"

#include <fstream>
#include <iterator>

#include "StringManip.h"
#include "qorCommon.h"

using namespace StringManip;

namespace console {

// A file that cannot be opened gives an empty list, not an error. Binary mode keeps the line ends
// as stored.
NameValueList LoadTemplates(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return NameValueList(bytes);
}

// Gives one name=value line for each "<#", ready for NameValueList: "<#id><#Token.Value>" with
// token T gives "id=" and "Token.Value=T". A "<#" with no ">" behind it still gives a line, with
// an empty name.
std::string ScanPlaceholders(std::string_view templ, std::string_view sessionToken) {
  std::string lines;
  // The search resumes right behind each "<#", not behind its ">".
  auto pos = templ.find("<#");
  while (pos != std::string_view::npos) {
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

// An XML parser reads a raw CR LF as a single LF, while character references survive. Has to run
// after EscapeMarkup, not before it, or the "&" of these references would be escaped too.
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

// User name and password are plain text, so their markup characters are escaped.
std::string FillLogin(std::string_view templ, std::string_view userName,
                      std::string_view password) {
  const std::string user = ReplaceAll(templ, "<#username>", EncodeLineBreaks(EscapeMarkup(userName)));
  return ReplaceAll(user, "<#password>", EncodeLineBreaks(EscapeMarkup(password)));
}

std::string FillLogout(std::string_view templ, std::string_view sessionToken) {
  return ReplaceAll(templ, "<#token.value>", EncodeLineBreaks(sessionToken));
}

// Values are not escaped here, so markup in a grid value is sent as markup. Each row works on the
// text left by the rows before it.
std::string FillGrid(std::string_view templ,
                     const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string text(templ);
  for (const auto& [key, value] : rows)
    text = ReplaceAll(text, "<#" + key + ">", EncodeLineBreaks(value));
  return text;
}

// The parts are joined as given, so the URL and the function name must not contain FS: it would
// shift the fields behind it.
std::string BuildRequestFrame(std::string_view serviceUrl, std::string_view functionName,
                              std::string_view argument) {
  std::string frame;
  frame.reserve(serviceUrl.size() + functionName.size() + argument.size() + 16);
  frame += STX;
  frame += kMessageId;
  frame += FS;
  frame += serviceUrl;
  frame += FS;
  frame += functionName;
  frame += FS;
  frame += "XML;";
  frame += argument;
  return frame;
}

std::string ReplyDataOf(std::string_view frame) {
  return RemoveChars(ExtractField(frame, FS, 3), std::string(1, ETX));
}

// A login block decides alone: code 0 brings its token, another code keeps the current one, and a
// logout block is not looked at. Without login text, a logout with code 0 resets the token to
// kTokenNotSet.
std::string CheckSessionToken(std::string_view memo, const std::string& currentToken) {
  const std::string login = TextBetween(memo, "<login>", "</login>");
  if (!login.empty()) {
    if (Trim(TextBetween(login, "<code>", "</code>")) == "0")
      return TextBetween(login, "<token>", "</token>");
    return currentToken;
  }
  const std::string logout = TextBetween(memo, "<logout>", "</logout>");
  if (Trim(TextBetween(logout, "<code>", "</code>")) == "0") return kTokenNotSet;
  return currentToken;
}

std::string ComposeArgument(const NameValueList& templates, std::string_view function,
                            const std::vector<std::pair<std::string, std::string>>& assignments) {
  const std::string templ = templates.Value(function);
  if (templ.empty()) return {};
  // The last assignment for a name wins; the fallback stands only when there is none.
  auto given = [&](std::string_view name, std::string fallback) {
    for (const auto& [key, value] : assignments)
      if (key == name) fallback = value;
    return fallback;
  };
  const std::string token = given("token", kTokenNotSet);
  // The case numbers are positions in FunctionList, so its first two entries must stay the login
  // and the logout function.
  switch (FunctionList.IndexOfName(function)) {
    case 0: return FillLogin(templ, given("username", {}), given("password", {}));
    case 1: return FillLogout(templ, token);
    default: {
      const NameValueList lines(ScanPlaceholders(templ, token));
      std::vector<std::pair<std::string, std::string>> rows;
      for (int i = 0; i < lines.Count(); ++i) {
        const std::string key = lines.Name(i);
        rows.emplace_back(key, given(key, lines.ValueAt(i)));
      }
      return FillGrid(templ, rows);
    }
  }
}

bool IsWorkerErrorReply(std::string_view data, std::string_view functionName) {
  if (data == "Error: function " + std::string(functionName) + " not recognised.") return true;
  // The error document carries the name escaped.
  const std::string name = EscapeMarkup(functionName);
  // Only the start is compared, up to the opening desc tag, so the description may be any text.
  const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><" + name + "><code>";
  return data.starts_with(head + "1008</code><desc>") || data.starts_with(head + "1009</code><desc>");
}

}  // namespace console
