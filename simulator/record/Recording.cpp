#include "simulator/record/Recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "simulator/soap/XmlSafe.h"

namespace fs = std::filesystem;

namespace storesim {

namespace {

constexpr std::string_view kIndexName = "recording.txt";
constexpr std::string_view kIndexHeader = "qor-recording 1";
// A body larger than this is no answer of this service: the recording is damaged.
constexpr std::uintmax_t kMaxFileBytes = 1ull << 30;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool PasswordName(std::string_view name) {
  const std::string n = Lower(name);
  return n.find("password") != std::string::npos || n.find("passphrase") != std::string::npos || n == "pin";
}

bool WriteWhole(const std::string& path, std::string_view text, int flags, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = path + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      ::close(fd);
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string ReadWhole(const fs::path& path, const std::string& where) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw RecordingError(where + ": " + path.string() + " is missing");
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxFileBytes) throw RecordingError(where + ": " + path.string() + " cannot be read or is too large");
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size)))
    throw RecordingError(where + ": " + path.string() + " cannot be read");
  return text;
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', from);
    out.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) return out;
    from = tab + 1;
  }
}

bool SixDigits(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Shorter(std::string text) {
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

void Collect(const xmlNode* n, const std::string& parent, const std::vector<std::string>& ignore,
             std::map<std::string, std::string>& out) {
  std::string path = parent + "/" + std::string(LocalName(n));
  if (std::find(ignore.begin(), ignore.end(), std::string(LocalName(n))) != ignore.end()) return;
  // A repeated name is told apart by its place.
  for (int i = 2; out.count(path) || out.count(path + "/"); ++i) path = parent + "/" + std::string(LocalName(n)) + "[" + std::to_string(i) + "]";
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    const std::string name = reinterpret_cast<const char*>(a->name);
    if (std::find(ignore.begin(), ignore.end(), name) != ignore.end()) continue;
    xmlChar* value = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a));
    out[path + "/@" + name] = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
  }
  const std::vector<xmlNode*> children = ChildElements(n);
  if (children.empty()) {
    out[path] = TextContent(n);
    return;
  }
  out[path + "/"] = "";  // the element is there, whatever it holds
  for (const xmlNode* c : children) Collect(c, path, ignore, out);
}

}  // namespace

std::string MaskPasswords(std::string_view argument) {
  std::string out;
  out.reserve(argument.size());
  std::size_t at = 0;
  while (at < argument.size()) {
    const std::size_t open = argument.find('<', at);
    if (open == std::string_view::npos) break;
    std::size_t nameEnd = open + 1;
    while (nameEnd < argument.size() && (std::isalnum(static_cast<unsigned char>(argument[nameEnd])) ||
                                         argument[nameEnd] == '_' || argument[nameEnd] == '-' ||
                                         argument[nameEnd] == '.' || argument[nameEnd] == ':'))
      ++nameEnd;
    const std::string_view name = argument.substr(open + 1, nameEnd - open - 1);
    const std::size_t close = argument.find('>', nameEnd);
    if (name.empty() || close == std::string_view::npos || argument[close - 1] == '/' || !PasswordName(name)) {
      out.append(argument.substr(at, (close == std::string_view::npos ? argument.size() : close + 1) - at));
      at = close == std::string_view::npos ? argument.size() : close + 1;
      continue;
    }
    const std::string end = "</" + std::string(name);
    const std::size_t endAt = argument.find(end, close + 1);
    out.append(argument.substr(at, close + 1 - at));
    if (endAt == std::string_view::npos) {
      // No end: the rest could be the password.
      out += "********";
      return out;
    }
    out += "********";
    at = endAt;
  }
  if (at < argument.size()) out.append(argument.substr(at));
  return out;
}

std::string ArgumentOfEnvelope(std::string_view envelope, std::string& function) {
  ParsedXml parsed = ParseUntrustedXml(envelope);
  if (!parsed.doc) return {};
  const xmlNode* root = xmlDocGetRootElement(parsed.doc.get());
  if (!root || LocalName(root) != "Envelope") return {};
  for (const xmlNode* part : ChildElements(root)) {
    if (LocalName(part) != "Body") continue;
    const std::vector<xmlNode*> calls = ChildElements(part);
    if (calls.empty()) return {};
    function = std::string(LocalName(calls.front()));
    const std::vector<xmlNode*> params = ChildElements(calls.front());
    return params.empty() ? std::string() : TextContent(params.front());
  }
  return {};
}

