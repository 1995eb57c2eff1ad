#pragma once

#include <libxml/parser.h>

#include <string>

#include "service/XmlInput.h"

namespace runner {

// Options every answer is parsed with: no network, big answers allowed,
// short texts kept in their nodes.
inline constexpr int kAnswerParseOptions = XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_COMPACT;

// qor::StartXmlInput with the answers' options.
inline bool StartAnswerInput(xmlParserCtxtPtr context, const std::string& text) {
  return qor::StartXmlInput(context, text, kAnswerParseOptions);
}

}  // namespace runner
