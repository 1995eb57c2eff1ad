#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace runner {

// The canonical form of an answer (as AnswerDocument::Canonical writes it
// with nothing ignored) made while the answer is read, without a document
// tree: for a big answer several times cheaper. Nothing when the answer is
// not plain enough for it (a comment, processing instruction, CDATA section,
// entity reference, document type or "&" in an attribute value) or not
// well-formed: the tree's way then decides.
// With `limit`, reading stops once that many bytes are written (at the end
// of an element): the start of the form, for a first look.
std::optional<std::string> StreamCanonical(const std::string& text, std::size_t limit = SIZE_MAX);

}  // namespace runner
