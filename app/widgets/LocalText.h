#pragma once

#include <QString>
#include <QStringEncoder>

#include <cstddef>
#include <string>
#include <string_view>

namespace console {

// The console's 8-bit text shown in widgets. It is decoded with the character
// set of the user's locale, the same one the workers use for the service's
// wide text; Qt's own local 8-bit conversion is always UTF-8 on Unix.
QString FromLocal8(std::string_view text);
// The same into `out`, which has room for Local8MaxUnits(text.size()) units;
// returns the units written.
std::size_t FromLocal8Into(std::string_view text, char16_t* out);
std::size_t Local8MaxUnits(std::size_t bytes);
// Whether the local 8-bit text reads a byte below 128 as that ASCII character
// (UTF-8, the ISO 8859 sets).
bool Local8KeepsAscii();
std::string ToLocal8(const QString& text);
// Local 8-bit text written from parts of a text, as ToLocal8 writes the whole
// (a character split between two parts comes out whole).
class Local8Writer final {
 public:
  Local8Writer();
  void Reserve(std::size_t bytes);
  void Append(QStringView part);
  std::string Take() { return std::move(out_); }

 private:
  QStringEncoder encoder_;
  std::string out_;
};

// The 8-bit text as UTF-8: the same bytes when the local text is UTF-8.
QByteArray Local8ToUtf8(std::string_view text);

}  // namespace console
