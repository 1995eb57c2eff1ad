#include "core/PrivacyMask.h"

#include "common/StringManip.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_set>
#include "common/Handles.h"

namespace core {

namespace {

void Quiet(void*, xmlErrorPtr) {}
void QuietGeneric(void*, const char*, ...) {}

// Envelopes carry the answer as escaped text, which may in turn carry a
// document; deeper than this is not a shape this service sends.
constexpr int kMaxCarriedDepth = 3;
constexpr std::size_t kMaxStreamDepth = 2048;

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(unsigned char c) { return c >= 'a' && c <= 'z'; }

// Blank as std::strchr(" \t\r\n", c) says, the terminating NUL included.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's civil-date algorithms).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}
void CivilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}
unsigned DaysInMonth(long long y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}
bool Digits(std::string_view s, std::size_t from, std::size_t count, unsigned& value) {
  value = 0;
  if (from + count > s.size()) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    if (!IsDigit(static_cast<unsigned char>(s[i]))) return false;
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}
std::string Padded(long long v, int width) {
  std::string s = std::to_string(v);
  while (static_cast<int>(s.size()) < width) s.insert(0, 1, '0');
  return s;
}

int NhsCheckDigit(std::string_view nine) {
  int sum = 0;
  for (int i = 0; i < 9; ++i) sum += (nine[static_cast<std::size_t>(i)] - '0') * (10 - i);
  const int check = 11 - sum % 11;
  return check == 11 ? 0 : check;  // 10: no valid number has these nine digits
}

std::string Text(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

bool LooksLikeMarkup(std::string_view text) {
  text = Trim(text);
  if (text.size() < 2 || text[0] != '<') return false;
  const unsigned char c = static_cast<unsigned char>(text[1]);
  return c == '?' || c == '!' || c == '_' || std::isalpha(c) || c >= 0x80;
}

// Whether elements nest deeper than `most` anywhere in `doc`, by a quick
// look at its tags: libxml2 reads any depth with XML_PARSE_HUGE, and XPath
// over a very deep tree takes hours.
bool NestsDeeperThan(std::string_view doc, std::size_t most) {
  std::size_t depth = 0;
  for (std::size_t i = doc.find('<'); i != std::string_view::npos; i = doc.find('<', i + 1)) {
    if (i + 1 >= doc.size()) break;
    const char next = doc[i + 1];
    if (next == '/') {
      if (depth) --depth;
    } else if (next != '!' && next != '?') {
      const std::size_t end = doc.find('>', i);
      if (end == std::string_view::npos) break;
      if (doc[end - 1] != '/' && ++depth > most) return true;
      i = end;
    }
  }
  return false;
}

}  // namespace

bool ValidNhsNumber(std::string_view digits) {
  if (digits.size() != 10) return false;
  for (char c : digits)
    if (!IsDigit(static_cast<unsigned char>(c))) return false;
  const int check = NhsCheckDigit(digits.substr(0, 9));
  return check != 10 && check == digits[9] - '0';
}

std::optional<std::string> PrivacyKeyFromEnvironment(std::string& notice, std::string& error) {
  if (const char* set = std::getenv("QOR_PRIVACY_KEY")) {
    if (!*set) {
      error = "QOR_PRIVACY_KEY is set but empty; give it a secret or unset it for a key of this run only";
      return std::nullopt;
    }
    return std::string(set);
  }
  unsigned char random[32];
  if (RAND_bytes(random, sizeof random) != 1) {
    error = "no random key could be made for the pseudonyms";
    return std::nullopt;
  }
  notice = "privacy: QOR_PRIVACY_KEY is not set; pseudonyms and date shifts use a random key of this run only";
  return std::string(reinterpret_cast<const char*>(random), sizeof random);
}

PrivacyMask::PrivacyMask(PrivacyRules rules, std::string key, bool learnOnly)
    : rules_(std::move(rules)), learnOnly_(learnOnly), key_(std::move(key)) {
  std::size_t total = 0;
  for (const auto& r : rules_.rules) {
    firstSelector_.push_back(total);
    total += r.selectors.size();
  }
  hits_ = std::make_unique<std::atomic<std::uint64_t>[]>(total ? total : 1);
  digest_ = std::make_shared<DigestStates>(key_);
  CompilePaths();
}

struct PrivacyMask::DigestStates {
  EVP_MD* md = nullptr;
  EVP_MD_CTX* inner = nullptr;
  EVP_MD_CTX* outer = nullptr;
  explicit DigestStates(const std::string& key) {
    md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char block[64] = {};
    if (key.size() > sizeof block) {
      unsigned int n = 0;
      EVP_Digest(key.data(), key.size(), block, &n, md, nullptr);
    } else {
      std::memcpy(block, key.data(), key.size());
    }
    unsigned char pad[64];
    inner = EVP_MD_CTX_new();
    outer = EVP_MD_CTX_new();
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    EVP_DigestInit_ex(inner, md, nullptr);
    EVP_DigestUpdate(inner, pad, sizeof pad);
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
    EVP_DigestInit_ex(outer, md, nullptr);
    EVP_DigestUpdate(outer, pad, sizeof pad);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  ~DigestStates() {
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
    EVP_MD_free(md);
  }
  DigestStates(const DigestStates&) = delete;
  DigestStates& operator=(const DigestStates&) = delete;
};

std::string PrivacyMask::Stream(std::string_view tag, std::string_view value, unsigned counter) const {
  std::string message(tag);
  message += '\x1f';
  message += value;
  message += '\x1f';
  message += std::to_string(counter);
  // HMAC-SHA-256 (RFC 2104) from the padded key's saved states.
  unsigned char inner[EVP_MAX_MD_SIZE], out[EVP_MAX_MD_SIZE];
  unsigned int n = 0, length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(ctx, digest_->inner);
  EVP_DigestUpdate(ctx, message.data(), message.size());
  EVP_DigestFinal_ex(ctx, inner, &n);
  EVP_MD_CTX_copy_ex(ctx, digest_->outer);
  EVP_DigestUpdate(ctx, inner, n);
  EVP_DigestFinal_ex(ctx, out, &length);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string PrivacyMask::Pseudonym(std::string_view value) const {
  const std::string_view core = Trim(value);
  if (core.empty()) return std::string(value);
  // Ten digits, maybe grouped by blanks or hyphens, with a valid check digit.
  std::string digits;
  bool onlyDigitsAndGaps = true;
  for (char c : core) {
    if (IsDigit(static_cast<unsigned char>(c))) digits += c;
    else if (c != ' ' && c != '-') onlyDigitsAndGaps = false;
  }
  const bool nhs = onlyDigitsAndGaps && ValidNhsNumber(digits);

  for (unsigned attempt = 0;; ++attempt) {
    std::string bytes;
    unsigned block = 0;
    std::size_t used = 0;
    auto next = [&]() -> unsigned {
      if (used == bytes.size()) {
        bytes = Stream("pseudonym", core, attempt * 1'000'003u + block++);
        used = 0;
      }
      return static_cast<unsigned char>(bytes[used++]);
    };
    std::string out;
    out.reserve(value.size());
    std::string drawnDigits;
    std::size_t i = 0;
    while (i < value.size()) {
      const unsigned char c = static_cast<unsigned char>(value[i]);
      if (IsDigit(c)) {
        out += static_cast<char>('0' + next() % 10);
        drawnDigits += out.back();
      } else if (IsUpper(c)) {
        out += static_cast<char>('A' + next() % 26);
      } else if (IsLower(c)) {
        out += static_cast<char>('a' + next() % 26);
      } else if (c >= 0xC0) {
        // A letter outside ASCII becomes one ASCII letter: its bytes would
        // otherwise say much of the name.
        std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        out += static_cast<char>('a' + next() % 26);
        i += n;
        continue;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
    }
    if (nhs) {
      const int check = NhsCheckDigit(drawnDigits.substr(0, 9));
      if (check == 10) continue;
      // The tenth digit drawn is the last digit written.
      const std::size_t last = out.find_last_of("0123456789");
      out[last] = static_cast<char>('0' + check);
    }
    if (Trim(out) != core || attempt > 64) return out;
  }
}

std::optional<std::string> PrivacyMask::ShiftDate(std::string_view value, int minDays, int maxDays) const {
  const std::string_view core = Trim(value);
  const std::size_t lead = static_cast<std::size_t>(core.data() - value.data());
  unsigned y = 0, m = 0, d = 0;
  bool iso = false;
  if (core.size() >= 10 && core[4] == '-' && core[7] == '-' && Digits(core, 0, 4, y) && Digits(core, 5, 2, m) &&
      Digits(core, 8, 2, d)) {
    iso = true;
  } else if (core.size() >= 10 && core[2] == '/' && core[5] == '/' && Digits(core, 0, 2, d) && Digits(core, 3, 2, m) &&
             Digits(core, 6, 4, y)) {
  } else {
    return std::nullopt;
  }
  if (core.size() > 10 && IsDigit(static_cast<unsigned char>(core[10]))) return std::nullopt;
  if (m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return std::nullopt;
  const std::string key = std::string(core.substr(0, 10));
  const std::string h = Stream("date-shift", key, 0);
  std::uint64_t r = 0;
  for (int i = 0; i < 8; ++i) r = (r << 8) | static_cast<unsigned char>(h[static_cast<std::size_t>(i)]);
  const std::uint64_t span = static_cast<std::uint64_t>(maxDays - minDays) + 1;
  const long long offset = minDays + static_cast<long long>(r % span);
  long long ny = 0;
  unsigned nm = 0, nd = 0;
  CivilFromDays(DaysFromCivil(y, m, d) + offset, ny, nm, nd);
  if (ny < 0 || ny > 9999) return std::nullopt;
  std::string date = iso ? Padded(ny, 4) + "-" + Padded(nm, 2) + "-" + Padded(nd, 2)
                         : Padded(nd, 2) + "/" + Padded(nm, 2) + "/" + Padded(ny, 4);
  return std::string(value.substr(0, lead)) + date + std::string(value.substr(lead + 10));
}

// The values one pass has already replaced, by rule: names and dates come
// again and again in an answer, and each costs an HMAC. Bounded: one value
// a slot, short values only.
struct PrivacyMask::ValueCache {
  struct Entry {
    std::size_t rule = SIZE_MAX;
    std::string value, replaced;
  };
  static constexpr std::size_t kSlots = 1024;  // a power of two
  static constexpr std::size_t kLongest = 256;
  std::vector<Entry> entries;  // made at the first value
  std::string scratch;         // for a value too long to keep
};

const std::string& PrivacyMask::Replace(std::size_t r, std::string_view value, ValueCache& cache) const {
  const PrivacyRule& rule = rules_.rules[r];
  ValueCache::Entry* entry = nullptr;
  if (value.size() <= ValueCache::kLongest) {
    if (cache.entries.empty()) cache.entries.resize(ValueCache::kSlots);
    const std::size_t slot =
        (std::hash<std::string_view>{}(value) ^ (r * 0x9E3779B97F4A7C15ull)) & (ValueCache::kSlots - 1);
    entry = &cache.entries[slot];
    // Met before under this rule: replaced and learnt alike then.
    if (entry->rule == r && entry->value == value) return entry->replaced;
    entry->rule = SIZE_MAX;
  }
  std::string& replaced = entry ? entry->replaced : cache.scratch;
  switch (rule.action) {
    case PrivacyAction::Pseudonym: replaced = Pseudonym(value); break;
    case PrivacyAction::DateShift: {
      auto shifted = ShiftDate(value, rule.minDays, rule.maxDays);
      if (shifted) replaced = std::move(*shifted);
      else replaced = kMaskText;
      break;
    }
    default: replaced = kMaskText; break;
  }
  Remember(value, replaced);
  if (entry) {
    entry->value.assign(value);
    entry->rule = r;
  }
  return replaced;
}

// One document's pass: which nodes the rules chose and what became of them.
struct PrivacyMask::Work {
  std::unordered_set<const xmlNode*> kept;     // nodes keep selected
  std::unordered_set<const xmlNode*> handled;  // text nodes an earlier rule already changed
  std::vector<xmlNode*> dropped;
  std::vector<std::pair<xmlNode*, xmlNs*>> elementNs;
  std::vector<std::pair<xmlAttr*, xmlNs*>> attributeNs;
};

namespace {

void StripNamespaces(xmlNode* node, std::vector<std::pair<xmlNode*, xmlNs*>>& elements,
                     std::vector<std::pair<xmlAttr*, xmlNs*>>& attributes) {
  // Iterative: a deep document must not exhaust the stack.
  xmlNode* n = node;
  while (n) {
    if (n->type == XML_ELEMENT_NODE) {
      if (n->ns) elements.emplace_back(n, n->ns);
      n->ns = nullptr;
      for (xmlAttr* a = n->properties; a; a = a->next) {
        if (a->ns) attributes.emplace_back(a, a->ns);
        a->ns = nullptr;
      }
      if (n->children) {
        n = n->children;
        continue;
      }
    }
    while (n && !n->next && n != node) n = n->parent;
    if (!n || n == node) break;
    n = n->next;
  }
}

// Every text and CDATA node at or under `n` (an attribute's value too), in
// document order.
template <typename F>
void ForEachText(xmlNode* top, F&& f) {
  if (!top) return;
  if (top->type == XML_TEXT_NODE || top->type == XML_CDATA_SECTION_NODE) {
    f(top);
    return;
  }
  xmlNode* n = top->children;
  while (n) {
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) f(n);
    if ((n->type == XML_ELEMENT_NODE) && n->children) {
      n = n->children;
      continue;
    }
    while (n && !n->next && n != top) n = n->parent;
    if (!n || n == top) break;
    n = n->next;
  }
  // An element's rule covers its text, not its attributes: those are selected with @.
}

bool UnderKept(const xmlNode* n, const xmlNode* top, const std::unordered_set<const xmlNode*>& kept) {
  for (const xmlNode* p = n; p; p = p->parent) {
    if (kept.count(p)) return true;
    if (p == top) break;
  }
  return false;
}

std::string Serialise(xmlDoc* doc, bool declaration) {
  xmlBufferPtr buffer = xmlBufferCreate();
  if (!buffer) return {};
  std::string out;
  if (xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", declaration ? 0 : XML_SAVE_NO_DECL)) {
    xmlSaveDoc(save, doc);
    xmlSaveClose(save);
    out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)), static_cast<std::size_t>(xmlBufferLength(buffer)));
  }
  xmlBufferFree(buffer);
  // The saver ends the document with a newline the original need not have.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

std::string PrivacyMask::Apply(std::string_view document) const {
  bool changed = false;
  std::string out = ApplyAt(document, 0, changed);
  // Moved, not copied: a big answer's masked copy is held once.
  if (changed && !learnOnly_) return out;
  return std::string(document);
}

std::string PrivacyMask::ApplyAt(std::string_view document, int depth, bool& changed) const {
  if (rules_.rules.empty() || !LooksLikeMarkup(document)) return std::string(document);
  xmlSetStructuredErrorFunc(nullptr, Quiet);
  xmlSetGenericErrorFunc(nullptr, QuietGeneric);
  if (document.size() > static_cast<std::size_t>(INT32_MAX)) {
    changed = true;
    return kWithheldText;
  }
  if (streamable_) {
    std::string out;
    bool streamed = false;
    if (StreamAt(document, depth, out, streamed)) {
      changed = changed || streamed;
      if (streamed) return out;
      return std::string(document);
    }
  }
  if (NestsDeeperThan(document, kMaxStreamDepth)) {
    changed = true;
    return kWithheldText;
  }
  qor::XmlDocPtr doc(
      xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOCDATA));
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  // A document type's entities hold text the rules cannot reach; this
  // service's documents have none.
  if (!root || doc->intSubset || doc->extSubset) {
    changed = true;
    return kWithheldText;
  }
  Work work;
  const bool strict = !rules_.namespaces.empty();
  if (!strict) StripNamespaces(root, work.elementNs, work.attributeNs);
  qor::XPathContextPtr context(xmlXPathNewContext(doc.get()));
  for (const auto& [prefix, uri] : rules_.namespaces)
    xmlXPathRegisterNs(context.get(), BAD_CAST prefix.c_str(), BAD_CAST uri.c_str());

  bool local = false;
  ValueCache cache;
  auto evaluate = [&](std::size_t ruleIndex, std::size_t selectorIndex, auto&& each) {
    const auto& selector = rules_.rules[ruleIndex].selectors[selectorIndex];
    qor::XPathObjectPtr result(
        xmlXPathEvalExpression(BAD_CAST selector.xpath.c_str(), context.get()));
    if (!result || result->type != XPATH_NODESET || !result->nodesetval) return;
    const int count = result->nodesetval->nodeNr;
    if (count > 0) hits_[firstSelector_[ruleIndex] + selectorIndex].fetch_add(static_cast<std::uint64_t>(count));
    for (int i = 0; i < count; ++i) each(result->nodesetval->nodeTab[i]);
  };

  // keep first: it exempts what it selects from every other rule.
  for (std::size_t r = 0; r < rules_.rules.size(); ++r) {
    if (rules_.rules[r].action != PrivacyAction::Keep) continue;
    for (std::size_t s = 0; s < rules_.rules[r].selectors.size(); ++s)
      evaluate(r, s, [&](xmlNode* n) { work.kept.insert(n); });
  }
  std::unordered_set<const xmlNode*> droppedSet;
  for (std::size_t r = 0; r < rules_.rules.size(); ++r) {
    const PrivacyRule& rule = rules_.rules[r];
    if (rule.action == PrivacyAction::Keep) continue;
    for (std::size_t s = 0; s < rule.selectors.size(); ++s) {
      evaluate(r, s, [&](xmlNode* n) {
        if (n->type == XML_NAMESPACE_DECL || n->type == XML_DOCUMENT_NODE) return;
        if (UnderKept(n, nullptr, work.kept)) return;
        if (rule.action == PrivacyAction::Drop) {
          if (n->type != XML_ELEMENT_NODE && n->type != XML_ATTRIBUTE_NODE && n->type != XML_TEXT_NODE &&
              n->type != XML_CDATA_SECTION_NODE && n->type != XML_COMMENT_NODE)
            return;
          if (n == root || !droppedSet.insert(n).second) return;
          work.dropped.push_back(n);
          local = true;
          return;
        }
        ForEachText(n, [&](xmlNode* t) {
          if (work.handled.count(t) || UnderKept(t, n, work.kept)) return;
          const std::string value = Text(t->content);
          if (Trim(value).empty()) return;
          const std::string& replaced = Replace(r, value, cache);
          xmlNodeSetContent(t, BAD_CAST replaced.c_str());
          work.handled.insert(t);
          local = true;
        });
      });
    }
  }

  // Documents carried as escaped text, in what the rules left.
  if (depth < kMaxCarriedDepth) {
    ForEachText(root, [&](xmlNode* t) {
      if (work.handled.count(t)) return;
      const std::string value = Text(t->content);
      if (!LooksLikeMarkup(value)) return;
      for (const xmlNode* p = t; p; p = p->parent)
        if (droppedSet.count(p)) return;
      bool inner = false;
      std::string masked = ApplyAt(value, depth + 1, inner);
      if (!inner) return;
      xmlNodeSetContent(t, BAD_CAST masked.c_str());
      local = true;
    });
  }

  for (auto& [n, ns] : work.elementNs) n->ns = ns;
  for (auto& [a, ns] : work.attributeNs) a->ns = ns;
  if (!local) return std::string(document);
  // Inner nodes first would leave freed ancestors' children dangling; an
  // element under another dropped one goes with it.
  for (xmlNode* n : work.dropped) {
    bool underDropped = false;
    for (const xmlNode* p = n->parent; p; p = p->parent)
      if (droppedSet.count(p)) underDropped = true;
    if (underDropped) continue;
    if (n->type == XML_ATTRIBUTE_NODE) {
      xmlRemoveProp(reinterpret_cast<xmlAttr*>(n));
    } else {
      xmlUnlinkNode(n);
      xmlFreeNode(n);
    }
  }
  changed = true;
  const bool declaration = Trim(document).substr(0, 5) == "<?xml";
  return Serialise(doc.get(), declaration);
}

namespace {

bool WordChar(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c >= 0x80;
}
bool JoinChar(unsigned char c) { return c == '-' || c == '/' || c == '.' || c == ':' || c == '\''; }
constexpr std::size_t kShortestLearned = 3;
// Bounds the memory a run of huge answers may give the learnt words.
constexpr std::size_t kMostLearned = 200'000;

// The words of `text`: runs of letters and digits, joined by - / . : '
// inside a word ("1961-07-14", "O'Neil"); `f(offset, length)`.
template <typename F>
void ForEachWord(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!WordChar(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[end]);
      if (WordChar(c)) ++end;
      else if (JoinChar(c) && end + 1 < text.size() && WordChar(static_cast<unsigned char>(text[end + 1]))) end += 2;
      else break;
    }
    f(i, end - i);
    i = end;
  }
}

// Whether a replaced word is worth finding again in other texts: a bare
// number of up to five digits (a house number, a count) would otherwise mask
// every size and time of the same digits in the reports.
bool Learnable(std::string_view word) {
  if (word.size() < kShortestLearned) return false;
  if (word.size() >= 6) return true;
  for (char c : word)
    if (c < '0' || c > '9') return true;
  return false;
}

}  // namespace

