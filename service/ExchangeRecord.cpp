#include "service/ExchangeRecord.h"

#include <cstdio>
#include <vector>

#include "common/StringManip.h"

namespace qor {

void SentRequest::Set(std::string headers, std::string body) {
  std::lock_guard lock(mutex_);
  sent_.emplace(std::move(headers), std::move(body));
}

std::optional<std::pair<std::string, std::string>> SentRequest::Get() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

const char* StateName(ExchangeState state) {
  switch (state) {
    case ExchangeState::InFlight: return "in flight";
    case ExchangeState::Done: return "done";
    case ExchangeState::Failed: return "failed";
    case ExchangeState::TimedOut: return "timed out";
    case ExchangeState::Cancelled: return "cancelled";
  }
  return "";
}

std::string AnswerCodeOf(std::string_view replyData) {
  constexpr std::size_t kLooked = 64 * 1024, kLongest = 64;
  const std::string_view head = replyData.substr(0, kLooked);
  const std::size_t open = head.find("<code>");
  if (open == std::string_view::npos) return {};
  const std::size_t from = open + 6, close = head.find("</code>", from);
  if (close == std::string_view::npos) return {};
  std::string code = StringManip::Trim(head.substr(from, close - from));
  return code.size() <= kLongest ? code : std::string();
}

std::string MaskUrlCredentials(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t from = scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", from), url.size());
  const std::string_view authority = url.substr(from, end - from);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string masked(url.substr(0, from + colon + 1));
  masked += kMask;
  masked += url.substr(from + at);
  return masked;
}

namespace {

// One spelling of markup: raw ("<", ">") or escaped inside another element's
// text ("&lt;", "&gt;"), as the argument travels in the SOAP body.
struct Markup {
  std::string_view open, close;
};

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

bool LooksLikePasswordName(std::string_view name) {
  const std::string lower = StringManip::LowerAscii(name);
  for (const char* word : {"password", "passwd", "passphrase", "pwd", "secret"})
    if (lower.find(word) != std::string::npos) return true;
  return lower == "pass";
}

namespace {

// At `at` (just after the opening "<" or "</") a name whose local part reads
// like a password, with or without a prefix; where the name ends, or npos.
std::size_t PasswordNameEnd(std::string_view lower, std::size_t at) {
  std::size_t end = at;
  while (end < lower.size() && (IsNameChar(lower[end]) || lower[end] == ':')) ++end;
  const std::string_view name = lower.substr(at, end - at);
  const std::string_view local = name.substr(name.rfind(':') == std::string_view::npos ? 0 : name.rfind(':') + 1);
  return !local.empty() && LooksLikePasswordName(local) ? end : std::string_view::npos;
}

// The end of the start tag whose name ends at `at`: just past its closing
// mark, npos when unfinished. Quoted attribute values may hold the mark.
std::size_t TagEnd(std::string_view lower, std::size_t at, const Markup& m) {
  char quote = 0;
  for (std::size_t i = at; i < lower.size(); ++i) {
    const char c = lower[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (lower.substr(i, m.close.size()) == m.close) {
      return i + m.close.size();
    }
  }
  return std::string_view::npos;
}

// Where the end tag of a password element starts, looking from `from` and
// stepping over CDATA sections (which may hold anything); npos when none.
std::size_t PasswordEndTag(std::string_view lower, std::size_t from, const Markup& m, std::string_view name) {
  const std::string cdata = std::string(m.open) + "![cdata[";
  const std::string cdataEnd = "]]" + std::string(m.close);
  std::size_t pos = from;
  while (true) {
    const std::size_t lt = lower.find(m.open, pos);
    if (lt == std::string_view::npos) return lt;
    if (lower.substr(lt, cdata.size()) == cdata) {
      const std::size_t end = lower.find(cdataEnd, lt + cdata.size());
      if (end == std::string_view::npos) return end;
      pos = end + cdataEnd.size();
      continue;
    }
    const std::size_t at = lt + m.open.size();
    if (at < lower.size() && lower[at] == '/') {
      const std::size_t nameEnd = PasswordNameEnd(lower, at + 1);
      if (nameEnd != std::string_view::npos && lower.substr(at + 1, nameEnd - at - 1) == name) {
        std::size_t i = nameEnd;
        while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t' || lower[i] == '\r' || lower[i] == '\n')) ++i;
        if (lower.substr(i, m.close.size()) == m.close) return lt;
      }
    }
    pos = at;
  }
}

// Replaces the content of every element whose local name reads like a
// password (letters in any case, any prefix and attributes, CDATA too) by the
// mask.
// An element that is never closed is left as it is.
std::string MaskPasswordContent(std::string_view text, const Markup& m) {
  const std::string lower = StringManip::LowerAscii(text);
  std::string out;
  std::size_t copied = 0, pos = 0;
  while (true) {
    const std::size_t lt = lower.find(m.open, pos);
    if (lt == std::string::npos) break;
    pos = lt + m.open.size();
    const std::size_t nameEnd = PasswordNameEnd(lower, pos);
    if (nameEnd == std::string::npos) continue;
    // "<passwords>" or "<password-hint>" is another element.
    if (nameEnd < lower.size() && !(lower[nameEnd] == ' ' || lower[nameEnd] == '\t' || lower[nameEnd] == '\r' ||
                                    lower[nameEnd] == '\n' || lower[nameEnd] == '/' ||
                                    lower.compare(nameEnd, m.close.size(), m.close) == 0))
      continue;
    const std::size_t valueFrom = TagEnd(lower, nameEnd, m);
    if (valueFrom == std::string::npos) break;
    // An empty element "<password/>" holds nothing.
    if (lower.compare(valueFrom - m.close.size() - 1, 1, "/") == 0) {
      pos = valueFrom;
      continue;
    }
    const std::size_t stop = PasswordEndTag(lower, valueFrom, m, std::string_view(lower).substr(pos, nameEnd - pos));
    if (stop == std::string::npos) break;
    out.append(text.substr(copied, valueFrom - copied));
    out += kMask;
    copied = pos = stop;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string MaskPasswordElements(std::string_view body) {
  // The argument travels escaped inside the parameter element; a password
  // given as raw markup (qor-call --xml) may also appear unescaped, and one
  // given escaped is escaped once more in the body ("&amp;lt;password&amp;gt;").
  // Each spelling is masked, the most escaped first.
  constexpr int kDepths = 4;
  std::string text(body);
  for (int depth = kDepths - 1; depth >= 0; --depth) {
    std::string amps;
    for (int i = 0; i < depth; ++i) amps += "amp;";
    const std::string open = "&" + amps + "lt;", close = "&" + amps + "gt;";
    if (text.find(open) != std::string::npos) text = MaskPasswordContent(text, {open, close});
  }
  return MaskPasswordContent(text, {"<", ">"});
}

std::string MaskAuthorization(std::string_view headers) {
  std::string out;
  std::size_t pos = 0;
  while (pos < headers.size()) {
    std::size_t end = headers.find('\n', pos);
    end = end == std::string_view::npos ? headers.size() : end + 1;
    std::string_view line = headers.substr(pos, end - pos);
    const std::string lower = StringManip::LowerAscii(line);
    if (lower.starts_with("authorization:") || lower.starts_with("proxy-authorization:")) {
      const std::size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      const std::size_t blank = value.find(' ');
      out.append(line.substr(0, colon + 1));
      out += ' ';
      if (blank != std::string_view::npos) {
        out.append(value.substr(0, blank + 1));
      }
      out += kMask;
      out += line.ends_with("\r\n") ? "\r\n" : (line.ends_with("\n") ? "\n" : "");
    } else {
      out.append(line);
    }
    pos = end;
  }
  return out;
}

namespace {

void PrefixLines(std::string& out, std::string_view block, std::string_view prefix) {
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find('\n', pos);
    std::string_view line = block.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += prefix;
    out += line;
    out += '\n';
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
}

std::string Ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

}  // namespace

std::string DescribeExchange(const ExchangeRecord& r) {
  std::string out;
  PrefixLines(out, r.requestHeaders, "> ");
  PrefixLines(out, r.replyHeaders, "< ");
  out += "* #" + std::to_string(r.sequence) + " " + r.function + " " + r.url + ", started " + IsoTime(r.started) + "\n";
  out += "* timing: name lookup " + Ms(r.timing.nameLookup) + ", connect " + Ms(r.timing.connect) + ", TLS " +
         Ms(r.timing.tls) + ", first byte " + Ms(r.timing.firstByte) + ", total " + Ms(r.timing.total) +
         ", parse " + Ms(r.timing.parse) + "; elapsed " + Ms(r.elapsedMs) + "\n";
  out += "* sizes: request body " + std::to_string(r.requestBodyBytes) + " B, reply body " +
         std::to_string(r.replyBodyBytes) + " B; on the wire " + std::to_string(r.bytesSent) + " B sent, " +
         std::to_string(r.bytesReceived) + " B received\n";
  out += "* result code " + std::to_string(r.resultCode) + ", " + StateName(r.state);
  if (r.httpStatus) out += ", HTTP " + std::to_string(r.httpStatus);
  out += "\n";
  for (std::size_t i = 0; i < r.serverChain.size(); ++i) {
    const CertificateSummary& c = r.serverChain[i];
    out += std::string("* TLS ") + (i == 0 ? "server certificate" : "chain " + std::to_string(i)) + ": subject " +
           c.subject + ", issuer " + c.issuer + ", valid " + c.notBefore + " to " + c.notAfter +
           (c.names.empty() ? std::string() : ", names " + c.names) + ", SHA-256 " + c.sha256 + "\n";
  }
  if (!r.clientCertificate.empty()) out += "* TLS client certificate: subject " + r.clientCertificate + "\n";
  if (!r.failure.empty()) out += "* " + r.failure + "\n";
  return out;
}

}  // namespace qor
