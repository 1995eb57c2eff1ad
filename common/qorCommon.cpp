#include "common/qorCommon.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "common/HugeBuffer.h"
#include "common/StringManip.h"

using namespace StringManip;

// Empty until InitFunctionList has run.
qor::NameValueList FunctionList;
TReplyHook OnReply;

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Reads a signed decimal or hexadecimal number and gives 0 for whatever is not one or does not
// fit. "$1F", "x1F" and "0x1F" are 31, " -12 " is -12 and "12a" is 0.
std::int32_t qor::QorStrToInt(std::string_view raw) {
  const std::string trimmed = Trim(raw);
  std::string_view s = trimmed;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;

  bool hex = false;
  if (s[0] == '$' || s[0] == 'x' || s[0] == 'X') {
    hex = true;
    s.remove_prefix(1);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    hex = true;
    s.remove_prefix(2);
  }
  if (s.empty()) return 0;

  if (hex) {
    std::uint32_t value = 0;
    int significant = 0;
    for (char c : s) {
      const int d = HexDigit(c);
      if (d < 0) return 0;
      // Leading zeros don't count towards the eight digits that fit into 32 bits, so "$00000000FF"
      // is still 255.
      if (significant > 0 || d != 0) ++significant;
      if (significant > 8) return 0;
      value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    // Negates in unsigned arithmetic, which can't overflow: "-$FF" is -255. Without a sign the 32
    // bits are taken as they stand, so "$FFFFFFFF" is -1.
    if (negative) value = ~value + 1u;
    return static_cast<std::int32_t>(value);
  }

  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    // Lets 2147483648 through because it is valid with a minus sign. Stopping here also keeps a
    // long row of digits from overflowing 64 bits.
    if (value > 2147483648LL) return 0;
  }
  if (negative) value = -value;
  // Turns away 2147483648 without a minus sign.
  if (value > INT32_MAX || value < INT32_MIN) return 0;
  return static_cast<std::int32_t>(value);
}

void TQORMessage::Parse(std::string_view Frame) {
  // With the frame marks removed and each FS turned into a line end, the fields become lines: id,
  // URL, function, then one line per parameter. An empty field stays as an empty line, so the
  // positions hold.
  const std::string text = ReplaceAll(RemoveChars(Frame, std::string{STX, ETX}),
                                      std::string(1, FS), "\r\n");
  const std::vector<std::string> lines = qor::SplitLines(text);
  const auto line = [&](std::size_t index) -> const std::string& {
    // The first three fields are required and a missing one throws. A frame without parameters is
    // accepted.
    if (index >= lines.size())
      throw qor::QorError("List index out of bounds (" + std::to_string(index) + ")");
    return lines[index];
  };
  MessageId = line(0);
  ServiceUrl = line(1);
  FunctionName = line(2);

  // Clears what an earlier Parse left, so that one message object can be used again.
  ParamCount = 0;
  Params.clear();
  for (std::size_t i = 3; i < lines.size(); ++i) {
    ++ParamCount;
    TQORparam& param = Params.emplace_back();
    // The type ignores case, and the value is everything after the first ";", so "XML;a;b" has the
    // value "a;b".
    const std::string type = LowerAscii(TextBefore(lines[i], ";"));
    std::string value = TextAfter(lines[i], ";");
    if (type == "xml") {
      param.ParamType = TQORParamType::XML;
      param.Value = std::move(value);
    } else if (type == "string") {
      param.ParamType = TQORParamType::String;
      param.Value = std::move(value);
    } else if (type == "integer") {
      param.ParamType = TQORParamType::Integer;
      param.IntValue = qor::QorStrToInt(value);
    } else {
      param.ParamType = TQORParamType::Unknown;
      // Has to come before the move below, which empties `value`. An unknown type keeps both
      // readings.
      param.IntValue = qor::QorStrToInt(value);
      param.Value = std::move(value);
    }
  }
}