namespace {

// A learnt word in its chunk: the sizes of the word and of what it became
// (one byte each, or 0xFF and four), then their bytes.
constexpr std::size_t kLearnedChunk = 256 * 1024;
// A slot: the hash's top bits, 1 + the chunk's index, the place in it; 0 is free.
constexpr unsigned kHashBits = 24, kChunkBits = 20, kAtBits = 20;  // kLearnedChunk fits kAtBits
static_assert(sizeof(std::size_t) == 8, "a slot takes its hash bits from a 64-bit hash");

void PutSize(std::string& chunk, std::size_t size) {
  if (size < 0xFF) {
    chunk += static_cast<char>(size);
    return;
  }
  const auto n = static_cast<std::uint32_t>(size);
  chunk += '\xFF';
  chunk.append(reinterpret_cast<const char*>(&n), sizeof n);
}
std::size_t GetSize(std::string_view chunk, std::size_t& at) {
  const auto first = static_cast<unsigned char>(chunk[at++]);
  if (first < 0xFF) return first;
  std::uint32_t n = 0;
  std::memcpy(&n, chunk.data() + at, sizeof n);
  at += sizeof n;
  return n;
}
// The entry at `at`; `at` then points past it.
void ReadLearned(std::string_view chunk, std::size_t& at, std::string_view& word, std::string_view& into) {
  const std::size_t real = GetSize(chunk, at);
  const std::size_t as = GetSize(chunk, at);
  word = chunk.substr(at, real);
  into = chunk.substr(at + real, as);
  at += real + as;
}

}  // namespace

