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

WrittenScenario WriteScenario(const std::vector<RecordedCall>& calls, const qor::NameValueList& templates,
                              const ScenarioWriteOptions& options) {
  WrittenScenario written;
  const std::string name = Tidy(options.name, "saved");
  std::vector<Step> steps(calls.size());
  std::map<std::string, Source> answers;       // a value -> where it was last found
  std::map<std::string, std::string> captured;  // "call#path" -> capture name
  std::set<std::string> names{"token"};
  std::set<std::string> tokens;  // the login tokens captured so far

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const RecordedCall& call = calls[i];
    Step& step = steps[i];
    const std::string templ = templates.Value(call.function);
    const bool login = call.function == "Login", logout = call.function == "Logout";
    const auto values = templ.empty() ? std::nullopt : core::ExtractValues(templ, call.argument, login);
    if (!values) {
      step.head = "# " + call.function + ": its argument does not fit the function's template; not repeated";
      continue;
    }
    step.written = true;
    ++written.calls;
    step.head = "call " + call.function;
    std::set<std::string> given;
    for (const auto& [param, raw] : *values) {
      std::string key = StringManip::LowerAscii(param) == "token.value" || logout ? "token" : param;
      if (raw.empty() || !given.insert(key).second) continue;
      if (login) {
        step.head += " " + key + "=" + (key == "password" ? "$env{QOR_PASSWORD}" : ScenarioWord(raw));
        continue;
      }
      const std::string plain = Unescape(raw);
      // The login's capture fills the token; the pre-fill needs no word.
      if (key == "token" && (tokens.count(plain) || plain == core::kTokenNotSet)) continue;
      if (const auto found = answers.find(plain); found != answers.end() && Distinctive(plain) && key != "token") {
        const std::string where = std::to_string(found->second.call) + "#" + found->second.path;
        std::string& var = captured[where];
        if (var.empty()) {
          std::string base = Tidy(key, "value");
          if (!IsNameStart(base.front())) base = "v" + base;
          std::replace(base.begin(), base.end(), '-', '_');
          var = base;
          for (int n = 2; names.count(var); ++n) var = base + std::to_string(n);
          names.insert(var);
          steps[found->second.call].captures.push_back("  capture " + var + " = " + found->second.path);
        }
        step.head += " " + key + "=$" + var;
        continue;
      }
      // Text goes as text; anything that would not come back the same, as markup.
      const bool asText = StringManip::EscapeMarkup(plain) == raw && plain.find_first_of("\r\n") == std::string::npos;
      step.head += " " + key + (asText ? "=" + ScenarioWord(plain) : ":=" + ScenarioWord(core::EncodeLineBreaks(raw)));
    }
    if (logout) step.head += " always";

    std::string error;
    const std::unique_ptr<AnswerDocument> doc = AnswerDocument::Parse(call.reply, {}, error);
    const std::optional<std::string> code = doc ? doc->CodeText() : std::nullopt;
    if (code && !StringManip::Trim(*code).empty()) step.body.push_back("  expect code = " + StringManip::Trim(*code));
    else step.body.push_back("  # the answer had no code to expect");
    if (login) {
      if (const auto token = core::TokenSetBy(call.reply); token && !token->empty()) {
        tokens.insert(*token);
        step.captures.push_back("  capture secret token = //token");
      }
    }
    if (!options.baselineFolder.empty() && doc && !call.replyCut) {
      std::vector<std::string> ignore;
      std::string ignoreText;
      // A login's token differs each time.
      if (login) ignore.push_back("//token");
      for (const std::string& path : ignore) ignoreText += " ignore " + path;
      std::string canonical = doc->Canonical(ignore, error);
      if (!canonical.empty()) {
        const std::string file =
            options.baselineFolder + "/" + name + "-" + std::to_string(i + 1) + "-" + Tidy(call.function, "call") + ".xml";
        step.body.push_back("  expect baseline " + ScenarioWord(file) + ignoreText);
        written.baselines.emplace_back(file, std::move(canonical));
      }
    }
    // Later requests may carry this answer's values; the latest answer wins.
    if (!login)
      for (auto& [path, text] : LeafValues(call.reply)) answers[text] = Source{i, path};
  }

  std::string& out = written.text;
  out = "# Saved from the console's history: " + std::to_string(calls.size()) + " call" + (calls.size() == 1 ? "" : "s") +
        ".\n# Run it with: QOR_PASSWORD=... qor-run FILE\nscenario " + name + "\n";
  std::set<std::string> urls;
  for (const RecordedCall& c : calls) urls.insert(c.url);
  if (urls.size() == 1 && !urls.begin()->empty()) out += "url " + ScenarioWord(*urls.begin()) + "\n";
  for (const Step& step : steps) {
    out += step.head + "\n";
    if (!step.written) continue;
    for (const std::string& line : step.body) out += line + "\n";
    for (const std::string& line : step.captures) out += line + "\n";
  }
  return written;
}

}  // namespace runner
