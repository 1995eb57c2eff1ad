#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/NameValueList.h"
#include "common/QorError.h"

// Frame delimiters shared by request and reply frames.
inline constexpr char STX = '\x02';
inline constexpr char ETX = '\x03';
inline constexpr char FS = '\x1C';

enum class TQORParamType : std::uint8_t { Unknown = 0, XML = 1, String = 2, Integer = 3 };

struct TQORparam {
  TQORParamType ParamType = TQORParamType::Unknown;
  std::int32_t IntValue = 0;
  std::string Value;
};

using TQORParams = std::vector<TQORparam>;

class TQORMessage {
 public:
  std::string MessageId;
  std::string FunctionName;
  std::string ServiceUrl;
  std::int32_t ParamCount = 0;
  TQORParams Params;

  // Fills the message from a request frame. Throws QorError
  // "List index out of bounds (%d)" when the frame has fewer than three lines.
  void Parse(std::string_view Frame);
};

// The function catalogue, set once at start-up before any worker exists and
// only read afterwards.
extern qor::NameValueList FunctionList;

// The reply hook: called on the user-interface thread with one reply frame.
using TReplyHook = std::function<void(const std::string& frame)>;
extern TReplyHook OnReply;

namespace qor {

// Integer of a parameter value: trimmed; optional sign; decimal in the signed
// 32-bit range, or hexadecimal after "$", "x" or "0x" (up to eight significant
// digits, taken as a 32-bit pattern). Anything else gives 0.
std::int32_t QorStrToInt(std::string_view text);

// One row of the function catalogue: the name the operator picks and the
// service operation it calls. The one table both the catalogue text and the
// worker's dispatch are made from.
struct CatalogueEntry {
  const char* function;
  const char* operation;
};
inline constexpr int kCatalogueSize = 25;
const CatalogueEntry& CatalogueAt(int index);

// The frames between the console and its workers. Request: STX id FS url FS
// function FS "XML;" argument (no ETX). Reply: STX id FS function FS data ETX.
inline constexpr const char* kMessageId = "000001";
std::string BuildRequestFrame(std::string_view serviceUrl, std::string_view functionName,
                              std::string_view argument, std::string_view messageId = kMessageId);
std::string BuildReplyFrame(std::string_view messageId, std::string_view functionName,
                            std::string_view data);
// The same around `data` itself when it has the room: a large reply is not
// held twice while its frame is made.
std::string BuildReplyFrameAround(std::string_view messageId, std::string_view functionName, std::string&& data);
// The third FS field of a reply frame with every ETX removed.
std::string ReplyDataOf(std::string_view frame);
// The same in place: `frame` becomes its reply data, with no copy of it.
void TakeReplyData(std::string& frame);
// The reply data as a view into `frame` when there is no ETX to remove;
// nothing when there is (ReplyDataOf then gives them).
std::optional<std::string_view> ReplyDataView(std::string_view frame);
// The message id of a reply frame (its first field without STX).
std::string ReplyMessageIdOf(std::string_view frame);

// Worker result codes of the error document.
inline constexpr int kCodeNoBinding = 1008;
inline constexpr int kCodeCallFailed = 1009;
// The worker's error document for a failure text "Error: ...": the text after
// the first ":" becomes the description. In name and description only "<",
// "&" and the ">" of "]]>" are escaped: the least that keeps a failure text
// from breaking the document; a ">" elsewhere stays as it was.
std::string ErrorDocument(std::string_view functionName, int code, std::string_view failureText);
// The worker's text for a function name that is not in the catalogue.
std::string NotRecognisedText(std::string_view functionName);
// Whether reply data are one of the worker's own error replies for that
// function (error document coded 1008/1009, or the "not recognised" text).
bool IsWorkerErrorReply(std::string_view data, std::string_view functionName);

// The 25 catalogue lines, CR LF between them, none after the last.
const std::string& FunctionCatalogueText();
// Fills FunctionList from the catalogue.
void InitFunctionList();

// User-interface side of the reply hand-over: calls OnReply when it is bound;
// drops the frame otherwise.
void DispatchReply(const std::string& frame);

}  // namespace qor