void PrivacyMask::ReadSlot(std::uint64_t slot, std::string_view& word, std::string_view& into) const {
  const std::size_t chunk = ((slot >> kAtBits) & ((std::uint64_t{1} << kChunkBits) - 1)) - 1;
  std::size_t at = slot & ((std::uint64_t{1} << kAtBits) - 1);
  ReadLearned(learnedChunks_[chunk], at, word, into);
}

std::optional<std::string_view> PrivacyMask::FindLearned(std::string_view word, std::size_t hash) const {
  if (learnedSlots_.empty()) return std::nullopt;
  const std::size_t mask = learnedSlots_.size() - 1;
  const std::uint64_t h = hash >> (64 - kHashBits);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = learnedSlots_[i];
    if (slot == 0) return std::nullopt;
    if (slot >> (kChunkBits + kAtBits) != h) continue;
    std::string_view real, into;
    ReadSlot(slot, real, into);
    if (real == word) return into;
  }
}

void PrivacyMask::AddLearned(std::string_view word, std::string_view as) const {
  const std::size_t hash = std::hash<std::string_view>{}(word);
  if (FindLearned(word, hash)) return;
  // Chunks are filled, never moved: no copy of all the words as they grow.
  const std::size_t need = 10 + word.size() + as.size();
  if (learnedChunks_.empty() || learnedChunks_.back().capacity() - learnedChunks_.back().size() < need ||
      learnedChunks_.back().size() >= (std::size_t{1} << kAtBits)) {
    if (learnedChunks_.size() + 1 >= (std::size_t{1} << kChunkBits)) return;
    learnedChunks_.emplace_back();
    learnedChunks_.back().reserve(std::max(need, kLearnedChunk));
  }
  // At most seven eighths full: kMostLearned words then fit 2^18 slots.
  if ((learnedCount_ + 1) * 8 > learnedSlots_.size() * 7) {
    std::vector<std::uint64_t> bigger(learnedSlots_.empty() ? 1024 : learnedSlots_.size() * 2);
    const std::size_t mask = bigger.size() - 1;
    for (const std::uint64_t slot : learnedSlots_) {
      if (slot == 0) continue;
      // The slot keeps only the hash's top bits: its home comes from the word.
      std::string_view real, into;
      ReadSlot(slot, real, into);
      std::size_t i = std::hash<std::string_view>{}(real) & mask;
      while (bigger[i] != 0) i = (i + 1) & mask;
      bigger[i] = slot;
    }
    learnedSlots_.swap(bigger);
  }
  std::string& chunk = learnedChunks_.back();
  const std::uint64_t slot = (static_cast<std::uint64_t>(hash >> (64 - kHashBits)) << (kChunkBits + kAtBits)) |
                             (static_cast<std::uint64_t>(learnedChunks_.size()) << kAtBits) |
                             static_cast<std::uint64_t>(chunk.size());
  PutSize(chunk, word.size());
  PutSize(chunk, as.size());
  chunk += word;
  chunk += as;
  const std::size_t mask = learnedSlots_.size() - 1;
  std::size_t i = hash & mask;
  while (learnedSlots_[i] != 0) i = (i + 1) & mask;
  learnedSlots_[i] = slot;
  ++learnedCount_;
}