namespace qor {

namespace {

// Catalogue position -> operation. The service's FindDocument and
// DocumentReplicate have no position.
constexpr CatalogueEntry kCatalogue[kCatalogueSize] = {
    {"Login", "Login"},
    {"Logout", "Logout"},
    {"FindPatient", "FindPatient"},
    {"PatientReplicate", "PatientReplicate"},
    {"ExtendedPatientReplicate", "ExtendedPatientReplicate"},
    {"FindResult", "FindResult"},
    {"ResultReplicate", "ResultReplicate"},
    {"FindHealthCareProfessionalID", "FindHealthCareProfessionalID"},
    {"FindOrganisationID", "FindOrganisationID"},
    {"eBizCount", "eBizCount"},
    {"eBizPeek", "eBizPeek"},
    {"eBizDelete", "eBizDelete"},
    {"InterfaceStatus", "InterfaceStatus"},
    {"MergePatient", "MergePatient"},
    {"UnmergePatient", "UnmergePatient"},
    {"FindMerge", "FindMerge"},
    {"SubscribeToStore", "SubscribeToStore"},
    {"UnSubscribeToStore", "UnSubscribeToStore"},
    {"AddPatientSubscription", "AddPatientSubscription"},
    {"AmendPatientSubscription", "AmendPatientSubscription"},
    {"AddResultSubscription", "AddResultSubscription"},
    {"AmendResultSubscription", "AmendResultSubscription"},
    {"GetMySubscriptions", "GetMySubscriptions"},
    {"DeleteSubscription", "DeleteSubscription"},
    {"GetTimeoutValue", "GetTimeoutValue"},
};

constexpr std::string_view kErrorDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";

// The least escaping that keeps the error document well-formed: "<" and "&",
// and the ">" of a "]]>", which character data may not hold. Everything else
// stays as the failure said it.
std::string EscapeForErrorDocument(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') out += "&lt;";
    else if (c == '&') out += "&amp;";
    else if (c == '>' && i >= 2 && text[i - 1] == ']' && text[i - 2] == ']') out += "&gt;";
    else out += c;
  }
  return out;
}

}  // namespace

const CatalogueEntry& CatalogueAt(int index) {
  if (index < 0 || index >= kCatalogueSize)
    throw qor::QorError("List index out of bounds (" + std::to_string(index) + ")");
  return kCatalogue[index];
}

namespace {

// Adds up the sizes first, so that the text is allocated once and does not move while it grows.
std::string Concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string text;
  ReserveHuge(text, size);
  for (std::string_view p : parts) text += p;
  return text;
}

// One-character views, so that the marks can stand in Concat's list beside the texts.
constexpr std::string_view kStx(&STX, 1), kFs(&FS, 1), kEtx(&ETX, 1);

}  // namespace

std::string BuildRequestFrame(std::string_view serviceUrl, std::string_view functionName,
                              std::string_view argument, std::string_view messageId) {
  return Concat({kStx, messageId, kFs, serviceUrl, kFs, functionName, kFs, "XML;", argument});
}

std::string BuildReplyFrame(std::string_view messageId, std::string_view functionName,
                            std::string_view data) {
  return Concat({kStx, messageId, kFs, functionName, kFs, data, kEtx});
}

// Turns `data` itself into the frame when it has room to spare, which avoids a second buffer of
// the same size.
std::string BuildReplyFrameAround(std::string_view messageId, std::string_view functionName, std::string&& data) {
  const std::string head = Concat({kStx, messageId, kFs, functionName, kFs});
  // Room is needed for the head and the closing ETX together. Without it the insert would
  // reallocate anyway, so the frame is built as a new text.
  if (data.capacity() - data.size() < head.size() + kEtx.size())
    return BuildReplyFrame(messageId, functionName, std::string_view(data));
  data.insert(0, head);
  data.append(kEtx);
  return std::move(data);
}

namespace {

struct FieldBounds {
  std::size_t start = 0, end = 0;  // [start, end) of the frame
};

// Where the third field of a reply frame lies; nothing when the frame has fewer fields.
std::optional<FieldBounds> ReplyDataBounds(std::string_view frame) {
  // Steps over two FS characters to reach the third field.
  std::size_t start = 0;
  for (int field = 1; field < 3; ++field) {
    const std::size_t sep = frame.find(FS, start);
    if (sep == std::string_view::npos) return std::nullopt;
    start = sep + 1;
  }
  // With no further FS, find gives npos and min turns that into the end of the frame. A fourth
  // field is left out.
  return FieldBounds{start, std::min(frame.find(FS, start), frame.size())};
}

}  // namespace

