#include "qorCommon.h"

#include <cstdint>

#include "StringManip.h"

using namespace StringManip;

NameValueList FunctionList;
TReplyHook OnReply;

namespace {

TReplyHandOver g_handOver;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::int32_t QorStrToInt(std::string_view raw) {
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
      if (significant > 0 || d != 0) ++significant;
      if (significant > 8) return 0;
      value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    if (negative) value = ~value + 1u;
    return static_cast<std::int32_t>(value);
  }

  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    if (value > 2147483648LL) return 0;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return 0;
  return static_cast<std::int32_t>(value);
}

void TQORMessage::Parse(std::string_view Frame) {
  const std::string text = ReplaceAll(RemoveChars(Frame, std::string{STX, ETX}),
                                      std::string(1, FS), "\r\n");
  const std::vector<std::string> lines = SplitLines(text);
  const auto line = [&](std::size_t index) -> const std::string& {
    if (index >= lines.size())
      throw QorError("List index out of bounds (" + std::to_string(index) + ")");
    return lines[index];
  };
  MessageId = line(0);
  ServiceUrl = line(1);
  FunctionName = line(2);

  ParamCount = 0;
  Params.clear();
  for (std::size_t i = 3; i < lines.size(); ++i) {
    ++ParamCount;
    TQORparam& param = Params.emplace_back();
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
      param.IntValue = QorStrToInt(value);
    } else {
      param.ParamType = TQORParamType::Unknown;
      param.IntValue = QorStrToInt(value);
      param.Value = std::move(value);
    }
  }
}

const std::string& FunctionCatalogueText() {
  static const std::string text = [] {
    static const char* const names[] = {
        "Login", "Logout", "FindPatient", "PatientReplicate", "ExtendedPatientReplicate",
        "FindResult", "ResultReplicate", "FindHealthCareProfessionalID", "FindOrganisationID",
        "eBizCount", "eBizPeek", "eBizDelete", "InterfaceStatus", "MergePatient",
        "UnmergePatient", "FindMerge", "SubscribeToStore", "UnSubscribeToStore",
        "AddPatientSubscription", "AmendPatientSubscription", "AddResultSubscription",
        "AmendResultSubscription", "GetMySubscriptions", "DeleteSubscription",
        "GetTimeoutValue"};
    std::string result;
    for (const char* name : names) {
      if (!result.empty()) result += "\r\n";
      result += name;
      result += "=(XML:1):1";
    }
    return result;
  }();
  return text;
}

void InitFunctionList() { FunctionList.SetText(FunctionCatalogueText()); }

void SetReplyHandOver(TReplyHandOver handOver) { g_handOver = std::move(handOver); }

void HandOverReply(std::string frame) {
  if (g_handOver) g_handOver(std::move(frame));
}

void DispatchReply(const std::string& frame) {
  if (OnReply) OnReply(frame);
}