void PrivacyMask::Remember(std::string_view real, std::string_view replaced) const {
  const std::string_view core = Trim(real), into = Trim(replaced);
  std::lock_guard lock(learnedMutex_);
  if (learnedCount_ >= kMostLearned) return;
  const auto learn = [this](std::string_view word, std::string_view as) {
    // A word or what it became past what a chunk's head can say is not kept.
    if (word.size() > UINT32_MAX / 4 || as.size() > UINT32_MAX / 4) return;
    AddLearned(word, as);
  };
  bool whole = false;
  ForEachWord(core, [&](std::size_t at, std::size_t n) { whole = at == 0 && n == core.size(); });
  // A one-word value maps to its pseudonym, so a value met again reads alike;
  // the words of a longer one are masked, their pseudonyms not being words.
  if (whole && Learnable(core) && into.size() == core.size()) {
    learn(core, into);
    return;
  }
  ForEachWord(core, [&](std::size_t at, std::size_t n) {
    if (Learnable(core.substr(at, n))) learn(core.substr(at, n), kMaskText);
    // The parts of a joined word too: "Smith" of "Smith-Jones".
    std::size_t part = at;
    for (std::size_t k = at; k <= at + n; ++k) {
      if (k < at + n && !JoinChar(static_cast<unsigned char>(core[k]))) continue;
      if (k - part < n && Learnable(core.substr(part, k - part)))
        learn(core.substr(part, k - part), kMaskText);
      part = k + 1;
    }
  });
}

