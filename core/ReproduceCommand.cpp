/*
 * Turns a recorded exchange into a command line for a shell. Both builders take the record's
 * fields, put the placeholder where the mask stands in the URL and in the argument or body, and
 * quote them through ShellQuote.
 */
#include "core/ReproduceCommand.h"

#include "common/StringManip.h"

namespace core {

namespace {

std::string Unmasked(std::string_view text) {
  return StringManip::ReplaceAll(text, qor::kMask, kPasswordPlaceholder);
}

// The value of a header in a recorded header block ("" when absent).
std::string HeaderOf(std::string_view headers, std::string_view name) {
  std::size_t pos = 0;
  while (pos < headers.size()) {
    std::size_t end = headers.find('\n', pos);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && StringManip::SameTextAscii(line.substr(0, colon), name))
      return StringManip::Trim(line.substr(colon + 1));
    pos = end + 1;
  }
  return {};
}

}  // namespace

// No escape works inside single quotes, so each quote in the text closes the word, adds \' and
// opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view text) {
  return "'" + StringManip::ReplaceAll(text, "'", "'\\''") + "'";
}

std::string QorCallCommand(const qor::ExchangeRecord& r) {
  return "qor-call --url " + ShellQuote(Unmasked(r.url)) + " --xml " + ShellQuote(Unmasked(r.argument)) + " " +
         ShellQuote(r.function);
}

std::string CurlCommand(const qor::ExchangeRecord& r) {
  std::string action = HeaderOf(r.requestHeaders, "SOAPAction");
  // "Accept:" with no value makes curl leave out its own Accept header.
  return "curl -sS " + ShellQuote(Unmasked(r.url)) + " -H " + ShellQuote("SOAPAction: " + action) +
         " -H 'Content-Type: text/xml' -H 'Accept:' --data-binary " + ShellQuote(Unmasked(r.requestBody));
}

}  // namespace core
