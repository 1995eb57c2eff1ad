#pragma once

#include <libxml/parser.h>

#include <string>

namespace qor {

// Resets `context` and gives it `text` to parse with xmlParseDocument under
// `options`, as xmlCtxtReadMemory would. UTF-8 text is parsed where it lies:
// the copy into libxml2's input buffer costs more than parsing a small
// document and doubles a big one. False when out of memory; `text` must
// outlive the parse.
bool StartXmlInput(xmlParserCtxtPtr context, const std::string& text, int options);

// A parser context kept for one thread's documents: making one costs as much
// as parsing a small document. Its dictionary keeps every name it has seen,
// so a context that has gathered many is replaced rather than grown without
// bound.
class ReusedParser final {
 public:
  ReusedParser() = default;
  ReusedParser(const ReusedParser&) = delete;
  ReusedParser& operator=(const ReusedParser&) = delete;
  ~ReusedParser();
  // The context, null when out of memory.
  xmlParserCtxtPtr Get();
  // After a failed parse: the next Get starts from a fresh context.
  void Discard();

 private:
  xmlParserCtxtPtr context_ = nullptr;
};

}  // namespace qor