std::vector<std::pair<std::string, std::string>> PrivacyMask::LearnedValues() const {
  std::lock_guard lock(learnedMutex_);
  std::vector<std::pair<std::string, std::string>> values;
  values.reserve(learnedCount_);
  for (const std::string& chunk : learnedChunks_) {
    for (std::size_t at = 0; at < chunk.size();) {
      std::string_view word, into;
      ReadLearned(chunk, at, word, into);
      values.emplace_back(word, into);
    }
  }
  return values;
}

std::string PrivacyMask::Scrub(std::string text) const {
  const bool markup = LooksLikeMarkup(text);
  if (markup) text = Apply(text);
  std::lock_guard lock(learnedMutex_);
  if (learnedCount_ == 0 || learnOnly_) return text;
  std::string out;
  std::size_t copied = 0;
  // In a document only text is looked at: a learnt word that is also a tag's
  // name must not break the markup.
  std::size_t scanned = 0;
  bool inTag = false;
  const auto insideTag = [&](std::size_t at) {
    for (; scanned < at; ++scanned) {
      if (text[scanned] == '<') inTag = true;
      else if (text[scanned] == '>') inTag = false;
    }
    return markup && inTag;
  };
  auto lookup = [&](std::size_t at, std::size_t n) -> std::optional<std::string_view> {
    const std::string_view word = std::string_view(text).substr(at, n);
    return FindLearned(word, std::hash<std::string_view>{}(word));
  };
  ForEachWord(text, [&](std::size_t at, std::size_t n) {
    if (n < kShortestLearned || insideTag(at)) return;
    if (const auto into = lookup(at, n)) {
      out.append(text, copied, at - copied);
      out += *into;
      copied = at + n;
      return;
    }
    // A joined word whose parts were learnt ("Smith" in "Smith-Jones").
    std::size_t part = at;
    for (std::size_t k = at; k <= at + n; ++k) {
      if (k == at + n || JoinChar(static_cast<unsigned char>(text[k]))) {
        if (k - part >= kShortestLearned && (part != at || k != at + n)) {
          if (const auto into = lookup(part, k - part)) {
            out.append(text, copied, part - copied);
            out += *into;
            copied = k;
          }
        }
        part = k + 1;
      }
    }
  });
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

std::unique_ptr<PrivacyMask> LoadPrivacyMask(const std::string& path, std::string& notice, std::string& error,
                                             bool learnOnly) {
  auto rules = LoadPrivacyRules(path, error);
  if (!rules) return nullptr;
  auto key = PrivacyKeyFromEnvironment(notice, error);
  if (!key) return nullptr;
  return std::make_unique<PrivacyMask>(std::move(*rules), std::move(*key), learnOnly);
}

void MaskExchange(const PrivacyMask& mask, qor::ExchangeRecord& record, std::string& replyData) {
  // The reply first: its values are then known in the request too.
  replyData = mask.Scrub(std::move(replyData));
  qor::MaskRecordTexts(record, [&](std::string text) { return mask.Scrub(std::move(text)); });
}

std::vector<std::string> PrivacyMask::UnmatchedWarnings() const {
  std::vector<std::string> warnings;
  for (std::size_t r = 0; r < rules_.rules.size(); ++r) {
    const PrivacyRule& rule = rules_.rules[r];
    for (std::size_t s = 0; s < rule.selectors.size(); ++s) {
      if (hits_[firstSelector_[r] + s].load() == 0) {
        warnings.push_back(rule.where + ": warning: the privacy rule " + PrivacyActionName(rule.action) + " " +
                           rule.selectors[s].written + " matched nothing");
      }
    }
  }
  return warnings;
}

namespace {

bool AsciiAlnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool NameByteSlow(unsigned char c) {
  return AsciiAlnum(c) || c == '_' || c == '-' || c == '.' || c == ':' || c >= 0x80;
}
// By a table: it is asked for every byte of every tag's name.
const std::array<bool, 256> kNameBytes = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = NameByteSlow(static_cast<unsigned char>(c));
  return table;
}();
inline bool NameByte(unsigned char c) { return kNameBytes[c]; }

// Decodes the five predefined entities and character references; false for
// anything else, which the tree path then judges.
bool DecodeText(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '>' && i >= 2 && raw.substr(i - 2, 3) == "]]>") return false;
    if (c != '&') {
      out += c;
      continue;
    }
    const std::size_t semi = raw.find(';', i);
    if (semi == std::string_view::npos || semi - i > 12) return false;
    const std::string_view name = raw.substr(i + 1, semi - i - 1);
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      unsigned long cp = 0;
      const std::string digits(name.substr(hex ? 2 : 1));
      if (digits.empty()) return false;
      char* end = nullptr;
      cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      if (*end || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      StringManip::AppendUtf8(out, static_cast<std::uint32_t>(cp));
    } else {
      return false;
    }
    i = semi;
  }
  return true;
}

