/*
 * Builds answer documents by appending to one string. An ordinary writer opens its root with code
 * 0 and ends with Finish, while one from Part has no root and is emptied with Take. Text values
 * are escaped but element names go in as given, and callers must balance Open and Close
 * themselves.
 */
#include "simulator/soap/AnswerWriter.h"

#include <charconv>

#include "simulator/store/SyntheticData.h"
#include "simulator/soap/XmlSafe.h"

namespace storesim {

AnswerWriter::AnswerWriter(std::string_view root, std::size_t reserve) : root_(root) {
  out_.reserve(reserve);
  out_ += '<';
  out_ += root_;
  out_ += "><code>0</code>";
}

AnswerWriter& AnswerWriter::Open(std::string_view name) {
  out_ += '<';
  out_ += name;
  out_ += '>';
  return *this;
}

AnswerWriter& AnswerWriter::Close(std::string_view name) {
  out_ += "</";
  out_ += name;
  out_ += '>';
  return *this;
}

AnswerWriter& AnswerWriter::Field(std::string_view name, std::string_view value) {
  Open(name);
  AppendEscapedText(out_, value);
  return Close(name);
}

AnswerWriter& AnswerWriter::Field(std::string_view name, std::uint64_t value) {
  Open(name);
  AppendNumber(out_, value);
  return Close(name);
}

std::string AnswerWriter::Finish() {
  Close(root_);
  return std::move(out_);
}

AnswerWriter AnswerWriter::Part(std::size_t reserve) {
  AnswerWriter w;
  w.out_.reserve(reserve);
  return w;
}

// Swapping leaves out_ surely empty, which a move alone would not promise, so the writer can go
// on.
std::string AnswerWriter::Take() {
  std::string out;
  out.swap(out_);
  return out;
}

std::string Failure(std::string_view root, int code, std::string_view desc) {
  std::string out;
  out += '<';
  out += root;
  out += "><code>";
  out += std::to_string(code);
  out += "</code><desc>";
  AppendEscapedText(out, desc);
  out += "</desc></";
  out += root;
  out += '>';
  return out;
}

// A missing name reads as empty text; the static string lets the returned reference outlive the
// call.
const std::string& Call::Value(std::string_view name) const {
  static const std::string kEmpty;
  auto it = values.find(name);
  return it == values.end() ? kEmpty : it->second;
}

std::optional<std::uint64_t> ReadCount(const std::string& text, std::uint64_t fallback) {
  if (text.empty()) return fallback;
  std::uint64_t n = 0;
  // from_chars takes no sign or leading space for an unsigned number, and the pointer check
  // refuses a tail: "12" gives 12, while "12x", "+5" and "0" give nullopt.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size() || n < 1 || n > 1'000'000'000) {
    return std::nullopt;
  }
  return n;
}

}  // namespace storesim
