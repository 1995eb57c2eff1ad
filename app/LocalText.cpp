/*
 * Converts between the locale's 8-bit text and Qt strings or UTF-8. Each call asks the C library
 * for the current codeset, so the results follow the process's locale setting at that moment.
 */
#include "LocalText.h"

#include <langinfo.h>

#include <QStringDecoder>
#include <QStringEncoder>

#include <cstring>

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

}  // namespace

QString FromLocal8(std::string_view text) {
  QStringDecoder decoder(Charset().constData());
  // A codeset name that Qt does not know falls back to UTF-8.
  if (!decoder.isValid()) decoder = QStringDecoder(QStringConverter::Utf8);
  return decoder.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

std::string ToLocal8(const QString& text) {
  QStringEncoder encoder(Charset().constData());
  if (!encoder.isValid()) encoder = QStringEncoder(QStringConverter::Utf8);
  const QByteArray bytes = encoder.encode(text);
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QByteArray Local8ToUtf8(std::string_view text) {
  // Charset gives UTF-8 for an ASCII locale too, so there the bytes also pass unchanged and
  // unchecked.
  if (Charset().compare("UTF-8", Qt::CaseInsensitive) == 0 || Charset().compare("utf8", Qt::CaseInsensitive) == 0)
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
  return FromLocal8(text).toUtf8();
}

}  // namespace console