void EscapeText(std::string_view text, std::string& out) {
  // Runs without a byte to escape go in whole.
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* with = nullptr;
    switch (text[i]) {
      case '&': with = "&amp;"; break;
      case '<': with = "&lt;"; break;
      case '>': with = "&gt;"; break;
      case '\r': with = "&#13;"; break;
      default: continue;
    }
    out.append(text, from, i - from);
    out += with;
    from = i + 1;
  }
  out.append(text, from, std::string_view::npos);
}

}  // namespace

void PrivacyMask::CompilePaths() {
  streamable_ = rules_.namespaces.empty();
  for (std::size_t r = 0; r < rules_.rules.size(); ++r) {
    for (const PrivacySelector& selector : rules_.rules[r].selectors) {
      const std::string& x = selector.xpath;
      std::vector<PathStep> steps;
      std::size_t i = 0;
      bool good = !x.empty() && x[0] == '/';
      while (good && i < x.size()) {
        PathStep step;
        if (x.compare(i, 2, "//") == 0) {
          step.descendant = true;
          i += 2;
        } else if (x[i] == '/') {
          ++i;
        } else {
          good = false;
          break;
        }
        std::size_t end = i;
        if (end < x.size() && x[end] == '*') ++end;
        else
          while (end < x.size() && NameByte(static_cast<unsigned char>(x[end])) && x[end] != ':') ++end;
        step.name = x.substr(i, end - i);
        if (step.name.empty() || (step.name != "*" && !std::isalpha(static_cast<unsigned char>(step.name[0])) &&
                                  step.name[0] != '_'))
          good = false;
        i = end;
        steps.push_back(std::move(step));
      }
      if (!good || steps.empty() || steps.size() > 64) streamable_ = false;
      multiIndex_.push_back(steps.size() > 1 ? multiStep_.size() : SIZE_MAX);
      if (steps.size() > 1) multiStep_.push_back(paths_.size());
      for (PathStep& step : steps) {
        if (step.name == "*") continue;
        step.id = NameId(step.name);
        if (step.id == kUnknownName) {
          step.id = byLastName_.size();
          namesByLength_[std::min(step.name.size(), kShortNames)].push_back(step.id);
          byLastName_.push_back({step.name, {}});
        }
      }
      if (!steps.empty() && steps.back().name == "*") anyName_.push_back(paths_.size());
      else if (!steps.empty()) byLastName_[steps.back().id].selectors.push_back(paths_.size());
      paths_.push_back(std::move(steps));
      ruleOf_.push_back(r);
    }
  }
}

