#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "NameValueList.h"
#include "QorError.h"

// Frame delimiters shared by request and reply frames.
inline constexpr char STX = '\x02';
inline constexpr char ETX = '\x03';
inline constexpr char FS = '\x1C';
inline constexpr char CR = '\r';
inline constexpr char LF = '\n';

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

// Integer of a parameter value: trimmed; optional sign; decimal in the signed
// 32-bit range, or hexadecimal after "$", "x" or "0x" (up to eight significant
// digits, taken as a 32-bit pattern). Anything else gives 0.
std::int32_t QorStrToInt(std::string_view text);

// The 25 catalogue lines, CR LF between them, none after the last.
const std::string& FunctionCatalogueText();

// The function catalogue, set once at start-up before any worker exists and
// only read afterwards.
extern NameValueList FunctionList;
void InitFunctionList();

// The reply hook: called on the user-interface thread with one reply frame.
using TReplyHook = std::function<void(const std::string& frame)>;
extern TReplyHook OnReply;

// How a worker hands its reply frame to the user-interface thread. Set once at
// start-up before any worker exists: the console posts into its event loop,
// qor-call and tests push into a queue they wait on. The receiving side then
// calls DispatchReply on its own thread.
using TReplyHandOver = std::function<void(std::string frame)>;
void SetReplyHandOver(TReplyHandOver handOver);
// Worker side: hands the frame over; dropped when no hand-over is set.
void HandOverReply(std::string frame);
// User-interface side: calls OnReply when it is bound; drops the frame otherwise.
void DispatchReply(const std::string& frame);
