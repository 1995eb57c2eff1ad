#include "app/reply/PreparedReply.h"

#include "core/ConsoleLogic.h"
#include "common/StringManip.h"
#include "common/qorCommon.h"

#include <cstring>
#include <future>
#include <system_error>

namespace console {

namespace {

bool Holds(std::string_view text, std::string_view needle) {
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

// The token the text sets. Without a login or logout element it keeps the
// token. memmem skips along by the needle's length where a search for "<"
// would stop at every tag of a large reply.
std::optional<std::string> TokenOf(const std::string& text) {
  if (!Holds(text, "<login>") && !Holds(text, "<logout>")) return std::nullopt;
  return core::TokenSetBy(text);
}

void Outline(const std::shared_ptr<const std::string>& text, PreparedOutline& result) {
  try {
    result.outlineError = result.outline.Outline(text, StringManip::TrimView(*text));
    result.widest = OutlineModel::MeasureWidest(result.outline);
  } catch (...) {
    result.outline = core::OutlineTree();
    result.widest = {};
    result.outlineFailed = true;
  }
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

double Lap(Clock::time_point& at) {
  const Clock::time_point now = Clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - at).count();
  at = now;
  return ms;
}

// The token and the memo's text, which only read the data.
void PrepareTokenAndMemo(PreparedReply& reply) {
  Clock::time_point at = Clock::now();
  reply.outline.token = TokenOf(*reply.data);
  reply.timing.tokenMs = Lap(at);
  reply.memo = TReplyMemo::Prepare(reply.data);
  reply.timing.memoMs = Lap(at);
}

PreparedReply Prepare(std::shared_ptr<const std::string> data, Clock::time_point at, double extractMs) {
  PreparedReply reply;
  reply.data = std::move(data);
  reply.timing.extractMs = extractMs;
  // The token and the memo are made on a thread of their own while this one
  // outlines (the longest part), when a thread can be had.
  std::future<void> beside;
  try {
    beside = std::async(std::launch::async, [&reply] { PrepareTokenAndMemo(reply); });
  } catch (const std::system_error&) {
  }
  Outline(reply.data, reply.outline);  // catches everything itself
  reply.timing.outlineMs = Lap(at);
  if (beside.valid()) beside.get();
  else PrepareTokenAndMemo(reply);
  reply.timing.done = Clock::now();
  return reply;
}

}  // namespace

PreparedReply PrepareReply(const std::string& frame) {
  Clock::time_point at = Clock::now();
  auto data = std::make_shared<const std::string>(qor::ReplyDataOf(frame));
  const double extractMs = Lap(at);
  return Prepare(std::move(data), at, extractMs);
}

PreparedReply TakeAndPrepareReply(std::string& frame) {
  Clock::time_point at = Clock::now();
  // Kept to give the frame back should preparing fail.
  const std::string id = qor::ReplyMessageIdOf(frame);
  const std::string function = StringManip::ExtractField(frame, FS, 2);
  auto data = std::make_shared<std::string>();
  qor::TakeReplyData(frame);
  data->swap(frame);
  std::shared_ptr<const std::string> kept = std::move(data);
  const double extractMs = Lap(at);
  try {
    return Prepare(kept, at, extractMs);
  } catch (...) {
    frame = qor::BuildReplyFrame(id, function, *kept);
    throw;
  }
}

PreparedOutline PrepareOutline(std::string text) {
  return PrepareOutline(std::make_shared<const std::string>(std::move(text)));
}

PreparedOutline PrepareOutline(std::shared_ptr<const std::string> text) {
  PreparedOutline result;
  Outline(text, result);
  result.token = TokenOf(*text);
  return result;
}

}  // namespace console
