/*
 * Reads and writes environments as NAME = VALUE text and tells from a name whether its value is a
 * secret. LoadEnvironment reads a file of bounded size and hands it to ParseEnvironment, which
 * stops at the first fault by throwing. EnvironmentText and ParseEnvironment share
 * LooksLikePassword and IsValueName, so names the reader would refuse are not written as values.
 * ReadsAsSecret casts a wider net and plays no part in either.
 */
#include "runner/format/Environment.h"

#include <algorithm>
#include <cctype>
#include <vector>
#include <fstream>
#include <set>
#include <sstream>

#include "common/InputFile.h"
#include "runner/format/Scenario.h"

namespace runner {

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string TrimBlanks(const std::string& text) {
  std::size_t from = 0, to = text.size();
  while (from < to && Blank(text[from])) ++from;
  while (to > from && Blank(text[to - 1])) --to;
  return text.substr(from, to - from);
}

// These are the values the reader would alter: it trims outer blanks and takes off one pair of
// quotes. A value "a" that has its own quotes is written as ""a"" and comes back whole.
bool NeedsQuotes(const std::string& value) {
  return !value.empty() && (Blank(value.front()) || Blank(value.back()) || value.front() == '"' || value.front() == '#');
}

}  // namespace

// A missing name and an empty value give the same result; with a repeated name the first one
// counts.
std::string Environment::Value(const std::string& key) const {
  for (const auto& [n, v] : values)
    if (n == key) return v;
  return {};
}

std::map<std::string, std::string> Environment::ValueMap() const {
  return {values.begin(), values.end()};
}

bool LooksLikePassword(const std::string& name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"password", "passwd", "passphrase", "pwd", "secret"})
    if (lower.find(word) != std::string::npos) return true;
  // The short word counts only as the whole name, so "bypass" and "compass" do not match.
  return lower == "pass";
}

bool ReadsAsSecret(const std::string& name) {
  if (LooksLikePassword(name)) return true;
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Long words anywhere in the name; short ones only as a word of their own
  // (KEY in API_KEY but not in MONKEY, PASS in DB_PASS but not in COMPASS).
  for (const char* word : {"PASSWORD", "PASSWD", "TOKEN", "SECRET", "CREDENTIAL", "APIKEY", "PRIVATE"})
    if (upper.find(word) != std::string::npos) return true;
  // Splits name itself rather than upper, because a capital after a small letter starts a new
  // word: "accessKey2" gives ACCESS and KEY, and KEY matches.
  std::vector<std::string> words{""};
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool camel = i > 0 && std::isupper(c) && std::islower(static_cast<unsigned char>(name[i - 1]));
    if (!std::isalpha(c) || camel) {
      // Separators in a row, as in "A__KEY", must not leave empty words between them.
      if (!words.back().empty()) words.emplace_back();
      if (!std::isalpha(c)) continue;
    }
    words.back() += static_cast<char>(std::toupper(c));
  }
  for (const std::string& w : words)
    if (w == "KEY" || w == "PASS" || w == "PWD" || w == "PIN" || w == "AUTH") return true;
  return false;
}

std::string UrlWithoutUserInfo(const std::string& url) {
  // The authority runs from "://" to the first "/", "?" or "#"; its user
  // information ends at its last "@".
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const std::size_t from = scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", from), url.size());
  const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < from) return url;
  return url.substr(0, from) + url.substr(at + 1);
}

