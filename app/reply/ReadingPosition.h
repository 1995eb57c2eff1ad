#pragma once

#include <QStringView>

#include <functional>

// The reading position carried between the exact reply text and its indented
// view: the element whose start tag is in sight. Both texts hold the same
// elements in the same order, so the n-th start tag of one is the n-th of the
// other, whatever the indenting did to the offsets.
namespace console {

// Calls its argument with the text in order, in parts.
using TextVisitor = std::function<void(const std::function<void(QStringView)>&)>;

// The start tags ("<" then neither "/" nor "?" nor "!") that begin before `offset`.
qsizetype StartTagsBefore(const TextVisitor& text, qsizetype offset);
// Where the start tag with index `n` begins (from 0); the end of the text
// when there are fewer.
qsizetype StartTagOffset(const TextVisitor& text, qsizetype n);

TextVisitor VisitString(const QString& text);

}  // namespace console
