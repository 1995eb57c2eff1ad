#include "PreparedReply.h"

#include "ConsoleLogic.h"
#include "qorCommon.h"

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

// Trimmed as the outline is given its text, without a copy.
std::string_view Trimmed(std::string_view text) {
  std::size_t first = 0, last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= 32) ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32) --last;
  return text.substr(first, last - first);
}

template <class Result>
void Outline(const std::string& text, Result& result) {
  try {
    result.outlineError = result.outline.Outline(Trimmed(text));
    result.widest = OutlineModel::MeasureWidest(result.outline);
  } catch (...) {
    result.outline = console::OutlineTree();
    result.widest = {};
    result.outlineFailed = true;
  }
}

}  // namespace

PreparedReply PrepareReply(const std::string& frame) {
  PreparedReply reply;
  using Clock = std::chrono::steady_clock;
  auto lap = [at = Clock::now()]() mutable {
    const Clock::time_point now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - at).count();
    at = now;
    return ms;
  };
  reply.data = std::make_shared<const std::string>(qor::ReplyDataOf(frame));
  reply.timing.extractMs = lap();
  Outline(*reply.data, reply);
  reply.timing.outlineMs = lap();
  reply.token = TokenSetBy(*reply.data);
  reply.timing.tokenMs = lap();
  reply.memo = TReplyMemo::Prepare(reply.data);
  reply.timing.memoMs = lap();
  reply.timing.done = Clock::now();
  return reply;
}

PreparedOutline PrepareOutline(const std::string& text) {
  PreparedOutline result;
  Outline(text, result);
  result.token = TokenSetBy(text);
  return result;
}
