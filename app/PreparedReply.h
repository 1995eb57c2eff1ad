#pragma once

#include <optional>
#include <string>

#include "ReplyMemo.h"
#include "XmlOutline.h"

namespace console {

// What a reply needs on screen, made on any thread: the memo's converted text
// with its paragraph index, the outline tree, and what the text does to the
// session token. The user-interface thread then only swaps these in.
struct PreparedReply {
  std::string data;  // the reply data of the frame
  TReplyMemo::Content memo;
  console::OutlineTree outline;
  std::optional<std::string> outlineError;  // the load stopped; the nodes before stay
  bool outlineFailed = false;               // no outline at all (out of memory)
  // The token the text sets; nothing when it keeps the current one.
  std::optional<std::string> token;
};

PreparedReply PrepareReply(const std::string& frame);

// The outline and the token of a text the operator asks to outline, as Test
// XML outlines it.
struct PreparedOutline {
  console::OutlineTree outline;
  std::optional<std::string> outlineError;
  bool outlineFailed = false;
  std::optional<std::string> token;
};
PreparedOutline PrepareOutline(const std::string& text);

}  // namespace console
