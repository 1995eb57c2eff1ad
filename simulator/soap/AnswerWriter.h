#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Writing the answer documents, and the values of the request document they answer.
namespace storesim {

// An answer with code 0: <root><code>0</code>fields...</root>.
class AnswerWriter final {
 public:
  explicit AnswerWriter(std::string_view root, std::size_t reserve = 256);
  AnswerWriter& Open(std::string_view name);
  AnswerWriter& Close(std::string_view name);
  AnswerWriter& Field(std::string_view name, std::string_view value);
  AnswerWriter& Field(std::string_view name, std::uint64_t value);
  std::string Finish();
  // For an answer written in parts: a writer that opens no root element,
  // the bytes written so far, and taking them (the writer is left empty).
  static AnswerWriter Part(std::size_t reserve);
  std::size_t Size() const { return out_.size(); }
  std::string Take();

 private:
  AnswerWriter() = default;
  std::string root_;
  std::string out_;
};

// An answer with a non-zero code and its description.
std::string Failure(std::string_view root, int code, std::string_view desc);

// The values of one request document: the text of each child of the root,
// trimmed; the first child of a name counts.
struct Call {
  std::string root;  // expected root, also the answer's root
  std::map<std::string, std::string, std::less<>> values;
  std::string user;

  const std::string& Value(std::string_view name) const;
  std::string Fail(int code, std::string_view desc) const { return Failure(root, code, desc); }
};

// Reads a count: empty gives the fallback; otherwise 1 to 1e9 in digits.
std::optional<std::uint64_t> ReadCount(const std::string& text, std::uint64_t fallback);

}  // namespace storesim