std::string ReplyDataOf(std::string_view frame) {
  // The third field with every ETX removed, as ExtractField and RemoveChars
  // give it, in one copy: a reply can be tens of megabytes.
  const std::optional<FieldBounds> bounds = ReplyDataBounds(frame);
  if (!bounds) return {};
  const std::string_view data = frame.substr(bounds->start, bounds->end - bounds->start);
  std::string result;
  ReserveHuge(result, data.size());
  // Copies the runs between ETX characters: "ab", ETX, "cd" gives "abcd". An empty field passes
  // once and adds nothing.
  for (std::size_t at = 0; at <= data.size();) {
    const std::size_t etx = data.find(ETX, at);
    const std::size_t stop = etx == std::string_view::npos ? data.size() : etx;
    result.append(data.substr(at, stop - at));
    at = stop + 1;
  }
  return result;
}

std::optional<std::string_view> ReplyDataView(std::string_view frame) {
  const std::optional<FieldBounds> bounds = ReplyDataBounds(frame);
  // Too few fields give an empty view, as ReplyDataOf gives an empty text. No value at all means
  // something else: an ETX inside the data, which a view can't leave out, so the caller needs a
  // copy.
  if (!bounds) return std::string_view();
  std::string_view data = frame.substr(bounds->start, bounds->end - bounds->start);
  // The frame's closing ETX is the usual one.
  if (!data.empty() && data.back() == ETX) data.remove_suffix(1);
  if (data.find(ETX) != std::string_view::npos) return std::nullopt;
  return data;
}

// Gives the same text as ReplyDataOf, but inside the frame's own buffer.
void TakeReplyData(std::string& frame) {
  const std::optional<FieldBounds> bounds = ReplyDataBounds(frame);
  if (!bounds) {
    frame.clear();
    return;
  }
  const std::size_t end = bounds->end;
  std::size_t out = 0;
  for (std::size_t at = bounds->start; at < end;) {
    const std::size_t etx = std::min(frame.find(ETX, at), end);
    // Source and target can overlap, so memcpy would not do. `out` never passes `at`, so nothing
    // is overwritten before it has been moved.
    std::memmove(frame.data() + out, frame.data() + at, etx - at);
    out += etx - at;
    at = etx + 1;
  }
  frame.resize(out);
}

std::string ReplyMessageIdOf(std::string_view frame) {
  // The id is the first field, and the frame's opening STX stands in front of it.
  return RemoveChar(ExtractField(frame, FS, 1), STX);
}

std::string ErrorDocument(std::string_view functionName, int code, std::string_view failureText) {
  // Drops everything up to the first colon, so "Error: no reply" is described as " no reply", with
  // its blank. A text without a colon is used whole.
  const std::size_t colon = failureText.find(':');
  const std::string_view description =
      colon == std::string_view::npos ? failureText : failureText.substr(colon + 1);
  const std::string name = EscapeForErrorDocument(functionName);
  std::string data(kErrorDeclaration);
  data += "<" + name + "><code>" + std::to_string(code) + "</code><desc>";
  data += EscapeForErrorDocument(description);
  data += "</desc></" + name + ">";
  return data;
}

std::string NotRecognisedText(std::string_view functionName) {
  return "Error: function " + std::string(functionName) + " not recognised.";
}

// Recognises the two texts a worker makes itself by comparing with what NotRecognisedText and
// ErrorDocument write. A change to the start of that document has to be made here as well. The
// description is not compared, and other codes don't match.
bool IsWorkerErrorReply(std::string_view data, std::string_view functionName) {
  if (data == NotRecognisedText(functionName)) return true;
  const std::string head =
      std::string(kErrorDeclaration) + "<" + EscapeForErrorDocument(functionName) + "><code>";
  return data.starts_with(head + std::to_string(kCodeNoBinding) + "</code><desc>") ||
         data.starts_with(head + std::to_string(kCodeCallFailed) + "</code><desc>");
}

}  // namespace qor

// Built on the first call and kept, so the reference stays valid. Each line reads like
// "Login=(XML:1):1", in catalogue order, with no line end after the last.
const std::string& qor::FunctionCatalogueText() {
  static const std::string text = [] {
    std::string result;
    for (int i = 0; i < qor::kCatalogueSize; ++i) {
      if (!result.empty()) result += "\r\n";
      result += qor::CatalogueAt(i).function;
      result += "=(XML:1):1";
    }
    return result;
  }();
  return text;
}

// Replaces whatever the list held, so a repeated call does no harm.
void qor::InitFunctionList() { FunctionList.SetText(qor::FunctionCatalogueText()); }

void qor::DispatchReply(const std::string& frame) {
  // Without a hook the frame is dropped.
  if (OnReply) OnReply(frame);
}