bool IsValueName(const std::string& name) {
  // Plain ASCII ranges keep the answer independent of the locale.
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (name.empty() || !letter(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

namespace {

// The file's names of the TLS settings, with their values.
std::vector<std::pair<std::string, std::string>> TlsKeys(const qor::TlsSettings& t) {
  // EnvironmentText writes just the settings named here, and ParseEnvironment has to accept each
  // of these names for the file to be read back.
  return {{"tls.cacert", t.caFile}, {"tls.capath", t.caPath}, {"tls.cert", t.certFile}, {"tls.key", t.keyFile},
          {"tls.pin", t.pin},       {"tls.min", t.minVersion}, {"tls.ciphers", t.ciphers}};
}

}  // namespace

std::string EnvironmentText(const Environment& e) {
  std::ostringstream out;
  const auto line = [&](const std::string& name, const std::string& value) {
    out << name << " = " << (NeedsQuotes(value) ? "\"" + value + "\"" : value) << "\n";
  };
  out << "# A QorTest environment: qor-run --env FILE\n";
  if (!e.name.empty()) line("environment", e.name);
  // A password in the URL's user information stays out of the file too.
  if (!e.url.empty()) line("url", UrlWithoutUserInfo(e.url));
  for (const auto& [name, value] : TlsKeys(e.tls))
    if (!value.empty()) line(name, value);
  // A value that is skipped is left out without notice. A line break inside one would turn its
  // remainder into a separate line when read.
  for (const auto& [name, value] : e.values)
    if (!LooksLikePassword(name) && IsValueName(name) && value.find_first_of("\r\n") == std::string::npos)
      line(name, value);
  return out.str();
}

Environment ParseEnvironment(const std::string& path, const std::string& text) {
  Environment e;
  std::set<std::string> seen;
  // Lines end at CR LF, LF or a lone CR.
  std::string lines;
  lines.reserve(text.size());
  // The CR of a CR LF pair is dropped and a lone CR becomes LF, so "a\r\nb\rc" is three lines and
  // fault positions count them so.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') lines += text[i];
    else if (i + 1 >= text.size() || text[i + 1] != '\n') lines += '\n';
  }
  std::istringstream in(lines);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    // The UTF-8 byte order mark would otherwise become part of the first name; it goes before the
    // column is worked out.
    if (number == 1 && raw.starts_with("\xEF\xBB\xBF")) raw.erase(0, 3);
    const std::string line = TrimBlanks(raw);
    if (line.empty() || line[0] == '#') continue;
    const SourcePos at{path, number, static_cast<int>(raw.find_first_not_of(" \t")) + 1};
    // The first "=" divides the line, so a value may hold more of them, as a URL with a query
    // does.
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) throw ParseError(at, "expected NAME = VALUE");
    const std::string name = TrimBlanks(line.substr(0, eq));
    std::string value = TrimBlanks(line.substr(eq + 1));
    // The size test leaves a lone quote as it is. Quotes further inside are kept, as there is no
    // escaping.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!IsValueName(name)) throw ParseError(at, "\"" + name + "\" is not a name (letters, digits, _ . -)");
    // Comes before the name is sorted into settings and values, so a name such as tls.passphrase
    // is refused too. The message repeats the name but not the value.
    if (LooksLikePassword(name))
      throw ParseError(at, "\"" + name + "\" reads like a password, and an environment never holds one "
                                        "(give it to the run as $env{QOR_PASSWORD})");
    if (!seen.insert(name).second) throw ParseError(at, "\"" + name + "\" is given twice");
    if (name == "environment") {
      e.name = value;
    } else if (name == "url") {
      e.url = value;
    } else if (name.starts_with("tls.")) {
      std::string error;
      // SetTlsKey knows this one setting as "tls-min". The second test below refuses
      // "tls.tls-min", which would be cut down to the same key.
      const std::string key = name == "tls.min" ? "tls-min" : name.substr(4);
      if (key == "insecure")
        throw ParseError(at, "\"tls.insecure\" is not taken from a file: give --insecure to the run itself");
      if (!qor::SetTlsKey(key, value, e.tls, error) || (key == "tls-min" && name != "tls.min"))
        throw ParseError(at, "\"" + name + "\" is not a TLS setting (tls.cacert, tls.capath, tls.cert, tls.key, "
                             "tls.pin, tls.min, tls.ciphers)");
      if (!error.empty()) throw ParseError(at, "\"" + name + "\" needs a value");
    } else {
      e.values.emplace_back(name, value);
    }
  }
  return e;
}

Environment LoadEnvironment(const std::string& path) {
  // An environment is a few lines; a huge file is not one.
  constexpr std::size_t kMost = 1 << 20;
  std::string buffer, error;
  // Position 0, 0 marks a fault of the file as a whole, not of a line in it.
  if (!qor::ReadInputFile(path, kMost, buffer, error))
    throw ParseError({path, 0, 0}, error.starts_with("larger than") ? "larger than 1 MB: not an environment"
                                                                    : "cannot read the file: " + error);
  if (buffer.find('\0') != std::string::npos) throw ParseError({path, 1, 1}, "a binary file, not an environment");
  return ParseEnvironment(path, buffer);
}

}  // namespace runner