std::vector<RecordedExchange> ReadRecording(const std::string& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) throw RecordingError(folder + ": no such folder");
  if (!fs::is_directory(folder, ec)) throw RecordingError(folder + ": not a folder (a recording is a folder made by --record)");
  const fs::path index = fs::path(folder) / kIndexName;
  if (!fs::exists(index, ec))
    throw RecordingError(folder + ": not a recording (it holds no " + std::string(kIndexName) + "; --record makes one)");
  const std::string text = ReadWhole(index, folder);
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kIndexHeader)
    throw RecordingError(index.string() + ":1: not a recording index (the first line is not \"" + std::string(kIndexHeader) + "\")");
  std::vector<RecordedExchange> out;
  std::set<std::string> numbers;
  for (int lineNo = 2; std::getline(lines, line); ++lineNo) {
    const std::string where = index.string() + ":" + std::to_string(lineNo);
    if (line.empty()) continue;
    const std::vector<std::string> f = SplitTabs(line);
    if (f.size() != 5) throw RecordingError(where + ": a damaged line (NUMBER FUNCTION STATUS MS CONTENT-TYPE, split by tabs)");
    RecordedExchange e;
    e.number = f[0];
    e.function = f[1];
    if (!SixDigits(e.number) || !numbers.insert(e.number).second)
      throw RecordingError(where + ": \"" + Shorter(f[0]) + "\" is not a new six-digit number");
    if (!FindOperation(e.function)) throw RecordingError(where + ": \"" + Shorter(f[1]) + "\" is not a function of the service");
    int status = 0;
    if (const auto r = std::from_chars(f[2].data(), f[2].data() + f[2].size(), status);
        r.ec != std::errc() || r.ptr != f[2].data() + f[2].size() || status < 100 || status > 599)
      throw RecordingError(where + ": \"" + Shorter(f[2]) + "\" is not an HTTP status");
    e.status = status;
    char* end = nullptr;
    e.ms = std::strtod(f[3].c_str(), &end);
    if (f[3].empty() || *end != '\0' || !(e.ms >= 0) || e.ms > 86'400'000)
      throw RecordingError(where + ": \"" + Shorter(f[3]) + "\" is not a time in milliseconds");
    e.contentType = f[4];
    e.argument = ReadWhole(fs::path(folder) / (e.number + ".request.xml"), where);
    e.answer = ReadWhole(fs::path(folder) / (e.number + ".answer.xml"), where);
    out.push_back(std::move(e));
  }
  if (!text.empty() && text.back() != '\n')
    throw RecordingError(index.string() + ": the last line is cut short (the recording was not ended cleanly)");
  if (out.empty()) throw RecordingError(folder + ": the recording holds no exchanges to replay");
  return out;
}

RecordingWriter::RecordingWriter(std::string folder) : folder_(std::move(folder)) {
  std::error_code ec;
  const fs::path index = fs::path(folder_) / kIndexName;
  if (fs::exists(folder_, ec)) {
    if (!fs::is_directory(folder_, ec)) throw RecordingError(folder_ + ": not a folder");
    if (fs::exists(index, ec)) {
      // Added to: numbering goes on after the last exchange.
      const std::vector<RecordedExchange> before = [&] {
        try {
          return ReadRecording(folder_);
        } catch (const RecordingError& e) {
          if (std::string(e.what()).find("holds no exchanges") != std::string::npos) return std::vector<RecordedExchange>{};
          throw;
        }
      }();
      for (const RecordedExchange& e : before) next_ = std::max<std::uint64_t>(next_, std::stoull(e.number) + 1);
      return;
    }
    if (!fs::is_empty(folder_, ec))
      throw RecordingError(folder_ + ": holds other files and no recording; give a new or empty folder, or a recording to add to");
  } else if (!fs::create_directories(folder_, ec) && ec) {
    throw RecordingError(folder_ + ": cannot be made: " + ec.message());
  }
  ::chmod(folder_.c_str(), 0700);
  std::string error;
  if (!WriteWhole(index.string(), std::string(kIndexHeader) + "\n", O_TRUNC, error)) throw RecordingError(error);
}

bool RecordingWriter::Add(RecordedExchange e, std::string& error) {
  std::lock_guard lock(mutex_);
  if (next_ > 999999) {
    error = folder_ + ": the recording is full (999999 exchanges)";
    return false;
  }
  char number[8];
  std::snprintf(number, sizeof number, "%06llu", static_cast<unsigned long long>(next_));
  const fs::path base = fs::path(folder_) / number;
  std::string contentType = e.contentType;
  std::replace_if(contentType.begin(), contentType.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.3f", e.ms);
  const std::string line = std::string(number) + "\t" + e.function + "\t" + std::to_string(e.status) + "\t" + ms + "\t" +
                           contentType + "\n";
  // The bodies first: an index line always names files that are there.
  if (!WriteWhole(base.string() + ".request.xml", MaskPasswords(e.argument), O_TRUNC, error) ||
      !WriteWhole(base.string() + ".answer.xml", e.answer, O_TRUNC, error) ||
      !WriteWhole((fs::path(folder_) / kIndexName).string(), line, O_APPEND, error))
    return false;
  ++next_;
  return true;
}

std::size_t RecordingWriter::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(next_ - 1);
}

