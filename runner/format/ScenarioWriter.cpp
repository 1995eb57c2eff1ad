#include "runner/format/ScenarioWriter.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "core/ConsoleLogic.h"
#include "common/StringManip.h"
#include "runner/format/XPathQuery.h"
#include "common/Handles.h"

namespace runner {

namespace {

void Quiet(void*, xmlErrorPtr) {}


// A huge answer would give a list as big as itself; its first leaves are
// what a later request can have been given anyway.
constexpr std::size_t kMaxLeaves = 200000;

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A word that names a scenario, a capture or a file: letters, digits, "_", "-".
std::string Tidy(const std::string& text, const char* fallback) {
  std::string out;
  for (char c : text) out += IsNameChar(c) || c == '-' ? c : '_';
  return out.empty() ? fallback : out;
}

std::string Unescape(const std::string& value) {
  return StringManip::ReplaceAll(
      StringManip::ReplaceAll(StringManip::ReplaceAll(value, "&lt;", "<"), "&gt;", ">"), "&amp;", "&");
}

// A value worth carrying: one that could hardly equal an answer's text by chance.
bool Distinctive(const std::string& value) {
  if (value.size() < 3 || value == core::kTokenNotSet) return false;
  const bool digits = std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  return !(digits && value.size() < 4);
}

struct Source {
  std::size_t call = 0;
  std::string path;
};

struct Step {
  std::string head;  // "call F a=b"
  std::vector<std::string> body;  // expects
  std::vector<std::string> captures;
  bool written = false;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> LeafValues(const std::string& answer) {
  std::vector<std::pair<std::string, std::string>> leaves;
  xmlSetStructuredErrorFunc(nullptr, Quiet);
  const qor::XmlDocPtr doc(xmlReadMemory(answer.data(), static_cast<int>(std::min<std::size_t>(answer.size(), INT32_MAX)),
                                                           nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOWARNING | XML_PARSE_NOERROR));
  // A document type could define entities that expand without end.
  if (!doc || doc->intSubset) return leaves;
  // Depth first without recursion: a deep answer must not overflow the stack.
  std::vector<std::pair<const xmlNode*, std::string>> stack;
  if (const xmlNode* root = xmlDocGetRootElement(doc.get()))
    stack.emplace_back(root, "/" + std::string(reinterpret_cast<const char*>(root->name)));
  while (!stack.empty() && leaves.size() < kMaxLeaves) {
    auto [node, path] = std::move(stack.back());
    stack.pop_back();
    std::map<std::string, int> counts;
    bool hasElements = false;
    for (const xmlNode* c = node->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE) {
        hasElements = true;
        ++counts[reinterpret_cast<const char*>(c->name)];
      }
    if (!hasElements) {
      xmlChar* content = xmlNodeGetContent(node);
      std::string text = content ? reinterpret_cast<const char*>(content) : "";
      xmlFree(content);
      if (!text.empty()) leaves.emplace_back(path, std::move(text));
      continue;
    }
    std::vector<std::pair<const xmlNode*, std::string>> children;
    std::map<std::string, int> seen;
    for (const xmlNode* c = node->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      const std::string name = reinterpret_cast<const char*>(c->name);
      const int position = ++seen[name];
      children.emplace_back(c, path + "/" + name + (counts[name] > 1 ? "[" + std::to_string(position) + "]" : ""));
    }
    // In document order once popped.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  return leaves;
}

std::string ScenarioWord(const std::string& value) {
  if (value.empty()) return "\"\"";
  const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_.,:/@+%=*").find(c) != std::string_view::npos ||
           static_cast<unsigned char>(c) >= 0x80;
  });
  if (plain && value.front() != '#') return value;
  // Inside double quotes only $, " and \ need a backslash.
  std::string out = "\"";
  for (char c : value) {
    if (c == '$' || c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

namespace {

// The scenario of a run of recorded calls, written a call at a time: its
// call line (values found in an earlier answer become captures of it), its
// checks (the code, the login's token, a baseline), then the whole text.
class Writer {
 public:
  Writer(std::size_t calls, const ScenarioWriteOptions& options)
      : options_(options), name_(Tidy(options.name, "saved")), steps_(calls) {}

  void Add(std::size_t i, const RecordedCall& call, const qor::NameValueList& templates, WrittenScenario& written) {
    Step& step = steps_[i];
    const std::string templ = templates.Value(call.function);
    const bool login = call.function == "Login";
    const auto values = templ.empty() ? std::nullopt : core::ExtractValues(templ, call.argument, login);
    if (!values) {
      step.head = "# " + call.function + ": its argument does not fit the function's template; not repeated";
      return;
    }
    step.written = true;
    ++written.calls;
    CallLine(step, call, *values);
    Checks(i, step, call, written);
    // Later requests may carry this answer's values; the latest answer wins.
    if (!login)
      for (auto& [path, text] : LeafValues(call.reply)) answers_[text] = Source{i, path};
  }

  std::string Text(const std::vector<RecordedCall>& calls) const {
    std::string out = "# Saved from the console's history: " + std::to_string(calls.size()) + " call" +
                      (calls.size() == 1 ? "" : "s") + ".\n# Run it with: QOR_PASSWORD=... qor-run FILE\nscenario " +
                      name_ + "\n";
    std::set<std::string> urls;
    for (const RecordedCall& c : calls) urls.insert(c.url);
    if (urls.size() == 1 && !urls.begin()->empty()) out += "url " + ScenarioWord(*urls.begin()) + "\n";
    for (const Step& step : steps_) {
      out += step.head + "\n";
      if (!step.written) continue;
      for (const std::string& line : step.body) out += line + "\n";
      for (const std::string& line : step.captures) out += line + "\n";
    }
    return out;
  }

 private:
  template <class Values>
  void CallLine(Step& step, const RecordedCall& call, const Values& values) {
    const bool login = call.function == "Login", logout = call.function == "Logout";
    step.head = "call " + call.function;
    std::set<std::string> given;
    for (const auto& [param, raw] : values) {
      std::string key = StringManip::LowerAscii(param) == "token.value" || logout ? "token" : param;
      if (raw.empty() || !given.insert(key).second) continue;
      if (login) {
        step.head += " " + key + "=" + (key == "password" ? "$env{QOR_PASSWORD}" : ScenarioWord(raw));
        continue;
      }
      const std::string plain = Unescape(raw);
      // The login's capture fills the token; the pre-fill needs no word.
      if (key == "token" && (tokens_.count(plain) || plain == core::kTokenNotSet)) continue;
      if (const auto found = answers_.find(plain); found != answers_.end() && Distinctive(plain) && key != "token") {
        step.head += " " + key + "=$" + CaptureOf(found->second, key);
        continue;
      }
      // Text goes as text; anything that would not come back the same, as markup.
      const bool asText = StringManip::EscapeMarkup(plain) == raw && plain.find_first_of("\r\n") == std::string::npos;
      step.head += " " + key + (asText ? "=" + ScenarioWord(plain) : ":=" + ScenarioWord(core::EncodeLineBreaks(raw)));
    }
    if (logout) step.head += " always";
  }

  // The variable an earlier answer's value is captured into (made the first
  // time), named after the parameter it fills.
  std::string CaptureOf(const Source& source, const std::string& key) {
    const std::string where = std::to_string(source.call) + "#" + source.path;
    std::string& var = captured_[where];
    if (var.empty()) {
      std::string base = Tidy(key, "value");
      if (!IsNameStart(base.front())) base = "v" + base;
      std::replace(base.begin(), base.end(), '-', '_');
      var = base;
      for (int n = 2; names_.count(var); ++n) var = base + std::to_string(n);
      names_.insert(var);
      steps_[source.call].captures.push_back("  capture " + var + " = " + source.path);
    }
    return var;
  }

  void Checks(std::size_t i, Step& step, const RecordedCall& call, WrittenScenario& written) {
    const bool login = call.function == "Login";
    std::string error;
    const std::unique_ptr<AnswerDocument> doc = AnswerDocument::Parse(call.reply, {}, error);
    const std::optional<std::string> code = doc ? doc->CodeText() : std::nullopt;
    if (code && !StringManip::Trim(*code).empty()) step.body.push_back("  expect code = " + StringManip::Trim(*code));
    else step.body.push_back("  # the answer had no code to expect");
    if (login) {
      if (const auto token = core::TokenSetBy(call.reply); token && !token->empty()) {
        tokens_.insert(*token);
        step.captures.push_back("  capture secret token = //token");
      }
    }
    if (options_.baselineFolder.empty() || !doc || call.replyCut) return;
    std::vector<std::string> ignore;
    std::string ignoreText;
    // A login's token differs each time.
    if (login) ignore.push_back("//token");
    for (const std::string& path : ignore) ignoreText += " ignore " + path;
    std::string canonical = doc->Canonical(ignore, error);
    if (canonical.empty()) return;
    const std::string file =
        options_.baselineFolder + "/" + name_ + "-" + std::to_string(i + 1) + "-" + Tidy(call.function, "call") + ".xml";
    step.body.push_back("  expect baseline " + ScenarioWord(file) + ignoreText);
    written.baselines.emplace_back(file, std::move(canonical));
  }

  const ScenarioWriteOptions& options_;
  const std::string name_;
  std::vector<Step> steps_;
  std::map<std::string, Source> answers_;       // a value -> where it was last found
  std::map<std::string, std::string> captured_;  // "call#path" -> capture name
  std::set<std::string> names_{"token"};
  std::set<std::string> tokens_;  // the login tokens captured so far
};

}  // namespace

WrittenScenario WriteScenario(const std::vector<RecordedCall>& calls, const qor::NameValueList& templates,
                              const ScenarioWriteOptions& options) {
  WrittenScenario written;
  Writer writer(calls.size(), options);
  for (std::size_t i = 0; i < calls.size(); ++i) writer.Add(i, calls[i], templates, written);
  written.text = writer.Text(calls);
  return written;
}

}  // namespace runner
