#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The privacy rules file: which parts of an answer or request hold patient
// data and what becomes of them before any file or stream receives it.
//
//   # a comment; blank lines are ignored
//   namespace s http://tempuri.org/StoreSrv   # selectors may then use s: (strict)
//   pseudonym //nhsnumber //patientid          # same input -> same output, same shape
//   date-shift //dateofbirth 0..30d            # keyed offset of 0 to 30 days
//   mask //address/*                           # ********
//   drop //notes                               # the element is removed
//   keep //code //desc                         # written as it is
//
// A selector is XPath 1.0 selecting nodes; a bare name (`surname`) means
// `//surname`. Without a namespace line documents are matched as if they had
// no namespaces.
namespace core {

enum class PrivacyAction { Pseudonym, DateShift, Mask, Drop, Keep };

const char* PrivacyActionName(PrivacyAction action);

struct PrivacySelector {
  std::string written;  // as in the file
  std::string xpath;    // what is evaluated
  int column = 0;
};

struct PrivacyRule {
  PrivacyAction action = PrivacyAction::Keep;
  std::vector<PrivacySelector> selectors;
  int minDays = 0, maxDays = 0;  // date-shift only
  int line = 0;
  // "FILE:LINE" for messages about the rule.
  std::string where;
};

struct PrivacyRules {
  std::string file;
  std::vector<PrivacyRule> rules;
  std::map<std::string, std::string> namespaces;  // prefix -> URI, declared ones only
};

// The widest date-shift range accepted, in days either way.
inline constexpr int kMaxDateShiftDays = 36500;

// Parses a rules file's text. On the first fault: nothing, and `error` as
// "FILE:LINE:COLUMN: what is wrong".
std::optional<PrivacyRules> ParsePrivacyRules(std::string_view text, const std::string& fileName, std::string& error);

// Reads and parses the file at `path`; a file that cannot be read is
// "PATH: cannot read the privacy rules: REASON".
std::optional<PrivacyRules> LoadPrivacyRules(const std::string& path, std::string& error);

}  // namespace core
