#include "app/reply/ReadingPosition.h"

#include <QString>

namespace console {

namespace {

// Walks the text and calls `tag` with the offset of every start tag's "<"
// until it returns false.
template <class OnTag>
void EachStartTag(const TextVisitor& text, OnTag&& tag) {
  qsizetype at = 0;
  qsizetype open = -1;  // a "<" seen, its kind not yet
  bool going = true;
  text([&](QStringView part) {
    for (const QChar c : part) {
      if (!going) return;
      if (open >= 0) {
        const char16_t u = c.unicode();
        if (u != u'/' && u != u'?' && u != u'!' && !c.isSpace()) going = tag(open);
        open = -1;
      }
      if (c.unicode() == u'<') open = at;
      ++at;
    }
  });
}

}  // namespace

qsizetype StartTagsBefore(const TextVisitor& text, qsizetype offset) {
  qsizetype count = 0;
  EachStartTag(text, [&](qsizetype at) {
    if (at >= offset) return false;
    ++count;
    return true;
  });
  return count;
}

qsizetype StartTagOffset(const TextVisitor& text, qsizetype n) {
  qsizetype seen = 0, found = -1, size = 0;
  text([&](QStringView part) { size += part.size(); });
  EachStartTag(text, [&](qsizetype at) {
    if (seen++ < n) return true;
    found = at;
    return false;
  });
  return found < 0 ? size : found;
}

TextVisitor VisitString(const QString& text) {
  return [&text](const std::function<void(QStringView)>& part) { part(QStringView(text)); };
}

}  // namespace console
