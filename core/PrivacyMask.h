#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/ExchangeRecord.h"
#include "core/PrivacyRules.h"

// The masking stage for patient data: what every writer of a file or stream
// receives instead of the real request or answer.
namespace core {

// The key of the pseudonyms and date shifts. It comes from QOR_PRIVACY_KEY
// and is never written anywhere; without it a random key serves this run
// only (`notice` then says so), so the same value maps alike within a run
// but not across runs. Set but empty is an error.
std::optional<std::string> PrivacyKeyFromEnvironment(std::string& notice, std::string& error);

// Replaces a text that was withheld because it could not be read as XML.
inline constexpr const char* kWithheldText =
    "(withheld: not well-formed XML, so the privacy rules could not be applied to it)";
inline constexpr const char* kMaskText = "********";

class PrivacyMask final {
 public:
  // `learnOnly`: the rules only find the real values (for a leak scan of a
  // run without them); every text comes back as it is.
  PrivacyMask(PrivacyRules rules, std::string key, bool learnOnly = false);
  PrivacyMask(const PrivacyMask&) = delete;
  PrivacyMask& operator=(const PrivacyMask&) = delete;

  // Same input, same output; digits stay digits and letters letters of the
  // same case, other characters and the length stay; a ten-digit value
  // whose check digit is a valid NHS number's gives one whose check digit
  // is valid too. Never the input itself where it holds a letter or digit.
  std::string Pseudonym(std::string_view value) const;
  // A date written YYYY-MM-DD (anything after it, such as a time, kept) or
  // DD/MM/YYYY moved by a keyed number of days within [minDays, maxDays];
  // nothing when `value` is not such a date.
  std::optional<std::string> ShiftDate(std::string_view value, int minDays, int maxDays) const;

  // `document` (a request argument, an answer, or a SOAP envelope carrying
  // one as escaped text) with the rules applied, the carried documents too.
  // Text not starting with markup comes back as it is; markup that is not
  // well-formed comes back as kWithheldText. Unchanged bytes when no rule
  // selected anything. Safe to call from several threads at once.
  std::string Apply(std::string_view document) const;
  // The same bytes as Apply, handed to `write` in pieces as they are made,
  // so that a writer need not hold the masked copy beside the document.
  // Nothing is written before the document is known to pass in one go;
  // otherwise Apply's whole result is written at once.
  void ApplyTo(std::string_view document, const std::function<void(std::string_view)>& write) const;

  // For texts that may hold pieces of an answer (an expression's value, a
  // diff line, a message): a document goes through Apply; then every word
  // of three characters or more that Apply replaced in any document so far
  // is replaced as it was there.
  std::string Scrub(std::string text) const;
  // Applies the rules to `document` only to learn the values Scrub replaces.
  void Learn(std::string_view document) const { (void)Apply(document); }

  // Each real word the rules replaced so far, with what it became.
  std::vector<std::pair<std::string, std::string>> LearnedValues() const;

  const PrivacyRules& Rules() const { return rules_; }
  // "FILE:LINE: warning: the privacy rule mask //x matched nothing" for each
  // selector that has selected nothing so far.
  std::vector<std::string> UnmatchedWarnings() const;

 private:
  struct Work;
  struct ValueCache;
  std::string ApplyAt(std::string_view document, int depth, bool& changed) const;
  // The replacement of `value` under rule `rule` (pseudonym, date-shift or
  // mask), remembered for Scrub.
  const std::string& Replace(std::size_t rule, std::string_view value, ValueCache& cache) const;
  std::string Stream(std::string_view tag, std::string_view value, unsigned counter) const;

  void Remember(std::string_view real, std::string_view replaced) const;
  // The one-pass path for rules whose selectors are all paths of names
  // (//a/b, //x/*): false when the document or the rules need the tree.
  // `check`: only whether the document passes, with no output, no values
  // learnt and no hits counted. With `write`, `out` is handed to it and
  // emptied whenever it has grown past a piece.
  bool StreamAt(std::string_view document, int depth, std::string& out, bool& changed, bool check = false,
                const std::function<void(std::string_view)>* write = nullptr) const;
  struct PathStep {
    bool descendant = false;  // reached by // rather than /
    std::string name;         // "*" for any
    std::size_t id = SIZE_MAX;  // in byLastName_; kAnyName for *
  };
  static constexpr std::size_t kAnyName = SIZE_MAX, kUnknownName = SIZE_MAX - 1;
  void CompilePaths();
  bool streamable_ = false;
  std::vector<std::vector<PathStep>> paths_;          // per selector, in hits_ order
  std::vector<std::size_t> ruleOf_;                   // per selector: its rule
  // Every name a step says, with the selectors whose last step it is; a
  // name is found by its length and then compared (a rules file names a few
  // dozen elements), and the steps then compare numbers.
  struct NamedSelectors {
    std::string name;
    std::vector<std::size_t> selectors;
  };
  std::vector<NamedSelectors> byLastName_;
  static constexpr std::size_t kShortNames = 64;
  std::array<std::vector<std::size_t>, kShortNames + 1> namesByLength_;  // the last: longer ones
  std::size_t NameId(std::string_view name) const;  // kUnknownName if none
  std::vector<std::size_t> anyName_;  // those ending in *
  std::vector<std::size_t> multiStep_;   // selectors of more than one step
  std::vector<std::size_t> multiIndex_;  // per selector: its place in multiStep_
  // SHA-256 states after the key's inner and outer pads: an HMAC is then two
  // copies and two short hashes (OpenSSL looks nothing up per value).
  struct DigestStates;
  std::shared_ptr<DigestStates> digest_;

  PrivacyRules rules_;
  bool learnOnly_ = false;
  mutable std::mutex learnedMutex_;
  // A real word -> what it became: both in chunks of bytes, in the order
  // learnt, found by an open-addressing table of (hash, place) with no node
  // per word.
  mutable std::vector<std::string> learnedChunks_;
  mutable std::vector<std::uint64_t> learnedSlots_;  // hash bits, chunk, place
  void ReadSlot(std::uint64_t slot, std::string_view& word, std::string_view& into) const;
  mutable std::size_t learnedCount_ = 0;
  // What `word` became, or nothing; the caller holds learnedMutex_.
  std::optional<std::string_view> FindLearned(std::string_view word, std::size_t hash) const;
  void AddLearned(std::string_view word, std::string_view as) const;
  std::string key_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> hits_;  // per selector, in rule order
  std::vector<std::size_t> firstSelector_;               // index of each rule's first selector in hits_
};

// The rules of `path` with the key of the environment: what --privacy FILE
// gives. Nothing and `error` ("FILE:LINE:COLUMN: ...") on a fault; `notice`
// when the key is one of this run only.
std::unique_ptr<PrivacyMask> LoadPrivacyMask(const std::string& path, std::string& notice, std::string& error,
                                             bool learnOnly = false);

// An exchange as it may be written: the reply data and every text of the
// record (qor::MaskRecordTexts) through the rules (Scrub).
void MaskExchange(const PrivacyMask& mask, qor::ExchangeRecord& record, std::string& replyData);

// The NHS number check (modulus 11) on ten digits.
bool ValidNhsNumber(std::string_view digits);

}  // namespace core
