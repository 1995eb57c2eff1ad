#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/reply/OutlineModel.h"
#include "app/reply/ReplyMemo.h"
#include "core/XmlOutline.h"

namespace console {

// Where the time of preparing a reply went, for measuring.
struct PrepareTiming {
  double extractMs = 0, outlineMs = 0, tokenMs = 0, memoMs = 0;
  std::chrono::steady_clock::time_point done{};
};

// The outline of a text and what the text does to the session token, made on
// any thread, as a reply or Test XML outlines it.
struct PreparedOutline {
  core::OutlineTree outline;
  OutlineModel::WidestHint widest;
  std::optional<std::string> outlineError;  // the load stopped; the nodes before stay
  bool outlineFailed = false;               // no outline at all (out of memory)
  // The token the text sets; nothing when it keeps the current one.
  std::optional<std::string> token;
};

// What a reply needs on screen, made on any thread: the memo's converted text
// with its paragraph index, the outline tree with its widest caption, and what
// the text does to the session token. The user-interface thread then only
// swaps these in.
struct PreparedReply {
  // The reply data of the frame, shared with the memo and the history.
  std::shared_ptr<const std::string> data;
  TReplyMemo::Content memo;
  PreparedOutline outline;
  PrepareTiming timing;
};

PreparedReply PrepareReply(const std::string& frame);
// The same, taking the frame's text for the reply data instead of copying
// it: `frame` is empty afterwards, or a frame of the same reply when this
// throws.
PreparedReply TakeAndPrepareReply(std::string& frame);

// The outline and token of a text the operator asks to outline (Test XML).
PreparedOutline PrepareOutline(std::string text);
PreparedOutline PrepareOutline(std::shared_ptr<const std::string> text);

}  // namespace console
