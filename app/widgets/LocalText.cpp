/*
 * Converts between 8-bit text in the locale's character set and Qt's UTF-16. Charset names the
 * set, and each converter falls back to UTF-8 when Qt does not know that name. The free functions
 * build a new converter for each call and so carry no state over, while Local8Writer keeps one
 * encoder for its whole life and needs its parts in text order.
 */
#include "app/widgets/LocalText.h"

#include <langinfo.h>

#include <QStringDecoder>
#include <QStringEncoder>

#include <cstring>

#include "common/HugeBuffer.h"

namespace console {

namespace {

// nl_langinfo names an ASCII codeset for the "C" locale; UTF-8 is the
// sensible reading there, as the workers also take it.
QByteArray Charset() {
  const char* codeset = nl_langinfo(CODESET);
  if (!codeset || !*codeset || std::strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
      std::strcmp(codeset, "ASCII") == 0)
    return "UTF-8";
  return codeset;
}

QStringDecoder Local8Decoder() {
  QStringDecoder decoder(Charset().constData());
  if (!decoder.isValid()) decoder = QStringDecoder(QStringConverter::Utf8);
  return decoder;
}

}  // namespace

QString FromLocal8(std::string_view text) {
  QStringDecoder decoder = Local8Decoder();
  return decoder.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

// Goes by the name alone and answers false for any set not listed, even one that does keep ASCII,
// such as KOI8-R.
bool Local8KeepsAscii() {
  const QByteArray charset = Charset().toUpper();
  return charset == "UTF-8" || charset == "UTF8" || charset.startsWith("ISO-8859-") || charset.startsWith("ISO8859-");
}

std::size_t Local8MaxUnits(std::size_t bytes) {
  // An upper bound worked out from the length alone, so the real text may fill less of the buffer.
  return static_cast<std::size_t>(Local8Decoder().requiredSpace(static_cast<qsizetype>(bytes)));
}

std::size_t FromLocal8Into(std::string_view text, char16_t* out) {
  QStringDecoder decoder = Local8Decoder();
  QChar* begin = reinterpret_cast<QChar*>(out);
  // Nothing checks the room in the buffer here, so the caller must have sized it with
  // Local8MaxUnits. The returned pointer is one past the last unit written.
  QChar* end = decoder.appendToBuffer(begin, QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  return static_cast<std::size_t>(end - begin);
}

Local8Writer::Local8Writer() : encoder_(Charset().constData()) {
  if (!encoder_.isValid()) encoder_ = QStringEncoder(QStringConverter::Utf8);
}

void Local8Writer::Reserve(std::size_t bytes) { qor::ReserveHuge(out_, bytes); }

void Local8Writer::Append(QStringView part) {
  // In slices, so that the room asked for the worst case stays small.
  constexpr qsizetype kSlice = 32 * 1024;
  for (qsizetype from = 0; from < part.size(); from += kSlice) {
    const QStringView slice = part.mid(from, kSlice);
    const std::size_t at = out_.size();
    // Grows by the worst case, then is cut back below to what was written. UTF-8 takes at most
    // three bytes per unit, so a slice asks for about 96 KB. A surrogate pair cut by the slice
    // edge is held in the encoder until the next slice.
    out_.resize(at + static_cast<std::size_t>(encoder_.requiredSpace(slice.size())));
    char* end = encoder_.appendToBuffer(out_.data() + at, slice);
    out_.resize(static_cast<std::size_t>(end - out_.data()));
  }
}

std::string ToLocal8(const QString& text) {
  QStringEncoder encoder(Charset().constData());
  if (!encoder.isValid()) encoder = QStringEncoder(QStringConverter::Utf8);
  const QByteArray bytes = encoder.encode(text);
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QByteArray Local8ToUtf8(std::string_view text) {
  // The bytes are copied unchecked, so invalid UTF-8 stays as it is here, where decoding would put
  // in replacement characters.
  if (Charset().compare("UTF-8", Qt::CaseInsensitive) == 0 || Charset().compare("utf8", Qt::CaseInsensitive) == 0)
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
  return FromLocal8(text).toUtf8();
}

}  // namespace console
