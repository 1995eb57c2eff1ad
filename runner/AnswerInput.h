#pragma once

#include <libxml/parser.h>

#include <string>

namespace runner {

// Options every answer is parsed with: no network, big answers allowed,
// short texts kept in their nodes.
inline constexpr int kAnswerParseOptions = XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_COMPACT;

// Resets `context` and gives it `text` to parse with xmlParseDocument, as
// xmlCtxtReadMemory would. UTF-8 text is parsed where it lies: the copy
// into libxml2's input buffer costs more than parsing a small answer and
// doubles a big one. False when out of memory; `text` must outlive the
// parse.
bool StartAnswerInput(xmlParserCtxtPtr context, const std::string& text);

}  // namespace runner