std::size_t PrivacyMask::NameId(std::string_view name) const {
  for (std::size_t i : namesByLength_[std::min(name.size(), kShortNames)])
    if (byLastName_[i].name == name) return i;
  return kUnknownName;
}

void PrivacyMask::ApplyTo(std::string_view document, const std::function<void(std::string_view)>& write) const {
  if (learnOnly_) {
    Learn(document);
    write(document);
    return;
  }
  if (!streamable_ || rules_.rules.empty() || !LooksLikeMarkup(document) ||
      document.size() > static_cast<std::size_t>(INT32_MAX)) {
    write(Apply(document));
    return;
  }
  xmlSetStructuredErrorFunc(nullptr, Quiet);
  xmlSetGenericErrorFunc(nullptr, QuietGeneric);
  // A look first whether the one pass gets through: once a piece is written
  // the tree can no longer take over. The pass that writes then meets the
  // same bytes and the same rules, so it gets through too.
  std::string out;
  bool changed = false;
  if (!StreamAt(document, 0, out, changed, true)) {
    write(Apply(document));
    return;
  }
  StreamAt(document, 0, out, changed, false, &write);
  if (!out.empty()) write(out);
}

bool PrivacyMask::StreamAt(std::string_view doc, int depth, std::string& out, bool& changed, bool check,
                           const std::function<void(std::string_view)>* write) const {
  // What a writer is handed at a time.
  constexpr std::size_t kPiece = 64 * 1024;
  struct Open {
    std::string_view name;   // as written, prefix and all
    std::string_view local;  // without the prefix
    bool kept = false, dropped = false;
    std::size_t rule = SIZE_MAX;  // the first rule choosing it or an element around it
  };
  std::vector<Open> stack;
  std::vector<std::string_view> names;  // local names, root first
  std::vector<std::size_t> selected;    // per element: the selectors choosing it
  // Paths of several steps are followed as automata: for each open element
  // and each such path, which of its leading steps end at the element
  // (reach) and at it or one around it (reachAbove). Each element costs the
  // same whatever the depth.
  const std::size_t multi = multiStep_.size();
  std::vector<std::uint64_t> reach, reachAbove;  // depth x multi
  std::vector<char> multiMatched(multi, 0);
  const auto enter = [&](std::size_t id) {
    const std::size_t k = names.size() - 1;
    // Grown only: what lies past the open elements is written before it is read.
    if (reach.size() < (k + 1) * multi) {
      reach.resize((k + 1) * multi);
      reachAbove.resize((k + 1) * multi);
    }
    for (std::size_t j = 0; j < multi; ++j) {
      const std::vector<PathStep>& steps = paths_[multiStep_[j]];
      const std::uint64_t parent = k ? reach[(k - 1) * multi + j] : 0;
      const std::uint64_t above = k ? reachAbove[(k - 1) * multi + j] : 0;
      std::uint64_t r = 0;
      for (std::size_t st = 0; st < steps.size(); ++st) {
        if (steps[st].id != kAnyName && steps[st].id != id) continue;
        const bool ok = st == 0 ? steps[0].descendant || k == 0
                                : (((steps[st].descendant ? above : parent) >> (st - 1)) & 1) != 0;
        if (ok) r |= std::uint64_t{1} << st;
      }
      reach[k * multi + j] = r;
      reachAbove[k * multi + j] = above | r;
      multiMatched[j] = ((r >> (steps.size() - 1)) & 1) != 0;
    }
  };
  const auto leave = [&] {
    names.pop_back();
  };
  std::size_t here = kUnknownName;  // the name of the element met last
  const auto matches = [&](std::size_t sel) {
    const std::vector<PathStep>& steps = paths_[sel];
    if (steps.size() > 1) return multiMatched[multiIndex_[sel]] != 0;
    return (steps[0].id == kAnyName || steps[0].id == here) && (steps[0].descendant || names.size() == 1);
  };
  out.clear();
  if (!check) out.reserve(write ? 2 * kPiece : doc.size() + doc.size() / 16);
  bool local = false, rootSeen = false;
  std::string value;
  ValueCache cache;
  std::vector<std::uint64_t> hits(paths_.size(), 0);
  std::size_t i = 0;
  while (i < doc.size()) {
    if (write && out.size() >= kPiece) {
      (*write)(out);
      out.clear();
    }
    const std::size_t lt = doc.find('<', i);
    const std::size_t textEnd = lt == std::string_view::npos ? doc.size() : lt;
    if (textEnd > i) {
      const std::string_view raw = doc.substr(i, textEnd - i);
      if (stack.empty()) {
        if (!Trim(raw).empty()) return false;
        if (!check) out += raw;
      } else if (!stack.back().dropped) {
        // Most texts hold no reference and no >: they are their own value.
        std::string_view text = raw;
        for (const char c : raw) {
          if (c == '&' || c == '>') {
            if (!DecodeText(raw, value)) return false;
            text = value;
            break;
          }
        }
        const Open& top = stack.back();
        if (check) {
        } else if (Trim(text).empty() || top.kept) {
          out += raw;
        } else if (top.rule != SIZE_MAX) {
          EscapeText(Replace(top.rule, text, cache), out);
          local = true;
        } else if (depth < kMaxCarriedDepth && LooksLikeMarkup(text)) {
          bool inner = false;
          std::string masked = ApplyAt(text, depth + 1, inner);
          if (inner) {
            EscapeText(masked, out);
            local = true;
          } else {
            out += raw;
          }
        } else {
          out += raw;
        }
      }
    }
    if (lt == std::string_view::npos) break;
    const bool hidden = !stack.empty() && stack.back().dropped;
    // The byte after <, looked at directly: a string compare per kind of tag showed in the profile.
    const char after = lt + 1 < doc.size() ? doc[lt + 1] : '\0';
    if (after == '!' && lt + 3 < doc.size() && doc[lt + 2] == '-' && doc[lt + 3] == '-') {
      const std::size_t end = doc.find("-->", lt + 4);
      if (end == std::string_view::npos) return false;
      if (!hidden && !check) out += doc.substr(lt, end + 3 - lt);
      i = end + 3;
      continue;
    }
    if (after == '?') {
      const std::size_t end = doc.find("?>", lt + 2);
      if (end == std::string_view::npos) return false;
      if (!hidden && !check) out += doc.substr(lt, end + 2 - lt);
      i = end + 2;
      continue;
    }
    if (after == '!') return false;  // CDATA or a document type: the tree judges
    if (after == '/') {
      std::size_t n = lt + 2;
      while (n < doc.size() && NameByte(static_cast<unsigned char>(doc[n]))) ++n;
      const std::string_view name = doc.substr(lt + 2, n - lt - 2);
      while (n < doc.size() && Blank(doc[n])) ++n;
      if (n >= doc.size() || doc[n] != '>' || stack.empty() || stack.back().name != name) return false;
      if (!hidden && !check) out += doc.substr(lt, n + 1 - lt);
      stack.pop_back();
      leave();
      i = n + 1;
      continue;
    }
    // A start tag: its name, then attributes up to the > outside quotes.
    std::size_t n = lt + 1;
    while (n < doc.size() && NameByte(static_cast<unsigned char>(doc[n]))) ++n;
    const std::string_view name = doc.substr(lt + 1, n - lt - 1);
    if (name.empty() || (stack.empty() && rootSeen)) return false;
    char quote = 0;
    for (; n < doc.size(); ++n) {
      const char c = doc[n];
      if (quote) {
        if (c == quote) quote = 0;
        else if (c == '<') return false;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (n >= doc.size()) return false;
    const bool empty = doc[n - 1] == '/';
    const std::size_t colon = name.find(':');
    Open open;
    open.name = name;
    open.local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (!stack.empty()) {
      open.kept = stack.back().kept;
      open.dropped = stack.back().dropped;
      open.rule = stack.back().rule;
    }
    names.push_back(open.local);
    here = NameId(open.local);
    enter(here);
    bool keepHere = false, dropHere = false;
    std::size_t ruleHere = SIZE_MAX;
    for (const std::vector<std::size_t>* list :
         {here == kUnknownName ? nullptr : &byLastName_[here].selectors, &anyName_}) {
      if (!list) continue;
      for (std::size_t sel : *list) {
        if (!matches(sel)) continue;
        ++hits[sel];
        const std::size_t r = ruleOf_[sel];
        switch (rules_.rules[r].action) {
          case PrivacyAction::Keep: keepHere = true; break;
          case PrivacyAction::Drop: dropHere = true; break;
          default: ruleHere = std::min(ruleHere, r);
        }
      }
    }
    open.kept = open.kept || keepHere;
    if (!open.kept) {
      if (dropHere && !stack.empty() && !open.dropped) {
        open.dropped = true;
        local = true;
      }
      open.rule = std::min(open.rule, ruleHere);
    }
    rootSeen = true;
    if (!open.dropped && !check) out += doc.substr(lt, n + 1 - lt);
    if (empty) leave();
    else stack.push_back(open);
    // As deep as libxml2 reads with XML_PARSE_HUGE; a path with several //
    // would otherwise look at every element around each one.
    if (stack.size() > kMaxStreamDepth) return false;
    i = n + 1;
  }
  if (!stack.empty() || !rootSeen) return false;
  if (check) return true;
  for (std::size_t sel = 0; sel < hits.size(); ++sel)
    if (hits[sel]) hits_[sel].fetch_add(hits[sel]);
  changed = local;
  return true;
}

}  // namespace core
