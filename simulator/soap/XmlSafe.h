#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>
#include "common/Handles.h"

namespace storesim {

using XmlDocPtr = qor::XmlDocPtr;

// Outcome of parsing untrusted text: a document, or the reason there is none.
struct ParsedXml {
  XmlDocPtr doc;
  std::string error;  // empty when doc is set
};

// Parses untrusted XML without network access, without loading or applying
// any DTD and without substituting entities. A document type declaration is
// refused outright, so no entity can be declared, let alone expanded.
ParsedXml ParseUntrustedXml(std::string_view text);

// Once per process, before any thread parses.
void InitXml();

// Character data and attribute values, escaped. CR is written as a
// reference so that it survives the receiver's line-end normalisation.
void AppendEscapedText(std::string& out, std::string_view text);
// The bytes the text takes once escaped as AppendEscapedText writes it.
std::uint64_t EscapedTextSize(std::string_view text);
std::string EscapeText(std::string_view text);
// The text with every byte that is not part of well-formed UTF-8, and every
// character XML 1.0 does not allow, replaced by U+FFFD: for texts that hold
// what a client sent.
std::string XmlCharsOnly(std::string_view text);
std::string EscapeAttribute(std::string_view text);

// Small views of libxml2 nodes.
std::string_view LocalName(const xmlNode* node);
std::string_view NamespaceUri(const xmlNode* node);
// Element children, in document order.
std::vector<xmlNode*> ChildElements(const xmlNode* node);
// True when the node has a text child that holds more than white space.
bool HasNonBlankText(const xmlNode* node);
// The text content of a node (all descendant character data).
std::string TextContent(const xmlNode* node);
// "{namespace}name" or "name", for messages.
std::string QualifiedForMessage(const xmlNode* node);

}  // namespace storesim
