#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace console {

// The console's 8-bit text shown in widgets. It is decoded with the character
// set of the user's locale, the same one the workers use for the service's
// wide text; Qt's own local 8-bit conversion is always UTF-8 on Unix.
QString FromLocal8(std::string_view text);
std::string ToLocal8(const QString& text);
// The 8-bit text as UTF-8: the same bytes when the local text is UTF-8.
QByteArray Local8ToUtf8(std::string_view text);

}  // namespace console
