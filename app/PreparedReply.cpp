#include "PreparedReply.h"

#include "ConsoleLogic.h"
#include "StringManip.h"
#include "qorCommon.h"

namespace console {

namespace {

// The token check keeps the current token unless the text names another (or
// logs out). Asked with two different current tokens, the answers agree
// exactly when the text decides by itself.
std::optional<std::string> TokenSetBy(const std::string& text) {
  const std::string a = console::CheckSessionToken(text, std::string("\x01\x02"));
  const std::string b = console::CheckSessionToken(text, std::string("\x01\x03"));
  if (a != b) return std::nullopt;
  return a;
}

template <class Result>
void Outline(const std::string& text, Result& result) {
  try {
    result.outlineError = result.outline.Load(console::FlattenXml(StringManip::Trim(text)));
  } catch (...) {
    result.outline = console::OutlineTree();
    result.outlineFailed = true;
  }
}

}  // namespace

PreparedReply PrepareReply(const std::string& frame) {
  PreparedReply reply;
  reply.data = qor::ReplyDataOf(frame);
  Outline(reply.data, reply);
  reply.token = TokenSetBy(reply.data);
  reply.memo = TReplyMemo::Prepare(reply.data);
  return reply;
}

PreparedOutline PrepareOutline(const std::string& text) {
  PreparedOutline result;
  Outline(text, result);
  result.token = TokenSetBy(text);
  return result;
}

}  // namespace console