bool ReadReplayTiming(std::string_view text, ReplaySettings& settings) {
  if (text == "recorded") {
    settings.timing = ReplaySettings::Timing::Recorded;
    return true;
  }
  if (text == "none") {
    settings.timing = ReplaySettings::Timing::None;
    return true;
  }
  if (text.size() < 2 || text[0] != 'x') return false;
  double factor = 0;
  const auto r = std::from_chars(text.data() + 1, text.data() + text.size(), factor);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !(factor >= 0) || factor > 1000) return false;
  settings.timing = ReplaySettings::Timing::Scaled;
  settings.factor = factor;
  return true;
}

ReplayBook::Values ReplayBook::ValuesOf(std::string_view given, bool asked) const {
  Values values;
  // A request asked is masked as the recorded ones were.
  const bool mask = asked && settings_.mask;
  const std::string maskedText = mask ? settings_.mask(given) : std::string();
  const std::string_view argument = mask ? std::string_view(maskedText) : given;
  ParsedXml parsed = ParseUntrustedXml(argument);
  const xmlNode* root = parsed.doc ? xmlDocGetRootElement(parsed.doc.get()) : nullptr;
  if (!root) {
    std::string text(argument);
    const auto first = text.find_first_not_of(" \t\r\n");
    values[""] = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    return values;
  }
  Collect(root, "", settings_.ignore, values);
  return values;
}

std::string ReplayBook::KeyOf(std::string_view function, const Values& values) {
  std::string key(function);
  for (const auto& [path, value] : values) {
    key += '\x1e';
    key += path;
    key += '\x1f';
    key += value;
  }
  return key;
}

ReplayBook::ReplayBook(std::vector<RecordedExchange> exchanges, ReplaySettings settings)
    : exchanges_(std::move(exchanges)), settings_(std::move(settings)) {
  values_.reserve(exchanges_.size());
  for (std::size_t i = 0; i < exchanges_.size(); ++i) {
    values_.push_back(ValuesOf(exchanges_[i].argument, false));
    Group& g = groups_[KeyOf(exchanges_[i].function, values_.back())];
    if (!g.next) g.next = std::make_unique<std::atomic<std::size_t>>(0);
    g.members.push_back(i);
  }
}

ReplayBook::Found ReplayBook::Find(std::string_view function, std::string_view argument) const {
  Found found;
  // Values as asked first: a value taken from a masked answer is masked
  // already; then as the rules rewrite them, for real values.
  Values asked = ValuesOf(argument, false);
  auto g = groups_.find(KeyOf(function, asked));
  if (g == groups_.end() && settings_.mask) {
    asked = ValuesOf(argument, true);
    g = groups_.find(KeyOf(function, asked));
  }
  if (g != groups_.end()) {
    const std::size_t turn = g->second.next->fetch_add(1, std::memory_order_relaxed);
    found.exchange = &exchanges_[g->second.members[turn % g->second.members.size()]];
    const double ms = settings_.timing == ReplaySettings::Timing::Recorded ? found.exchange->ms
                      : settings_.timing == ReplaySettings::Timing::Scaled ? found.exchange->ms * settings_.factor
                                                                          : 0;
    found.delay = std::chrono::milliseconds(static_cast<long long>(ms + 0.5));
    return found;
  }
  // The closest: the same function, fewest values apart.
  std::size_t best = exchanges_.size(), bestCount = SIZE_MAX;
  std::vector<std::string> bestDiffers;
  std::set<std::string> functions;
  for (std::size_t i = 0; i < exchanges_.size(); ++i) {
    functions.insert(exchanges_[i].function);
    if (exchanges_[i].function != function) continue;
    std::vector<std::string> differs;
    const Values& had = values_[i];
    for (const auto& [path, value] : asked) {
      const auto h = had.find(path);
      if (h == had.end()) differs.push_back(path + " (asked \"" + Shorter(value) + "\", not in the recorded request)");
      else if (h->second != value)
        differs.push_back(path + " (asked \"" + Shorter(value) + "\", recorded \"" + Shorter(h->second) + "\")");
    }
    for (const auto& [path, value] : had)
      if (!asked.count(path)) differs.push_back(path + " (recorded \"" + Shorter(value) + "\", not asked)");
    if (differs.size() < bestCount) {
      best = i;
      bestCount = differs.size();
      bestDiffers = std::move(differs);
    }
  }
  if (best == exchanges_.size()) {
    std::string held;
    for (const std::string& f : functions) held += (held.empty() ? "" : ", ") + f;
    found.miss = "no recorded answer for " + std::string(function) + ": the recording holds no " + std::string(function) +
                 " call (it holds " + held + ")";
    return found;
  }
  found.miss = "no recorded answer for " + std::string(function) + " with these values; the closest recorded request is " +
               exchanges_[best].number + ", which differs in ";
  for (std::size_t i = 0; i < bestDiffers.size() && i < 5; ++i) found.miss += (i ? ", " : "") + bestDiffers[i];
  if (bestDiffers.size() > 5) found.miss += ", and " + std::to_string(bestDiffers.size() - 5) + " more";
  return found;
}

}  // namespace storesim
